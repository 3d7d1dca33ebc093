#!/usr/bin/env bash
# Builds the plug-in, the stand-in host and the tests for the gateway's
# processor (little-endian MIPS32) and runs the whole suite under qemu-mipsel.
# Each step prints one line; its output goes to BUILD_DIR/test-cross.log,
# shown when it fails.
# Usage: test-cross.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-mips}
mkdir -p "$build"
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
STEPS_LOG=$build/test-cross.log
: >"$STEPS_LOG"

quiet packages "$top/scripts/setup-debian.sh"
quiet "cross set-up" "$top/scripts/cross-setup.sh" "$build"
quiet configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-linux.cmake"
quiet build cmake --build "$build"
quiet ctest ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
