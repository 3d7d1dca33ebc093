#!/usr/bin/env bash
# A day's recording (86,400 records of one unit) replayed: first through the
# replay feed in-process (bench/replay_day.cpp), then by kelvra-sim itself at
# --speed 8000, from the history and from its CSV listing: how long until it
# serves, and its resident memory while the day plays. Figures only; nothing
# is asserted. Usage: measure-replay.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
dir=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

"$build/bench/orvane_replay_day" "$dir"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

for form in day.db day.csv; do
    t0=$(date +%s%N)
    "$build/sim/kelvra-sim" --replay "$dir/$form" --speed 8000 >"$dir/out" 2>"$dir/err" &
    pid=$!
    for _ in $(seq 500); do grep -q serving "$dir/out" && break; sleep 0.01; done
    started_ms=$((($(date +%s%N) - t0) / 1000000))
    first=$(rss "$pid") most=$first last=$first
    for _ in $(seq 60); do
        grep -q "end of the recording" "$dir/err" && break
        sleep 1
        last=$(rss "$pid")
        [ "$last" -gt "$most" ] && most=$last
    done
    played=$((($(date +%s%N) - t0) / 1000000))
    kill "$pid"
    wait "$pid" || true
    pid=
    printf 'kelvra-sim %-8s serving after %5d ms | whole day played after %6d ms | RSS KiB: serving %s, most %s, at the end %s\n' \
        "$form" "$started_ms" "$played" "$first" "$most" "$last"
    grep -v "end of the recording" "$dir/err" || true
done
