#!/usr/bin/python3
"""Homes whose paths hold what a command line or a URL would take apart:
blanks, quotes, "%", "#", letters beyond ASCII. On both roads, the version
current and after an update, exactly the executable in the data folder is
started, by its full path and with no argument."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import APP_PATH, VERSION_PATH, FlowCase, Route, data_folder, h, run_flow  # noqa: E402

HOMES = [
    ("blank", "my home"),
    ("double quote and blank", 'a" b'),
    ("double quote", 'q"uote'),
    ("single quote", "it's mine"),
    ("percent and hash", "100% #1"),
    ("non-ASCII letters", "Zoë Ångström"),
]
# (road, installed version, published version, the executable started)
ROADS = [("current", b"5\n", b"5\n", "installed"), ("update", b"1\n", b"2\n", "new")]
NEW_EXE = h.standin_executable("new")
CASES = [("%s, %s" % (road, name), home, installed, published, started)
         for road, installed, published, started in ROADS for name, home in HOMES]


class LaunchPathTest(FlowCase):
    def test_launch_from_unusual_homes(self):
        self.for_each(CASES, self.run_case, self.check_case)

    def run_case(self, case):
        _, home, installed, published, _ = case
        routes = {VERSION_PATH: Route(body=published), APP_PATH: Route(body=NEW_EXE)}
        return run_flow(h.RUNNER, routes, home_name=home, home_files={h.VERSION_FILE: installed},
                        standin=True)

    def check_case(self, case, r):
        _, home, _, published, started = case
        d = r.describe()
        self.assertTrue(r.home.endswith("/" + home), d)
        self.assert_branch(r, newer=started == "new")
        self.assertEqual([(x.marker, x.path, x.args) for x in r.launches],
                         [(started, data_folder(r) + "Tallyframe.exe", "")], d)
        self.assertEqual(r.data_files["version.txt"].data, published, d)


if __name__ == "__main__":
    unittest.main()
