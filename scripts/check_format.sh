#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format (clang-format-19), naming the files. Checks batches of
# files in parallel, one clang-format a core (MOSSGATE_FORMAT_JOBS to choose).
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT="${CLANG_FORMAT:-clang-format-19}"
JOBS="${MOSSGATE_FORMAT_JOBS:-$(nproc)}"
REPORT="$(mktemp)"
trap 'rm -f "$REPORT"' EXIT

status=0
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r -P "$JOBS" -n 8 "$FORMAT" --dry-run --Werror >/dev/null 2>"$REPORT" ||
    status=$?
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
