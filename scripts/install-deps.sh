#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the launcher
# need. Installs only what is missing, so it is safe to run again; asks no
# questions; uses sudo only when not run as root.
#   install-deps.sh            the Linux build, its tests and the demo
#   install-deps.sh --windows  what the Windows build and its runs under Wine need
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    qtbase5-dev qtbase5-dev-tools
    python3 openssl ca-certificates util-linux
    xvfb xfonts-base xdotool x11-utils x11-apps imagemagick fonts-dejavu-core iproute2
    binutils-mingw-w64-x86-64 cpp
    time curl
)
if [ "${1:-}" = --windows ]; then
    # The posix-threads MinGW-w64 compilers; Debian's sources of qtbase and
    # OpenSSL are unpacked with dpkg-source. Wine runs the result; its own
    # fonts make the window's texts visible, and tesseract reads them back.
    packages+=(
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
        mingw-w64-x86-64-dev dpkg-dev perl make python3 python3-pefile
        wine wine64 fonts-wine tesseract-ocr tesseract-ocr-eng
    )
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
