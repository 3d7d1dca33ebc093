#!/usr/bin/env bash
# Builds and runs every test: the native suite, the MIPS32 suite under
# emulation, the suite under the sanitizers and under memcheck, and a short
# run of each fuzz target. Any failure stops the run.
#
# Every step prints one line (a progress line while it runs); the output of
# apt, cmake, ninja and ctest goes to a log in the step's build directory and
# is shown, as its last lines, only when the step fails. The run closes with
# "N passed, N failed", counting the tests of every stage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# One stream, in the order things happened.
exec 2>&1
started=$SECONDS
# chromedriver and the dashboard's tests reach each other at "localhost"; a
# bare Debian root has no /etc/hosts, and three tests would then fail late
# with messages that never name the cause.
if ! getent hosts localhost >/dev/null; then
    echo "== localhost does not resolve here: add the line '127.0.0.1 localhost' to /etc/hosts, then run again"
    exit 1
fi
# shellcheck source=scripts/steps.sh
. "$top/scripts/steps.sh"
STEPS_TALLY=$(mktemp "${TMPDIR:-/tmp}/orvane-test-tally.XXXXXX")
export STEPS_TALLY

finish() {
    local status=$? passed failed
    read -r passed failed < <(awk '{ p += $1; f += $2 } END { print p + 0, f + 0 }' "$STEPS_TALLY")
    rm -f "$STEPS_TALLY"
    if [ $status -eq 0 ]; then
        echo "== all tests passed in $((SECONDS - started)) s"
    else
        # A step that failed before counting anything still failed.
        [ "$failed" -gt 0 ] || failed=1
        echo "== FAILED after $((SECONDS - started)) s"
    fi
    echo "$passed passed, $failed failed"
}
trap finish EXIT

stage "native build and tests"
mkdir -p build
STEPS_LOG=$top/build/test-native.log
: >"$STEPS_LOG"
STEPS_LOG=$STEPS_LOG scripts/build-native.sh build
quiet ctest ctest --test-dir build --output-on-failure -j"$(nproc)"

stage "MIPS32 build and tests under qemu-mipsel"
scripts/test-cross.sh build-mips

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/test-sanitize.sh build-asan

stage "tests under valgrind memcheck"
scripts/test-valgrind.sh build

stage "fuzz smoke runs"
scripts/fuzz-smoke.sh build-fuzz
