#!/usr/bin/env bash
# Builds the whole tree (plug-in, stand-in host, tests) with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer in a build directory of its own
# and runs the complete ctest suite there. Any report fails the run: UB is
# built as non-recoverable, ASan and LSan stop the test that hit them.
#
#   scripts/test-sanitize.sh [BUILD_DIR]     (default: build-asan)
#
# CXX picks the compiler (default g++; clang++ works as well). Extra ctest
# arguments can be given in CTEST_ARGS, e.g. CTEST_ARGS="-R Commands".
# Each step prints one line; its output goes to BUILD_DIR/test-sanitize.log,
# shown when it fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-asan}
case $build in /*) ;; *) build=$root/$build ;; esac
cxx=${CXX:-g++}
mkdir -p "$build"
# shellcheck source=scripts/steps.sh
. "$root/scripts/steps.sh"
STEPS_LOG=$build/test-sanitize.log
: >"$STEPS_LOG"

# The project's set-up installs whatever of these is missing.
need_packages() { quiet packages "$root/scripts/setup-debian.sh" "$@"; }

compiler_pkg=g++
case $cxx in *clang*) compiler_pkg="clang libclang-rt-14-dev" ;; esac
# shellcheck disable=SC2086
need_packages cmake ninja-build $compiler_pkg libjsoncpp-dev libboost-dev googletest libgtest-dev libgmock-dev

quiet configure cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_SANITIZE=address,undefined \
    -DORVANE_FUZZ=OFF
quiet build cmake --build "$build"

# The sanitizer runtimes must already be in the process when the plug-in is
# dlopened; the test executables carry them (they are linked with the same
# -fsanitize list), so nothing is preloaded here.
#
# detect_leaks: every leak fails the test that leaked.
#
# UBSan's vptr check stays on, across the dlopen boundary too. The plug-in's
# version script makes its copies of vague-linkage type_info (std::
# _Sp_counted_base and the like) local, so the executable and the plug-in
# each hold one; the check would wrongly fail if it compared type_info by
# address. Both runtimes (gcc's libubsan and clang's) compare by the mangled
# name whenever the name does not start with '*' (the mark for types with
# internal linkage), and every host class has its key function in hostsim,
# so its type_info exists once and the plug-in binds to it. A member call on
# a provider through a device pointer is still reported with the object's
# hidden plug-in type, so the check does see through the boundary.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-report_objects=1}

# Two at a time: most of the time goes to the end-to-end tests' waits on
# Prometheus, a browser and the line's pace, which overlap well, and two
# leave the sanitized processes the CPU their timing needs on a 2-core
# machine too.
# shellcheck disable=SC2086
quiet ctest ctest --test-dir "$build" --output-on-failure -j2 ${CTEST_ARGS:-}
