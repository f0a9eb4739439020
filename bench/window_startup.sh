#!/usr/bin/env bash
# Under Xvfb: the time from starting mossgate until its window is viewable, and its resident memory a few seconds
# later with 50 stored nodes, each against the bare 968x636 Fusion window measured the same way in the same run.
#   bench/window_startup.sh [build folder]    (aims: start-up at most 1.3x, memory at most 1.5x)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath "${1:-build}")"
WORK="$(mktemp -d -t mossgate-bench.XXXXXX)"
XVFB_PID=""
cleanup() {
    if [[ -n "$XVFB_PID" ]]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

DISPLAY_NUMBER=$((90 + RANDOM % 100))
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 1 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done

# A runtime folder as a day's earlier run left it: 50 stored nodes, today's synchronisation done, flags cached. The
# forced server refuses at once, so the checks after start-up send nothing off the machine.
export MOSSGATE_RUNTIME_ROOT="$WORK/runtime"
export MOSSGATE_SERVER_OVERRIDE="http://127.0.0.1:9"
export QT_QPA_PLATFORM=xcb
"$BUILD_DIR/bench/seed_runtime" 50

# Sets MEASURED to the milliseconds until a viewable top-level window named "Mossgate" exists (-1 when none came)
# and leaves the program running as RUN_PID. Not run in a subshell, so that both reach the caller.
measure_start() {
    local start end
    MEASURED=-1
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 &
    RUN_PID=$!
    for _ in $(seq 1 2000); do
        if xwininfo -name Mossgate 2>/dev/null | grep -q 'IsViewable'; then
            end=$(date +%s%N)
            MEASURED=$(((end - start) / 1000000))
            return
        fi
        sleep 0.005
    done
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

best_app=999999 best_bare=999999 rss_app=0 rss_bare=0
for round in 1 2 3; do
    measure_start "$BUILD_DIR/bench/bare_window"; sleep 3; rss_bare=$(rss_kib "$RUN_PID"); stop "$RUN_PID"
    if ((MEASURED >= 0 && MEASURED < best_bare)); then best_bare=$MEASURED; fi
    measure_start "$BUILD_DIR/mossgate"; sleep 3; rss_app=$(rss_kib "$RUN_PID"); stop "$RUN_PID"
    if ((MEASURED >= 0 && MEASURED < best_app)); then best_app=$MEASURED; fi
done
echo "start-up: mossgate ${best_app} ms, bare window ${best_bare} ms, ratio $(awk "BEGIN {printf \"%.2f\", $best_app / $best_bare}") (aim <= 1.3)"
echo "resident memory: mossgate ${rss_app} KiB, bare window ${rss_bare} KiB, ratio $(awk "BEGIN {printf \"%.2f\", $rss_app / $rss_bare}") (aim <= 1.5)"
