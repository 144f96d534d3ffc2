#!/usr/bin/env bash
# Builds the launcher and shows it at work: a local HTTPS download server
# publishes a stand-in Tallyframe application, and the launcher, in a real
# window, installs or updates it and starts it.
#
# Everything lives in the demo folder: the local CA (made once, kept), the
# published files (www/), the launcher's HOME (home/, so the real home is
# never touched), logs and screenshots. The launcher trusts the CA only
# inside a private mount namespace (scripts/with-trusted-ca.sh).
#
# Usage: scripts/run.sh [--windows] [--xvfb]       build, serve, run the launcher once
#        scripts/run.sh [--windows] --publish-next publish the next version (the next run updates)
#        scripts/run.sh [--windows] --reset        forget installed and published versions
#        scripts/run.sh --install-ca   trust the demo CA system-wide (only if needed)
#        scripts/run.sh --uninstall-ca undo --install-ca
#        scripts/run.sh --help
#
# --windows runs the same demo with the Windows build (scripts/build-windows.sh)
# under Wine, with a Windows stand-in application, in a Wine prefix of the
# demo's own (windows/ in the demo folder).
#
# Environment: TALLYFRAME_BUILD_DIR (default <repo>/build),
#              TALLYFRAME_WINDOWS_BUILD_DIR (default <repo>/build-windows),
#              TALLYFRAME_DEMO_DIR (default ${XDG_DATA_HOME:-~/.local/share}/tallyframe-demo),
#              TALLYFRAME_TIME_LIMIT (seconds the launcher may take, default 60).
# --xvfb uses a private Xvfb even when DISPLAY is set.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scripts=$repo/scripts
# shellcheck source=xvfb.sh
source "$scripts/xvfb.sh"
build=${TALLYFRAME_BUILD_DIR:-$repo/build}
windows_build=${TALLYFRAME_WINDOWS_BUILD_DIR:-$repo/build-windows}
demo=${TALLYFRAME_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tallyframe-demo}
limit=${TALLYFRAME_TIME_LIMIT:-60}
python=/usr/bin/python3
# The launcher is built for this root; the server must answer there.
server_root=https://localhost:8443/
port=8443

ca_dir=$demo/ca
system_ca=/usr/local/share/ca-certificates/tallyframe-demo-ca.crt

# Where a demo keeps its files: the published ones, the launcher's HOME
# (the Wine user's profile for --windows), its logs and pictures.
lay_out() {  # BASE HOME APP_LOG
    www_root=$1/www
    www=$www_root/Downloads/Tallyframe/win
    demo_home=$2
    data_folder=$demo_home/AppData/Roaming/Tallyframe
    app_log=$3
    server_log=$1/server.log
    launcher_log=$1/launcher.log
    screenshot=$1/screenshot.png
    launcher_shot=$1/launcher.png
}
lay_out "$demo" "$demo/home" "$demo/tallyframe.log"

say() { echo "run.sh: $*"; }
die() { echo "run.sh: error: $*" >&2; exit 1; }

usage() { sed -n '2,27s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

# --windows: the same demo with the Windows build under Wine. Its files live
# in a folder of their own; the CA is shared.
windows=0
wine_prefix=""
use_windows() {
    windows=1
    wine_prefix=$demo/windows/wineprefix
    local profile=$wine_prefix/drive_c/users/$(id -un)
    lay_out "$demo/windows" "$profile" "$profile/launched.txt"
}

# The variables of a Wine command in the demo's prefix.
wine_vars() {
    wine_vars=(WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
               HOME="$demo/windows/unix-home")
}

# --- pieces that need no build -------------------------------------------

published_version() {
    local line=""
    [ -f "$www/version.txt" ] && read -r line <"$www/version.txt" || true
    # Only a whole number can be counted up; anything else was not published here.
    [[ "$line" =~ ^[0-9]+$ ]] || line=0
    echo "$line"
}

installed_version() {
    local line=""
    [ -f "$data_folder/version.txt" ] && read -r line <"$data_folder/version.txt" || true
    echo "${line:-none}"
}

# Single-quotes a value for a /bin/sh script.
sh_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# The Windows stand-in of version N: it notes its start in the Wine user's
# launched.txt and shows "Tallyframe version N is running" for 5 seconds.
publish_windows_exe() {  # N OUTPUT
    [ -f "$windows_build/standin/Tallyframe.exe" ] \
        || die "the Windows stand-in is not built; scripts/run.sh --windows builds it"
    LAUNCHER_WINDOWS_DIR=$windows_build "$python" -c '
import sys
sys.path.insert(0, sys.argv[1])
import wine
sys.stdout.buffer.write(wine.standin("Tallyframe version %s is running" % sys.argv[2], 5))
' "$repo/tests/support" "$1" >"$2"
}

# Publishes stand-in version N: the executable first, then the version file,
# each replaced whole, so a launcher never sees a number without its file.
publish() {
    local n=$1
    mkdir -p "$www"
    if [ "$windows" = 1 ]; then
        publish_windows_exe "$n" "$www/.Tallyframe.exe.new"
    else
        publish_linux_exe "$n"
    fi
    chmod 0755 "$www/.Tallyframe.exe.new"
    mv -f "$www/.Tallyframe.exe.new" "$www/Tallyframe.exe"
    printf '%s\n' "$n" >"$www/.version.txt.new"
    mv -f "$www/.version.txt.new" "$www/version.txt"
}

publish_linux_exe() {  # N
    local n=$1
    cat >"$www/.Tallyframe.exe.new" <<EOF
#!/bin/sh
# Stand-in for the Tallyframe application, version $n, published by
# scripts/run.sh: it says that it runs, shows it in a window that closes
# by itself, and notes both in the demo's log.
version=$n
log=$(sh_quote "$app_log")
message="Tallyframe version \$version is running"
echo "\$message"
echo "\$(date '+%Y-%m-%d %H:%M:%S') \$message (started as \$0)" >>"\$log"
if [ -n "\${DISPLAY:-}" ] && command -v xmessage >/dev/null 2>&1; then
    xmessage -title "Tallyframe \$version" -center -timeout 5 "\$message" 2>/dev/null
fi
echo "\$(date '+%Y-%m-%d %H:%M:%S') Tallyframe version \$version closed" >>"\$log"
EOF
}

# A local CA, made once and kept, and a server certificate for localhost
# and 127.0.0.1 that it signs (renewed when it is about to expire).
ensure_ca() {
    mkdir -p "$ca_dir"
    chmod 0700 "$ca_dir"
    if [ ! -s "$ca_dir/ca.pem" ] || [ ! -s "$ca_dir/ca.key" ] \
        || ! openssl x509 -checkend 2592000 -noout -in "$ca_dir/ca.pem" >/dev/null; then
        say "making a local certificate authority in $ca_dir"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout "$ca_dir/ca.key" -out "$ca_dir/ca.pem" -days 3650 \
            -subj "/CN=Tallyframe demo local CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null \
            || die "openssl could not make the CA"
        rm -f "$ca_dir/server.pem"
    fi
    if [ -s "$ca_dir/server.pem" ] && [ -s "$ca_dir/server.key" ] \
        && openssl x509 -checkend 86400 -noout -in "$ca_dir/server.pem" >/dev/null \
        && openssl verify -CAfile "$ca_dir/ca.pem" "$ca_dir/server.pem" >/dev/null 2>&1; then
        return
    fi
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$ca_dir/server.key" -out "$ca_dir/server.csr" -subj "/CN=localhost" 2>/dev/null \
        || die "openssl could not make the server key"
    openssl x509 -req -in "$ca_dir/server.csr" -CA "$ca_dir/ca.pem" -CAkey "$ca_dir/ca.key" \
        -set_serial "0x$(openssl rand -hex 16)" -days 397 -out "$ca_dir/server.pem" \
        -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
            "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth") 2>/dev/null \
        || die "openssl could not sign the server certificate"
    rm -f "$ca_dir/server.csr"
    chmod 0600 "$ca_dir"/*.key
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

update_system_store() {
    local output
    output=$(as_root update-ca-certificates 2>&1) || { echo "$output" >&2; die "update-ca-certificates failed"; }
}

install_ca() {
    ensure_ca
    say "adding the demo CA to the system trust store as $system_ca"
    as_root install -D -m 0644 "$ca_dir/ca.pem" "$system_ca"
    update_system_store
    say "every program on this machine now trusts it; 'scripts/run.sh --uninstall-ca' removes it again"
}

uninstall_ca() {
    if [ ! -e "$system_ca" ]; then
        say "the demo CA is not in the system trust store ($system_ca); nothing to do"
        return
    fi
    as_root rm -f "$system_ca"
    # update-ca-certificates leaves the links to a removed file behind.
    local link
    for link in /etc/ssl/certs/*; do
        [ -L "$link" ] || continue
        case "$(readlink "$link")" in
            tallyframe-demo-ca.pem | "$system_ca") as_root rm -f "$link" ;;
        esac
    done
    update_system_store
    say "removed the demo CA from the system trust store"
}

reset_demo() {
    if [ "$windows" = 1 ]; then
        rm -rf "$demo/windows"
        say "removed the Windows demo's prefix, installed and published versions and logs (kept the CA in $ca_dir)"
        return
    fi
    rm -rf "$demo_home" "$demo/www" "$app_log" "$server_log" "$launcher_log" \
        "$demo/build.log" "$demo/xvfb.log" "$demo"/*.png
    say "removed the demo's installed and published versions and logs (kept the CA in $ca_dir)"
}

# --- a run -----------------------------------------------------------------

server_pid=""
xvfb_pid=""
launcher_pid=""
tmp=""

cleanup() {
    local pid
    for pid in "$launcher_pid" "$server_pid"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
    stop_private_xvfb
    [ -n "$tmp" ] && rm -rf "$tmp"
}

check_tools() {
    local missing=() pair
    for pair in cmake:cmake openssl:openssl unshare:util-linux xdotool:xdotool \
        xwd:x11-apps convert:imagemagick xmessage:x11-utils timeout:coreutils; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair%%:*} (Debian package ${pair#*:})")
    done
    [ -x "$python" ] || missing+=("$python (Debian package python3)")
    [ ${#missing[@]} -eq 0 ] || die "missing tools: ${missing[*]}; scripts/install-deps.sh installs them"
}

build_windows_launcher() {
    mkdir -p "$demo/windows/unix-home"
    say "building the Windows launcher in $windows_build (log: $demo/windows/build.log; the first build of the Windows Qt takes a while)"
    # Built for this demo's server, whatever the folder was built for before.
    if ! TALLYFRAME_WINDOWS_BUILD_DIR=$windows_build "$scripts/build-windows.sh" \
        -DLAUNCHER_SERVER_ROOT="$server_root" >"$demo/windows/build.log" 2>&1; then
        tail -n 30 "$demo/windows/build.log" >&2
        die "the Windows build failed; the whole log is $demo/windows/build.log"
    fi
    if [ ! -f "$wine_prefix/system.reg" ]; then
        say "making the demo's Wine prefix $wine_prefix"
        # Made as the tests make theirs, with Wine's own fonts in it.
        "$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import wine; wine.make_prefix(*sys.argv[2:])' \
            "$repo/tests/support" "$wine_prefix" "$(id -un)" "$demo/windows/unix-home" \
            || die "wineboot could not make the Wine prefix"
    fi
}

build_launcher() {
    if [ "$windows" = 1 ]; then
        build_windows_launcher
        return
    fi
    if [ -f "$build/CMakeCache.txt" ]; then
        local cached
        cached=$(sed -n 's/^LAUNCHER_SERVER_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
        [ -z "$cached" ] || [ "$cached" = "$server_root" ] \
            || die "$build is configured for LAUNCHER_SERVER_ROOT=$cached; this demo needs the default $server_root: set TALLYFRAME_BUILD_DIR to another folder"
    fi
    say "building the launcher in $build (log: $demo/build.log)"
    if ! { cmake -S "$repo" -B "$build" && cmake --build "$build" -j "$(nproc)" --target Tallyframe-Updater; } \
        >"$demo/build.log" 2>&1; then
        tail -n 30 "$demo/build.log" >&2
        die "the build failed; the whole log is $demo/build.log"
    fi
}

# Sets trust_wrapper: the command prefix that makes the launcher trust the CA.
choose_trust() {
    if "$scripts/with-trusted-ca.sh" "$ca_dir/ca.pem" true 2>/dev/null; then
        trust_wrapper=("$scripts/with-trusted-ca.sh" "$ca_dir/ca.pem")
        say "the launcher trusts the demo CA in a private mount namespace (the system trust store is not changed)"
    elif [ -f "$system_ca" ] && cmp -s "$system_ca" "$ca_dir/ca.pem"; then
        trust_wrapper=()
        say "no private mount namespace can be made here; using the demo CA installed in the system store (remove it with scripts/run.sh --uninstall-ca)"
    else
        die "the launcher must trust the demo CA, and this machine refuses the private mount
namespace that would do it without changing the system (unshare -m, or unshare -r -m when
not root; containers and sysctl user.max_user_namespaces=0 can forbid it).
Either run where that is allowed, or, if you accept it, add the demo CA to the system trust
store with 'scripts/run.sh --install-ca' and run again; 'scripts/run.sh --uninstall-ca'
removes it."
    fi
}

start_server() {
    : >"$server_log"
    "$python" "$scripts/download-server.py" --root "$www_root" --port "$port" \
        --cert "$ca_dir/server.pem" --key "$ca_dir/server.key" --log "$server_log" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q " serving " "$server_log" && return
        if ! kill -0 "$server_pid" 2>/dev/null; then
            server_pid=""
            cat "$server_log" >&2
            die "the download server did not start; if port $port is in use, stop that program
(is another scripts/run.sh or scripts/benchmark.sh running? ss -ltnp 'sport = :$port' names it)"
        fi
        sleep 0.1
    done
    die "the download server did not report ready within 10 s (log: $server_log)"
}

# Uses the user's display, or a private Xvfb when there is none (or with --xvfb).
start_display() {
    if [ -n "${DISPLAY:-}" ] && [ "$force_xvfb" = 0 ]; then
        on_xvfb=0
        say "showing the launcher on your display $DISPLAY"
        # The launcher gets another HOME, so name the X cookie file explicitly.
        [ -n "${XAUTHORITY:-}" ] || [ ! -f "$HOME/.Xauthority" ] || export XAUTHORITY=$HOME/.Xauthority
        return
    fi
    command -v Xvfb >/dev/null 2>&1 \
        || die "there is no display (DISPLAY is not set) and no Xvfb to make one; install the Debian package xvfb (scripts/install-deps.sh does) or run from a desktop session"
    on_xvfb=1
    start_private_xvfb "$demo"
    if [ "$force_xvfb" = 1 ]; then
        say "--xvfb: running the launcher on a virtual X server, Xvfb $DISPLAY"
    else
        say "no display here (DISPLAY not set): running the launcher on a virtual X server, Xvfb $DISPLAY"
    fi
}

grab() {  # WINDOW_ID XWD_OUTPUT
    local source=(-root)
    # On the user's own display only the window, not the whole desktop.
    [ "$on_xvfb" = 1 ] || source=(-id "$1")
    xwd -silent "${source[@]}" -display "$DISPLAY" >"$2" 2>/dev/null
}

take_screenshot() {  # WINDOW_ID PNG_OUTPUT
    grab "$1" "$tmp/shot.xwd" && convert xwd:"$tmp/shot.xwd" "png:$2" 2>/dev/null
}

# Keeps the latest picture of the launcher's window taken while it runs
# (its flow takes a moment, so that is often its first state).
grab_launcher() {
    local window
    window=$(xdotool search --all --pid "$launcher_pid" --name "Launcher-Updater" 2>/dev/null | head -n 1) || return 0
    [ -n "$window" ] || return 0
    grab "$window" "$tmp/launcher.xwd.new" && mv -f "$tmp/launcher.xwd.new" "$tmp/launcher.xwd"
    return 0
}

# A message box of the launcher: under Xvfb nobody can answer it, so it is
# recorded and closed with Return; on a real display the user answers it.
handle_box() {  # WINDOW_ID
    local box=$1 title
    title=$(xdotool getwindowname "$box" 2>/dev/null || echo "?")
    boxes_seen=$((boxes_seen + 1))
    local shot=$demo/message-box-$boxes_seen.png
    sleep 0.3
    take_screenshot "$box" "$shot" || true
    if [ "$on_xvfb" = 1 ]; then
        say "the launcher shows a '$title' message box (picture: $shot); closing it with Return"
        xdotool windowfocus "$box" 2>/dev/null || true
        sleep 0.2
        xdotool key Return 2>/dev/null || true
    else
        say "the launcher shows a '$title' message box on your screen (picture: $shot); press OK to let it go on"
        deadline=$((SECONDS + limit))
    fi
}

run_launcher() {
    mkdir -p "$demo_home"
    if [ "$windows" = 1 ]; then
        # Wine reads the certificate folder that the trust wrapper lays over,
        # and hands QT_* variables on only under a WINE prefix.
        wine_vars
        "${trust_wrapper[@]}" env "${wine_vars[@]}" WINEQT_FORCE_STDERR_LOGGING=1 wine "$windows_build/Tallyframe-Updater/Tallyframe-Updater.exe" \
            >"$launcher_log" 2>&1 &
    else
        "${trust_wrapper[@]}" env HOME="$demo_home" "$build/Tallyframe-Updater" >"$launcher_log" 2>&1 &
    fi
    launcher_pid=$!
    deadline=$((SECONDS + limit))
    boxes_seen=0
    local handled=" " box
    while kill -0 "$launcher_pid" 2>/dev/null; do
        for box in $(xdotool search --all --pid "$launcher_pid" \
            --name '^(Network Error|error|creating path)$' 2>/dev/null); do
            case "$handled" in *" $box "*) continue ;; esac
            handled+="$box "
            handle_box "$box"
        done
        grab_launcher
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill "$launcher_pid" 2>/dev/null || true
            launcher_pid=""
            tail -n 20 "$launcher_log" >&2
            die "the launcher did not finish within $limit s; stopped it (log: $launcher_log, server log: $server_log)"
        fi
        sleep 0.2
    done
    launcher_status=0
    wait "$launcher_pid" || launcher_status=$?
    launcher_pid=""
    rm -f "$launcher_shot"
    if [ -s "$tmp/launcher.xwd" ] && convert xwd:"$tmp/launcher.xwd" "png:$launcher_shot" 2>/dev/null; then
        say "a picture of the launcher's window while it ran: $launcher_shot"
    fi
}

# Waits for the stand-in that the launcher started, pictures its window and,
# under Xvfb, lets it close by itself before the X server goes.
watch_app() {  # LOG_LINES_BEFORE
    local before=$1 line="" window=""
    for _ in $(seq 100); do
        line=$(tail -n +"$((before + 1))" "$app_log" 2>/dev/null | grep " is running" | tail -n 1 || true)
        [ -n "$line" ] && break
        sleep 0.1
    done
    if [ -z "$line" ]; then
        app_version=""
        return
    fi
    app_version=$(sed -n 's/.*Tallyframe version \([^ ]*\) is running.*/\1/p' <<<"$line")
    say "the launcher started: $line"
    local title="^Tallyframe $app_version\$"
    [ "$windows" = 0 ] || title="^Tallyframe version $app_version is running\$"
    for _ in $(seq 50); do
        window=$(xdotool search --name "$title" 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -n "$window" ]; then
        sleep 0.5  # let it draw
        take_screenshot "$window" "$screenshot" && say "screenshot of its window: $screenshot"
    else
        say "its window did not show (no screenshot)"
    fi
    if [ "$windows" = 1 ]; then
        # Wine's server ends once the stand-in has closed its window.
        [ "$on_xvfb" = 0 ] || timeout 20 env WINEPREFIX="$wine_prefix" wineserver -w || true
    elif [ "$on_xvfb" = 1 ]; then
        for _ in $(seq 100); do
            tail -n +"$((before + 1))" "$app_log" | grep -q " closed" && break
            sleep 0.1
        done
    fi
}

demo_run() {
    "$scripts/install-deps.sh" || die "installing the Debian packages failed (see above); scripts/install-deps.sh needs root or sudo"
    check_tools
    mkdir -p "$demo"
    build_launcher
    ensure_ca
    [ "$(published_version)" != 0 ] || { publish 1; say "published stand-in version 1"; }
    tmp=$(mktemp -d)
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    choose_trust
    start_server
    start_display

    local before_version before_lines published
    before_version=$(installed_version)
    published=$(published_version)
    before_lines=$( (cat "$app_log" 2>/dev/null || true) | wc -l)
    say "the launcher runs with HOME=$demo_home, so your own home folder is not touched"
    say "installed version: $before_version, published version: $published"
    run_launcher
    watch_app "$before_lines"

    local after_version
    after_version=$(installed_version)
    [ "$windows" = 0 ] || say "the Windows launcher's data folder: $data_folder"
    say "launcher exit status: $launcher_status; installed version now: $after_version (log: $launcher_log, server log: $server_log)"
    if [ "$boxes_seen" -gt 0 ]; then
        say "FAILED: the launcher reported a problem in a message box (pictures: $demo/message-box-*.png)"
        # What the server saw of it: refused handshakes and failed answers.
        grep -E 'TLS handshake failed|" [45][0-9][0-9] ' "$server_log" | tail -n 5 | sed 's/^/  server: /' || true
        exit 1
    fi
    if [ "$launcher_status" -ne 0 ] || [ -z "$app_version" ]; then
        say "FAILED: the launcher did not start the application"
        tail -n 20 "$launcher_log"
        exit 1
    fi
    if [ "$app_version" != "$published" ]; then
        say "FAILED: version $published is published, but the launcher started version $app_version"
        grep -E '" [45][0-9][0-9] ' "$server_log" | tail -n 5 | sed 's/^/  server: /' || true
        exit 1
    fi
    if [ "$after_version" = "$before_version" ]; then
        say "OK: version $after_version was current; the launcher started it"
    else
        say "OK: the launcher updated $before_version -> $after_version and started version $app_version"
    fi
    say "'scripts/run.sh $mode_flag--publish-next' publishes version $((published + 1)) for the next run to fetch"
}

force_xvfb=0
mode_flag=""
if [ "${1:-}" = --windows ]; then
    use_windows
    mode_flag="--windows "
    shift
fi
case "${1:-}" in
    "") ;;
    --xvfb) force_xvfb=1 ;;
    --publish-next)
        next=$(($(published_version) + 1))
        publish "$next"
        say "published stand-in version $next in $www; the next scripts/run.sh ${mode_flag}updates to it"
        exit 0 ;;
    --reset) reset_demo; exit 0 ;;
    --install-ca) [ "$windows" = 0 ] || { usage >&2; exit 2; }; install_ca; exit 0 ;;
    --uninstall-ca) uninstall_ca; exit 0 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
demo_run
