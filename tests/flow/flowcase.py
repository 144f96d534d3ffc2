"""Shared pieces of the flow test modules: paths, the requests of an update, a
parallel runner for case tables, and readers for what the checks compare in a
FlowResult."""

import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import harness as h  # noqa: E402,F401
from harness import (APP_PATH, VERSION_PATH, FlowHome, HomeDir, HomeFile, Route,  # noqa: E402,F401
                     other_leaf, run_flow)

SERVER = "https://localhost:8443"
VERSION_URL = SERVER + h.VERSION_PATH
EXE_URL = SERVER + h.APP_PATH
# The User-Agent of each request: the check, the executable, the version file.
VERSION_AGENT = "Tallyframe update request"
EXE_AGENT = "app request"
VERSION_FILE_AGENT = "version.txt request"
REQUESTING = "requesting " + EXE_URL
INSTALLED = h.standin_executable("installed")
# The requests of a whole update, as requests_seen gives them.
CHECK_REQUEST = ("GET", h.VERSION_PATH, [VERSION_AGENT])
EXE_REQUEST = ("GET", h.APP_PATH, [EXE_AGENT])
VERSION_FILE_REQUEST = ("GET", h.VERSION_PATH, [VERSION_FILE_AGENT])
UPDATE_REQUESTS = [CHECK_REQUEST, EXE_REQUEST, VERSION_FILE_REQUEST]
TIMEOUT_TEXT = "Network timeout. Please check your network and try again."
REDIRECT_TEXT = "HTTP redirect while attempting download of " + VERSION_URL
FAILED_PREFIX = "Download of " + VERSION_URL + " failed: "

# Flows of one table run side by side: each has its own HOME and network
# namespace. Few at a time, as CTest runs the modules in parallel as well.
WORKERS = 3


def run_table(cases, make_run, workers=WORKERS):
    """Runs make_run(case) for every case at once; returns [(case, result)],
    where result is the FlowResult or the exception the run raised."""
    def one(case):
        try:
            return make_run(case)
        except Exception as e:  # reported in the case's own subTest
            return e
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(zip(cases, pool.map(one, cases)))


def data_folder(result):
    """The data folder as the program names it, with its closing slash."""
    return os.path.join(result.home, h.DATA_DIR) + "/"


def debug_lines(result):
    """The program's own qDebug messages, without Qt's warnings."""
    return [d["message"] for d in result.debug
            if d["type"] == "debug" and d["category"] == "default"]


def requests_seen(result):
    """(method, path, User-Agent values) of each request, in arrival order."""
    return [(q.method, q.path, q.header_all("User-Agent")) for q in result.requests]


def version_requests(result):
    return [q for q in result.requests if q.path == h.VERSION_PATH]


def exe_requests(result):
    return [q for q in result.requests if q.path == h.APP_PATH]


def boxes_of_version_step(result):
    """Boxes shown before the download step asked for the executable."""
    exe = exe_requests(result)
    if not exe:
        return list(result.boxes)
    return [b for b in result.boxes if b.shown_at is None or b.shown_at < exe[0].time]


class FlowCase(unittest.TestCase):
    def assert_exit_ok(self, r):
        self.assertIsNone(r.error, r.describe())
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.exit_status, 0, r.describe())

    def assert_current(self, r):
        """The not-newer branch: launch from the data folder, no download."""
        self.assertEqual(r.log[-2:], ["version is current", "launching"], r.describe())
        self.assertNotIn("Found new version", r.log, r.describe())
        self.assertEqual(debug_lines(r)[-1], '"version is current"', r.describe())
        self.assertEqual(exe_requests(r), [], r.describe())

    def assert_newer(self, r):
        """The newer branch: reported, then the download step asks for the exe."""
        self.assertIn("Found new version", r.log, r.describe())
        self.assertNotIn("version is current", r.log, r.describe())
        self.assertIn('"Found new version"', debug_lines(r), r.describe())
        self.assertEqual(len(exe_requests(r)), 1, r.describe())

    def assert_branch(self, r, newer):
        (self.assert_newer if newer else self.assert_current)(r)

    def for_each(self, cases, make_run, check):
        """Runs the table in parallel, then checks each case in its subTest."""
        for case, r in run_table(cases, make_run):
            with self.subTest(case=case[0] if isinstance(case, tuple) else case):
                if isinstance(r, Exception):
                    raise r
                self.assert_exit_ok(r)
                check(case, r)
