#!/usr/bin/env bash
# Installs what is missing, then configures and builds the plug-in, the
# stand-in host, the tests and the desk tools for this machine, one line per
# step; the steps' own output goes to a log (STEPS_LOG, or BUILD_DIR/build.log)
# that is shown only when a step fails. Usage: build-native.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
if [ -z "${STEPS_LOG:-}" ]; then
    mkdir -p "$build"
    STEPS_LOG=$build/build.log
    : >"$STEPS_LOG"
fi

quiet packages "$top/scripts/setup-debian.sh"
quiet configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet build cmake --build "$build"
