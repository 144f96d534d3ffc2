#!/usr/bin/env bash
# Usage: build-toolchain.sh [--key]
#
# Cross-builds, for 64-bit Windows with Debian's MinGW-w64 (posix threads),
# OpenSSL as shared libraries and the part of qtbase the launcher needs,
# both from Debian's own source packages, and prints the folder that holds
# them (openssl/ and qt/ below it). --key prints the cache key only.
#
# The result is cached in ${XDG_CACHE_HOME:-~/.cache}/tallyframe-windows/,
# keyed by the wanted source versions, the compiler and the configure
# options: a second run takes seconds, a changed key builds anew. A build
# counts as done only once its last step has written the stamp file, so an
# interrupted build is started over, never taken for a finished one.
#
# Exit status 3: a source package cannot be had from the configured archives.
#
# Environment: TALLYFRAME_WINDOWS_CACHE (the cache folder),
#              TALLYFRAME_BUILD_JOBS (parallel jobs, default: processors).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${TALLYFRAME_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tallyframe-windows}
jobs=${TALLYFRAME_BUILD_JOBS:-$(nproc)}
say() { echo "build-toolchain: $*" >&2; }
die() { say "error: $*"; exit 1; }
# Exit status 3: a source package cannot be had here.
unavailable() { say "error: $*"; exit 3; }

triple=x86_64-w64-mingw32
for tool in "$triple-gcc-posix" "$triple-g++-posix" "$triple-windres" "$triple-ar"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh --windows installs it)"
done

# The sources wanted are those of the Qt and OpenSSL this machine runs.
installed_source() {
    dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || die "package $1 is not installed"
}
qt_version=$(installed_source libqt5core5a)
openssl_version=$(installed_source libssl3)
# Any replacement version must keep Qt's release and OpenSSL's series.
qt_series=5.15.8
openssl_series=3.0.

compiler="$("$triple-g++-posix" -dumpfullversion) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix) $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"

# The folders OpenSSL looks in for its configuration, engines and modules
# are compiled in, below the prefix: a folder under Program Files, which
# only administrators can write to. A folder of this machine would name a
# path on the user's drive that any user could create and fill. (A relative
# --openssldir is taken below the prefix; a Windows path would be too.)
openssl_options=(mingw64 shared no-tests no-makedepend "--cross-compile-prefix=$triple-"
                 "--prefix=C:/Program Files/OpenSSL" --openssldir=ssl --libdir=lib)

# Only what the launcher uses: Core, Gui, Widgets, Network with TLS through
# the OpenSSL above, the entry library, the windows platform plugin, the
# windowsvista style and the ICO plugin. Debian's source lacks the tablet
# headers, so tablet support is off.
qt_options=(
    -xplatform win32-g++ -device-option "CROSS_COMPILE=$triple-"
    -opensource -confirm-license -release -shared -strip
    -nomake examples -nomake tests -nomake tools
    -no-opengl -no-dbus -no-icu -no-fontconfig -no-freetype
    -qt-zlib -qt-pcre -qt-libpng -qt-harfbuzz -no-libjpeg -no-gif
    -no-feature-tabletevent
    -no-feature-sql -no-feature-testlib -no-feature-printer
    -no-feature-concurrent -no-feature-xml
    -no-feature-vulkan
    -openssl-linked
)

# Changes of the build steps that the options do not show bump this.
recipe=1
key=$( { echo "recipe $recipe"
         echo "qt $qt_version openssl $openssl_version"
         echo "compiler $compiler"
         echo "openssl ${openssl_options[*]}"
         echo "qt ${qt_options[*]}"; } | sha256sum | cut -c1-16)
if [ "${1:-}" = --key ]; then echo "$key"; exit 0; fi

prefix=$cache/$key
stamp=$prefix/.complete
if [ -f "$stamp" ]; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/$key.lock"
say "waiting for any other build of this toolchain"
flock 9
if [ -f "$stamp" ]; then
    echo "$prefix"
    exit 0
fi

say "building the Windows toolchain $key (OpenSSL and qtbase from Debian's sources); this takes a while"
started=$SECONDS
work=$cache/$key.work
# A finished OpenSSL stage of an interrupted run is kept; anything else of it
# is started over.
if [ ! -f "$prefix/openssl/.complete" ]; then
    rm -rf "$prefix"
fi
rm -rf "$prefix/qt" "$work"
mkdir -p "$work/bin" "$prefix"

# The posix-threads compilers under the plain names that the builds call,
# without touching the system's alternatives.
ln -s "$(command -v "$triple-gcc-posix")" "$work/bin/$triple-gcc"
ln -s "$(command -v "$triple-g++-posix")" "$work/bin/$triple-g++"
ln -s "$(command -v "$triple-g++-posix")" "$work/bin/$triple-c++"
export PATH=$work/bin:$PATH

# Prints "<version> <folder>" of the unpacked source, or stops with status 3.
fetch_source() {  # PACKAGE VERSION SERIES
    "$here/apt-source.sh" "$1" "$2" "$3" "$work/src" || unavailable "Debian's source package $1 could not be had"
}
if [ ! -f "$prefix/openssl/.complete" ]; then
    fetched=$(fetch_source openssl "$openssl_version" "$openssl_series")
    read -r openssl_got openssl_src <<<"$fetched"
fi
fetched=$(fetch_source qtbase-opensource-src "$qt_version" "$qt_series")
read -r qt_got qt_src <<<"$fetched"

if [ -f "$prefix/openssl/.complete" ]; then
    openssl_got=$(cat "$prefix/openssl/.complete")
    say "OpenSSL $openssl_got: built before"
else
    say "OpenSSL $openssl_got"
    # The install goes below DESTDIR, under the Windows prefix's own path.
    (cd "$openssl_src" \
        && ./Configure "${openssl_options[@]}" \
        && make -j"$jobs" build_sw \
        && make install_sw DESTDIR="$work/openssl-stage/") >"$work/openssl.log" 2>&1 \
        || { tail -n 40 "$work/openssl.log" >&2; die "the OpenSSL build failed (log: $work/openssl.log)"; }
    header=$(find "$work/openssl-stage" -path '*/include/openssl/ssl.h' | head -n 1)
    [ -n "$header" ] || die "the OpenSSL install left no headers"
    mv "$(dirname "$(dirname "$(dirname "$header")")")" "$prefix/openssl"
    echo "$openssl_got" >"$prefix/openssl/.complete"
fi

say "qtbase $qt_got"
mkdir -p "$work/qt-build"
(cd "$work/qt-build" \
    && MAKEFLAGS=-j"$jobs" "$qt_src/configure" -prefix "$prefix/qt" "${qt_options[@]}" \
         -I "$prefix/openssl/include" -L "$prefix/openssl/lib" \
         OPENSSL_LIBS="-lssl -lcrypto" \
    && make -j"$jobs" \
    && make install) >"$work/qt.log" 2>&1 \
    || { tail -n 60 "$work/qt.log" >&2; die "the qtbase build failed (log: $work/qt.log)"; }

{ echo "qtbase-opensource-src $qt_got"
  echo "openssl $openssl_got"
  echo "compiler $compiler"; } >"$prefix/versions.txt"
rm -rf "$work"
touch "$stamp"
say "done in $((SECONDS - started)) s"
echo "$prefix"
