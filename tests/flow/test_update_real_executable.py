#!/usr/bin/python3
"""Full updates with the built executable itself on an X server: its own
certificate store (with the test CA added), its own entry point."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (APP_PATH, UPDATE_REQUESTS, VERSION_PATH, HomeFile, Route, h,  # noqa: E402
                      requests_seen)

NEW_EXE = h.standin_executable("new") + b"exit 0\r\n" + bytes(range(256)) + b"\r\n"
ROUTES = {VERSION_PATH: Route(body=b"2\n"), APP_PATH: Route(body=NEW_EXE)}


class RealUpdateCase(unittest.TestCase):
    def test_update_is_written_and_started(self):
        cases = [("no data folder yet", "home", {}, False),
                 ("older version, home with % and a blank", "100% my home",
                  {h.VERSION_FILE: HomeFile(b"1\n", 0o600)}, True)]
        for name, home_name, files, standin in cases:
            with self.subTest(name):
                r = h.run_flow(h.REAL, ROUTES, home_name=home_name, home_files=files,
                               standin=standin, timeout=40)
                d = r.describe()
                self.assertEqual(r.exit_status, 0, d)
                self.assertEqual(r.box_titles, [], d)
                self.assertEqual(r.data_files.get("Tallyframe.exe"),
                                 h.FileState(NEW_EXE, 0o755), d)
                version = r.data_files.get("version.txt")
                self.assertEqual(version and version.data, b"2\n", d)
                self.assertEqual(version.mode & 0o111, 0, d)
                self.assertEqual(requests_seen(r), UPDATE_REQUESTS, d)
                target = r.data_folder_path + "Tallyframe.exe"
                self.assertIn('launching  "%s"' % target, r.messages("debug"), d)
                self.assertEqual([(x.marker, x.path) for x in r.launches], [("new", target)], d)


if __name__ == "__main__":
    unittest.main()
