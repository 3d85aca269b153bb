#!/usr/bin/env bash
# Installs dependencies, builds the application, the development backend and the
# probe echo responder, then runs a demo on this machine only: the backend and echo
# responders on loopback, and the application signed in with the demo account,
# printing the servers it ranked and probed. Everything it starts stops on exit, and
# it keeps its preferences and caches in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${KOVA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target kova kova-devbackend kova-echo

scenario=tools/kova-devbackend/demo-scenario.json
backend_port=8765
demo=$(mktemp -d "${TMPDIR:-/tmp}/kova-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "run.sh: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && cat "$2" >&2
  exit 1
}

# Waits up to 10 s for `check` to succeed while process `pid` lives.
wait_for() {
  local pid=$1 log=$2 what=$3 check=$4
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || fail "$what exited" "$log"
    if eval "$check"; then return 0; fi
    sleep 0.1
  done
  fail "$what did not start within 10 s" "$log"
}

# One echo responder port for each loopback server of the scenario.
mapfile -t echo_ports < <(jq -r '.servers[] | select(.host | startswith("127."))
  | "\(.port):\(.secret // 0):\(.ballast // 0)"' "$scenario")
echo_args=()
for p in "${echo_ports[@]}"; do echo_args+=(--port "$p"); done
"$build/tools/kova-echo/kova-echo" "${echo_args[@]}" >"$demo/echo.log" 2>&1 &
pids+=($!)
wait_for "$!" "$demo/echo.log" "kova-echo" \
  '[ "$(grep -c "^listening on" "$demo/echo.log")" -eq "${#echo_ports[@]}" ]'

"$build/tools/kova-devbackend/kova-devbackend" --scenario "$scenario" \
  --host 127.0.0.1 --port "$backend_port" >"$demo/backend.log" 2>&1 &
pids+=($!)
wait_for "$!" "$demo/backend.log" "kova-devbackend" \
  '(exec 3<>"/dev/tcp/127.0.0.1/$backend_port") 2>/dev/null'

# The demo account's password goes through a file only this user can read.
email=$(jq -r '.accounts[0].email' "$scenario")
(umask 077 && jq -r '.accounts[0].password' "$scenario" >"$demo/password")

status=0
XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" \
  "$build/app/kova" --email "$email" --password-file "$demo/password" || status=$?
exit "$status"
