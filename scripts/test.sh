#!/usr/bin/env bash
# Sets up the machine, builds the launcher for Linux and for Windows with
# their tests, and runs them all.
# Usage: scripts/test.sh [extra ctest arguments]
#   build folders: $BUILD_DIR or ./build (Linux),
#                  $TALLYFRAME_WINDOWS_BUILD_DIR or ./build-windows (Windows)
# The first run on a machine cross-builds Qt and OpenSSL for Windows, which
# is cached outside the repository (scripts/windows/build-toolchain.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
windows=${TALLYFRAME_WINDOWS_BUILD_DIR:-$root/build-windows}

"$root/scripts/install-deps.sh"

# Status 3: the Windows build cannot be made on this machine; its tests then
# report themselves skipped with the reason. Any other failure stops here.
status=0
# The tests' server is the default one, whatever the folder was built for.
TALLYFRAME_WINDOWS_BUILD_DIR=$windows "$root/scripts/build-windows.sh" \
    -DLAUNCHER_SERVER_ROOT=https://localhost:8443/ >/dev/null || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 3 ] || exit "$status"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
      -DLAUNCHER_WINDOWS_DIR="$windows"
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
