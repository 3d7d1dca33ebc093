#!/usr/bin/env bash
# The main job on a desk: installs what is missing, builds the plug-in and the
# desk tools, then polls a simulated unit through the plug-in over a real
# pseudo-terminal: the alarm table is on, high temperature (input 60) comes
# on after about two seconds, and set point 26 goes from 230 to 250 after the
# first cycle (command 106:25). Extra arguments go to orvane-host, e.g.
# --json or --diagnostics. Standard output carries only orvane-host's own
# output; the stages and their progress go to standard error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
STEPS_LOG=$(mktemp "${TMPDIR:-/tmp}/orvane-demo.XXXXXX.log")

stage "installing missing Debian packages"
quiet packages "$top/scripts/setup-debian.sh"
stage "configuring $build"
quiet configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "building the plug-in and the desk tools"
quiet build cmake --build "$build" --target orvane_kelvra orvane-host kelvra-sim
# Every stage went well: nothing in the log is worth keeping.
rm -f "$STEPS_LOG"
stage "polling the simulated unit: 6 cycles, one a second (Ctrl-C stops after the current cycle)"
exec "$build/desk/orvane-host" \
    --config "$top/desk/examples/alarm-demo-units.json" \
    --scenario "$top/sim/scenarios/alarm-demo.json" \
    --cycles 6 --interval 1000 --pace \
    --command 106:25 "$@"
