#!/usr/bin/python3
"""Runs one launcher flow in a child process and reads back what it did.

Two kinds of child:
  RUNNER  <build>/tests/flowrunner: the program's own entry function and
          window on the offscreen platform; it writes a JSON record at exit
          and closes message boxes itself.
  REAL    <build>/Tallyframe-Updater under X (Xvfb); message boxes are found
          and closed with xdotool, debug output is read from stderr.
  WINE    the Windows build (wine.py) under Wine, in a fresh Wine prefix and
          on an Xvfb of its own; HOME is the Wine user's profile folder,
          boxes are closed as for REAL, debug output is read from stderr.
          The session's desktop is up before the launcher starts, and the
          run ends once every process of the session has ended.

The program always talks to https://localhost:8443/, and Qt 5.15 sends no
request for localhost through any proxy, so each child runs in private
network and mount namespaces where the test server listens on
127.0.0.1:8443 itself.  Where such namespaces cannot be made, runs are
skipped with the reason.

The REAL child trusts the test CA through a copy of /etc/ssl/certs with the
CA added, bind-mounted over the original in the private mount namespace.
With data_fs_bytes the data folder is a small tmpfs in that namespace, so a
write that does not fit fails as on a full disk.

A FlowHome keeps one HOME across several runs (an update, then the next
start).

    result = run_flow(RUNNER, {VERSION_PATH: Route(body=b"6\\n"), ...},
                      home_files={DATA_DIR + "/version.txt": b"5\\n"})
    self.assertEqual(result.exit_status, 0, result.describe())
"""

import atexit
import base64
import contextlib
import fcntl
import functools
import json
import os
import pwd
import re
import resource
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import testserver as ts  # noqa: E402
import wine  # noqa: E402
from testserver import Route, TestServer, other_leaf, default_leaf  # noqa: E402,F401

RUNNER = "runner"
REAL = "real"
WINE = "wine"
DATA_DIR = "AppData/Roaming/Tallyframe"
APP_FILE = DATA_DIR + "/Tallyframe.exe"
VERSION_FILE = DATA_DIR + "/version.txt"
VERSION_PATH = "/Downloads/Tallyframe/win/version.txt"
APP_PATH = "/Downloads/Tallyframe/win//Tallyframe.exe"
BOX_TITLES = ("Network Error", "error", "creating path")
SERVER_PORT = 8443
MESSAGE_PATTERN = "%{type}|%{category}|%{message}"
LAUNCHED_FILE = "launched.txt"
# The child inherits none of these: a proxy could only hide a fault here.
_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")


def _keep():
    return os.environ.get("LAUNCHER_TEST_KEEP") == "1"


# --------------------------------------------------------------------------
# Where things are


def source_dir():
    return os.environ.get("LAUNCHER_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))


def build_dir():
    return os.environ.get("LAUNCHER_BUILD_DIR") or os.path.join(source_dir(), "build")


def child_program(child):
    if child == WINE:
        return wine.launcher_exe()
    rel = {RUNNER: "tests/flowrunner", REAL: "Tallyframe-Updater"}[child]
    path = os.path.join(build_dir(), rel)
    if os.access(path, os.X_OK):
        return path
    if "LAUNCHER_BUILD_DIR" in os.environ:
        raise AssertionError("%s is missing in LAUNCHER_BUILD_DIR: build it first" % path)
    raise unittest.SkipTest("%s not built (set LAUNCHER_BUILD_DIR)" % path)


# --------------------------------------------------------------------------
# What goes into the fake HOME


@dataclass
class HomeFile:
    data: bytes
    mode: int = 0o644


@dataclass
class HomeDir:
    mode: int = 0o755


def standin_executable(marker):
    """A shell script standing in for the main application.  Started, it
    appends "marker<TAB>$0<TAB>$*" to $HOME/launched.txt."""
    if re.search(r"[\t\n'\\]", marker):
        raise ValueError("marker must not contain tabs, newlines, quotes or backslashes")
    return ("#!/bin/sh\n"
            "# Stand-in for the main application: %s\n"
            "printf '%%s\\t%%s\\t%%s\\n' '%s' \"$0\" \"$*\" >> \"$HOME/%s\"\n"
            % (marker, marker, LAUNCHED_FILE)).encode()


# --------------------------------------------------------------------------
# Results


@dataclass
class Box:
    title: str
    text: str          # None for the real executable (not readable through X)
    has_parent: bool   # None when unknown
    order: int
    shown_at: float


@dataclass
class Launch:
    marker: str
    path: str
    args: str


@dataclass
class FileState:
    data: bytes
    mode: int          # permission bits, e.g. 0o644


@dataclass
class FlowResult:
    child: str
    network: str                       # always "netns"
    exit_status: int = None            # None when killed by a signal
    signal: int = None
    timed_out: bool = False
    error: str = None                  # the harness could not run the flow
    record: dict = None                # the runner's JSON, as written
    record_error: str = None           # why there is no record
    debug: list = field(default_factory=list)         # [{"type","category","message"}]
    stderr_debug: list = field(default_factory=list)  # parsed from stderr
    log: list = field(default_factory=list)
    label3: str = None
    label4: str = None
    progress: list = field(default_factory=list)      # [(maximum, value)]
    boxes: list = field(default_factory=list)         # [Box]
    window_shown_at: float = None
    launches: list = field(default_factory=list)      # [Launch]
    requests: list = field(default_factory=list)      # [testserver.Request]
    handshake_errors: list = field(default_factory=list)
    data_folder: str = "missing"                      # "missing", "dir" or "file"
    data_folder_mode: int = None
    data_files: dict = field(default_factory=dict)    # {relative path: FileState}
    peak_rss_kib: int = None           # the child's peak resident memory
    started_at: float = None
    wall_time: float = None
    stdout: bytes = b""
    stderr: bytes = b""
    home: str = None                   # gone after the run unless LAUNCHER_TEST_KEEP=1
    window: "WindowProbe" = None       # with window_probe
    window_error: str = None           # why there is no window probe

    @property
    def launched(self):
        return bool(self.launches)

    @property
    def launched_path(self):
        return self.launches[0].path if self.launches else None

    @property
    def launched_marker(self):
        return self.launches[0].marker if self.launches else None

    @property
    def data_folder_path(self):
        """The data folder as the program names it, with a closing slash."""
        return os.path.join(self.home, DATA_DIR) + "/"

    @property
    def box_titles(self):
        return [b.title for b in self.boxes]

    def messages(self, type=None):
        return [d["message"] for d in self.debug if type is None or d["type"] == type]

    def describe(self):
        """A summary for assertion messages."""
        lines = ["child=%s network=%s exit=%s signal=%s timed_out=%s wall=%.2fs"
                 % (self.child, self.network, self.exit_status, self.signal,
                    self.timed_out, self.wall_time or 0)]
        if self.error:
            lines.append("harness error: " + self.error)
        if self.record_error:
            lines.append("record: " + self.record_error)
        if self.window_error:
            lines.append("window: " + self.window_error)
        lines.append("boxes: %r" % [(b.title, b.text) for b in self.boxes])
        lines.append("log: %r" % self.log)
        lines.append("label3=%r label4=%r progress=%r" % (self.label3, self.label4, self.progress))
        for r in self.requests:
            lines.append("request: %s %s UA=%r" % (r.method, r.path, r.header("User-Agent")))
        for t, e in self.handshake_errors:
            lines.append("TLS handshake failed: " + e)
        lines.append("launches: %r" % [(x.marker, x.path) for x in self.launches])
        lines.append("data folder: %s %r" % (self.data_folder, {
            k: (oct(v.mode), len(v.data)) for k, v in self.data_files.items()}))
        tail = self.stderr.decode("utf-8", "replace").splitlines()[-30:]
        lines.append("stderr (last lines):")
        lines += ["  " + x for x in tail]
        return "\n".join(lines)


# --------------------------------------------------------------------------
# Debug output

_MESSAGE_RE = re.compile(r"^(debug|info|warning|critical|fatal)\|([^|]*)\|(.*)$")


def parse_messages(stderr):
    """Lines in MESSAGE_PATTERN form become {"type","category","message"}.
    Qt writes a message with line breaks as several lines, so a line that
    does not match continues the message before it; lines before any
    message are kept with type "raw"."""
    out = []
    lines = stderr.decode("utf-8", "replace").split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the newline that ends the last message
    for line in lines:
        m = _MESSAGE_RE.match(line)
        if m:
            out.append({"type": m.group(1), "category": m.group(2), "message": m.group(3)})
        elif out and out[-1]["type"] != "raw":
            out[-1]["message"] += "\n" + line
        elif line:
            out.append({"type": "raw", "category": "", "message": line})
    return out


# --------------------------------------------------------------------------
# Environment checks and shared helpers


@functools.lru_cache(maxsize=None)
def namespace_problem():
    """None if private network + mount namespaces work here, else why not."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip not installed"
    tmp = tempfile.mkdtemp(prefix="launcher-nsprobe-")
    try:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        os.mkdir(a)
        os.mkdir(b)
        r = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
                            'ip link set lo up && mount --bind "$0" "$1"', a, b],
                           capture_output=True, timeout=20)
        if r.returncode != 0:
            return "cannot use private network/mount namespaces: " + \
                r.stderr.decode("utf-8", "replace").strip()
        return None
    except (OSError, subprocess.TimeoutExpired) as e:
        return "cannot use private network/mount namespaces: %s" % e
    finally:
        shutil.rmtree(tmp, True)


_shared_lock = threading.Lock()
_shared_dir = None
_overlays = {}
_xvfb = {}


def _shared_tmp():
    global _shared_dir
    with _shared_lock:
        if _shared_dir is None:
            _shared_dir = tempfile.mkdtemp(prefix="launcher-harness-")
            atexit.register(shutil.rmtree, _shared_dir, True)
        return _shared_dir


def certs_overlay(ca):
    """A copy of /etc/ssl/certs that also trusts ca (built once per process)."""
    base = _shared_tmp()
    with _shared_lock:
        if ca.cert not in _overlays:
            dst = os.path.join(base, "certs-%d" % len(_overlays))
            shutil.copytree("/etc/ssl/certs", dst, symlinks=True)
            shutil.copy(ca.cert, os.path.join(dst, "launcher-test-ca.pem"))
            with open(ca.cert, "rb") as src, open(os.path.join(dst, "ca-certificates.crt"), "ab") as out:
                out.write(src.read())
            subprocess.run(["openssl", "rehash", dst], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _overlays[ca.cert] = dst
        return _overlays[ca.cert]


def display():
    """DISPLAY to use: the inherited one (with-xvfb.sh) or a private Xvfb."""
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    with _shared_lock:
        if "display" not in _xvfb:
            proc, _xvfb["display"] = _start_xvfb()
            atexit.register(_stop_xvfb, proc)
        return _xvfb["display"]


def private_display(ws):
    """An Xvfb of the workspace's own, stopped when the workspace goes."""
    if ws.xvfb is None:
        ws.xvfb, ws.display = _start_xvfb()
    return ws.display


# Shared with tests/support/with-xvfb.sh and scripts/xvfb.sh.
XVFB_LOCK = "/tmp/.tallyframe-xvfb.lock"


@contextlib.contextmanager
def _xvfb_lock():
    """Starts and stops of Xvfb servers, one at a time across processes.

    An Xvfb that picks a free display (-displayfd) can take the number of a
    server that is still closing: that one has let go of its abstract socket
    but not yet removed its socket file, so it removes the new server's file.
    The new server then lives on without the file through which a child in
    a network namespace of its own (no abstract sockets of the host's) must
    connect, and that child finds no display."""
    try:
        fd = os.open(XVFB_LOCK, os.O_RDONLY)
    except FileNotFoundError:
        fd = os.open(XVFB_LOCK, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _start_xvfb():
    """A 1920 by 1040 Xvfb on a free display: (process, DISPLAY)."""
    with _xvfb_lock():
        r, w = os.pipe()
        # -noreset: when its last client leaves, a resetting server drops
        # the connections it has accepted but not yet set up, and a child
        # starting just then finds no display.
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1040x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                os.close(r)
                proc.wait()
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
    return proc, ":" + number.decode().strip()


def _stop_xvfb(proc):
    """Stops an Xvfb and waits until it has removed its socket file."""
    with _xvfb_lock():
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _wait_child(proc, timeout):
    """Wait for proc; on timeout end its process group.  (returncode, timed_out)"""
    try:
        return proc.wait(timeout), False
    except subprocess.TimeoutExpired:
        pass
    for sig, grace in ((signal.SIGTERM, 3), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return proc.wait(grace), True
        except subprocess.TimeoutExpired:
            continue
    return proc.wait(), True


def _write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path)


# --------------------------------------------------------------------------
# Closing the real executable's message boxes through X


@dataclass
class WindowProbe:
    """What X shows of the main window: its title, its outer geometry, the
    icon it offers the window manager, and a screenshot of the screen."""
    title: str
    x: int
    y: int
    width: int
    height: int
    icon: list            # [(width, height, [ARGB values])] of _NET_WM_ICON
    screenshot: bytes     # PNG of the whole screen

    @classmethod
    def of(cls, closer, wid):
        title = closer._x("xdotool", "getwindowname", wid).rstrip("\n")
        info = closer._x("xwininfo", "-id", wid)
        fields = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):"
                                 r"\s*(-?\d+)", info, re.M))
        icon = _parse_net_wm_icon(closer._x("xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON",
                                            "32c", "_NET_WM_ICON"))
        shot = subprocess.run(["import", "-window", "root", "png:-"], env=closer.env,
                              capture_output=True, timeout=20).stdout
        return cls(title, int(fields.get("Absolute upper-left X", -1)),
                   int(fields.get("Absolute upper-left Y", -1)), int(fields.get("Width", -1)),
                   int(fields.get("Height", -1)), icon, shot)


def _parse_net_wm_icon(text):
    """[(width, height, ARGB pixels)] from xprop's numeric listing of _NET_WM_ICON."""
    numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[1])] if "=" in text else []
    icons, at = [], 0
    while at + 2 <= len(numbers):
        w, h = numbers[at], numbers[at + 1]
        icons.append((w, h, numbers[at + 2:at + 2 + w * h]))
        at += 2 + w * h
    return icons


class BoxCloser(threading.Thread):
    """Watches the child's windows; closes each message box with Return after
    close_ms, as a person would, and notes when the main window appeared."""

    def __init__(self, display_name, pid_source, close_ms, window_probe=None):
        """pid_source gives the child's process id, or is None where the
        display is the child's own and windows are found by name alone.
        window_probe: seconds after the main window appeared to look at it
        (WindowProbe in self.window), or None."""
        super().__init__(daemon=True)
        self.env = dict(os.environ, DISPLAY=display_name)
        self.pid_source = pid_source
        self.by_pid = pid_source is not None
        self.close_s = close_ms / 1000.0
        self.probe_after = window_probe
        self.window = None
        self.probe_error = None
        self.done = threading.Event()
        self.boxes = []
        self.window_shown_at = None
        self.regex = "^(%s)$" % "|".join(re.escape(t) for t in BOX_TITLES)

    def _search(self, pid, *args):
        where = ("--pid", str(pid)) if self.by_pid else ()
        return self._x("xdotool", "search", "--onlyvisible", *where, *args).split()

    def _x(self, *args):
        try:
            r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=5)
            return r.stdout if r.returncode == 0 else ""
        except subprocess.TimeoutExpired:
            return ""

    def _boxes_of(self, pid):
        return self._search(pid, "--all", "--name", self.regex)

    def run(self):
        seen = set()
        while not self.done.is_set():
            pid = self.pid_source() if self.by_pid else None
            if pid or not self.by_pid:
                if self.window_shown_at is None:
                    # On its own display, the window whose title names the launcher.
                    main = self._search(pid, *(() if self.by_pid else ("--name", "Launcher")))
                    if main:
                        self.window_shown_at = time.time()
                        if self.probe_after is not None:
                            self._probe(main[0])
                visible = self._boxes_of(pid)
                seen &= set(visible)  # a window shown again counts again
                for wid in visible:
                    if wid not in seen:
                        seen.add(wid)
                        self._handle(pid, wid)
            self.done.wait(0.05)

    def _handle(self, pid, wid):
        shown = time.time()
        title = self._x("xdotool", "getwindowname", wid).rstrip("\n")
        self.boxes.append(Box(title, None, self._has_parent(wid), len(self.boxes), shown))
        self.done.wait(self.close_s)
        for _ in range(5):
            self._x("xdotool", "windowfocus", "--sync", wid)
            self._x("xdotool", "key", "--clearmodifiers", "Return")
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                if wid not in self._boxes_of(pid):
                    return
                time.sleep(0.02)

    def _probe(self, wid):
        # Boxes that open meanwhile are closed once the window has been seen.
        self.done.wait(self.probe_after)
        try:
            self.window = WindowProbe.of(self, wid)
        except (OSError, subprocess.SubprocessError) as e:
            self.probe_error = "the window could not be looked at: %s" % e

    def _has_parent(self, wid):
        # Qt makes a box with a parent transient for that window and a box
        # without one transient for its client-leader window.
        props = self._x("xprop", "-id", wid, "WM_TRANSIENT_FOR", "WM_CLIENT_LEADER")
        ids = dict(re.findall(r"^(WM_\w+)\(WINDOW\): window id # (0x[0-9a-f]+)", props, re.M))
        if not props:
            return None
        transient = ids.get("WM_TRANSIENT_FOR")
        return transient is not None and transient != ids.get("WM_CLIENT_LEADER")

    def stop(self):
        self.done.set()
        self.join(10)


# --------------------------------------------------------------------------
# The run


class _Workspace:
    def __init__(self, home_name, child=RUNNER):
        self.root = tempfile.mkdtemp(prefix="launcher-flow-")
        self.prefix = None
        if child == WINE:  # Windows takes HOME from the prefix's user
            self.wine_user = home_name if home_name != "home" else \
                pwd.getpwuid(os.getuid()).pw_name
            self.prefix, self.home = wine.fresh_prefix(self.root, self.wine_user)
        else:
            self.home = os.path.join(self.root, home_name)
        self.cwd = os.path.join(self.root, "cwd")
        self.runtime = os.path.join(self.root, "runtime")
        self.xvfb = self.display = None
        self.record = os.path.join(self.root, "record.json")
        self.stdout = os.path.join(self.root, "stdout")
        self.stderr = os.path.join(self.root, "stderr")
        self.ns_result = os.path.join(self.root, "ns.json")
        self.pid = os.path.join(self.root, "child.pid")
        for d in (self.home, self.cwd, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    def reset(self):
        """Removes what an earlier run in the same HOME left for the harness,
        so a crash is not covered up by the record or launches before it."""
        for path in (self.record, self.stdout, self.stderr, self.ns_result, self.pid,
                     os.path.join(self.home, LAUNCHED_FILE)):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

    def place(self, files, standin):
        files = dict(files or {})
        if standin:
            if not isinstance(standin, bytes):
                standin = wine.standin("installed") if self.prefix else \
                    standin_executable("installed")
            files[APP_FILE] = HomeFile(standin, 0o755)
        dirs = []
        for rel, what in sorted(files.items()):
            path = os.path.join(self.home, rel)
            if isinstance(what, HomeDir):
                os.makedirs(path, exist_ok=True)
                dirs.append((path, what.mode))
                continue
            if not isinstance(what, HomeFile):
                what = HomeFile(bytes(what))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(what.data)
            os.chmod(path, what.mode)
        for path, mode in reversed(dirs):  # after their contents are in place
            os.chmod(path, mode)

    def cleanup(self, keep):
        if self.xvfb:
            _stop_xvfb(self.xvfb)
            self.xvfb = None
        if keep:
            print("launcher test files kept in", self.root, file=sys.stderr)
            return
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:  # undo modes a test set on folders
                try:
                    os.chmod(os.path.join(dirpath, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.root, True)


class FlowHome:
    """A HOME kept across runs, for a flow that builds on the one before:

        with FlowHome("100%") as home:
            update = run_flow(RUNNER, routes, home=home, standin=True)
            again = run_flow(RUNNER, routes, home=home)

    Each run places its home_files over what the last run left; its result
    (log, launches, debug, requests) is that run's only."""

    def __init__(self, name="home", child=RUNNER):
        self._ws = _Workspace(name, child)
        self.path = self._ws.home

    def close(self):
        if self._ws:
            self._ws.cleanup(_keep())
            self._ws = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _child_env(child, ws, trust, box_close_ms, extra):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in _PROXY_VARS and not k.startswith("LAUNCHER_TEST_")
           and k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QT_QPA_PLATFORM")}
    env.update(HOME=ws.home, XDG_RUNTIME_DIR=ws.runtime, QT_MESSAGE_PATTERN=MESSAGE_PATTERN)
    if child == RUNNER:
        env.update(QT_QPA_PLATFORM="offscreen", LAUNCHER_TEST_CA=trust.cert,
                   LAUNCHER_TEST_RECORD=ws.record, LAUNCHER_TEST_BOX_CLOSE_MS=str(box_close_ms))
    elif child == WINE:
        # Wine's own HOME stays in the workspace; Windows' is the prefix's.
        # The locale fixes the ANSI code page that Wine gives the program.
        env.update(wine.wine_env(ws.prefix, ws.wine_user), HOME=os.path.join(ws.root, "unix-home"),
                   DISPLAY=private_display(ws), QT_FORCE_STDERR_LOGGING="1", LANG="C.UTF-8")
        for name in ("LC_ALL", "LC_CTYPE"):
            env.pop(name, None)
        os.makedirs(env["HOME"], exist_ok=True)
    else:
        env["DISPLAY"] = display()
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    if child == WINE:
        # Wine hands a Windows program QT_* variables only under a WINE prefix.
        env.update({"WINE" + k: v for k, v in env.items() if k.startswith("QT_")})
    return env


_skip_noted = []


def _require_netns():
    problem = namespace_problem()
    if problem:
        if not _skip_noted:  # once per process, also where skips are not listed
            _skip_noted.append(problem)
            print("launcher flow runs skipped:", problem, file=sys.stderr)
        raise unittest.SkipTest(problem)


@dataclass
class _Outcome:
    returncode: int = None
    timed_out: bool = False
    error: str = None
    log: dict = None
    data: tuple = None   # (kind, mode, files) read inside the namespace
    peak_rss_kib: int = None


def run_flow(child=RUNNER, routes=None, *, home_files=None, standin=False, home_name="home",
             home=None, data_fs_bytes=None, timeout=30.0, box_close_ms=100, trust=None,
             leaf=None, env=None, launch_wait=3.0, args=(), program=None, window_probe=None,
             display=True):
    """Run one flow and return a FlowResult.

    routes      {request path: Route or [Route, ...]} for the test server
    home_files  {path relative to HOME: bytes | HomeFile | HomeDir}
    standin     True (standin_executable("installed")) or script bytes to put
                at APP_FILE before the run
    home_name   name of a fresh HOME folder (may contain blanks); for WINE the
                Windows user's name, whose profile folder is HOME
    home        a FlowHome to run in instead of a fresh HOME (home_name unused)
    data_fs_bytes  make the data folder a tmpfs of this size (rounded up to
                whole pages) holding copies of its home files, so writes that
                do not fit fail as on a full disk; created if missing.  It
                lasts for this run only: data_files shows what was in it,
                while the folder on disk keeps the files from before.
    timeout     seconds before the child is ended (result.timed_out)
    box_close_ms how long each message box stays open
    trust       the Ca the child trusts (default: the test CA)
    leaf        the certificate the server presents (default: the test one),
                or a list of them for its connections in turn, the last one
                for all connections after (e.g. a trusted one for the
                version check, an untrusted one for the download)
    env         extra variables for the child (None removes one)
    launch_wait seconds to wait for the detached start once the child has
                exited, if there is an executable in the data folder
    program     path of the child instead of the built one
    window_probe  REAL and WINE: seconds after the main window appeared to
                look at it (result.window, a WindowProbe)
    display     WINE: False runs the launcher without an X display, in a
                session whose desktop has no display driver, so that no
                window can be created at all
    """
    program = program or child_program(child)
    _require_netns()
    trust = trust or default_leaf().ca
    leaves = list(leaf) if isinstance(leaf, (list, tuple)) else [leaf or default_leaf()]
    if home is not None and home._ws is None:
        raise ValueError("this FlowHome is closed")
    if home is not None and (home._ws.prefix is not None) != (child == WINE):
        raise ValueError("a FlowHome serves the kind of child it was made for")
    if not display and child != WINE:
        raise ValueError("only a Wine child runs without a display")
    ws = home._ws if home else _Workspace(home_name, child)
    try:
        ws.reset()
        ws.place(home_files, standin)
        if data_fs_bytes is not None and os.path.isfile(os.path.join(ws.home, DATA_DIR)):
            raise ValueError("data_fs_bytes needs the data folder to be a folder")
        child_env = _child_env(child, ws, trust, box_close_ms,
                               dict(env or {}, **({} if display else {"DISPLAY": None})))
        argv = ([shutil.which("wine")] if child == WINE else []) + [program] + list(args)
        started = time.time()
        outcome, closer = _run_in_netns(child, argv, child_env, ws, routes, leaves, trust,
                                        timeout, box_close_ms, data_fs_bytes, launch_wait,
                                        window_probe)
        ended = time.time()
        data = outcome.data or _snapshot(os.path.join(ws.home, DATA_DIR))
        if isinstance(data[2].get(os.path.basename(APP_FILE)), FileState):  # something to start
            _wait_for(os.path.join(ws.home, LAUNCHED_FILE), launch_wait)
        result = _collect(child, ws, outcome, closer, data)
        result.started_at, result.wall_time = started, ended - started
        return result
    finally:
        if home is None:
            ws.cleanup(_keep())


def _run_in_netns(child, argv, env, ws, routes, leaves, trust, timeout, box_close_ms,
                  data_fs_bytes, launch_wait, window_probe):
    data_fs = None
    if data_fs_bytes is not None:
        data_fs = {"folder": os.path.join(ws.home, DATA_DIR), "size": int(data_fs_bytes),
                   "stage": os.path.join(ws.root, "data-stage")}
    # Without a display there is no desktop to bring up, and no window to close.
    with_display = "DISPLAY" in env
    session = [shutil.which("wine"), wine.desktop_session()] \
        if child == WINE and with_display else None
    cfg = {"argv": argv, "env": env, "cwd": ws.cwd, "timeout": timeout,
           "routes": ts.routes_to_json(routes or {}), "leaves": [[x.cert, x.key] for x in leaves],
           "port": SERVER_PORT,
           "certs": certs_overlay(trust) if child in (REAL, WINE) else None,
           "wine_prefix": ws.prefix, "launch_wait": launch_wait,
           "desktop_session": session, "session_log": os.path.join(ws.root, "wine-session.log"),
           "data_fs": data_fs, "stdout": ws.stdout, "stderr": ws.stderr,
           "pid": ws.pid, "result": ws.ns_result}
    cfg_path = os.path.join(ws.root, "ns-config.json")
    _write_json(cfg_path, cfg)
    driver_log = os.path.join(ws.root, "driver.log")
    closer = None
    outcome = _Outcome()
    with open(driver_log, "wb") as dlog:
        driver = subprocess.Popen(["unshare", "-n", "-m", "--propagation", "private",
                                   sys.executable, os.path.abspath(__file__), "--ns-driver",
                                   cfg_path], stdin=subprocess.DEVNULL, stdout=dlog,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    if child in (REAL, WINE) and with_display:
        # On its own display a Wine child's windows are found by name alone.
        pid_source = (lambda: _read_pid(cfg["pid"])) if child == REAL else None
        closer = BoxCloser(env["DISPLAY"], pid_source, box_close_ms, window_probe)
        closer.start()
    # A Wine run may wait as long again for its session's desktop.
    try:
        _, driver_stuck = _wait_child(driver, timeout * (2 if session else 1) + 20)
    finally:
        if closer:
            closer.stop()
    try:
        with open(cfg["result"]) as f:
            data = json.load(f)
        outcome.returncode, outcome.timed_out = data["returncode"], data["timed_out"]
        outcome.error, outcome.log = data["error"], data["log"]
        outcome.peak_rss_kib = data.get("peak_rss_kib")
        if data.get("data"):
            outcome.data = _snapshot_from_json(data["data"])
    except (OSError, ValueError) as e:
        with open(driver_log, "rb") as f:
            tail = f.read()[-3000:].decode("utf-8", "replace")
        outcome.error = "namespace driver gave no result (%s)%s:\n%s" % (
            e, " and had to be killed" if driver_stuck else "", tail)
        _kill_pid_file(cfg["pid"])
    return outcome, closer


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def _kill_pid_file(path):
    pid = _read_pid(path)
    if pid:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass


def _wait_for(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            time.sleep(0.1)  # let a second start show up too
            return True
        time.sleep(0.02)
    return os.path.exists(path)


# --------------------------------------------------------------------------
# Reading back


def _collect(child, ws, outcome, closer, data):
    r = FlowResult(child=child, network="netns", error=outcome.error,
                   timed_out=outcome.timed_out, home=ws.home, peak_rss_kib=outcome.peak_rss_kib)
    rc = outcome.returncode
    if rc is not None:
        r.exit_status, r.signal = (rc, None) if rc >= 0 else (None, -rc)
    r.stdout, r.stderr = _read_bytes(ws.stdout), _read_bytes(ws.stderr)
    if child == WINE:
        # The Windows C runtime writes stderr in text mode, and Qt writes its
        # messages in the ANSI code page, 1252 in the prefixes made here.
        r.stderr = r.stderr.replace(b"\r\n", b"\n").decode("cp1252", "replace").encode()
    r.stderr_debug = parse_messages(r.stderr)
    r.debug = r.stderr_debug
    if child == RUNNER:
        _read_record(r, ws.record)
    elif closer:
        r.boxes, r.window_shown_at = list(closer.boxes), closer.window_shown_at
        r.window, r.window_error = closer.window, closer.probe_error
    if outcome.log:
        r.requests = [ts.Request.from_json(x) for x in outcome.log["requests"]]
        r.handshake_errors = [tuple(x) for x in outcome.log["handshake_errors"]]
    r.launches = _read_launches(os.path.join(ws.home, LAUNCHED_FILE))
    r.data_folder, r.data_folder_mode, r.data_files = data
    return r


def _read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def _read_record(r, path):
    try:
        with open(path) as f:
            rec = json.load(f)
    except FileNotFoundError:
        how = ("timed out and was ended" if r.timed_out else
               "killed by signal %s" % r.signal if r.signal else "exit status %s" % r.exit_status)
        r.record_error = "the runner wrote no record (%s); debug is parsed from stderr" % how
        return
    except (OSError, ValueError) as e:
        r.record_error = "unreadable record: %s" % e
        return
    r.record = rec
    r.log = rec.get("log", [])
    r.label3, r.label4 = rec.get("label3"), rec.get("label4")
    r.progress = [tuple(p) for p in rec.get("progress", [])]
    r.boxes = [Box(b.get("title"), b.get("text"), b.get("hasParent"), i, b.get("shownAt"))
               for i, b in enumerate(rec.get("boxes", []))]
    r.window_shown_at = rec.get("windowShownAt")
    r.debug = rec.get("debug", r.debug)


def _read_launches(path):
    out = []
    for line in _read_bytes(path).decode("utf-8", "replace").splitlines():
        marker, _, rest = line.partition("\t")
        where, _, args = rest.partition("\t")
        out.append(Launch(marker, where, args))
    return out


def _snapshot(folder):
    """(kind, folder mode, {relative path: FileState}) of the data folder."""
    if os.path.isfile(folder):
        return "file", os.stat(folder).st_mode & 0o7777, {}
    if not os.path.isdir(folder):
        return "missing", None, {}
    files = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            files[os.path.relpath(path, folder)] = FileState(_read_bytes(path), st.st_mode & 0o7777)
    return "dir", os.stat(folder).st_mode & 0o7777, files


def _snapshot_to_json(snap):
    kind, mode, files = snap
    return [kind, mode, {k: [base64.b64encode(v.data).decode(), v.mode] for k, v in files.items()}]


def _snapshot_from_json(data):
    kind, mode, files = data
    return kind, mode, {k: FileState(base64.b64decode(d), m) for k, (d, m) in files.items()}


# --------------------------------------------------------------------------
# Inside the namespaces: loopback up, trusted certificates in place, the
# server on 127.0.0.1:8443, then the child.


def _ns_driver(cfg_path):
    with open(cfg_path) as f:
        cfg = json.load(f)
    out = {"returncode": None, "timed_out": False, "error": None, "log": None, "data": None,
           "peak_rss_kib": None}
    server = session = None
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if cfg["certs"]:
            subprocess.run(["mount", "--bind", cfg["certs"], "/etc/ssl/certs"], check=True)
        if cfg["data_fs"]:
            _mount_small_data_fs(**cfg["data_fs"])
        leaves = [ts.Leaf(cert, key, None) for cert, key in cfg["leaves"]]
        routes = ts.routes_from_json(cfg["routes"])
        server = (TestServer(routes, leaves[0], cfg["port"]) if len(leaves) == 1 else
                  _LeafPerConnection(routes, leaves, cfg["port"])).start()
        if cfg["desktop_session"]:
            session = _start_desktop_session(cfg)
        with open(cfg["stdout"], "wb") as o, open(cfg["stderr"], "wb") as e:
            proc = subprocess.Popen(cfg["argv"], env=cfg["env"], cwd=cfg["cwd"],
                                    stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                    start_new_session=True)
        with open(cfg["pid"], "w") as f:
            f.write(str(proc.pid))
        out["returncode"], out["timed_out"] = _wait_child(proc, cfg["timeout"])
        # The child is the largest process this driver has waited for.
        out["peak_rss_kib"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if cfg["wine_prefix"]:
            out["error"] = _end_wine(session, cfg["env"], cfg["launch_wait"])
            session = None
    except Exception:
        out["error"] = traceback.format_exc()
    finally:
        if session:
            _stop_session(session)
            _kill_wine(cfg["env"])
        if server:
            server.stop()
            out["log"] = server.log_json()
        if cfg["data_fs"]:  # the tmpfs is gone once the namespace is
            try:
                out["data"] = _snapshot_to_json(_snapshot(cfg["data_fs"]["folder"]))
            except OSError:
                out["error"] = (out["error"] or "") + traceback.format_exc()
        _write_json(cfg["result"], out)


def _start_desktop_session(cfg):
    """Starts the Wine session with its desktop (wine.desktop_session) and
    waits, for as long as the run may take, until the desktop is ready, so
    that the launcher finds it there as on Windows. The session stays until
    _stop_session."""
    # Wine's errors of the session's own processes (the desktop's among
    # them) go to the session log; the launcher's output stays as it is.
    env = dict(cfg["env"], WINEDEBUG="fixme-all")
    with open(cfg["session_log"], "wb") as log:
        session = subprocess.Popen(cfg["desktop_session"], env=env, cwd=cfg["cwd"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                   start_new_session=True)
    answered, _, _ = select.select([session.stdout], [], [], cfg["timeout"])
    line = session.stdout.readline().decode("utf-8", "replace").strip() if answered else ""
    if line != "ready":
        _stop_session(session)
        _kill_wine(cfg["env"])
        with open(cfg["session_log"], "rb") as log:
            errors = log.read().decode("utf-8", "replace").splitlines()[-12:]
        raise RuntimeError("the Wine session's desktop did not come up: %s\nits log ends:\n%s"
                           % (line or "no answer in %s s" % cfg["timeout"], "\n".join(errors)))
    return session


def _stop_session(session):
    session.stdin.close()
    _wait_child(session, 10)


def _end_wine(session, env, launch_wait):
    """Ends the desktop session, if any, then waits for the prefix's Wine
    server to end, which it does once every process of the session has: the
    detached start has then run to its end and written what it writes, and
    the namespace and its server can go. Returns why not, or None."""
    if session:
        _stop_session(session)
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=launch_wait + 10)
        return None
    except subprocess.TimeoutExpired:
        _kill_wine(env)
        return ("the Wine session was still running %s s after the launcher ended; "
                "its processes were killed" % (launch_wait + 10))


def _kill_wine(env):
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class _LeafPerConnection(TestServer):
    """Presents leaves[n] on the n-th connection, the last one on all after."""

    def __init__(self, routes, leaves, port):
        self._contexts = []
        for leaf in leaves:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(leaf.cert, leaf.key)
            ctx.set_alpn_protocols(["http/1.1"])
            self._contexts.append(ctx)
        self._turn = threading.local()
        super().__init__(routes, leaves[0], port)

    # The base class wraps each connection with self._ctx: here that is the
    # context of the connection the calling thread serves.
    @property
    def _ctx(self):
        return getattr(self._turn, "ctx", self._contexts[0])

    @_ctx.setter
    def _ctx(self, _):
        pass

    def _handle(self, sock, serial):
        self._turn.ctx = self._contexts[min(serial, len(self._contexts)) - 1]
        super()._handle(sock, serial)


def _mount_small_data_fs(folder, size, stage):
    """A tmpfs of size bytes over the data folder, holding copies of what the
    test placed there (modes included)."""
    placed = os.path.isdir(folder)
    if placed:
        shutil.rmtree(stage, True)
        shutil.copytree(folder, stage, symlinks=True)
    else:
        os.makedirs(folder)
    kib = max(1, -(-size // 1024))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % kib, "launcher-data",
                    folder], check=True)
    if placed:
        shutil.copytree(stage, folder, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(stage)


def _check():
    print("build dir:", build_dir())
    for child in (RUNNER, REAL):
        try:
            print(child + ":", child_program(child))
        except (unittest.SkipTest, AssertionError) as e:
            print(child + ":", e)
    print("namespaces:", namespace_problem() or "usable")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--ns-driver"]:
        _ns_driver(sys.argv[2])
    elif sys.argv[1:] == ["--check"]:
        _check()
    else:
        sys.exit("usage: harness.py --check")
