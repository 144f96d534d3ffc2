#!/usr/bin/python3
"""The version request through a real HTTPS server: which replies pass, how a
failed one is reported, what goes on the wire, and that TLS is verified."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (FAILED_PREFIX, REDIRECT_TEXT, VERSION_AGENT, FlowCase, Route,  # noqa: E402
                      boxes_of_version_step, data_folder, h, other_leaf, run_flow,
                      version_requests)

PASS, REDIRECT, ERROR = "pass", "redirect", "error"

# (name, route, outcome, what a failed reply's Qt text must contain)
STATUS_CASES = [
    ("200", Route(200, b"17"), PASS, None),
    ("300", Route(300, b"17"), PASS, None),
    ("304", Route(304, b"17"), PASS, None),  # no body on a 304: published ""
    ("306", Route(306, b"17"), PASS, None),
    ("309", Route(309, b"17"), PASS, None),
] + [
    (str(s), Route(s, b"17"), REDIRECT, None) for s in (301, 302, 303, 305, 307, 308)
] + [
    ("404", Route(404, b"17"), ERROR, "Not Found"),
    ("500", Route(500, b"17"), ERROR, "Internal Server Error"),
    ("closed before the body", Route(200, b"17", close_after=0), ERROR, ""),
]

MIB = 1024 * 1024
# "2" and blanks read as 2, so a body taken whole leads to the download step.
AT_THE_BOUND = b"2" + b" " * (MIB - 1)
TOO_LARGE = "the reply is larger than 1 MiB (1048576 bytes), too large for a version number"
HUGE = 1100 * MIB


def run_with(route, **kw):
    # Installed version unknown ("0000") and an installed executable, so a
    # failed check visibly goes on to the launch.
    return run_flow(h.RUNNER, {h.VERSION_PATH: route}, standin=True, **kw)


class VersionReplyTest(FlowCase):
    def test_reply_statuses(self):
        self.for_each(STATUS_CASES, lambda c: run_with(c[1]), self.check_status)

    def check_status(self, case, r):
        name, route, outcome, qt_text = case
        d = r.describe()
        self.assertEqual(len(version_requests(r)), 1, d)
        self.assertEqual(version_requests(r)[0].header_all("User-Agent"), [VERSION_AGENT], d)
        self.assertFalse([q for q in r.requests if q.path.startswith("/redirected")],
                         "a redirect was followed\n" + d)
        self.assertEqual(r.label3, "0000", d)
        if outcome == PASS:
            self.check_passed(r, "" if name == "304" else "17")
        else:
            self.check_failed(r, outcome, qt_text)

    def check_passed(self, r, published):
        d = r.describe()
        self.assertEqual(boxes_of_version_step(r), [], d)
        self.assertNotIn("network timeout.", r.log, d)
        self.assertEqual(r.label4, published, d)
        self.assert_branch(r, newer=bool(published))

    def check_failed(self, r, outcome, qt_text):
        d = r.describe()
        self.assertEqual(len(r.requests), 1, "a request after the failure\n" + d)
        self.assertEqual(len(r.boxes), 1, d)
        box = r.boxes[0]
        self.assertEqual((box.title, box.has_parent), ("Network Error", True), d)
        if outcome == REDIRECT:
            self.assertEqual(box.text, REDIRECT_TEXT, d)
        else:
            self.assertTrue(box.text.startswith(FAILED_PREFIX), d)
            reason = box.text[len(FAILED_PREFIX):]
            self.assertTrue(reason.strip(), "no Qt error text\n" + d)
            self.assertIn(qt_text, reason, d)
        self.assertEqual(r.label4, "0", d)
        # Reported once, between the folder check and the decision.
        self.assertEqual(r.log.count("network timeout."), 1, d)
        self.assertEqual(r.log[r.log.index("network timeout."):],
                         ["network timeout.", "version is current", "launching"], d)
        self.assert_current(r)
        self.assertEqual(r.launched_path, data_folder(r) + "Tallyframe.exe", d)

    def test_reply_size_bound(self):
        with tempfile.TemporaryDirectory() as tmp:
            huge = os.path.join(tmp, "version.txt")
            with open(huge, "wb") as f:
                f.truncate(HUGE)  # sparse: served cheaply
            cases = [("at the bound", Route(200, AT_THE_BOUND)),
                     ("one byte over", Route(200, AT_THE_BOUND + b" ")),
                     ("1.1 GiB", Route(200, body_file=huge))]
            self.for_each(cases, lambda c: run_with(c[1]), self.check_size)

    def check_size(self, case, r):
        if case[1].payload_size() <= MIB:
            self.check_passed(r, AT_THE_BOUND.decode())
            return
        self.check_failed(r, ERROR, TOO_LARGE)
        self.assertEqual(r.boxes[0].text, FAILED_PREFIX + TOO_LARGE, r.describe())
        # Given up on as it passes the bound: the body is never held.
        self.assertLess(r.peak_rss_kib * 1024, 256 * MIB, r.describe())

    def test_request_on_the_wire(self):
        r = run_with(Route(200, b"0"))
        d = r.describe()
        self.assert_exit_ok(r)
        self.assertEqual(len(r.requests), 1, d)
        q = r.requests[0]
        self.assertEqual((q.method, q.path), ("GET", h.VERSION_PATH), d)
        self.assertEqual(q.header_all("User-Agent"), [VERSION_AGENT], d)
        self.assertEqual(q.header("Host"), "localhost:8443", d)

    def test_first_request_one_second_after_the_window_shows(self):
        r = run_with(Route(200, b"0"))
        self.assert_exit_ok(r)
        self.assertTrue(r.window_shown_at and r.requests, r.describe())
        delay = r.requests[0].time - r.window_shown_at
        # One second of delay, plus slack for a loaded machine; a start
        # scheduled a second late would not pass.
        self.assertGreaterEqual(delay, 0.9, r.describe())
        self.assertLessEqual(delay, 1.5, r.describe())

    def test_untrusted_certificate_fails_the_check(self):
        # The server shows a certificate from a CA the program does not trust.
        r = run_with(Route(200, b"17"), leaf=other_leaf())
        d = r.describe()
        self.assert_exit_ok(r)
        self.assertEqual(r.requests, [], "a request went over an unverified connection\n" + d)
        self.assertTrue(r.handshake_errors, d)
        self.assertEqual([(b.title, b.has_parent) for b in r.boxes], [("Network Error", True)], d)
        self.assertTrue(r.boxes[0].text.startswith(FAILED_PREFIX), d)
        self.assertIn("network timeout.", r.log, d)
        self.assertEqual(r.label4, "0", d)
        self.assert_current(r)


if __name__ == "__main__":
    unittest.main()
