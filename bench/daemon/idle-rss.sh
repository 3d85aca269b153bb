#!/usr/bin/env bash
# The personal-server daemon's resident memory while idle (nothing configured, so no
# server child): starts the daemon (as root) in temporary run and server folders, lets
# it settle, reads VmRSS from /proc several times and stops it. Use a Release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target net.kova.server
#   sudo bench/daemon/idle-rss.sh build-release/daemon/net.kova.server
set -euo pipefail
daemon=${1:?usage: idle-rss.sh PATH-TO-net.kova.server}
[ "$(id -u)" -eq 0 ] || { echo "idle-rss.sh: run as root (the daemon refuses otherwise)" >&2; exit 2; }
run=$(mktemp -d /tmp/kova-rss.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$run"' EXIT
"$daemon" --run-dir "$run" --server-dir "$run/server" 2>"$run/log" &
pid=$!
for _ in $(seq 100); do [ -S "$run/server.sock" ] && break; sleep 0.05; done
[ -S "$run/server.sock" ] || { cat "$run/log" >&2; exit 1; }
sleep 1
for i in 1 2 3; do
  grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|Threads)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd' ' | sed "s/^/sample $i: /"
  sleep 0.5
done
