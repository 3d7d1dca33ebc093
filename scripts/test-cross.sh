#!/usr/bin/env bash
# Builds the plug-in, the stand-in host, the desk tools and the tests for the
# gateway's processor (little-endian MIPS32) and runs the whole suite under
# qemu-mipsel. The gateway's end-to-end tests run the MIPS tools against the
# native ones of ORVANE_NATIVE_BIN (default: build/, which scripts/test.sh
# builds first); when that holds no native orvane-host, it is built here.
# Each step prints one line; its output goes to BUILD_DIR/test-cross.log,
# shown when it fails. Between the build and the tests every source is also
# compiled against musl's headers (scripts/musl-check.py).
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
native=${ORVANE_NATIVE_BIN:-$top/build}
if [ ! -x "$native/desk/orvane-host" ] || [ ! -x "$native/sim/kelvra-sim" ]; then
    echo "   native tools: none in $native, building them there"
    STEPS_LOG=$STEPS_LOG "$top/scripts/build-native.sh" "$native"
fi
quiet configure cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-linux.cmake" -DORVANE_NATIVE_BIN="$native" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
quiet build cmake --build "$build"
# Every source of the plug-in and the desk tools against musl's headers, as
# OpenWrt's SDK compiles them; one line, which says so when it is skipped.
if ! musl=$(/usr/bin/python3 "$top/scripts/musl-check.py" "$build" 2>&1); then
    printf '%s\n' "$musl" | tee -a "$STEPS_LOG" | sed 's/^/   /' >&2
    echo "   musl headers FAILED" >&2
    exit 1
fi
printf '%s\n' "$musl" >>"$STEPS_LOG"
echo "   musl headers: $musl" >&2
quiet ctest ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
