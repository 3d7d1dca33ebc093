#!/usr/bin/env bash
# Runs every test executable of an ordinary (non-sanitized) build under
# valgrind's memcheck, each executable once with all of its tests, which is
# much faster than one valgrind start per test. Any memory error, and any
# definite or indirect leak, fails the run. This catches, without any
# instrumentation of the plug-in, what the host process would suffer: the
# plug-in is loaded with dlopen exactly as in the sanitizer runs.
#
#   scripts/test-valgrind.sh [BUILD_DIR]     (default: build)
#   VALGRIND_ARGS="--track-origins=no" ...   extra memcheck options
#
# Each step prints one line; the set-up and build output goes to
# BUILD_DIR/test-valgrind.log, memcheck's to BUILD_DIR/valgrind/, and a
# failure shows the lines that matter.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
mkdir -p "$build"
# shellcheck source=scripts/steps.sh
. "$root/scripts/steps.sh"
STEPS_LOG=$build/test-valgrind.log
: >"$STEPS_LOG"

# The project's set-up installs whatever of these is missing.
need_packages() { quiet packages "$root/scripts/setup-debian.sh" "$@"; }

need_packages valgrind cmake ninja-build g++ libjsoncpp-dev libboost-dev googletest libgtest-dev libgmock-dev python3

# ASan and valgrind cannot share a process.
if [ -f "$build/CMakeCache.txt" ] && grep -Eq '^ORVANE_SANITIZE:[A-Z]*=.+' "$build/CMakeCache.txt"; then
    echo "$build is a sanitizer build; give an ordinary build directory" >&2
    exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    quiet configure cmake -S "$root" -B "$build" -G Ninja
fi
quiet build cmake --build "$build"

# The test executables, as ctest knows them: the first word of each test's
# command when it is an ELF file of this build (script tests are skipped).
mapfile -t executables < <(cd "$build" && ctest --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
seen = []
for test in json.load(sys.stdin).get("tests", []):
    command = test.get("command") or []
    if not command:
        continue
    exe = os.path.realpath(command[0])
    if not exe.startswith(build + os.sep) or exe in seen:
        continue
    with open(exe, "rb") as f:
        if f.read(4) == b"\x7fELF":
            seen.append(exe)
print("\n".join(seen))
' "$build")
[ ${#executables[@]} -gt 0 ] || { echo "no test executables found in $build" >&2; exit 1; }

logs=$build/valgrind
mkdir -p "$logs"
failed=0 clean=0 tests=0 done_count=0
t_all=$SECONDS
for exe in "${executables[@]}"; do
    name=$(basename "$exe")
    done_count=$((done_count + 1))
    steps_show memcheck memcheck "$done_count" "${#executables[@]}" "[$done_count/${#executables[@]}] $name"
    t0=$SECONDS
    # The allocation test counts with its own operator new; by default
    # memcheck would replace that one too and leave nothing to count.
    extra=
    [ "$name" = perf_alloc_test ] && extra=--soname-synonyms=somalloc=nouserintercepts
    # shellcheck disable=SC2086
    if valgrind --tool=memcheck $extra --error-exitcode=1 --leak-check=full \
            --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
            --track-origins=yes --num-callers=30 ${VALGRIND_ARGS:-} \
            --log-file="$logs/$name.log" "$exe" >"$logs/$name.out" 2>&1; then
        count=$(grep -c '^\[       OK \]' "$logs/$name.out" || true)
        clean=$((clean + 1)) tests=$((tests + count))
        steps_tally "$count" 0
    else
        steps_clear
        echo "   memcheck $name FAILED ($((SECONDS - t0)) s): see $logs/$name.log and $logs/$name.out" >&2
        steps_tally 0 1
        grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|Invalid|uninitialised|FAILED' \
            "$logs/$name.log" "$logs/$name.out" | head -20 >&2 || true
        failed=1
    fi
done

steps_clear
echo "   memcheck: $clean of ${#executables[@]} executables clean, $tests tests, $((SECONDS - t_all)) s" >&2
[ $failed -eq 0 ] || exit 1
