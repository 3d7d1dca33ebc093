#!/usr/bin/env bash
# The main job on a desk: installs what is missing, builds the plug-in and the
# desk tools, then polls a simulated unit through the plug-in over a real
# pseudo-terminal: the alarm table is on, high temperature (input 60) comes
# on at 1.5 s, and set point 26 goes from 230 to 250 after the
# first cycle (command 106:25); the simulated unit's profile names its values
# (return_air_temperature 23.5 °C). Extra arguments go to orvane-host, e.g.
# --json or --diagnostics; with --http PORT the host serves its dashboard
# there and polls until Ctrl-C instead of six cycles. Standard output
# carries only orvane-host's own output; the stages and their progress go to
# standard error.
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
# Six cycles, or with --http until Ctrl-C; the user's own --cycles wins.
cycles=6
cycles_given=false
for arg in "$@"; do
    case $arg in
    --http | --http=*) cycles=0 ;;
    --cycles | --cycles=*) cycles_given=true ;;
    esac
done
cycles_args=()
if $cycles_given; then
    stage "polling the simulated unit, one cycle a second (Ctrl-C stops after the current cycle)"
else
    cycles_args=(--cycles "$cycles")
    if [ "$cycles" = 0 ]; then
        stage "polling the simulated unit, one cycle a second, until Ctrl-C (the dashboard's address follows)"
    else
        stage "polling the simulated unit: 6 cycles, one a second (Ctrl-C stops after the current cycle)"
    fi
fi
exec "$build/desk/orvane-host" \
    --config "$top/desk/examples/alarm-demo-units.json" \
    --scenario "$top/sim/scenarios/alarm-demo.json" \
    --profile "$top/desk/examples/kelvra-sim-profile.json" \
    "${cycles_args[@]}" --interval 1000 --pace \
    --command 106:25 "$@"
