# shellcheck shell=bash
# Shared by the demo and the test scripts; sourced, not run.
#
# A step's own output (apt, cmake, ninja, ctest) goes to the log file named by
# STEPS_LOG and is shown only when the step fails, as its last lines. Meanwhile
# standard error shows where the step is: ninja's and ctest's [n/N] counters
# and apt's packages, on one line rewritten in place on a terminal, and on a
# pipe as a plain line at each quarter. Each step ends in one line, e.g.
#    build: 71 steps, 38 s
#    ctest: 212 passed, 0 failed, 5 s
# With STEPS_TALLY naming a file, every count of passed and failed tests is
# added to it as a line "PASSED FAILED", for a script that runs several.

stage() { printf '== %s\n' "$*" >&2; }

_steps_tty=0
[ -t 2 ] && _steps_tty=1

steps_tally() {
    [ -z "${STEPS_TALLY:-}" ] || printf '%s %s\n' "$1" "$2" >>"$STEPS_TALLY"
}

# steps_show TITLE KIND N TOTAL TEXT: where a step stands. On a terminal the
# line is rewritten; on a pipe it is printed when an update of the package
# lists starts and at each quarter of any count.
_shown_kind='' _shown_quarter=0
steps_show() {
    local title=$1 kind=$2 n=$3 total=$4 text=$5 quarter
    if [ $_steps_tty -eq 1 ]; then
        printf '\r\033[K   %.76s' "$title: $text" >&2
        return
    fi
    quarter=$((total > 0 ? 4 * n / total : 0))
    if [ "$kind" != "$_shown_kind" ]; then
        _shown_kind=$kind _shown_quarter=$quarter
        [ "$kind" != update ] || printf '   %s: %s\n' "$title" "$text" >&2
    elif [ "$quarter" -gt "$_shown_quarter" ] && [ "$quarter" -lt 4 ]; then
        _shown_quarter=$quarter
        printf '   %s: %s\n' "$title" "${text%% *}" >&2
    fi
}

# Clears a terminal's progress line before a line of its own.
steps_clear() { [ $_steps_tty -eq 0 ] || printf '\r\033[K' >&2; }

# Where a step stands, from the lines its tools print. Writes its closing
# detail ("71 steps", "212 passed, 0 failed") to the file $1.
_steps_filter() {
    local state=$1 title=$2 line text='' kind='' n=0 total=0
    local apt_total=0 unpacked=0 set_up=0 passed='' failed='' failures=0 note='done' size=''
    local ninja='^\[([0-9]+)/([0-9]+)\] ' test='^ *([0-9]+)/([0-9]+) Test +#[0-9]+: ([^ ]+) .*\.\.+ *(.*)$'
    local apt='^([0-9]+) upgraded, ([0-9]+) newly installed' summary='^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)'
    exec 9>>"$STEPS_LOG"
    while IFS= read -r line; do
        printf '%s\n' "$line" >&9
        text=
        if [[ $line =~ $ninja ]]; then
            kind=build n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} text="[$n/$total] ${line#*] }"
        elif [[ $line =~ $test ]]; then
            kind=test n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} text="[$n/$total] ${BASH_REMATCH[3]}"
            local result=${BASH_REMATCH[4]#\*\*\*}
            result=${result%%  *}
            if [[ $result != Passed* && $result != Skipped* ]]; then
                failures=$((failures + 1))
                steps_clear
                printf '   FAILED: %s (%s)\n' "${BASH_REMATCH[3]}" "$result" >&2
            fi
        elif [[ $line =~ $summary ]]; then
            failed=${BASH_REMATCH[1]} passed=$((BASH_REMATCH[2] - BASH_REMATCH[1]))
        elif [[ $line =~ ^--\ (orvane_kelvra\.so:\ .+)$ ]]; then
            # The build's word on the plug-in's size as it would ship.
            size="; ${BASH_REMATCH[1]}"
        elif [[ $line =~ ^==\ (all\ [0-9]+\ present)$ ]]; then
            note=${BASH_REMATCH[1]}
        elif [[ $line == "ninja: no work to do." ]]; then
            note="up to date"
        elif [[ $line =~ $apt ]]; then
            apt_total=$((BASH_REMATCH[1] + BASH_REMATCH[2]))
        elif [[ $line =~ ^(Get|Hit|Ign):([0-9]+)\  ]]; then
            # The package lists first, then (once apt has said how many) the packages.
            if [ $apt_total -gt 0 ]; then
                kind=download n=${BASH_REMATCH[2]} total=$apt_total text="[$n/$total] downloading"
            else
                kind=update n=0 total=0 text="updating the package lists"
            fi
        elif [[ $line == Unpacking\ * || $line == Setting\ up\ * ]]; then
            [[ $line == Unpacking\ * ]] && unpacked=$((unpacked + 1)) || set_up=$((set_up + 1))
            local package=${line#Unpacking }
            package=${package#Setting up }
            kind=apt n=$((unpacked + set_up)) total=$((2 * apt_total))
            [ "$total" -ge "$n" ] || total=$n
            text="[$n/$total] ${line%% *} ${package%% *}"
        fi
        [ -z "$text" ] || steps_show "$title" "$kind" "$n" "$total" "$text"
    done
    steps_clear
    exec 9>&-
    if [ -n "$passed" ]; then
        echo "$passed passed, $failed failed" >"$state"
    elif [ $set_up -gt 0 ] && [ "$kind" = build ]; then
        # A step that installs its compiler first, then builds: both counts.
        echo "$set_up installed, $total $(_steps_plural "$total" step)$size" >"$state"
    elif [ $set_up -gt 0 ]; then
        echo "$set_up installed" >"$state"
    elif [ "$kind" = build ]; then
        echo "$total $(_steps_plural "$total" step)$size" >"$state"
    elif [ $failures -gt 0 ]; then
        echo "$failures failed" >"$state"
    else
        echo "$note" >"$state"
    fi
}

_steps_plural() { [ "$1" = 1 ] && echo "$2" || echo "${2}s"; }

# quiet TITLE COMMAND...: runs the command (a program or a shell function)
# under `set -e` with its output in the log; on failure shows the log's tail
# and returns the command's status. Call it as a plain command: after `||` or
# in an `if`, bash would ignore `set -e` inside a shell function.
quiet() {
    local title=$1 rc had_e=0 t0=$SECONDS state detail
    shift
    [ -n "${STEPS_LOG:-}" ] || { echo "quiet: STEPS_LOG is not set" >&2; return 2; }
    state=$(mktemp)
    [[ $- == *e* ]] && had_e=1
    printf '\n== %s: %s\n' "$title" "$*" >>"$STEPS_LOG"
    set +e
    (set -e; "$@") 2>&1 | _steps_filter "$state" "$title"
    rc=${PIPESTATUS[0]}
    [ $had_e -eq 0 ] || set -e
    detail=$(cat "$state")
    rm -f "$state"
    if [[ $detail =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        steps_tally "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [ "$rc" -ne 0 ]; then
        steps_tally 0 1
    fi
    if [ "$rc" -ne 0 ]; then
        printf '   %s FAILED (exit %d, %d s): %s\n' "$title" "$rc" $((SECONDS - t0)) "$*" >&2
        printf '   ---- last lines of %s\n' "$STEPS_LOG" >&2
        tail -n 40 "$STEPS_LOG" | sed 's/^/   | /' >&2
        printf '   ---- whole log: %s\n' "$STEPS_LOG" >&2
        return "$rc"
    fi
    printf '   %s: %s, %d s\n' "$title" "$detail" $((SECONDS - t0)) >&2
}
