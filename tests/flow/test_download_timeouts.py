#!/usr/bin/python3
"""The executable's download times out after 10 s of silence: the time-out
box, nothing written (not even by a reply that ends late), the installed
executable started.  And a version check that timed out and answers late,
during the download, does not end up in the executable."""

import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (APP_PATH, INSTALLED, TIMEOUT_TEXT, UPDATE_REQUESTS,  # noqa: E402
                      VERSION_PATH, Route, h, requests_seen)

LATE = h.standin_executable("late") + b"exit 0\n"
NEW = h.standin_executable("new") + b"exit 0\n"
TIMEOUT_BOX = ("Network Error", TIMEOUT_TEXT, True)
LATE_VERSION = b"2\n"
LATE_REPLY_S, EXE_REPLY_S = 12, 5
# What the version file request gets, told apart from the late check's body.
PUBLISHED = b"3\n"

# name: (version route(s), executable route, installed version, box_close_ms)
CASES = {
    "silent": (Route(body=b"2\n"), Route(silent=True), b"1\n", 100),
    # Answered at 12 s while the time-out box (10 s to 14 s) is still open,
    # so the late end arrives while the program still runs.
    "late": (Route(body=b"2\n"), Route(body=LATE, delay_before_headers=12), b"1\n", 4000),
    # The check, asked at 1 s, times out at 11 s; -1 is below the "0" that
    # leaves, so the download asks for the executable, answered 5 s later.
    # The check's own answer comes at 13 s, during that wait.
    "late version reply": ([Route(body=LATE_VERSION, delay_before_headers=LATE_REPLY_S),
                            Route(body=PUBLISHED)],
                           Route(body=NEW, delay_before_headers=EXE_REPLY_S), b"-1\n", 100),
}
TIMED_OUT_DOWNLOADS = ("silent", "late")


def run(name):
    version, exe, installed, box_ms = CASES[name]
    return h.run_flow(h.RUNNER, {VERSION_PATH: version, APP_PATH: exe},
                      home_files={h.VERSION_FILE: installed}, standin=True,
                      box_close_ms=box_ms, timeout=45)


def boxes(r):
    return [(b.title, b.text, b.has_parent) for b in r.boxes]


class DownloadTimeoutCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.child_program(h.RUNNER)
        if h.namespace_problem():
            raise unittest.SkipTest(h.namespace_problem())
        with ThreadPoolExecutor(len(CASES)) as pool:  # the waits overlap
            cls.results = dict(zip(CASES, pool.map(run, CASES)))

    def test_timed_out_download_writes_nothing_and_starts_the_installed_one(self):
        for name in TIMED_OUT_DOWNLOADS:
            r = self.results[name]
            with self.subTest(name):
                d = r.describe()
                self.assertEqual(r.exit_status, 0, d)
                self.assertEqual(boxes(r)[:1], [TIMEOUT_BOX], d)
                self.assertEqual(r.data_files,
                                 {"Tallyframe.exe": h.FileState(INSTALLED, 0o755),
                                  "version.txt": h.FileState(b"1\n", 0o644)}, d)
                self.assertEqual([q.path for q in r.requests], [VERSION_PATH, APP_PATH], d)
                self.assertNotIn("saving " + r.data_folder_path + "version.txt", r.log, d)
                self.assertEqual([x.marker for x in r.launches], ["installed"], d)

    def test_silence_shows_the_time_out_box_once(self):
        r = self.results["silent"]
        self.assertEqual(boxes(r), [TIMEOUT_BOX], r.describe())

    # The late reply's progress report arrives while the box is open; it must
    # not move the bar nor restart the wait, or a second box would follow.
    def test_late_reply_neither_moves_the_bar_nor_restarts_the_wait(self):
        r = self.results["late"]
        self.assertEqual((boxes(r), r.progress), ([TIMEOUT_BOX], []), r.describe())

    # The check given up on still finishes, now while the executable is
    # awaited: its body must not be saved as the executable.
    def test_late_version_reply_is_not_written_over_the_executable(self):
        r = self.results["late version reply"]
        d = r.describe()
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.data_files, {"Tallyframe.exe": h.FileState(NEW, 0o755),
                                        "version.txt": h.FileState(PUBLISHED, 0o644)}, d)
        self.assertEqual([x.marker for x in r.launches], ["new"], d)
        self.assertEqual(boxes(r), [TIMEOUT_BOX], d)
        self.assertEqual(requests_seen(r), UPDATE_REQUESTS, d)
        # The case holds only if the late answer was due while the executable
        # was awaited.
        check, exe = r.requests[0].time, r.requests[1].time
        self.assertLess(exe, check + LATE_REPLY_S, d)
        self.assertLess(check + LATE_REPLY_S, exe + EXE_REPLY_S, d)


if __name__ == "__main__":
    unittest.main()
