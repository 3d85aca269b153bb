#!/usr/bin/env bash
# Start to first window, and resident memory then, of kova against a bare Qt window
# (kova-bare-window) in the same run, on the offscreen platform; the bare window with a
# label and a text field (--text) shows what any window with text costs:
#   bench/ui/start.sh BUILD-DIR [RUNS]
# Build both first (a Release build measures what users get):
#   cmake --build BUILD-DIR --target kova kova-bare-window
# Each run starts the program with a fresh home folder (a first start: settings and the
# login item are written), waits for its "Desktop started" line, which both programs
# print once their window's first frame is drawn, reads VmRSS from /proc and ends it;
# then starts it again on the same home folder (a later start). Prints the median of
# each figure.
set -euo pipefail
build=${1:?usage: start.sh BUILD-DIR [RUNS]}
runs=${2:-9}
kova=$build/desktop/kova
bare=$build/bench/ui/kova-bare-window
for p in "$kova" "$bare"; do [ -x "$p" ] || { echo "start.sh: $p is not built" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kova-start.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One start of PROGRAM [ARGS] on HOME: prints "<milliseconds> <rss-kB>".
measure() {
  local home=$1; shift
  local start end pid
  start=$(date +%s%N)
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/c" XDG_DATA_HOME="$home/d" \
    XDG_CACHE_HOME="$home/k" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen \
    KOVA_API_BASES=http://127.0.0.1:9 "$@" 2>"$home/err" >/dev/null &
  pid=$!
  for _ in $(seq 2000); do
    grep -q "Desktop started" "$home/err" 2>/dev/null && break
    sleep 0.005
  done
  end=$(date +%s%N)
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000000 )) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for name in bare text kova; do
  program=("$bare"); [ "$name" = text ] && program=("$bare" --text); [ "$name" = kova ] && program=("$kova")
  : >"$work/$name.first"; : >"$work/$name.later"
  for _ in $(seq "$runs"); do
    home=$(mktemp -d "$work/home.XXXXXX")
    measure "$home" "${program[@]}" >>"$work/$name.first"
    measure "$home" "${program[@]}" >>"$work/$name.later"
  done
done
fig() { cut -d' ' -f"$2" "$work/$1" | median; }
printf '%-30s %10s %10s\n' "" "start ms" "RSS kB"
for start in first later; do
  bt=$(fig "bare.$start" 1); br=$(fig "bare.$start" 2)
  printf '%-30s %10s %10s\n' "bare Qt window, $start" "$bt" "$br"
  printf '%-30s %10s %10s\n' "bare window with text, $start" "$(fig "text.$start" 1)" "$(fig "text.$start" 2)"
  kt=$(fig "kova.$start" 1); kr=$(fig "kova.$start" 2)
  printf '%-30s %10s %10s\n' "kova, $start" "$kt" "$kr"
  awk -v kt="$kt" -v bt="$bt" -v kr="$kr" -v br="$br" \
    'BEGIN {printf "kova / bare window            %10.2f %10.2f   (goal: at most 1.50 and 1.25)\n", kt/bt, kr/br}'
done
