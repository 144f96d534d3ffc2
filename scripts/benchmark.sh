#!/usr/bin/env bash
# Measures the launcher's update download against the same network stack
# with nothing around it (tests/bench/minidownload) and against curl, on the
# local HTTPS download server, for executables of 16 MiB and 256 MiB.
#
# For each size and tool the median of a few runs is printed:
#   launcher  from the server's arrival of its ".../win//Tallyframe.exe"
#             request to the start of the downloaded executable (fresh HOME,
#             installed version 0, published 2), under Xvfb, trusting the
#             throwaway CA through scripts/with-trusted-ca.sh;
#   minimal   from the same request's arrival to the file being written;
#   curl      from the same request's arrival to curl's exit (--cacert).
# Beside them: the launcher's peak RSS, its idle footprint (a run with the
# version current), and its CPU seconds for the download (update run minus
# idle run).
#
# Usage: scripts/benchmark.sh [--callgrind]
#   --callgrind  also profile one 16 MiB update of the launcher with
#                valgrind's callgrind and print where its instructions go
# Environment: TALLYFRAME_BUILD_DIR (default <repo>/build),
#              TALLYFRAME_BENCH_SIZES (MiB, default "16 256"),
#              TALLYFRAME_BENCH_RUNS (runs per measurement, default 3).
# Needs port 8443 free: the launcher is built to ask https://localhost:8443/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scripts=$repo/scripts
# shellcheck source=xvfb.sh
source "$scripts/xvfb.sh"
build=${TALLYFRAME_BUILD_DIR:-$repo/build}
sizes=${TALLYFRAME_BENCH_SIZES:-16 256}
runs=${TALLYFRAME_BENCH_RUNS:-3}
python=/usr/bin/python3
server_root=https://localhost:8443/
url=${server_root}Downloads/Tallyframe/win//Tallyframe.exe
run_limit=60  # seconds any one measured run may take

say() { echo "benchmark: $*" >&2; }
die() { echo "benchmark: error: $*" >&2; exit 1; }

callgrind=0
case "${1:-}" in
    "") ;;
    --callgrind) callgrind=1 ;;
    -h | --help) sed -n '2,24s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) die "unknown option $1 (try --help)" ;;
esac

bench=$(mktemp -d "${TMPDIR:-/tmp}/tallyframe-bench.XXXXXX")
server_pid=""
xvfb_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    stop_private_xvfb
    rm -rf "$bench"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

prepare() {
    "$scripts/install-deps.sh" || die "installing the Debian packages failed; scripts/install-deps.sh needs root or sudo"
    local tool
    for tool in /usr/bin/time curl openssl Xvfb xdotool unshare; do
        command -v "$tool" >/dev/null 2>&1 || die "missing $tool; scripts/install-deps.sh installs it"
    done
    [ "$callgrind" = 0 ] || command -v valgrind >/dev/null 2>&1 || die "--callgrind needs valgrind (Debian package valgrind)"
    if [ -f "$build/CMakeCache.txt" ]; then
        local cached
        cached=$(sed -n 's/^LAUNCHER_SERVER_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
        [ -z "$cached" ] || [ "$cached" = "$server_root" ] \
            || die "$build is configured for $cached, the benchmark needs $server_root: set TALLYFRAME_BUILD_DIR to another folder"
    fi
    grep -q 'add_subdirectory(bench)' "$repo/tests/CMakeLists.txt" \
        || die "tests/CMakeLists.txt does not build tests/bench (add_subdirectory(bench) is missing)"
    say "building in $build"
    { cmake -S "$repo" -B "$build" \
        && cmake --build "$build" -j "$(nproc)" --target Tallyframe-Updater minidownload; } \
        >"$bench/build.log" 2>&1 || { tail -n 30 "$bench/build.log" >&2; die "the build failed"; }
    launcher=$build/Tallyframe-Updater
    minidownload=$build/tests/bench/minidownload
}

make_ca() {
    local d=$bench/ca
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" \
        -out "$d/ca.pem" -days 2 -subj "/CN=Tallyframe benchmark CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/server.key" \
        -out "$d/server.csr" -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -days 2 \
        -set_serial "0x$(openssl rand -hex 16)" -out "$d/server.pem" 2>/dev/null \
        -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth")
    ca=$d/ca.pem
}

# The published executable: a script that notes when it starts and stops,
# padded with random bytes to the size (the shell never reads past "exit").
publish() {  # MIB
    local dir=$bench/www/Downloads/Tallyframe/win head
    mkdir -p "$dir"
    head=$'#!/bin/sh\ndate +%s.%N >"$TALLYFRAME_BENCH_STARTED"\nexit 0\n'
    { printf '%s' "$head"; head -c $(($1 * 1048576 - ${#head})) /dev/urandom; } >"$dir/Tallyframe.exe"
    chmod 0755 "$dir/Tallyframe.exe"
    printf '2\n' >"$dir/version.txt"
    published=$dir/Tallyframe.exe
}

start_server() {
    "$python" "$scripts/download-server.py" --root "$bench/www" --port 8443 \
        --cert "$bench/ca/server.pem" --key "$bench/ca/server.key" --log "$bench/server.log" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q " serving " "$bench/server.log" 2>/dev/null && return
        kill -0 "$server_pid" 2>/dev/null || { server_pid=""; cat "$bench/server.log" >&2; die "the download server did not start (is port 8443 in use? ss -ltnp 'sport = :8443')"; }
        sleep 0.1
    done
    die "the download server did not start within 10 s"
}

# Start time of the newest answer to the executable's request after line N
# of the server log ("start=... end=..."); waits for it to be logged.
exe_request() {  # LINES_BEFORE
    local line
    for _ in $(seq 50); do
        line=$(tail -n +"$(($1 + 1))" "$bench/server.log" | grep '"GET /Downloads/Tallyframe/win//Tallyframe.exe ' | tail -n 1 || true)
        [ -n "$line" ] && { sed 's/.* start=\([0-9.]*\) end=\([0-9.]*\).*/\1 \2/' <<<"$line"; return; }
        sleep 0.1
    done
    die "the server logged no request for the executable (log: $bench/server.log)"
}

log_lines() { wc -l <"$bench/server.log"; }

# "user+sys maxrss_kb" from a /usr/bin/time -v report.
time_figures() {  # FILE
    awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} /Maximum resident/ {m=$2}
        END {printf "%.3f %d\n", u + s, m}' "$1"
}

# Closes a message box of the launcher with Return and names it in
# $bench/box. Every process started here slows the measured run on this kind
# of machine, so it looks only once a normal run would long be over.
watch_for_box() {  # PID
    local box
    sleep 15
    while kill -0 "$1" 2>/dev/null; do
        box=$(xdotool search --name '^(Network Error|error)$' 2>/dev/null | head -n 1 || true)
        if [ -n "$box" ]; then
            xdotool getwindowname "$box" >"$bench/box" 2>/dev/null || echo error >"$bench/box"
            xdotool windowfocus "$box" 2>/dev/null || true
            sleep 0.2
            xdotool key Return 2>/dev/null || true
        fi
        sleep 1
    done
}

# One launcher run with HOME=$bench/home under Xvfb; leaves "cpu maxrss" in
# $bench/figures. A message box means a failed run: it is closed with Return
# so the launcher ends, and the benchmark stops.
launcher_run() {  # OUTPUT_LOG LIMIT [PREFIX...]
    local log=$1 limit=$2 pid watcher status=0 box=""
    shift 2
    rm -f "$bench/started" "$bench/box"
    "$scripts/with-trusted-ca.sh" "$ca" /usr/bin/time -v -o "$bench/time.txt" \
        timeout "$limit" env HOME="$bench/home" TALLYFRAME_BENCH_STARTED="$bench/started" \
        QT_MESSAGE_PATTERN='%{time yyyy-MM-dd_hh:mm:ss.zzz} %{message}' \
        "$@" "$launcher" >"$log" 2>&1 &
    pid=$!
    watch_for_box "$pid" &
    watcher=$!
    wait "$pid" || status=$?
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    [ ! -s "$bench/box" ] || box=$(cat "$bench/box")
    [ -z "$box" ] || die "the launcher showed a '$box' message box (log: $log, server log: $bench/server.log)"
    [ "$status" -ne 124 ] || die "the launcher ran over $limit s (log: $log)"
    [ "$status" -eq 0 ] || die "the launcher failed with status $status (log: $log)"
    for _ in $(seq 100); do
        [ -s "$bench/started" ] && break
        sleep 0.1
    done
    [ -s "$bench/started" ] || die "the launcher did not start the downloaded executable (log: $log)"
    time_figures "$bench/time.txt" >"$bench/figures"
}

fresh_home() {
    rm -rf "${bench:?}/home"
    mkdir -p "$bench/home"
}

# Epoch seconds of the launcher's "launching" line (local time in the log).
launching_time() {  # LOG
    local stamp
    stamp=$(grep -m 1 ' launching ' "$1" | cut -d' ' -f1)
    [ -n "$stamp" ] || { echo "nan"; return; }
    "$python" -c 'import datetime,sys; print(datetime.datetime.strptime(sys.argv[1], "%Y-%m-%d_%H:%M:%S.%f").timestamp())' "$stamp"
}

measure_launcher() {  # MIB RUN
    fresh_home
    local before figures request launched
    before=$(log_lines)
    launcher_run "$bench/launcher.log" "$run_limit"
    figures=$(cat "$bench/figures")
    request=$(exe_request "$before")
    launched=$(cat "$bench/started")
    cmp -s "$published" "$bench/home/AppData/Roaming/Tallyframe/Tallyframe.exe" \
        || die "the launcher's copy differs from the published file"
    # kind size run seconds cpu maxrss request server_end launching started
    echo "launcher $1 $2 $(awk -v a="${request% *}" -v b="$launched" 'BEGIN {printf "%.4f", b - a}') $figures" \
        "$request $(launching_time "$bench/launcher.log") $launched" >>"$bench/raw.txt"
}

measure_idle() {  # RUN
    fresh_home
    local data=$bench/home/AppData/Roaming/Tallyframe
    mkdir -p "$data"
    printf '#!/bin/sh\ndate +%%s.%%N >"$TALLYFRAME_BENCH_STARTED"\n' >"$data/Tallyframe.exe"
    chmod 0755 "$data/Tallyframe.exe"
    printf '2\n' >"$data/version.txt"
    launcher_run "$bench/idle.log" "$run_limit"
    echo "idle 0 $1 0 $(cat "$bench/figures")" >>"$bench/raw.txt"
}

measure_minimal() {  # MIB RUN
    local before out request done_at
    rm -f "$bench/out"
    before=$(log_lines)
    out=$(timeout "$run_limit" "$scripts/with-trusted-ca.sh" "$ca" /usr/bin/time -v -o "$bench/time.txt" \
        "$minidownload" "$url" "$bench/out" 2>&1) || die "minidownload failed: $out"
    done_at=$(sed -n 's/.* written at \([0-9.]*\).*/\1/p' <<<"$out")
    request=$(exe_request "$before")
    cmp -s "$published" "$bench/out" || die "minidownload's copy differs from the published file"
    # kind size run seconds cpu maxrss request server_end written
    echo "minimal $1 $2 $(awk -v a="${request% *}" -v b="$done_at" 'BEGIN {printf "%.4f", b - a}')" \
        "$(time_figures "$bench/time.txt") $request $done_at" >>"$bench/raw.txt"
}

measure_curl() {  # MIB RUN
    local before request ended
    rm -f "$bench/out"
    before=$(log_lines)
    timeout "$run_limit" /usr/bin/time -v -o "$bench/time.txt" \
        curl -sS --cacert "$ca" -o "$bench/out" "$url" || die "curl failed"
    ended=$(date +%s.%N)
    request=$(exe_request "$before")
    cmp -s "$published" "$bench/out" || die "curl's copy differs from the published file"
    echo "curl $1 $2 $(awk -v a="${request% *}" -v b="$ended" 'BEGIN {printf "%.4f", b - a}')" \
        "$(time_figures "$bench/time.txt") $request $ended" >>"$bench/raw.txt"
}

report() {
    "$python" - "$bench/raw.txt" <<'EOF'
import statistics, sys

rows = [line.split() for line in open(sys.argv[1])]
def median(kind, size, column):
    values = [float(r[column]) for r in rows if r[0] == kind and r[1] == size]
    return statistics.median(values) if values else float("nan")

idle_rss = median("idle", "0", 5) / 1024
idle_cpu = median("idle", "0", 4)
print(f"\nlauncher idle footprint (version current): peak RSS {idle_rss:.1f} MiB, "
      f"CPU {idle_cpu:.2f} s; medians of {len([r for r in rows if r[0] == 'idle'])} runs\n")
head = (f"{'size':>8} {'launcher':>9} {'minimal':>8} {'curl':>7} {'L/min':>6} {'L/curl':>7}"
        f" {'L peak RSS':>11} {'aim <=':>8} {'L CPU':>6} {'min CPU':>8} {'curl CPU':>9}")
print(head)
print("-" * len(head))
sizes = sorted({r[1] for r in rows if r[0] == "launcher"}, key=int)
for size in sizes:
    mib = int(size)
    t = {kind: median(kind, size, 3) for kind in ("launcher", "minimal", "curl")}
    rss = median("launcher", size, 5) / 1024
    aim = 2.1 * mib + idle_rss
    cpu = {kind: median(kind, size, 4) for kind in ("launcher", "minimal", "curl")}
    print(f"{mib:>5} MiB {t['launcher']:>8.3f}s {t['minimal']:>7.3f}s {t['curl']:>6.3f}s"
          f" {t['launcher'] / t['minimal']:>6.2f} {t['launcher'] / t['curl']:>7.2f}"
          f" {rss:>7.1f} MiB {aim:>4.0f} MiB {cpu['launcher'] - idle_cpu:>5.2f}s"
          f" {cpu['minimal']:>7.2f}s {cpu['curl']:>8.2f}s")
print("\ntimes: request arrival at the server -> executable started (launcher), file written"
      " (minimal), exit (curl)\nL CPU: launcher update run minus idle run (user+sys); min/curl CPU: whole process")
print("aims: launcher <= 1.2 x minimal; launcher peak RSS <= 2.1 x size + idle footprint\n")
print("where the time goes (medians, seconds from the executable's request):")
def since_request(kind, size, column):
    return statistics.median(float(r[column]) - float(r[6]) for r in rows if r[0] == kind and r[1] == size)
for size in sizes:
    print(f"{int(size):>5} MiB  launcher: server sent the last byte {since_request('launcher', size, 7):.3f},"
          f" 'launching' logged {since_request('launcher', size, 8):.3f},"
          f" executable started {since_request('launcher', size, 9):.3f}")
    print(f"{'':>9} minimal:  server sent the last byte {since_request('minimal', size, 7):.3f},"
          f" file written {since_request('minimal', size, 8):.3f}")
EOF
}

profile() {
    say "profiling one 16 MiB update with callgrind (slow)"
    publish 16
    fresh_home
    launcher_run "$bench/callgrind.log" 600 valgrind --tool=callgrind --callgrind-out-file="$bench/callgrind.out"
    callgrind_annotate --inclusive=yes "$bench/callgrind.out" >"$bench/inclusive.txt" 2>/dev/null || true
    callgrind_annotate "$bench/callgrind.out" >"$bench/exclusive.txt" 2>/dev/null || true
    echo
    echo "callgrind, one 16 MiB update of the launcher: functions by inclusive instruction count"
    grep -E '^ *[0-9,]+ \(' "$bench/inclusive.txt" | sed -n '1,30p'
    echo
    echo "by their own (exclusive) instruction count"
    grep -E '^ *[0-9,]+ \(' "$bench/exclusive.txt" | sed -n '1,20p'
}

prepare
make_ca
mkdir -p "$bench/www"
publish 16
start_server
start_private_xvfb "$bench"
say "launcher on Xvfb $DISPLAY; $runs runs per measurement; sizes: $sizes MiB; work folder $bench"
say "load average now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (other work on the machine skews the times)"
: >"$bench/raw.txt"
for run in $(seq "$runs"); do measure_idle "$run"; done
for size in $sizes; do
    publish "$size"
    say "measuring $size MiB"
    # Each run starts with another tool, so none always follows the same one.
    order=(launcher minimal curl)
    for run in $(seq "$runs"); do
        for tool in "${order[@]}"; do "measure_$tool" "$size" "$run"; done
        order=("${order[@]:1}" "${order[0]}")
    done
done
report
[ "$callgrind" = 0 ] || profile
