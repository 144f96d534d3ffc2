#!/usr/bin/python3
"""The 10-second inactivity time-out of the version request, and of the
download step after a failed version request. Each case waits it out, so
there are only these two, run side by side."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (FAILED_PREFIX, TIMEOUT_TEXT, FlowCase, Route, data_folder,  # noqa: E402
                      exe_requests, h, run_flow, run_table, version_requests)

SILENCE = 10.0
EARLY = 0.5  # a coarse Qt timer may fire up to 5 % early
START = 0.95  # the flow starts a second after the window, less that 5 %


class TimeoutTest(FlowCase):
    @classmethod
    def setUpClass(cls):
        cases = {
            # Installed 5 and an executable: after the time-out it is launched.
            "silent version server": dict(
                routes={h.VERSION_PATH: Route(silent=True)}, standin=True,
                home_files={h.VERSION_FILE: b"5\n"}),
            # -1 is below the "0" a failed check leaves, so the download step
            # runs and waits for an executable that never comes.
            "failure then silence": dict(
                routes={h.VERSION_PATH: Route(404), h.APP_PATH: Route(silent=True)},
                home_files={h.VERSION_FILE: b"-1\n"}),
        }
        cls.results = dict(run_table(list(cases), lambda n: run_flow(h.RUNNER, **cases[n])))

    def result(self, name):
        r = self.results[name]
        if isinstance(r, Exception):
            raise r
        self.assert_exit_ok(r)
        return r

    def assert_waited(self, box, since, r):
        """The box came the time-out after a moment (since) that preceded the
        timer's start. The request's arrival at the server is no such
        moment: the timer starts before the connection is made, and on a
        loaded machine the handshake alone can take half a second."""
        self.assertGreaterEqual(box.shown_at - since, SILENCE - EARLY, r.describe())

    def test_silent_version_server(self):
        r = self.result("silent version server")
        d = r.describe()
        self.assertEqual([(b.title, b.text, b.has_parent) for b in r.boxes],
                         [("Network Error", TIMEOUT_TEXT, True)], d)
        self.assertEqual(len(r.requests), 1, d)
        self.assert_waited(r.boxes[0], r.started_at + START, r)
        # The time-out writes nothing to the log; the flow then goes on.
        folder = data_folder(r)
        self.assertEqual(r.log, ["working ...", "checking path " + folder, "", "path exists.",
                                 "version is current", "launching"], d)
        self.assertEqual(r.label4, "0", d)
        self.assertEqual(r.launched_path, folder + "Tallyframe.exe", d)

    def test_time_out_after_a_failure_repeats_its_text(self):
        r = self.result("failure then silence")
        d = r.describe()
        self.assertEqual([b.title for b in r.boxes], ["Network Error"] * 2, d)
        first, second = r.boxes
        self.assertTrue(first.text.startswith(FAILED_PREFIX), d)
        self.assertIn("Not Found", first.text, d)
        self.assertEqual(second.text, first.text, d)
        self.assertTrue(second.has_parent, d)
        self.assertEqual(len(version_requests(r)), 1, d)
        self.assertEqual(len(exe_requests(r)), 1, d)
        # The download step, and its timer, start once the first box is closed.
        self.assert_waited(second, first.shown_at, r)
        self.assertEqual(r.log.count("network timeout."), 1, d)


if __name__ == "__main__":
    unittest.main()
