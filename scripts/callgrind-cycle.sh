#!/usr/bin/env bash
# Instructions per poll cycle of the plug-in, counted by callgrind, split by
# the object that executes them. Runs CYCLES cycles (after a warm-up that is
# not counted) with the alarm table on and then off, each twice: an
# instruction count repeats where a time does not, so the two runs must agree
# exactly, or the script fails.
#
#   scripts/callgrind-cycle.sh [BUILD_DIR] [CYCLES]          (default: build, 1000)
#   scripts/callgrind-cycle.sh --host [--profile FILE] [BUILD_DIR] [CYCLES]   (default: build, 500)
#
# --host counts the desk host instead: orvane-host's polling loop with plain
# lines, with --json and with plain lines and one page's event stream open
# (--http), each with the profile given (its named values in every view),
# against kelvra-sim in its own process on a
# pseudo-terminal (unpaced), so that none of the unit's work is counted.
# Each view runs CYCLES and 2 x CYCLES cycles; the difference, divided by
# CYCLES, is one cycle's cost without the loading and the first cycle. These
# counts move by a few hundred instructions between runs (how an answer
# arrives decides how often libmodbus reads), so they are not run twice.
#
# The raw profiles stay in BUILD_DIR/callgrind/ for callgrind_annotate.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=0
profile_args=()
if [ "${1:-}" = --host ]; then
    host=1
    shift
    if [ "${1:-}" = --profile ]; then
        [ -f "${2:-}" ] || { echo "callgrind-cycle.sh: --profile needs a profile file" >&2; exit 2; }
        profile_args=(--profile "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
        shift 2
    fi
fi
if [ $# -gt 2 ] || [[ ${1:-} == -* ]]; then
    echo "usage: $0 [--host [--profile FILE]] [BUILD_DIR] [CYCLES]" >&2
    exit 2
fi
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
cycles=${2:-$([ $host = 1 ] && echo 500 || echo 1000)}
case $cycles in
    '' | *[!0-9]* | 0*) echo "callgrind-cycle.sh: CYCLES must be a positive whole number, not '$cycles'" >&2; exit 2 ;;
esac

"$root/scripts/setup-debian.sh" valgrind python3

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
out=$build/callgrind
mkdir -p "$out"

if [ $host = 1 ]; then
    cmake --build "$build" --target orvane-host kelvra-sim >/dev/null
    sim_log=$out/host-sim.log
    "$build/sim/kelvra-sim" --pty >"$sim_log" 2>&1 &
    sim=$!
    trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
    device=
    for _ in $(seq 100); do
        device=$(awk '/serving/ { print $NF }' "$sim_log")
        [ -n "$device" ] && break
        kill -0 $sim 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$device" ] || { echo "callgrind-cycle.sh: kelvra-sim did not start; see $sim_log" >&2; exit 1; }

    # Ir of the loop, and of the view's Record inside it, for N cycles.
    # "page" is the plain view with the dashboard served and one event
    # stream open from before the first cycle to the last.
    run_host() {
        local view=$1 n=$2 profile=$out/host-$1-$2.out log=$out/host-$1-$2.log
        local flag=()
        [ "$view" = json ] && flag=(--json)
        [ "$view" = page ] && flag=(--http 0)
        valgrind --tool=callgrind --callgrind-out-file="$profile" --collect-atstart=no \
            --toggle-collect='desk::Runner::Run*' "$build/desk/orvane-host" --rtu "$device" --interval 0 \
            --cycles "$n" "${flag[@]}" "${profile_args[@]}" >/dev/null 2>"$log" &
        local polling=$! stream=
        if [ "$view" = page ]; then
            local url=
            for _ in $(seq 2000); do
                url=$(awk '/dashboard on/ { print $NF }' "$log")
                [ -n "$url" ] && break
                kill -0 $polling 2>/dev/null || break
                sleep 0.01
            done
            [ -n "$url" ] && curl -sN "${url}events" >"$out/host-page-$n.events" 2>/dev/null &
            stream=$!
        fi
        wait $polling || { echo "callgrind-cycle.sh: orvane-host failed; see $log" >&2; exit 1; }
        [ -z "$stream" ] && return 0
        wait "$stream" 2>/dev/null || true
        # The first cycle's record must have reached the stream, or the page
        # opened late and the count is not one of a page open throughout.
        grep -q '^data: {"unit":1,"data_id":1,"cycle":1,' "$out/host-page-$n.events"
    }
    count() {
        local view=$1 n=$2 profile=$out/host-$1-$2.out
        local tries=0
        until run_host "$view" "$n"; do
            tries=$((tries + 1))
            [ $tries -lt 5 ] || { echo "callgrind-cycle.sh: the event stream opened after the first cycle, 5 times" >&2; exit 1; }
        done
        local total record
        total=$(awk '/^summary:/ { print $2 }' "$profile")
        record=$(callgrind_annotate --inclusive=yes "$profile" 2>/dev/null |
            awk '/desk::View::Record\(/ && !seen { gsub(",", "", $1); print $1; seen = 1 }')
        echo "$total ${record:-0}"
    }
    echo "== orvane-host against kelvra-sim on $device, unpaced: Ir per cycle (the $cycles cycles between runs of $cycles and $((2 * cycles)))"
    declare -A per_cycle
    for view in plain json page; do
        first=$(count $view "$cycles")
        second=$(count $view $((2 * cycles)))
        read -r t1 r1 <<<"$first"
        read -r t2 r2 <<<"$second"
        per_cycle[$view]=$(( (t2 - t1) / cycles ))
        printf '  %-6s %9d per cycle, of which the view %9d\n' "$view" "${per_cycle[$view]}" $(( (r2 - r1) / cycles ))
    done
    awk -v p="${per_cycle[plain]}" -v j="${per_cycle[json]}" 'BEGIN { printf "  --json / plain: %.2f\n", j / p }'
    echo "  a page open costs $(( per_cycle[page] - per_cycle[plain] )) more per cycle than plain lines alone"
    echo "  callgrind_annotate $out/host-json-$((2 * cycles)).out"
    exit 0
fi

cmake --build "$build" --target orvane_cycles >/dev/null
runner=$build/bench/orvane_cycles
[ -x "$runner" ] || { echo "callgrind-cycle.sh: no $runner (the desk tools are off in $build)" >&2; exit 1; }

# Per-object exclusive (self) cost from callgrind's own output file. The
# annotator's per-function lines name the object only once per function, not
# for each inlined part, so the split is summed from the file: every cost line
# belongs to the current ob=, except the line after calls=, which is the
# inclusive cost of a call and is counted where the callee runs.
split() {
    local annotated
    annotated=$(callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    python3 - "$1" "$2" "$annotated" <<'PY'
import re, sys
path, cycles, annotated = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names, ob, after_call, self_cost, total = {}, None, False, {}, None
def name(kind, text):
    m = re.match(r"\((\d+)\)(?: (.*))?$", text)
    if not m:
        return text
    key = (kind, m.group(1))
    if m.group(2) is not None:
        names[key] = m.group(2)
    return names[key]
with open(path) as f:
    for line in f:
        line = line.rstrip("\n")
        if line.startswith("ob="):
            ob = name("ob", line[3:])
        elif line.startswith("cob="):
            name("ob", line[4:])
        elif line.startswith("calls="):
            after_call = True
        elif line.startswith("totals:") or line.startswith("summary:"):
            total = int(line.split()[1])
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            if after_call:
                after_call = False
                continue
            fields = line.split()
            if len(fields) >= 2:
                self_cost[ob] = self_cost.get(ob, 0) + int(fields[1])
def group(obj):
    base = obj.rsplit("/", 1)[-1]
    if base.startswith("orvane_kelvra"):
        return "plug-in (orvane_kelvra.so)"
    if base.startswith("libhostsim"):
        return "stand-in host (libhostsim.so)"
    if re.match(r"(libc|libstdc\+\+|libm|libgcc_s|ld-linux.*|ld)\.so", base) or base.startswith("ld-linux"):
        return "C/C++ libraries (libc, libstdc++, libm, libgcc_s, ld.so)"
    return "rest (driver program, libjsoncpp, ...)"
groups = {}
for obj, cost in self_cost.items():
    groups[group(obj)] = groups.get(group(obj), 0) + cost
summed = sum(self_cost.values())
if total is not None and summed != total:
    sys.exit(f"callgrind-cycle.sh: {path}: per-object costs add up to {summed}, the file's total is {total}")
if annotated and int(annotated) != summed:
    sys.exit(f"callgrind-cycle.sh: {path}: per-object costs add up to {summed}, callgrind_annotate's total is {annotated}")
order = ["plug-in (orvane_kelvra.so)", "C/C++ libraries (libc, libstdc++, libm, libgcc_s, ld.so)",
         "stand-in host (libhostsim.so)", "rest (driver program, libjsoncpp, ...)"]
for g in order:
    c = groups.get(g, 0)
    print(f"  {c / cycles:10.1f}  {100.0 * c / summed if summed else 0:5.1f}%  {g}")
print(f"  {summed / cycles:10.1f}  100.0%  total per cycle ({summed} in {cycles} cycles)")
for obj, cost in sorted(self_cost.items(), key=lambda kv: -kv[1]):
    print(f"        {cost / cycles:10.1f}  {obj}", file=sys.stderr)
PY
}

failed=0
for table in on off; do
    echo "== alarm table $table: $cycles cycles, Ir per cycle by object (exclusive)"
    reports=()
    for run in 1 2; do
        profile=$out/cycles-$table-$run.out
        # Only the runner's counted function and what it calls are collected:
        # loading, configuration and warm-up stay outside.
        valgrind --tool=callgrind --callgrind-out-file="$profile" --collect-atstart=no \
            --toggle-collect='*RunMeasuredCycles*' --compress-pos=no \
            "$runner" --cycles "$cycles" --alarm-table "$table" >"$out/cycles-$table-$run.log" 2>&1 \
            || { echo "callgrind-cycle.sh: $runner failed; see $out/cycles-$table-$run.log" >&2; exit 1; }
        objects=$out/cycles-$table-$run.objects
        report=$(split "$profile" "$cycles" 2>"$objects") || { cat "$objects" >&2; exit 1; }
        reports+=("$report")
    done
    printf '%s\n' "${reports[0]}"
    echo "  per object: $out/cycles-$table-1.objects; callgrind_annotate $out/cycles-$table-1.out"
    if [ "${reports[0]}" = "${reports[1]}" ]; then
        echo "  second run: identical"
    else
        echo "callgrind-cycle.sh: alarm table $table: the second run counted differently:" >&2
        printf '%s\n' "${reports[1]}" >&2
        failed=1
    fi
done
exit $failed
