#!/usr/bin/env bash
# Installs dependencies, builds the application, the development backend, the probe
# echo responder and the scripted helper, then runs a demo on this machine only: the
# backend and echo responders on loopback, a scripted VPN helper (no root, no tunnel)
# on a Unix socket, and the application's window signed in with the demo account.
# With a display the window is on the screen until you quit the application; without
# one it runs offscreen, connects to the best server, saves pictures of the window at
# its main moments, disconnects, pictures the personal-server window against a scripted
# daemon and quits. --headless prints the ranked servers instead.
# Everything it starts stops on exit (or Ctrl-C), and it keeps its preferences and
# caches in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/run.sh [--headless | --offscreen] [--verbose] [--quiet] [--no-build]
Builds KOVA (the first time takes a few minutes) and runs a demo against the local
development backend on 127.0.0.1:8765 and a scripted VPN helper, signed in with the
demo account.
  With a display (DISPLAY or WAYLAND_DISPLAY set) the application's window opens on
  the screen and the demo lasts until you quit the application (or press Ctrl-C).
  Without one, the window runs offscreen: it connects to the best server, saves a
  picture of the window at each main moment (signed in, connecting, connected with
  moving counters, the server picker), disconnects, then sets up a scripted personal
  server in its window (setup, progress, running with a client, not reachable) and
  quits; the pictures stay in a new folder under $TMPDIR (or /tmp), printed at the end.
  --headless  no window: sign in, print the ranked and probed servers and stop
  --offscreen the offscreen run with its pictures, even with a display
  --verbose   show the build's output (otherwise kept in <build>/run-build.log)
  --quiet     hide the application's log; print only the results
  --no-build  use the programs already built in the build folder
The build folder is "build", or $KOVA_BUILD_DIR.
EOF
}

verbose=0 quiet=0 build_it=1 mode=window
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then mode=offscreen; fi
for arg in "$@"; do
  case $arg in
    --headless) mode=headless ;;
    --offscreen) mode=offscreen ;;
    --verbose | -v) verbose=1 ;;
    --quiet | -q) quiet=1 ;;
    --no-build) build_it=0 ;;
    --help | -h) usage; exit 0 ;;
    *) echo "run.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done

fail() {
  echo "run.sh: $1" >&2
  [ -n "${2:-}" ] && [ -s "$2" ] && sed 's/^/  /' "$2" >&2
  exit 1
}

build=${KOVA_BUILD_DIR:-build}
targets=(kova kova-devbackend kova-echo kova-scripted-helper kova-scripted-server)
if ((build_it)); then
  bash scripts/setup.sh
  mkdir -p "$build"
  build_log="$build/run-build.log"
  # Configure only once: a warm run goes straight to the (incremental) build, and
  # the build itself reconfigures when a CMakeLists.txt changed.
  configure=0
  [ -f "$build/build.ninja" ] || configure=1
  if ((configure)) || ninja -C "$build" -n "${targets[@]}" 2>/dev/null | grep '^\[' >/dev/null; then
    if ((configure)); then
      echo "Building KOVA (first run only, a few minutes)…"
    else
      echo "Building KOVA (sources changed)…"
    fi
    run_build() {
      if ((configure)); then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF
      fi
      cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
    }
    build_status=0
    if ((verbose)); then
      run_build 2>&1 | tee "$build_log" || build_status=$?
    else
      run_build >"$build_log" 2>&1 || build_status=$?
    fi
    if ((build_status != 0)); then
      ((verbose)) || tail -n 30 "$build_log" >&2
      fail "the build failed; its whole output is in $build_log"
    fi
  fi
fi
for program in desktop/kova tools/kova-devbackend/kova-devbackend tools/kova-echo/kova-echo \
  tools/kova-scripted-helper/kova-scripted-helper tools/kova-scripted-server/kova-scripted-server; do
  [ -x "$build/$program" ] || fail "$build/$program is not built (run without --no-build)"
done

scenario=tools/kova-devbackend/demo-scenario.json
backend_port=8765
demo=$(mktemp -d "${TMPDIR:-/tmp}/kova-demo.XXXXXX")
pids=()
# Stops what it started, the application first (it asks the helper to take the tunnel
# down), each with SIGTERM and, after 5 s, SIGKILL.
stop_process() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 10 s until `log` holds `count` lines starting with `ready`, the program's
# own word that it serves. If the program exits first, its own error ends the run.
wait_ready() {
  local pid=$1 log=$2 what=$3 ready=$4 count=$5
  for _ in $(seq 200); do
    if [ "$(grep -c "^$ready" "$log")" -ge "$count" ]; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      fail "$what could not start:" "$log"
    fi
    sleep 0.05
  done
  fail "$what did not start within 10 s:" "$log"
}

# One echo responder port for each loopback server of the scenario.
mapfile -t echo_ports < <(jq -r '.servers[] | select(.host | startswith("127."))
  | "\(.port):\(.secret // 0):\(.ballast // 0)"' "$scenario")
echo_args=()
for p in "${echo_ports[@]}"; do echo_args+=(--port "$p"); done
"$build/tools/kova-echo/kova-echo" "${echo_args[@]}" >"$demo/echo.log" 2>&1 &
pids+=($!)
wait_ready "$!" "$demo/echo.log" "kova-echo" "listening on" "${#echo_ports[@]}"

"$build/tools/kova-devbackend/kova-devbackend" --scenario "$scenario" \
  --host 127.0.0.1 --port "$backend_port" >"$demo/backend.log" 2>&1 &
pids+=($!)
wait_ready "$!" "$demo/backend.log" "kova-devbackend" "kova-devbackend listening on" 1

# The demo account's password goes through a file only this user can read.
email=$(jq -r '.accounts[0].email' "$scenario")
(umask 077 && jq -r '.accounts[0].password' "$scenario" >"$demo/password")

kova_args=(--email "$email" --password-file "$demo/password"
  --api-base "http://127.0.0.1:$backend_port")
((quiet)) && kova_args+=(--quiet)
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data"
# Qt wants a private runtime folder; without one it would make its own under /tmp.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 700 "$demo/runtime"
  export XDG_RUNTIME_DIR="$demo/runtime"
fi

if [ "$mode" = headless ]; then
  status=0
  "$build/desktop/kova" --headless "${kova_args[@]}" || status=$?
  exit "$status"
fi

# The scripted helper plays the root VPN helper for this user: no tunnel, no routes.
"$build/tools/kova-scripted-helper/kova-scripted-helper" --socket "$demo/helper.sock" \
  >"$demo/helper.log" 2>&1 &
pids+=($!)
wait_ready "$!" "$demo/helper.log" "kova-scripted-helper" "listening on" 1
kova_args+=(--window --helper-socket "$demo/helper.sock")

if [ "$mode" = offscreen ]; then
  # The scripted daemon plays the personal server for this user (no root, no OpenVPN),
  # one client connected once it runs. The backend finds it reachable at setup and, on
  # the retry the tour makes, not reachable: the window's router advice.
  "$build/tools/kova-scripted-server/kova-scripted-server" --socket "$demo/server.sock" \
    --clients 1 >"$demo/server.log" 2>&1 &
  pids+=($!)
  wait_ready "$!" "$demo/server.log" "kova-scripted-server" "listening on" 1
  kova_args+=(--server-socket "$demo/server.sock")
  curl -sf -X POST "http://127.0.0.1:$backend_port/debug/verify" \
    -H 'Content-Type: application/json' -d '[{"checked": true, "reachable": true}, {"checked": true, "reachable": false}]' >/dev/null ||
    fail "the development backend did not take the demo's reachability answers"
  shots=$(mktemp -d "${TMPDIR:-/tmp}/kova-screenshots.XXXXXX")
  kova_args+=(--screenshot-tour "$shots")
  export QT_QPA_PLATFORM=offscreen
  # The application's own auto-connect setting picks the best server once it is ready.
  mkdir -p "$XDG_CONFIG_HOME/kova"
  echo '{"AutoConnect": true}' >"$XDG_CONFIG_HOME/kova/preferences.json"
  echo "Running the window offscreen: it signs in, connects, takes pictures, disconnects, sets up"
  echo "the personal server in its window and quits."
else
  echo "The KOVA window is open on your display; quit KOVA (or press Ctrl-C) to end the demo."
fi

"$build/desktop/kova" "${kova_args[@]}" &
kova_pid=$!
pids+=("$kova_pid")
status=0
wait "$kova_pid" || status=$?
# Already ended: nothing left for the clean-up to stop.
unset 'pids[-1]'
if [ "$mode" = offscreen ]; then
  count=$(find "$shots" -name '*.png' | wc -l)
  if ((count > 0)); then
    echo "$count screenshots of the running window are in $shots"
  else
    rmdir "$shots" 2>/dev/null || true
    echo "run.sh: no screenshots were taken" >&2
  fi
fi
exit "$status"
