#!/usr/bin/env bash
# Installs what is missing, builds Mossgate and starts it; arguments go to the program.
# With a core in core/ (or MOSSGATE_SERVER_OVERRIDE set) it builds only the program and runs it from the source
# tree as a user would. Without one it also builds the demo's stand-ins and runs a throw-away install against the
# local demo service, with the stand-in core and speed-test tool beside it and a temporary runtime folder, so
# nothing of the demo is left where a later real run would find it. MOSSGATE_DEMO_TLS=1 serves the demo over
# https and has the program trust the demo's throw-away authority.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR="${MOSSGATE_BUILD_DIR:-build}"

if [[ -x core/sing-box || -n "${MOSSGATE_SERVER_OVERRIDE:-}" ]]; then
    MOSSGATE_BUILD_QUIET=1 MOSSGATE_BUILD_NOTE="mossgate: building the program (the first build takes a few minutes)" \
        scripts/build.sh mossgate
    exec "$BUILD_DIR/mossgate" "$@"
fi

# The note comes only when something is built; the demo's own line follows once its service runs.
MOSSGATE_BUILD_QUIET=1 \
    MOSSGATE_BUILD_NOTE="mossgate: building the program and the demo's stand-ins (the first build takes a few minutes)" \
    scripts/build.sh mossgate demo_service fake_singbox fake_cfst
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
cp "$BUILD_DIR/tests/support/fake_cfst/fake_cfst" "$DEMO_DIR/install/core/cfst"

# The service writes ip.txt, stand-in rule sets and flags into the install, and a first start's state into the
# runtime folder, before it prints its address.
SERVICE_ARGS=(--port 0 --prepare "$DEMO_DIR")
if [[ "${MOSSGATE_DEMO_TLS:-0}" == "1" ]]; then
    SERVICE_ARGS+=(--tls --ca-file "$DEMO_DIR/demo-ca.pem")
    export SSL_CERT_FILE="$DEMO_DIR/demo-ca.pem"
fi
"$BUILD_DIR/tests/support/demo_service/demo_service" "${SERVICE_ARGS[@]}" >"$DEMO_DIR/demo_service.out" \
    2>"$DEMO_DIR/demo_service.log" &
DEMO_PID=$!
BASE_URL=""
for _ in $(seq 1 200); do
    BASE_URL="$(head -n 1 "$DEMO_DIR/demo_service.out")"
    if [[ -n "$BASE_URL" ]] || ! kill -0 "$DEMO_PID" 2>/dev/null; then break; fi
    sleep 0.05
done
if [[ -z "$BASE_URL" ]]; then
    echo "mossgate: the demo service did not start:" >&2
    cat "$DEMO_DIR/demo_service.log" >&2
    exit 1
fi
# Only its warnings are there yet (an address it cannot listen on); requests follow once the program runs.
cat "$DEMO_DIR/demo_service.log"
echo "mossgate: no core in core/ and no server forced: the demo, served at $BASE_URL; log at" \
    "$DEMO_DIR/runtime/logs/mossgate.log (removed on exit)"

MOSSGATE_RUNTIME_ROOT="$DEMO_DIR/runtime" MOSSGATE_SERVER_OVERRIDE="$BASE_URL" "$DEMO_DIR/install/mossgate-client" "$@"
