#!/usr/bin/env bash
# Builds the plug-in, the stand-in host and the tests for the gateway's
# processor (little-endian MIPS32) and runs the whole suite under qemu-mipsel.
# Usage: test-cross.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-mips}

"$top/scripts/setup-debian.sh"
"$top/scripts/cross-setup.sh" "$build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mipsel-linux.cmake" >/dev/null
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
