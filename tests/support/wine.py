"""The Windows build under Wine, for the harness and the demo.

  windows_dir()        the Windows build folder (LAUNCHER_WINDOWS_DIR, or
                       build-windows/ beside the sources)
  launcher_exe()       the deployed Tallyframe-Updater.exe, or SkipTest with
                       the reason the Windows build is missing
  standin(marker)      the Windows stand-in for the main application, with
                       its marker patched in
  desktop_session()    the program that brings up a session's desktop
                       before the launcher starts (desktop-session.c)
  fresh_prefix(folder, user)  a Wine prefix of its own under folder, copied
                       from a pristine one made once per Wine version and
                       user name; returns (prefix, the user's profile folder)
  wine_env(prefix, user)  the variables a Wine child needs
  make_prefix(prefix, user, home)  a new Wine prefix, with Wine's own fonts
                       where Windows programs find them (the demo's too)
"""

import fcntl
import functools
import glob
import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_TAG = b"@@STANDIN@@"
WINE_FONTS = "/usr/share/wine/fonts"  # Debian's fonts-wine
STANDIN_ROOM = 128 - len(STANDIN_TAG) - 1 - 1  # tag, display digit, closing NUL


def source_dir():
    return os.environ.get("LAUNCHER_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))


def windows_dir():
    return os.environ.get("LAUNCHER_WINDOWS_DIR") or os.path.join(source_dir(), "build-windows")


def _missing(what):
    reason_file = os.path.join(windows_dir(), "unavailable.txt")
    try:
        with open(reason_file) as f:
            reason = f.read().strip()
    except OSError:
        reason = "%s is not built (scripts/build-windows.sh builds it)" % what
    raise unittest.SkipTest("Windows build: " + reason)


def launcher_exe():
    path = os.path.join(windows_dir(), "Tallyframe-Updater", "Tallyframe-Updater.exe")
    if not os.path.isfile(path) or os.path.exists(os.path.join(windows_dir(), "unavailable.txt")):
        _missing(path)
    if not shutil.which("wine"):
        raise unittest.SkipTest("Windows build: wine is not installed")
    return path


def standin(marker, show_seconds=0):
    """The stand-in executable; started, it appends marker, its own path and
    its arguments to launched.txt in the Wine user's profile folder, and
    shows the marker for show_seconds (0 to 9) when that is not 0."""
    path = os.path.join(windows_dir(), "standin", "Tallyframe.exe")
    if not os.path.isfile(path):
        _missing(path)
    encoded = marker.encode("utf-8")
    if len(encoded) > STANDIN_ROOM or b"\0" in encoded or b"\t" in encoded or b"\n" in encoded:
        raise ValueError("marker too long or with NUL, tab or newline")
    if not 0 <= show_seconds <= 9:
        raise ValueError("show_seconds must be 0 to 9")
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(STANDIN_TAG)
    if at < 0 or data.find(STANDIN_TAG, at + 1) >= 0:
        raise AssertionError("%s: no single patch area" % path)
    at += len(STANDIN_TAG)
    field = (str(show_seconds).encode() + encoded).ljust(STANDIN_ROOM + 2, b"\0")
    return data[:at] + field + data[at + len(field):]


def desktop_session():
    path = os.path.join(windows_dir(), "wine-session", "desktop-session.exe")
    if not os.path.isfile(path):
        _missing(path)
    return path


def wine_env(prefix, user):
    return {
        "WINEPREFIX": prefix,
        # Wine names the Windows user, and so its profile folder, after $USER.
        "USER": user,
        "WINEDEBUG": "-all",
        # No offer to install Mono or Gecko: the launcher needs neither. No
        # menu builder either: each session's start would run it, and it
        # starts a desktop process of its own, which races the one that
        # desktop_session() starts.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        "WINEARCH": "win64",
    }


@functools.lru_cache(maxsize=None)
def _wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def _pristine(user):
    """A prefix made once by wineboot and kept, shared by all test processes."""
    version = re.sub(r"[^A-Za-z0-9.+-]+", "_", _wine_version()).strip("_")
    base = os.path.join(windows_dir(), "wine-prefixes")
    os.makedirs(base, exist_ok=True)
    pristine = os.path.join(base, "pristine-%s-%s" % (version, user.encode().hex()))
    with open(os.path.join(base, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(pristine, ".complete")):
            return pristine
        shutil.rmtree(pristine, True)
        make_prefix(pristine, user, pristine + ".home")
        open(os.path.join(pristine, ".complete"), "w").close()
        return pristine


def make_prefix(prefix, user, home):
    """Makes a Wine prefix for user with wineboot, Wine's HOME being home."""
    os.makedirs(prefix, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, **wine_env(prefix, user))
    env.pop("DISPLAY", None)
    subprocess.run(["wineboot", "--init"], env=env, check=True, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=120)
    _install_wine_fonts(prefix)


def _install_wine_fonts(prefix):
    """Puts Wine's own fonts (Tahoma, the face behind "MS Shell Dlg 2") in the
    prefix's Fonts folder, where Windows keeps its fonts. Debian's Wine does
    not load them from its data folder, so a new prefix has only the host's
    fonts, and Qt then falls back on the first of them, a math font whose
    lines are so tall that a 17-pixel label shows none of its text."""
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for path in glob.glob(os.path.join(WINE_FONTS, "*.ttf")):
        shutil.copy(path, fonts)


# Wine's builds of the system DLLs, about 700 MB, which only a prefix update
# for another Wine version writes to: a fresh prefix links to the pristine
# one's files there instead of copying them.
SHARED_FOLDERS = ("system32", "syswow64", "winsxs")


def _copy_or_link(source, target):
    parts = os.path.normpath(source).split(os.sep)
    if "windows" in parts and any(folder in parts for folder in SHARED_FOLDERS):
        os.link(source, target)
    else:
        shutil.copy2(source, target)


def fresh_prefix(folder, user):
    prefix = os.path.join(folder, "wineprefix")
    shutil.copytree(_pristine(user), prefix, symlinks=True, copy_function=_copy_or_link)
    os.remove(os.path.join(prefix, ".complete"))
    home = os.path.join(prefix, "drive_c", "users", user)
    if not os.path.isdir(home):
        raise AssertionError("wineboot made no profile folder %s" % home)
    return prefix, home
