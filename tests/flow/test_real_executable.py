#!/usr/bin/python3
"""The built executable end to end under X: its own trust store (the system
one, with the test CA added), its message boxes closed with a key press as a
person would, its debug output on stderr. Runs one at a time, as the key
presses go to whichever window has the focus."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import FlowCase, Route, data_folder, debug_lines, h, other_leaf, run_flow  # noqa: E402


def run_real(route, **kw):
    return run_flow(h.REAL, {h.VERSION_PATH: route}, **kw)


# (name, version route, server certificate)
ERROR_CASES = [
    ("404", Route(404), None),
    ("untrusted certificate", Route(200, b"9"), other_leaf),
]


class RealExecutableTest(FlowCase):
    def test_current_version_launches(self):
        r = run_real(Route(200, b"5\n"), standin=True, home_name="front desk",
                     home_files={h.VERSION_FILE: b"5\n"})
        d = r.describe()
        self.assert_exit_ok(r)
        folder = data_folder(r)
        self.assertEqual(r.boxes, [], d)
        self.assertEqual(debug_lines(r), ['"checking path %s" \n' % folder, '"path exists."',
                                          '"version is current"'], d)
        self.assertEqual([(x.marker, x.path) for x in r.launches],
                         [("installed", folder + "Tallyframe.exe")], d)
        self.assertEqual(len(r.requests), 1, d)
        self.assert_first_request_waits_a_second(r)

    def assert_first_request_waits_a_second(self, r):
        d = r.describe()
        self.assertIsNotNone(r.window_shown_at, d)
        sent = r.requests[0].time
        # The window is noticed through X polling, up to about half a second
        # late on a loaded machine, so it only bounds the wait from above:
        # near the second, with room for a loaded machine.
        # The process starts after started_at: the wait from there is at
        # least the second (less a coarse timer's 5 %), with no slack needed.
        self.assertGreaterEqual(sent - r.started_at, 0.95, d)
        self.assertLessEqual(sent - r.window_shown_at, 1.5, d)

    def test_error_box_closed_by_a_key_then_launch(self):
        for name, route, leaf in ERROR_CASES:
            with self.subTest(case=name):
                r = run_real(route, standin=True, home_files={h.VERSION_FILE: b"5\n"},
                             leaf=leaf() if leaf else None)
                d = r.describe()
                self.assert_exit_ok(r)
                self.assertEqual([(b.title, b.has_parent) for b in r.boxes],
                                 [("Network Error", True)], d)
                self.assertEqual(debug_lines(r)[-1], '"version is current"', d)
                self.assertEqual(r.launched_path, data_folder(r) + "Tallyframe.exe", d)
                if leaf:
                    self.assertEqual(r.requests, [], d)
                    self.assertTrue(r.handshake_errors, d)
                else:
                    self.assertEqual(len(r.requests), 1, d)

    def test_blocked_data_folder_box_then_the_flow_goes_on(self):
        r = run_real(Route(200, b"0"), home_files={h.DATA_DIR: b"not a folder\n"})
        d = r.describe()
        self.assert_exit_ok(r)
        folder = data_folder(r)
        self.assertEqual([(b.title, b.has_parent) for b in r.boxes], [("error", True)], d)
        self.assertEqual(debug_lines(r), ['"checking path %s" \n' % folder,
                                          '"creating %s"' % folder,
                                          '"can not create %s"' % folder,
                                          '"version is current"'], d)
        self.assertEqual(len(r.requests), 1, d)


if __name__ == "__main__":
    unittest.main()
