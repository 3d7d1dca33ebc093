#!/usr/bin/env bash
# Builds and runs every test: the native suite and the MIPS32 suite under
# emulation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "== native build and tests"
scripts/build-native.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== MIPS32 build and tests under qemu-mipsel"
scripts/test-cross.sh build-mips
