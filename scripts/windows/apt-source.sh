#!/usr/bin/env bash
# Usage: apt-source.sh PACKAGE VERSION SERIES DEST
#
# Unpacks Debian's source package PACKAGE at VERSION into DEST and prints
# the version unpacked and its folder (DEST/PACKAGE-<upstream version>).
#
# The machine's apt configuration is left as it is: a private configuration
# in a temporary folder adds deb-src entries made at run time from the
# machine's own configured sources (the same archives, suites, components
# and keys), with its own package lists and cache. Nothing names an archive.
#
# When VERSION cannot be had, the newest served version whose upstream
# version begins with SERIES is taken instead, and said so; when there is
# none, it stops with the versions the archives do serve.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 PACKAGE VERSION SERIES DEST" >&2; exit 2; }
package=$1 version=$2 series=$3 dest=$4
say() { echo "apt-source: $*" >&2; }
# apt's own messages, with the addresses and the archives' host names left out.
quiet_addresses() { sed -E -f "$private/hosts.sed" -e 's#[a-z]+://[^ ]*#<archive>#g' >&2; }

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
mkdir -p "$private/sources.list.d" "$private/lists/partial" "$private/cache/archives/partial"

# deb-src twins of every enabled deb entry, in both source-list formats.
/usr/bin/python3 - "$private/sources.list.d" <<'EOF'
import glob, os, re, sys

out = sys.argv[1]
lines = []          # one-line format
stanzas = []        # deb822 format

def one_line(path):
    for raw in open(path, encoding="utf-8", errors="replace"):
        line = raw.split("#", 1)[0].strip()
        if re.match(r"deb\s", line):
            lines.append("deb-src" + line[3:])

def deb822(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    for block in re.split(r"\n\s*\n", text):
        fields, last = {}, None
        for raw in block.splitlines():
            if raw.startswith("#"):
                continue
            if raw[:1].isspace() and last:
                fields[last] += "\n" + raw
                continue
            if ":" in raw:
                last, value = raw.split(":", 1)
                fields[last.strip()] = value.strip()
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        fields["Types"] = "deb-src"
        stanzas.append("\n".join(f"{k}: {v}" for k, v in fields.items()))

if os.path.exists("/etc/apt/sources.list"):
    one_line("/etc/apt/sources.list")
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    one_line(path)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    deb822(path)
if not lines and not stanzas:
    sys.exit("apt-source: the machine has no enabled deb entries to take deb-src entries from")
with open(os.path.join(out, "private-src.list"), "w") as f:
    f.write("\n".join(lines) + "\n")
with open(os.path.join(out, "private-src.sources"), "w") as f:
    f.write("\n\n".join(stanzas) + "\n")
EOF

# The archives' host names, to keep them out of what is shown.
grep -ohE '[a-z]+://[^/ ]+' "$private/sources.list.d"/* | sed 's#^[a-z]*://##; s#.*@##' | sort -u \
    | sed 's/[.[\*^$/]/\\&/g; s#.*#s/&/<archive>/g#' >"$private/hosts.sed"

apt_opts=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$private/sources.list.d"
    -o "Dir::State::Lists=$private/lists"
    -o "Dir::Cache=$private/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
)

say "reading the source indexes of the machine's configured archives"
# One archive without sources must not hide the others: the look-up below
# tells whether the package was found.
apt-get "${apt_opts[@]}" -qq update 2>&1 | quiet_addresses || say "some source indexes could not be read"

served=$( { apt-cache "${apt_opts[@]}" showsrc --only-source "$package" 2>/dev/null || true; } \
         | sed -n 's/^Version: //p' | sort -u)
[ -n "$served" ] || { say "the configured archives serve no source package $package"; exit 1; }

# The wanted version first, then the other served versions of the same
# series, newest first: an index may list a version whose files are gone.
candidates=$( { grep -xF "$version" <<<"$served" || true
                while read -r v; do
                    u=${v#*:}
                    if [ "$v" != "$version" ] && [[ "$u" == "$series"* ]]; then echo "$v"; fi
                done <<<"$served" | sort -rV; } )
[ -n "$candidates" ] || {
    say "$package $version is not served, nor any other version of the series $series;"
    say "the archives serve: $(echo $served)"
    exit 1
}

mkdir -p "$dest"
for candidate in $candidates; do
    [ "$candidate" = "$version" ] || say "$package $version cannot be had; trying $candidate"
    say "fetching $package $candidate"
    work=$(mktemp -d "$dest/fetch.XXXXXX")
    if (cd "$work" && apt-get "${apt_opts[@]}" -qq source --only-source "$package=$candidate" 2>&1 \
              | sed '/^dpkg-source: info:/d' | quiet_addresses); then
        upstream=${candidate#*:}; upstream=${upstream%-*}
        if [ -d "$work/$package-$upstream" ]; then
            rm -rf "${dest:?}/$package-$upstream"
            mv "$work/$package-$upstream" "$dest/"
            rm -rf "$work"
            echo "$candidate $dest/$package-$upstream"
            exit 0
        fi
    fi
    rm -rf "$work"
done
say "none of these versions of $package could be fetched: $(echo $candidates)"
exit 1
