#!/usr/bin/python3
"""The published version as the server's body gives it: what the window shows
and which number the decision compares."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import FlowCase, Route, boxes_of_version_step, h, run_flow  # noqa: E402

HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Tallyframe</title></head>\n"
             b"<body><p>Current version: 17</p></body></html>\n")

# (name, body, installed, shown in label4, newer)
# Installed 16 against a body that should read 17 tells "read as 17" apart
# from "read as 0"; installed 17 makes sure it is not read as more than 17.
BODY_CASES = [
    ("line end, older installed", b"17\n", b"16\n", "17\n", True),
    ("line end, same installed", b"17\n", b"17\n", "17\n", False),
    ("CR LF, older installed", b"17\r\n", b"16\n", "17\r\n", True),
    ("CR LF, same installed", b"17\r\n", b"17\n", "17\r\n", False),
    ("UTF-8 signature", b"\xef\xbb\xbf17", b"16\n", "17", True),
    ("zero byte ends the text", b"17\x00junk", b"16\n", "17", True),
    # Not numbers: the published version counts as 0.
    ("empty body", b"", b"-1\n", "", True),
    ("two lines", b"17\n18\n", b"16\n", "17\n18\n", False),
    ("an HTML page", HTML_PAGE, b"16\n", HTML_PAGE.decode(), False),
]


class PublishedVersionTest(FlowCase):
    def test_version_bodies(self):
        self.for_each(BODY_CASES, self.run_case, self.check_case)

    def run_case(self, case):
        _, body, installed, _, _ = case
        return run_flow(h.RUNNER, {h.VERSION_PATH: Route(200, body)},
                        home_files={h.VERSION_FILE: installed})

    def check_case(self, case, r):
        _, _, _, shown, newer = case
        d = r.describe()
        self.assertEqual(boxes_of_version_step(r), [], d)
        self.assertNotIn("network timeout.", r.log, d)
        self.assertEqual(r.label4, shown, d)
        self.assert_branch(r, newer)


if __name__ == "__main__":
    unittest.main()
