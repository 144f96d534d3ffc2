#!/usr/bin/env bash
# Builds the launcher for 64-bit Windows and lays out the folder to ship:
#   build-windows/Tallyframe-Updater/   Tallyframe-Updater.exe, the Qt,
#                                       OpenSSL and compiler DLLs it imports,
#                                       the platform, style and ICO plugins
#                                       and a qt.conf, without symbol tables
# It also builds the Windows stand-in for the main application that the
# tests and the demo publish (build-windows/standin/Tallyframe.exe), and
# the program that brings up the desktop of a Wine session before the
# tests start the launcher in it (build-windows/wine-session/).
#
# Usage: scripts/build-windows.sh [-DLAUNCHER_SERVER_ROOT=https://host/ ...]
#        (the arguments go to CMake, whose cache keeps them for later runs)
#
# Installs what it needs with apt-get, then cross-builds OpenSSL and qtbase
# from Debian's source packages once (scripts/windows/build-toolchain.sh;
# cached outside the repository, so later runs take seconds).
#
# Environment: TALLYFRAME_WINDOWS_BUILD_DIR (default <repo>/build-windows).
# Exit status 3: what the build needs cannot be had on this machine (the
# packages or the source packages); the reason is in <build dir>/unavailable.txt.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${TALLYFRAME_WINDOWS_BUILD_DIR:-$root/build-windows}
triple=x86_64-w64-mingw32
say() { echo "build-windows: $*" >&2; }

mkdir -p "$out"
rm -f "$out/unavailable.txt"
unavailable() {
    # What an earlier build left must not be taken for this one.
    rm -rf "$out/Tallyframe-Updater" "$out/standin" "$out/wine-session"
    echo "$*" >"$out/unavailable.txt"
    say "cannot build for Windows here: $*"
    exit 3
}

"$root/scripts/install-deps.sh" --windows \
    || unavailable "the MinGW-w64, Wine or Python packages could not be installed"

status=0
toolchain=$("$root/scripts/windows/build-toolchain.sh") || status=$?
[ "$status" -eq 0 ] || {
    [ "$status" -eq 3 ] && unavailable "Debian's qtbase or OpenSSL source package could not be had"
    exit "$status"
}

say "building the launcher against $toolchain"
cmake -S "$root" -B "$out/build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$toolchain/qt" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >&2
cmake --build "$out/build" --parallel "$(nproc)" >&2

compiler_dlls=$(dirname "$("$triple-gcc-posix" -print-libgcc-file-name)")
pthread_dll=$(dirname "$("$triple-gcc-posix" -print-file-name=libwinpthread-1.dll)")
/usr/bin/python3 "$root/scripts/windows/deploy.py" \
    "$out/build/Tallyframe-Updater.exe" "$toolchain/qt/plugins" "$out/Tallyframe-Updater" \
    --search "$toolchain/qt/bin" --search "$toolchain/openssl/bin" \
    --search "$compiler_dlls" --search "$pthread_dll" \
    --system "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows" \
    --strip "$triple-strip"

# Static, so that a copy alone in any folder runs.
mkdir -p "$out/standin" "$out/wine-session"
"$triple-gcc-posix" -O2 -Wall -Wextra -Werror -mwindows -static \
    -o "$out/standin/Tallyframe.exe" "$root/tests/support/standin-windows.c"
"$triple-gcc-posix" -O2 -Wall -Wextra -Werror -mwindows -static \
    -o "$out/wine-session/desktop-session.exe" "$root/tests/support/desktop-session.c"

say "ready: $out/Tallyframe-Updater/"
echo "$out/Tallyframe-Updater"
