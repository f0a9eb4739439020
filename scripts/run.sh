#!/usr/bin/env bash
# Installs what is missing, builds Mossgate and starts it.
# With a core in core/ (or MOSSGATE_SERVER_OVERRIDE set) it runs from the source tree as a user would. Without
# one it runs a throw-away install against the local demo service, with the stand-in core beside it and a
# temporary runtime folder, so nothing of the demo is left where a later real run would find it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR="${MOSSGATE_BUILD_DIR:-build}"

if [[ -x core/sing-box || -n "${MOSSGATE_SERVER_OVERRIDE:-}" ]]; then
    exec "$BUILD_DIR/mossgate" "$@"
fi

echo "mossgate: no core in core/ and no server forced: running the local demo service with the stand-in core"
DEMO_DIR="$(mktemp -d -t mossgate-demo.XXXXXX)"
DEMO_PID=""
cleanup() {
    if [[ -n "$DEMO_PID" ]]; then kill "$DEMO_PID" 2>/dev/null || true; wait "$DEMO_PID" 2>/dev/null || true; fi
    rm -rf "$DEMO_DIR"
}
trap cleanup EXIT

cmake --install "$BUILD_DIR" --prefix "$DEMO_DIR/install" >/dev/null
mkdir -p "$DEMO_DIR/install/core"
cp "$BUILD_DIR/tests/support/fake_singbox/fake_singbox" "$DEMO_DIR/install/core/sing-box"
for file in ip.txt geoip-cn.srs geosite-cn.srs; do
    if [[ -f "core/$file" ]]; then cp "core/$file" "$DEMO_DIR/install/core/"; fi
done

"$BUILD_DIR/tests/support/demo_service/demo_service" >"$DEMO_DIR/demo_service.out" 2>&1 &
DEMO_PID=$!
for _ in $(seq 1 100); do
    if [[ -s "$DEMO_DIR/demo_service.out" ]]; then break; fi
    sleep 0.05
done
BASE_URL="$(head -n 1 "$DEMO_DIR/demo_service.out")"
if [[ -z "$BASE_URL" ]]; then
    echo "mossgate: the demo service did not start" >&2
    exit 1
fi

MOSSGATE_RUNTIME_ROOT="$DEMO_DIR/runtime" MOSSGATE_SERVER_OVERRIDE="$BASE_URL" "$DEMO_DIR/install/mossgate-client" "$@"
