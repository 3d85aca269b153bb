#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs
# each for a given time.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); targets default to all of them: kven directory
# ipc_frame probe_reply http_reader preferences ssdp_answer
# device_description soap_value profile_filter management split_routes
# profile_import split_entries. New inputs the fuzzer finds go to
# build-fuzz/corpus/<target> (copy the useful ones into fuzz/corpus/<target>, where
# the ordinary test suite replays them); crashes go to build-fuzz/artifacts/<target>
# and must be added to fuzz/corpus/<target> once fixed. fuzz/dict/<target>.dict, when
# there is one, is the target's dictionary. Runs at the lowest priority.
# KOVA_FUZZ_NO_BUILD=1 runs what is already built.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(kven directory ipc_frame probe_reply http_reader preferences ssdp_answer
    device_description soap_value profile_filter management split_routes profile_import
    split_entries)
fi

build=${KOVA_FUZZ_BUILD_DIR:-build-fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ -z "${KOVA_FUZZ_NO_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_UI=OFF >/dev/null
  nice cmake --build "$build" --parallel 2 --target "${targets[@]/#/kova_fuzz_}"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== $target: ${seconds}s"
  # A target's dictionary, when it has one: the words its reader looks for.
  dict=()
  if [ -f "fuzz/dict/$target.dict" ]; then dict=(-dict="fuzz/dict/$target.dict"); fi
  # The working corpus first: new inputs are written there, never into fuzz/corpus.
  if ! nice -n 19 "$build/fuzz/kova_fuzz_$target" -max_total_time="$seconds" "${dict[@]}" \
      -print_final_stats=1 -max_len=65536 -timeout=60 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target" \
      2>"$build/$target.log"; then
    echo "   FAILED: see $build/$target.log and $artifacts/"
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$build/$target.log" | sed 's/^/   /' || true
done
exit $status
