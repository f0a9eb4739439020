#!/usr/bin/env bash
# Installs the Debian packages Mossgate needs to build, test and run, when any is missing.
set -euo pipefail

PACKAGES=(
    git cmake ninja-build clang-19 libclang-rt-19-dev clang-format-19 pkg-config
    qt6-base-dev qt6-svg-dev qt6-base-dev-tools libqt6svg6 qt6-qpa-plugins
    qcoro-qt6-dev
    libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
    dbus libglib2.0-bin
    mount util-linux iproute2
    qt6-translations-l10n
)

# One question to the package database for all of them; a package it does not know is left out of its answer
# (and named on standard error), so it counts as missing.
declare -A installed=()
while read -r name status; do
    if [ "$status" = "install ok installed" ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for pkg in "${PACKAGES[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
