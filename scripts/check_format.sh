#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format (clang-format-19), naming the files. Checks batches of
# files in parallel, one clang-format a core (MOSSGATE_FORMAT_JOBS to choose).
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT="${CLANG_FORMAT:-clang-format-19}"
JOBS="${MOSSGATE_FORMAT_JOBS:-$(nproc)}"
REPORT="$(mktemp)"
FILES="$(mktemp)"
trap 'rm -f "$REPORT" "$FILES"' EXIT

# The list first, on its own: a tree git cannot read (a copy without .git, a clone of another user's) is
# named with git's own words, not taken for a formatter that failed.
if ! git ls-files -z -- '*.cpp' '*.h' >"$FILES" 2>"$REPORT"; then
    echo "git ls-files could not list the tracked files:" >&2
    cat "$REPORT" >&2
    exit 1
fi
status=0
xargs -0 -r -P "$JOBS" -n 8 "$FORMAT" --dry-run --Werror <"$FILES" >/dev/null 2>"$REPORT" || status=$?
if [ "$status" -eq 0 ]; then
    exit 0
fi
# Each difference is reported as "FILE:LINE:COLUMN: error: code should be clang-formatted".
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' "$REPORT" | sort -u)
if [ "$status" -ne 123 ] || [ ${#bad[@]} -eq 0 ]; then
    echo "$FORMAT did not run through:" >&2
    cat "$REPORT" >&2
    exit 1
fi
echo "These files differ from .clang-format (run: $FORMAT -i FILE):" >&2
printf '  %s\n' "${bad[@]}" >&2
exit 1
