#!/usr/bin/env bash
# Configures and builds Mossgate, its tests and benchmarks in build/ (Ninja, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${MOSSGATE_BUILD_DIR:-build}"
JOBS="${MOSSGATE_BUILD_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS"
