#!/usr/bin/env bash
# Usage: with-trusted-ca.sh CA_PEM COMMAND [ARGS...]
#
# Runs COMMAND so that the certificate authority in CA_PEM is trusted by
# programs that read the system store (/etc/ssl/certs: OpenSSL, hence Qt),
# without changing the system store. COMMAND runs in a private mount
# namespace where /etc/ssl/certs is a copy with CA_PEM added and rehashed;
# the copy lives on a tmpfs of that namespace and is gone when COMMAND and
# what it started have ended.
#
# As root the namespace is made directly; otherwise inside a new user
# namespace, where COMMAND runs as a root that owns nothing outside it
# (files it writes belong to the calling user).
#
# Exit status: COMMAND's, or 3 when no namespace can be made here (for
# example inside a container that forbids it), 2 for wrong usage.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 CA_PEM COMMAND [ARGS...]" >&2
    exit 2
fi
ca=$1
shift
if ! openssl x509 -in "$ca" -noout 2>/dev/null; then
    echo "with-trusted-ca: $ca is not a PEM certificate" >&2
    exit 2
fi
ca=$(realpath "$ca")

unshare_args=(-m --propagation private)
[ "$(id -u)" -eq 0 ] || unshare_args=(-r "${unshare_args[@]}")

# Probe first, so that a refusal is told apart from COMMAND's own failure.
if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
    echo "with-trusted-ca: cannot make a private mount namespace here (unshare ${unshare_args[*]} is refused)" >&2
    exit 3
fi

# Inside the namespace: stage a copy on a tmpfs, lay it over /etc/ssl/certs,
# drop the staging mount point, then become COMMAND (same process id).
setup='
set -eu
ca=$1; shift
stage=$(mktemp -d)
trap '"'"'umount "$stage" 2>/dev/null; rmdir "$stage"'"'"' EXIT
mount -t tmpfs -o mode=0755 tallyframe-ca "$stage"
# Not ownership: in a user namespace the owners of the originals are unmapped.
cp -RP --preserve=mode,timestamps,links /etc/ssl/certs/. "$stage"/
cp "$ca" "$stage/tallyframe-local-ca.pem"
chmod 0644 "$stage/tallyframe-local-ca.pem"
if [ -f "$stage/ca-certificates.crt" ]; then
    # The bundle is a regular file in the copy, so this leaves the original alone.
    cat "$ca" >> "$stage/ca-certificates.crt"
fi
openssl rehash "$stage" 2>/dev/null || { echo "with-trusted-ca: openssl rehash failed" >&2; exit 3; }
mount --bind "$stage" /etc/ssl/certs
umount "$stage"
rmdir "$stage"
trap - EXIT
exec "$@"
'
exec unshare "${unshare_args[@]}" /bin/sh -c "$setup" with-trusted-ca "$ca" "$@"
