#!/usr/bin/env bash
# The main job on a desk: installs what is missing, builds the plug-in and the
# desk tools, then polls a simulated unit through the plug-in over a real
# pseudo-terminal: the alarm table is on, high temperature (input 60) comes
# on after about two seconds, and set point 26 goes from 230 to 250 after the
# first cycle (command 106:25). Extra arguments go to orvane-host, e.g.
# --json or --diagnostics; with --http PORT the host serves its dashboard
# there and polls until Ctrl-C instead of six cycles.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
log=$(mktemp "${TMPDIR:-/tmp}/orvane-demo.XXXXXX.log")

stage() { printf '== %s\n' "$*"; }
run_logged() {
    if ! "$@" >>"$log" 2>&1; then
        echo "failed: $*" >&2
        tail -n 40 "$log" >&2
        echo "(whole log: $log)" >&2
        exit 1
    fi
}

stage "installing missing Debian packages (output in $log)"
run_logged "$top/scripts/setup-debian.sh"
stage "configuring $build"
run_logged cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "building the plug-in and the desk tools"
run_logged cmake --build "$build" --target orvane_kelvra orvane-host kelvra-sim
cycles=6
for arg in "$@"; do
    case $arg in --http | --http=*) cycles=0 ;; esac
done
if [ "$cycles" -eq 0 ]; then
    stage "polling the simulated unit, one cycle a second, until Ctrl-C (the dashboard's address follows)"
else
    stage "polling the simulated unit: 6 cycles, one a second (Ctrl-C stops after the current cycle)"
fi
exec "$build/desk/orvane-host" \
    --config "$top/desk/examples/alarm-demo-units.json" \
    --scenario "$top/sim/scenarios/alarm-demo.json" \
    --cycles "$cycles" --interval 1000 --pace \
    --command 106:25 "$@"
