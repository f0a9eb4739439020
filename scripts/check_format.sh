#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format (clang-format-19), naming the files.
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT="${CLANG_FORMAT:-clang-format-19}"
bad=()
while IFS= read -r -d '' file; do
    if ! "$FORMAT" --dry-run --Werror "$file" >/dev/null 2>&1; then
        bad+=("$file")
    fi
done < <(git ls-files -z -- '*.cpp' '*.h')
if [ ${#bad[@]} -ne 0 ]; then
    echo "These files differ from .clang-format (run: $FORMAT -i FILE):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
