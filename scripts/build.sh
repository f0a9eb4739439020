#!/usr/bin/env bash
# Configures and builds Mossgate in build/ (Ninja, Release, clang-19 unless CC/CXX say otherwise): everything (the
# program, its tests, the stand-ins and the benchmarks), or only the targets named as arguments.
# MOSSGATE_BUILD_QUIET=1 prints only what the compiler says, and on a terminal the progress on one line that
# updates in place.
# MOSSGATE_BUILD_NOTE, when set, is a line printed once before the first step that builds something (the check
# of the globbed folders and a CMake run do not count), so that a run with nothing to build prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${MOSSGATE_BUILD_DIR:-build}"
JOBS="${MOSSGATE_BUILD_JOBS:-$(nproc)}"
export CC="${CC:-clang-19}"
export CXX="${CXX:-clang++-19}"
EXTRA=()
if command -v ccache >/dev/null 2>&1; then
    EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${MOSSGATE_BUILD_TYPE:-Release}" "${EXTRA[@]}" ${MOSSGATE_CMAKE_ARGS:-} >/dev/null
# Sets cols to the width of the terminal that standard output is (asked of a copy of it: inside a command
# substitution standard output is the substitution's pipe), else to COLUMNS, else to 80.
measure_columns() {
    local rows
    cols=""
    { read -r rows cols < <(stty size <&9 2>/dev/null) || true; } 9>&1
    [[ "$cols" =~ ^[1-9][0-9]*$ ]] || cols="${COLUMNS:-}"
    [[ "$cols" =~ ^[1-9][0-9]*$ ]] || cols=80
}
NOTE="${MOSSGATE_BUILD_NOTE:-}"
# Prints the note before the first status line of a step that builds something, after `$2` (on a terminal,
# what clears the progress line the check of the globbed folders left).
note_once() {
    case "$1" in
        *"Re-checking globbed directories"* | *"Re-running CMake"*) return ;;
    esac
    if [[ -n "$NOTE" ]]; then
        printf '%s%s\n' "${2:-}" "$NOTE"
        NOTE=""
    fi
}
# Drops ninja's status lines, after the note where one is due; the compiler's complaints stay.
quiet_lines() {
    local line
    while IFS= read -r line; do
        case "$line" in
            "mossgate: building ["*) note_once "$line" ;;
            "ninja: no work to do." | "ninja: Entering directory"*) ;;
            *) printf '%s\n' "$line" ;;
        esac
    done
}
# Shows ninja's status lines as one line rewritten in place; the compiler's complaints keep lines of their own.
# (Ninja's own in-place line does not do: its check of the globbed folders leaves a line of its own each run.)
progress_line() {
    local cols shown=0 line
    measure_columns
    # A resized window gets lines of its new width from the next step on.
    trap measure_columns WINCH
    while IFS= read -r line; do
        case "$line" in
            "mossgate: building ["*)
                note_once "$line" $'\r\033[K'
                printf '\r\033[K%s' "${line:0:cols-1}"
                shown=1
                ;;
            "ninja: no work to do." | "ninja: Entering directory"*) ;;
            *)
                if ((shown)); then printf '\r\033[K'; fi
                printf '%s\n' "$line"
                shown=0
                ;;
        esac
    done
    if ((shown)); then printf '\r\033[K'; fi
}
if [[ "${MOSSGATE_BUILD_QUIET:-0}" == "1" && -t 1 ]]; then
    NINJA_STATUS="mossgate: building [%f/%t] " ninja -C "$BUILD_DIR" -j "$JOBS" "$@" | progress_line
elif [[ "${MOSSGATE_BUILD_QUIET:-0}" == "1" ]]; then
    NINJA_STATUS="mossgate: building [%f/%t] " ninja -C "$BUILD_DIR" -j "$JOBS" "$@" | quiet_lines
else
    ninja -C "$BUILD_DIR" -j "$JOBS" "$@"
fi
