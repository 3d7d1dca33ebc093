#!/usr/bin/env bash
# Short fuzzing of every libFuzzer target, for each change: builds the fuzz
# build (clang; plug-in and stand-in host with ASan, UBSan and coverage),
# replays the seed corpora and saved reproducers, then fuzzes each target for
# a bounded time from a temporary copy of its seeds, so the tree is never
# changed. Any crash, sanitizer report, leak, hang or broken invariant fails.
#
#   scripts/fuzz-smoke.sh [BUILD_DIR]        (default: build-fuzz)
#   FUZZ_SECONDS=30 scripts/fuzz-smoke.sh    (default: 10 s per target)
#
# Each step prints one line; the set-up, build and replay output goes to
# BUILD_DIR/fuzz-smoke.log, shown when it fails.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-build-fuzz}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
seconds=${FUZZ_SECONDS:-10}
# shellcheck source=../fuzz/lib.sh
. "$ROOT/fuzz/lib.sh"
mkdir -p "$BUILD"
# shellcheck source=scripts/steps.sh
. "$ROOT/scripts/steps.sh"
STEPS_LOG=$BUILD/fuzz-smoke.log
: >"$STEPS_LOG"

quiet build build_fuzzers
quiet replay replay_corpora

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
done_count=0
for t in "${FUZZ_TARGETS[@]}"; do
    done_count=$((done_count + 1))
    # Each target has a line of its own; a terminal also sees which one runs.
    [ "$_steps_tty" -eq 0 ] || steps_show fuzz fuzz "$done_count" "${#FUZZ_TARGETS[@]}" "[$done_count/${#FUZZ_TARGETS[@]}] $t for $seconds s"
    cp -r "$ROOT/fuzz/corpus/$t" "$work/$t.corpus"
    if result=$(run_fuzzer "$t" "$seconds" "$work/$t.corpus" "$work/$t.artifacts"); then
        read -r _ execs rate <<<"$result"
        steps_clear
        echo "   fuzz $t: $execs executions in $seconds s ($rate/s), no finding" >&2
        steps_tally 1 0
    else
        steps_clear
        steps_tally 0 1
        # Keep the reproducer: the temporary directory goes away on exit.
        mkdir -p "$BUILD/fuzz-findings/$t"
        cp "$work/$t.artifacts/"* "$BUILD/fuzz-findings/$t/" 2>/dev/null || true
        echo "   reproducer and log kept in $BUILD/fuzz-findings/$t" >&2
        failed=1
    fi
done

[ $failed -eq 0 ] || exit 1
