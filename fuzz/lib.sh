# Shared by scripts/fuzz-smoke.sh and scripts/fuzz-long.sh; sourced, not run.
# Expects ROOT (the source tree) and BUILD (the fuzz build directory).

FUZZ_TARGETS=(fuzz_ioctl fuzz_init_setting fuzz_sequence fuzz_web_query fuzz_csv_records fuzz_json_files
    fuzz_history_filter fuzz_address fuzz_history_reader)

stage() { printf '== %s\n' "$*"; }

# The project's set-up installs whatever of these is missing.
need_packages() { "$ROOT/scripts/setup-debian.sh" "$@"; }

# The plug-in and the stand-in host get coverage and ASan/UBSan
# (fuzzer-no-link); the fuzz executables link libFuzzer's main on top.
build_fuzzers() {
    need_packages clang libclang-rt-14-dev cmake ninja-build libjsoncpp-dev libboost-dev \
        googletest libgtest-dev libgmock-dev libmodbus-dev libsqlite3-dev libcsv-dev libcli11-dev
    stage "configure $BUILD (clang, -fsanitize=address,undefined,fuzzer-no-link)"
    local log
    log=$(mktemp)
    if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON -DORVANE_DESK_TOOLS=OFF \
            -DORVANE_SANITIZE=address,undefined,fuzzer-no-link >"$log" 2>&1; then
        cat "$log"; rm -f "$log"; return 1
    fi
    rm -f "$log"
    stage "build the fuzz targets"
    cmake --build "$BUILD" --target orvane_fuzzers
}

# Every seed and saved reproducer once, without mutation.
replay_corpora() {
    stage "replay seed corpora and regressions"
    local t inputs
    for t in "${FUZZ_TARGETS[@]}"; do
        inputs=("$ROOT/fuzz/corpus/$t")
        [ -d "$ROOT/fuzz/regressions/$t" ] && inputs+=("$ROOT/fuzz/regressions/$t")
        "$BUILD/fuzz/$t" -runs=0 "${inputs[@]}" >"$BUILD/fuzz/$t.replay.log" 2>&1 ||
            { tail -40 "$BUILD/fuzz/$t.replay.log"; echo "FAILED: $t on its seeds or regressions" >&2; return 1; }
    done
}

# ASan keeps every allocation's call stack for good. Its fast unwinder walks
# frame pointers, and JsonCpp (a system library) has none, so an allocation
# deep inside its recursive parser yields a stack with garbage above the
# second frame: a new stack each time, and the store grows without bound
# (2 GB in 15 minutes, the run slowing to a quarter). Two frames, the
# allocator and its caller, are still exact. Re-run a reproducer without this
# for full allocation stacks.
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-malloc_context_size=2}

# Longest input per target. An event sequence costs time in proportion to its
# length, and a thousand bytes already hold half a dozen whole cycles.
max_len_of() {
    case $1 in
        fuzz_sequence) echo 1024 ;;
        *) echo 4096 ;;
    esac
}

# run_fuzzer TARGET SECONDS CORPUS_DIR ARTIFACT_DIR [extra libFuzzer flags]
# Fuzzes one target for SECONDS, growing CORPUS_DIR; prints
# "TARGET EXECS EXEC_PER_S" on success ("... interrupted" after Ctrl-C),
# and on a finding the reproducer's path and a tail of the report, then
# returns non-zero.
run_fuzzer() {
    local t=$1 seconds=$2 corpus=$3 artifacts=$4
    shift 4
    mkdir -p "$corpus" "$artifacts"
    local log="$artifacts/$t.log" rc=0
    # ASan's leak check stays on: libFuzzer reports a leaking input as a
    # finding. An input taking over 10 s is one as well (a hang).
    "$BUILD/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len_of "$t")" -dict="$ROOT/fuzz/$t.dict" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$@" "$corpus" >"$log" 2>&1 || rc=$?
    local execs rate
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    # libFuzzer's exit code for an interrupted run.
    if [ $rc -eq 72 ] && grep -q 'run interrupted' "$log"; then
        echo "$t ${execs:-?} ${rate:-?} interrupted"
        return 0
    fi
    if [ $rc -ne 0 ]; then
        echo "FINDING in $t (exit $rc):" >&2
        grep -E 'invariant broken|ERROR:|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
        echo "full log: $log" >&2
        echo "reproduce: $BUILD/fuzz/$t <the file named above>; keep it under fuzz/regressions/$t/" >&2
        return 1
    fi
    echo "$t ${execs:-?} ${rate:-?}"
}
