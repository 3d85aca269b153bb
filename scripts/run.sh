#!/usr/bin/env bash
# Installs dependencies, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${KOVA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"
exec "$build/app/kova" "$@"
