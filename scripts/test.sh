#!/usr/bin/env bash
# Builds and runs every test: the native suite, the MIPS32 suite under
# emulation, the suite under the sanitizers and under memcheck, and a short
# run of each fuzz target. Any failure stops the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
started=$SECONDS

echo "== native build and tests"
scripts/build-native.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== MIPS32 build and tests under qemu-mipsel"
scripts/test-cross.sh build-mips

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/test-sanitize.sh build-asan

echo "== tests under valgrind memcheck"
scripts/test-valgrind.sh build

echo "== fuzz smoke runs"
scripts/fuzz-smoke.sh build-fuzz

echo "== all tests passed in $((SECONDS - started)) s"
