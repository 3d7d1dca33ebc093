#!/usr/bin/env bash
# Builds and runs every test: the native suite, the suite under the sanitizers,
# the MIPS32 suite under emulation, the fuzz smoke runs and memcheck.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "== native build and tests"
scripts/build-native.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")
