#!/usr/bin/env bash
# Installs what is missing, builds Mossgate and starts it from the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec "${MOSSGATE_BUILD_DIR:-build}/mossgate" "$@"
