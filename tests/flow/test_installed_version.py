#!/usr/bin/python3
"""The installed side of the check: the data folder, the local version file,
the decision against the published number, and the launch of the installed
executable."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (FAILED_PREFIX, FlowCase, HomeDir, Route, data_folder,  # noqa: E402
                      debug_lines, exe_requests, h, run_flow, version_requests)


def expected_messages(folder, case):
    """(debug, log) the folder check writes for case, then the current branch."""
    check = ['"checking path %s" \n' % folder], ["working ...", "checking path " + folder, ""]
    creating = ('"creating %s"' % folder, ["creating " + folder, ""])
    failed = ('"can not create %s"' % folder, ["can not create " + folder])
    steps = {"missing": [creating], "present": [("\"path exists.\"", ["path exists."])],
             "file in its place": [creating, failed]}[case]
    debug, log = check
    for d, l in steps:
        debug, log = debug + [d], log + l
    return debug + ['"version is current"'], log + ["version is current", "launching"]


# (state of the data folder, home files)
FOLDER_CASES = [
    ("missing", {}),
    ("present", {h.DATA_DIR: HomeDir()}),
    ("file in its place", {h.DATA_DIR: b"not a folder\n"}),
]

# (name, version file or None, published route, label3, newer)
VERSION_FILE_CASES = [
    ("missing", None, Route(200, b"1"), "0000", True),
    ("empty first line", b"\n42\n", Route(200, b"1"), "0000", True),
    ("blanks around the number", b"  7 \t\n", Route(200, b"7"), "  7 \t", False),
    ("blanks around, older", b" 7 \n", Route(200, b"8"), " 7 ", True),
    ("CR LF", b"7\r\n", Route(200, b"7"), "7", False),
    ("not a number", b"seven\n", Route(200, b"1"), "seven", True),
    ("largest int", b"2147483647\n", Route(200, b"2147483647"), "2147483647", False),
    ("above the int range", b"2147483648\n", Route(200, b"1"), "2147483648", True),
    # Below the "0" a failed request leaves: the newer branch all the same.
    ("minus one, request failed", b"-1\n", Route(404), "-1", True),
]


class DataFolderTest(FlowCase):
    def test_data_folder(self):
        self.for_each(FOLDER_CASES, self.run_case, self.check_case)

    def run_case(self, case):
        return run_flow(h.RUNNER, {h.VERSION_PATH: Route(200, b"0")}, home_files=case[1])

    def check_case(self, case, r):
        state = case[0]
        d = r.describe()
        folder = data_folder(r)
        debug, log = expected_messages(folder, state)
        self.assertEqual(debug_lines(r), debug, d)
        self.assertEqual(r.log, log, d)
        self.assertEqual(r.label3, "0000", d)
        self.assertEqual(len(version_requests(r)), 1, "the flow stopped at the folder\n" + d)
        if state == "file in its place":
            self.assertEqual([(b.title, b.text, b.has_parent) for b in r.boxes],
                             [("error", "can not create " + folder, True)], d)
            self.assertEqual(r.data_folder, "file", d)
        else:
            self.assertEqual(r.boxes, [], d)
            self.assertEqual((r.data_folder, r.data_files), ("dir", {}), d)


class VersionFileTest(FlowCase):
    def test_version_file(self):
        self.for_each(VERSION_FILE_CASES, self.run_case, self.check_case)

    def run_case(self, case):
        _, content, route, _, _ = case
        files = {} if content is None else {h.VERSION_FILE: content}
        return run_flow(h.RUNNER, {h.VERSION_PATH: route}, home_files=files)

    def check_case(self, case, r):
        _, _, route, shown, newer = case
        d = r.describe()
        self.assertEqual(r.label3, shown, d)
        self.assert_branch(r, newer)
        if route.status == 200:
            self.assertEqual(r.boxes, [], d)
        else:
            self.assertEqual(r.boxes[0].title, "Network Error", d)
            self.assertTrue(r.boxes[0].text.startswith(FAILED_PREFIX), d)


# (name, published, newer)
DECISION_CASES = [
    ("same", b"5", False),
    ("older published", b"4", False),
    ("newer published", b"6", True),
]


class DecisionTest(FlowCase):
    def test_installed_5(self):
        self.for_each(DECISION_CASES, self.run_case, self.check_case)

    def run_case(self, case, home_name="home"):
        return run_flow(h.RUNNER, {h.VERSION_PATH: Route(200, case[1])}, standin=True,
                        home_files={h.VERSION_FILE: b"5\n"}, home_name=home_name)

    def check_case(self, case, r):
        _, _, newer = case
        d = r.describe()
        own = debug_lines(r)
        if newer:
            self.assert_newer(r)
            # Logged, then written as debug output, then the download starts.
            self.assertEqual(own[2], '"Found new version"', d)
            i = r.log.index("Found new version")
            self.assertEqual(r.log[i - 1], "path exists.", d)
            self.assertTrue(r.log[i + 1].startswith("requesting "), d)
            self.assertLess(version_requests(r)[0].time, exe_requests(r)[0].time, d)
            return
        self.assert_current(r)
        self.assertEqual(own[2:], ['"version is current"'], d)
        self.assertEqual(len(r.requests), 1, "downloaded though current\n" + d)
        self.assertEqual([(x.marker, x.path) for x in r.launches],
                         [("installed", data_folder(r) + "Tallyframe.exe")], d)
        self.assertEqual(r.data_files["version.txt"].data, b"5\n", d)
        self.assertEqual(r.data_files["Tallyframe.exe"].data, h.standin_executable("installed"), d)

    def test_launch_with_a_blank_in_the_home_path(self):
        r = self.run_case(DECISION_CASES[0], home_name="front desk")
        d = r.describe()
        self.assert_exit_ok(r)
        self.assertIn(" ", data_folder(r))
        # Started once, by its full path, with no arguments split off it.
        self.assertEqual([(x.marker, x.path, x.args) for x in r.launches],
                         [("installed", data_folder(r) + "Tallyframe.exe", "")], d)


if __name__ == "__main__":
    unittest.main()
