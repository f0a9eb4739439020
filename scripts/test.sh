#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds Mossgate and runs every test through ctest; any
# arguments go to ctest (`scripts/test.sh -R Termination`).
# MOSSGATE_SANITIZE=1 builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
# As root, ctest runs in a mount namespace of its own, on a fresh /tmp, a fresh home folder, a fresh /run
# (showing the machine's entries but the program's own folder) and a fresh /dev/shm, and the run fails, naming
# them, when the tests leave anything new in them; and, where allowed, in a network namespace of its own with
# only its loopback up, so that the tests' servers on 127.0.0.1 work wherever the machine's loopback is down and
# no test reaches the machine's network.
set -euo pipefail
# Itself by a path that holds after the change of folder, to run again in the mount namespace.
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$SELF")/.."

# Lists what stands in the private /tmp (the home folder within it), /run and /dev/shm, the machine's entries
# shown in /run apart, and the source and build trees shown through in /tmp (KEPT_TREES) left out.
KEPT_TREES=()
list_private() {
    local prune=() tree
    for tree in "${KEPT_TREES[@]}"; do prune+=(-path "$tree" -prune -o); done
    find /tmp /run /dev/shm -xdev "${prune[@]}" -print 2>/dev/null | LC_ALL=C sort
}

# Succeeds when 127.0.0.1 answers: a connection to a port nobody listens on is refused at once on a working
# loopback, and cannot be made at all (the network unreachable) where the loopback is down.
loopback_answers() {
    local answer
    answer="$(LC_ALL=C timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1' 2>&1)" && return 0
    [[ "$answer" == *"Connection refused"* ]]
}

# Says in one line, before any test runs, that the tests' local servers cannot work here.
warn_without_loopback() {
    loopback_answers && return 0
    echo "The loopback is down here (127.0.0.1 does not answer) and the tests could not get one of their own" \
        "(not root, or no network namespace allowed): every test that talks to a local server fails after its" \
        "time-out."
}

# In the mount namespace: makes the private folders, runs ctest in `$1` with the rest of the arguments, and
# fails when the run left something new. After `--own-network` the namespace has a network of its own, whose
# loopback comes up here.
run_in_private_mounts() {
    if [ "$1" = "--own-network" ]; then
        shift
        ip link set lo up || true
    fi
    local build_dir="$1"
    shift
    # A source or build tree that lies in /tmp (a clone made there) stays reachable: held open while the fresh
    # /tmp covers it, then shown through at its own path.
    local tree fd trees=() fds=()
    for tree in "$(pwd -P)" "$(cd "$build_dir" && pwd -P)"; do
        case "$tree" in
            /tmp/?*)
                exec {fd}<"$tree"
                trees+=("$tree")
                fds+=("$fd")
                ;;
        esac
    done
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
    local i
    for i in "${!trees[@]}"; do
        mkdir -p "${trees[$i]}"
        mount --no-canonicalize --rbind "/proc/$$/fd/${fds[$i]}" "${trees[$i]}"
    done
    for fd in "${fds[@]}"; do exec {fd}<&-; done
    KEPT_TREES=("${trees[@]}")
    local machine_run=/tmp/machine-run
    mkdir "$machine_run"
    mount --rbind /run "$machine_run"
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
    local entry name
    shopt -s nullglob dotglob
    for entry in "$machine_run"/*; do
        name="${entry##*/}"
        # "mount" is already there: mount(8) keeps its notes in the fresh /run's own.
        [ "$name" = mossgate ] || [ -e "/run/$name" ] && continue
        if [ -L "$entry" ]; then
            ln -s "$(readlink "$entry")" "/run/$name"
        elif [ -d "$entry" ]; then
            mkdir "/run/$name" && mount --rbind "$entry" "/run/$name"
        else
            : >"/run/$name" && mount --bind "$entry" "/run/$name"
        fi
    done
    shopt -u nullglob dotglob
    umount -l "$machine_run"
    rmdir "$machine_run"
    export HOME=/tmp/home
    mkdir -m 0700 "$HOME"
    # The session folder of whoever called (shown through from the machine's /run, so unchecked) is none of
    # the tests' business: without one, each test program makes its own in the private /tmp.
    unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR TMPDIR

    local before after left status=0
    warn_without_loopback
    before="$(list_private)"
    cd "$build_dir"
    ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@" </dev/null || status=$?
    after="$(list_private)"
    left="$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))"
    if [ -n "$left" ]; then
        echo
        echo "FAILED: the tests left these behind in /tmp, the home folder ($HOME), /run or /dev/shm:"
        sed 's/^/  /' <<<"$left"
        exit 1
    fi
    exit "$status"
}

if [ "${1:-}" = "--in-private-mounts" ]; then
    shift
    run_in_private_mounts "$@"
fi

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
BUILD_DIR="$(cd "${MOSSGATE_BUILD_DIR:-build}" && pwd)"
if [ "$(id -u)" -eq 0 ]; then
    if unshare --mount --net true 2>/dev/null; then
        exec unshare --mount --net --propagation private -- bash "$SELF" --in-private-mounts --own-network \
            "$BUILD_DIR" "$@"
    fi
    if unshare --mount true 2>/dev/null; then
        exec unshare --mount --propagation private -- bash "$SELF" --in-private-mounts "$BUILD_DIR" "$@"
    fi
fi
echo "No mount namespace (not root, or not allowed here): the tests run on this machine's /tmp, home, /run and" \
    "/dev/shm, and what they leave there is not checked."
warn_without_loopback
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
