#!/usr/bin/env bash
# Installs what is missing, builds Mossgate and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd "${MOSSGATE_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
