#!/usr/bin/env bash
# The long fuzzing run: each target for SECONDS (default 3600) on a corpus
# that persists between runs in BUILD_DIR/long-corpus/<target>, seeded from
# fuzz/corpus. At the end it prints one line per target:
#
#   target               executions   exec/s
#   fuzz_ioctl             27345678    45576
#
# One core does roughly 7 000 (fuzz_sequence), 10 000 (fuzz_init_setting)
# and 40 000 (fuzz_ioctl) executions per second, and of the readers' targets
# 900 (fuzz_csv_records, a file per input), 2 300 (fuzz_history_filter),
# 6 000 (fuzz_json_files), 90 000 (fuzz_address) and 100 (fuzz_history_reader,
# an SQLite file, sometimes of 4100 rows, made per input); fuzz/README.md
# records the counts of past runs. Ctrl-C stops the run; the counts so far
# are printed.
#
#   scripts/fuzz-long.sh [SECONDS]
#   FUZZ_PARALLEL=2      run two targets at a time (default 1: one core)
#   FUZZ_TARGETS_ONLY="fuzz_sequence"   a subset of the targets
#   FUZZ_BUILD=build-fuzz               the fuzz build directory
#
# A finding stops that target; its reproducer and log stay in
# BUILD_DIR/long-artifacts/<target>/ (copy the reproducer into
# fuzz/regressions/<target>/ once the fault is fixed), and the run fails.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-3600}
BUILD=${FUZZ_BUILD:-build-fuzz}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
parallel=${FUZZ_PARALLEL:-1}
started=$SECONDS
# shellcheck source=../fuzz/lib.sh
. "$ROOT/fuzz/lib.sh"
[ -n "${FUZZ_TARGETS_ONLY:-}" ] && read -r -a FUZZ_TARGETS <<<"$FUZZ_TARGETS_ONLY"

build_fuzzers
replay_corpora

# Per run, so that two runs over different targets can share the build.
results=$(mktemp -d "$BUILD/long-results.XXXXXX")

one_target() {
    local t=$1 corpus=$BUILD/long-corpus/$1
    if [ ! -d "$corpus" ]; then
        mkdir -p "$corpus"
        cp "$ROOT/fuzz/corpus/$t/"* "$corpus/"
    fi
    if run_fuzzer "$t" "$seconds" "$corpus" "$BUILD/long-artifacts/$t" >"$results/$t.ok" 2>"$results/$t.err"; then
        rm -f "$results/$t.err"
    else
        rm -f "$results/$t.ok"
    fi
}

running=0
for t in "${FUZZ_TARGETS[@]}"; do
    stage "fuzz $t for $seconds s"
    one_target "$t" &
    running=$((running + 1))
    if [ $running -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

stage "results"
failed=0
printf '   %-20s %12s %8s\n' target executions exec/s
for t in "${FUZZ_TARGETS[@]}"; do
    if [ -f "$results/$t.ok" ]; then
        read -r _ execs rate note <"$results/$t.ok"
        printf '   %-20s %12s %8s %s\n' "$t" "$execs" "$rate" "${note:-}"
    else
        printf '   %-20s %12s\n' "$t" FINDING
        sed 's/^/     /' "$results/$t.err"
        failed=1
    fi
done

[ $failed -eq 0 ] || { stage "long fuzz run FAILED"; exit 1; }
stage "long fuzz run passed in $((SECONDS - started)) s"
