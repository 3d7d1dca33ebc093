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
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
started=$SECONDS

stage() { printf '== %s\n' "$*"; }

# The project's set-up installs whatever of these is missing.
need_packages() { "$root/scripts/setup-debian.sh" "$@"; }

need_packages valgrind cmake ninja-build g++ libjsoncpp-dev libboost-dev googletest libgtest-dev libgmock-dev python3

# ASan and valgrind cannot share a process.
if [ -f "$build/CMakeCache.txt" ] && grep -Eq '^ORVANE_SANITIZE:[A-Z]*=.+' "$build/CMakeCache.txt"; then
    echo "$build is a sanitizer build; give an ordinary build directory" >&2
    exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    stage "configure $build"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
stage "build $build"
cmake --build "$build"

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
failed=0
for exe in "${executables[@]}"; do
    name=$(basename "$exe")
    stage "memcheck $name"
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
        echo "   clean ($((SECONDS - t0)) s; $(grep -c '^\[       OK \]' "$logs/$name.out" || true) tests)"
    else
        echo "   FAILED ($((SECONDS - t0)) s): see $logs/$name.log and $logs/$name.out" >&2
        grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|Invalid|uninitialised|FAILED' \
            "$logs/$name.log" "$logs/$name.out" | head -20 >&2 || true
        failed=1
    fi
done

[ $failed -eq 0 ] || { stage "valgrind run FAILED"; exit 1; }
stage "valgrind run passed in $((SECONDS - started)) s"
