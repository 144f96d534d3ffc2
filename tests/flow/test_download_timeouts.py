#!/usr/bin/python3
"""The executable's download times out after 10 s of silence: the time-out
box, nothing written (not even by a reply that ends late), the installed
executable started."""

import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import harness as h  # noqa: E402
from harness import APP_PATH, VERSION_PATH, Route  # noqa: E402

INSTALLED = h.standin_executable("installed")
LATE = h.standin_executable("late") + b"exit 0\n"
TIMEOUT_BOX = ("Network Error", "Network timeout. Please check your network and try again.", True)

CASES = {
    "silent": (Route(silent=True), 100),
    # Answered at 12 s while the time-out box (10 s to 14 s) is still open,
    # so the late end arrives while the program still runs.
    "late": (Route(body=LATE, delay_before_headers=12), 4000),
}


def run(name):
    exe, box_ms = CASES[name]
    return h.run_flow(h.RUNNER, {VERSION_PATH: Route(body=b"2\n"), APP_PATH: exe},
                      home_files={h.VERSION_FILE: b"1\n"}, standin=True,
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
        for name, r in self.results.items():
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


if __name__ == "__main__":
    unittest.main()
