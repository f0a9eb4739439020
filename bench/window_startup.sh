#!/usr/bin/env bash
# Under Xvfb: the time from starting mossgate until its window is viewable, and its resident memory a few seconds
# later with 50 stored nodes, each against the bare 968x636 Fusion window measured the same way in the same run.
#   bench/window_startup.sh [build folder]    (aims: start-up at most 1.3x, memory at most 1.5x)
# A run whose program ends (or shows no window) before it is measured is reported with its exit status and the
# end of its output; the summary then counts the failed runs and the script ends with 1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath "${1:-build}")"
WORK="$(mktemp -d -t mossgate-bench.XXXXXX)"
XVFB_PID=""
RUN_PID=""
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cleanup() {
    if [[ -n "$RUN_PID" ]]; then stop "$RUN_PID"; fi
    if [[ -n "$XVFB_PID" ]]; then stop "$XVFB_PID"; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# Xvfb takes a free display itself and names it on descriptor 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 200); do
    if [[ -s "$WORK/display" ]] || ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
    sleep 0.05
done
DISPLAY_NUMBER="$(head -n 1 "$WORK/display")"
if [[ -z "$DISPLAY_NUMBER" ]]; then
    echo "Xvfb did not start:" >&2
    cat "$WORK/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$DISPLAY_NUMBER"

# A runtime folder as a day's earlier run left it: 50 stored nodes, today's synchronisation done, flags cached. The
# forced server refuses at once, so the checks after start-up send nothing off the machine.
export MOSSGATE_RUNTIME_ROOT="$WORK/runtime"
export MOSSGATE_SERVER_OVERRIDE="http://127.0.0.1:9"
export QT_QPA_PLATFORM=xcb
"$BUILD_DIR/bench/seed_runtime" 50

RUNS=0
# Starts "$@" as RUN_PID, its output in RUN_LOG, and sets MEASURED to the milliseconds until a viewable top-level
# window named "Mossgate" exists: -1 when none came within about ten seconds, -2 when the program ended first.
# Not run in a subshell, so that the values reach the caller.
measure_start() {
    local start end
    MEASURED=-1
    RUNS=$((RUNS + 1))
    RUN_LOG="$WORK/run-$RUNS.log"
    start=$(date +%s%N)
    "$@" >"$RUN_LOG" 2>&1 &
    RUN_PID=$!
    for _ in $(seq 1 2000); do
        if xwininfo -name Mossgate 2>/dev/null | grep -q 'IsViewable'; then
            end=$(date +%s%N)
            MEASURED=$(((end - start) / 1000000))
            return
        fi
        if ! kill -0 "$RUN_PID" 2>/dev/null; then
            MEASURED=-2
            return
        fi
        sleep 0.005
    done
}

FAILURES=()
# Reads the resident memory of a program whose window showed into RSS a few seconds later, then stops it. A run
# that did not get that far is added to FAILURES and reported with the end of its output; then it returns 1.
end_run() {
    local name=$1 why="" status=0
    RSS=""
    if ((MEASURED == -1)); then why="showed no window"; fi
    if ((MEASURED == -2)); then why="ended before its window showed"; fi
    if ((MEASURED >= 0)); then
        sleep 3
        RSS="$(awk '/VmRSS/ {print $2}' "/proc/$RUN_PID/status" 2>/dev/null || true)"
        if [[ -z "$RSS" ]]; then why="ended before its memory was read"; fi
    fi
    kill "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" || status=$?
    RUN_PID=""
    if [[ -z "$why" ]]; then return 0; fi
    FAILURES+=("$name $why (exit status $status)")
    echo "$name $why (exit status $status); the end of its output:" >&2
    tail -n 5 "$RUN_LOG" | sed 's/^/    /' >&2
    return 1
}

best_app=-1 best_bare=-1 rss_app="" rss_bare=""
for round in 1 2 3; do
    measure_start "$BUILD_DIR/bench/bare_window"
    if end_run "bare window, round $round:"; then
        rss_bare=$RSS
        if ((best_bare < 0 || MEASURED < best_bare)); then best_bare=$MEASURED; fi
    fi
    measure_start "$BUILD_DIR/mossgate"
    if end_run "mossgate, round $round:"; then
        rss_app=$RSS
        if ((best_app < 0 || MEASURED < best_app)); then best_app=$MEASURED; fi
    fi
done

if ((best_app >= 0 && best_bare >= 0)); then
    echo "start-up: mossgate ${best_app} ms, bare window ${best_bare} ms, ratio $(awk "BEGIN {printf \"%.2f\", $best_app / $best_bare}") (aim <= 1.3)"
    echo "resident memory: mossgate ${rss_app} KiB, bare window ${rss_bare} KiB, ratio $(awk "BEGIN {printf \"%.2f\", $rss_app / $rss_bare}") (aim <= 1.5)"
else
    echo "no ratio: mossgate or the bare window had no measured run"
fi
if ((${#FAILURES[@]} > 0)); then
    echo "failed runs: ${#FAILURES[@]} of $RUNS"
    printf '  %s\n' "${FAILURES[@]}"
    exit 1
fi
