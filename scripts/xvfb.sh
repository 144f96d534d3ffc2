# Sourced by the demo and the benchmark: starts a private Xvfb on a free
# display. Needs a die function from the sourcing script.
#   start_private_xvfb WORKDIR   sets and exports DISPLAY, sets xvfb_pid
#   stop_private_xvfb            stops it and waits until it has ended

# Xvfb servers start and stop one at a time, as the tests' do
# (tests/support/with-xvfb.sh): a server picking a free display can take the
# number of one still closing, which then removes the new server's socket
# file, the only way in for a client in a network namespace of its own.
xvfb_lock=/tmp/.tallyframe-xvfb.lock

start_private_xvfb() {
    local workdir=$1
    # Emptied first, so a number left by an earlier run is never read.
    : >"$workdir/display"
    [ -e "$xvfb_lock" ] || : >>"$xvfb_lock" || die "cannot make $xvfb_lock"
    exec 8<"$xvfb_lock"
    flock 8
    # Xvfb picks a free display itself and writes its number to fd 3;
    # -noreset, as the tests' (tests/support/with-xvfb.sh).
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$workdir/display" 2>"$workdir/xvfb.log" 8<&- &
    xvfb_pid=$!
    for _ in $(seq 100); do
        if [ -s "$workdir/display" ]; then
            exec 8<&-
            DISPLAY=":$(head -n 1 "$workdir/display")"
            export DISPLAY
            return
        fi
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    exec 8<&-
    cat "$workdir/xvfb.log" >&2
    die "Xvfb did not start (log: $workdir/xvfb.log)"
}

stop_private_xvfb() {
    [ -n "${xvfb_pid:-}" ] || return 0
    exec 8<"$xvfb_lock"
    flock 8
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    exec 8<&-
    xvfb_pid=""
}
