#!/bin/sh
# Runs a command with DISPLAY set to a private Xvfb server on a free display,
# then stops the server. Exits with the command's status.
#   with-xvfb.sh command [args...]
set -u
if [ $# -lt 1 ]; then
    echo "usage: with-xvfb.sh command [args...]" >&2
    exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 2
xpid=
cleanup() {
    if [ -n "$xpid" ]; then
        kill "$xpid" 2>/dev/null
        wait "$xpid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1920x1040x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!

tries=0
until grep -q . "$dir/display" 2>/dev/null; do
    if ! kill -0 "$xpid" 2>/dev/null || [ "$tries" -ge 200 ]; then
        echo "with-xvfb.sh: Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        exit 2
    fi
    tries=$((tries + 1))
    sleep 0.05
done

DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
"$@"
status=$?
exit "$status"
