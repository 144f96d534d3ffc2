#!/bin/sh
# Runs a command with DISPLAY set to a private Xvfb server on a free display,
# then stops the server. Exits with the command's status.
#   with-xvfb.sh command [args...]
set -u
if [ $# -lt 1 ]; then
    echo "usage: with-xvfb.sh command [args...]" >&2
    exit 2
fi

# Xvfb servers start and stop one at a time (fd 9 holds the lock), as the
# flow harness's do: a server picking a free display can take the number of
# one still closing, which then removes the new server's socket file, the
# only way in for a child in a network namespace of its own.
lock=/tmp/.tallyframe-xvfb.lock
[ -e "$lock" ] || : >>"$lock" || exit 2
exec 9<"$lock" || exit 2

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 2
xpid=
cleanup() {
    if [ -n "$xpid" ]; then
        flock 9
        kill "$xpid" 2>/dev/null
        wait "$xpid" 2>/dev/null
        flock -u 9
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display itself and writes its number to fd 3. With
# -noreset it does not reset when its last client leaves, which drops the
# connections accepted but not yet set up: a client starting just then would
# find no display.
flock 9
Xvfb -displayfd 3 -screen 0 1920x1040x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" 9<&- &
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

flock -u 9

DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
"$@" 9<&-
status=$?
exit "$status"
