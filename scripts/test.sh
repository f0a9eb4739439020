#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds Mossgate and runs every test through ctest.
# MOSSGATE_SANITIZE=1 builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check_format.sh
if [ "${MOSSGATE_SANITIZE:-0}" = "1" ]; then
    export MOSSGATE_BUILD_DIR="${MOSSGATE_BUILD_DIR:-build-asan}"
    export MOSSGATE_BUILD_TYPE=RelWithDebInfo
    export MOSSGATE_CMAKE_ARGS="-DMOSSGATE_SANITIZE=ON -DMOSSGATE_BUILD_BENCH=OFF"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd "${MOSSGATE_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
