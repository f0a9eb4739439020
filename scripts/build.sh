#!/usr/bin/env bash
# Configures and builds Mossgate in build/ (Ninja, Release, clang-19 unless CC/CXX say otherwise): everything (the
# program, its tests, the stand-ins and the benchmarks), or only the targets named as arguments.
# MOSSGATE_BUILD_QUIET=1 prints only what the compiler says (no progress lines).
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
if [[ "${MOSSGATE_BUILD_QUIET:-0}" == "1" ]]; then
    ninja -C "$BUILD_DIR" -j "$JOBS" --quiet "$@" | sed '/^ninja: no work to do\.$/d'
else
    ninja -C "$BUILD_DIR" -j "$JOBS" "$@"
fi
