#!/usr/bin/env bash
# The VPN helper's resident memory while idle (no OpenVPN child): starts the
# helper (as root) in a temporary run folder, lets it settle, reads VmRSS from
# /proc several times and stops it. Use a Release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target net.kova.helper
#   sudo bench/helper/idle-rss.sh build-release/helper/net.kova.helper
set -euo pipefail
helper=${1:?usage: idle-rss.sh PATH-TO-net.kova.helper}
[ "$(id -u)" -eq 0 ] || { echo "idle-rss.sh: run as root (the helper refuses otherwise)" >&2; exit 2; }
run=$(mktemp -d /tmp/kova-rss.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$run"' EXIT
"$helper" --run-dir "$run" 2>"$run/log" &
pid=$!
for _ in $(seq 100); do [ -S "$run/helper.sock" ] && break; sleep 0.05; done
[ -S "$run/helper.sock" ] || { cat "$run/log" >&2; exit 1; }
sleep 1
for i in 1 2 3; do
  grep -E '^(VmRSS|VmHWM|RssAnon|RssFile)' "/proc/$pid/status" | tr -s ' ' | paste -sd' ' | sed "s/^/sample $i: /"
  sleep 0.5
done
