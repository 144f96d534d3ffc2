# Sourced by the demo and the benchmark: starts a private Xvfb on a free
# display. Needs a die function from the sourcing script.
#   start_private_xvfb WORKDIR   sets and exports DISPLAY, sets xvfb_pid
start_private_xvfb() {
    local workdir=$1
    # Emptied first, so a number left by an earlier run is never read.
    : >"$workdir/display"
    # Xvfb picks a free display itself and writes its number to fd 3.
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$workdir/display" 2>"$workdir/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        if [ -s "$workdir/display" ]; then
            DISPLAY=":$(head -n 1 "$workdir/display")"
            export DISPLAY
            return
        fi
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$workdir/xvfb.log" >&2
    die "Xvfb did not start (log: $workdir/xvfb.log)"
}
