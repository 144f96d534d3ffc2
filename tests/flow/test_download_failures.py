#!/usr/bin/python3
"""Downloads of the new executable that do not end in a written file: the
installed executable stays byte for byte, version.txt keeps the installed
number and is not asked for again, so the next start tries the update again;
the installed executable is started."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (APP_PATH, CHECK_REQUEST, EXE_REQUEST, INSTALLED,  # noqa: E402
                      REQUESTING, VERSION_FILE_REQUEST, VERSION_PATH, HomeDir, Route,
                      h, requests_seen)

# Served where the download fails: written anyway, it would start as "wrong".
WRONG = h.standin_executable("wrong") + b"exit 0\n" + b"\xfe" * 300
OLDER = {h.VERSION_FILE: b"1\n"}


def routes(exe_route, version_route=None):
    return {VERSION_PATH: version_route or Route(body=b"2\n"), APP_PATH: exe_route}


class DownloadFailureCase(unittest.TestCase):
    def assert_installed_kept(self, r):
        d = r.describe()
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.data_files, {"Tallyframe.exe": h.FileState(INSTALLED, 0o755),
                                        "version.txt": h.FileState(b"1\n", 0o644)}, d)
        self.assertEqual([x.marker for x in r.launches], ["installed"], d)
        self.assertNotIn(VERSION_FILE_REQUEST, requests_seen(r), d)

    def test_failed_reply_is_not_written(self):
        cases = [
            ("404", Route(404, WRONG), {}, [CHECK_REQUEST, EXE_REQUEST]),
            ("500", Route(500, WRONG), {}, [CHECK_REQUEST, EXE_REQUEST]),
            ("302 not followed", Route(302, WRONG), {}, [CHECK_REQUEST, EXE_REQUEST]),
            ("307 not followed", Route(307, WRONG), {}, [CHECK_REQUEST, EXE_REQUEST]),
            ("body cut short", Route(body=WRONG, close_after=len(WRONG) // 2), {},
             [CHECK_REQUEST, EXE_REQUEST]),
            # The version check's connection closes, so the download needs a
            # new one, and that one presents a certificate nobody trusts.
            ("untrusted certificate", Route(body=WRONG),
             {"leaf": [h.default_leaf(), h.other_leaf()],
              "version_route": Route(body=b"2\n", close=True)}, [CHECK_REQUEST]),
        ]
        for name, exe, kw, expected_requests in cases:
            with self.subTest(name):
                kw = dict(kw)
                version_route = kw.pop("version_route", None)
                r = h.run_flow(h.RUNNER, routes(exe, version_route), home_files=OLDER,
                               standin=True, **kw)
                d = r.describe()
                self.assert_installed_kept(r)
                self.assertEqual(requests_seen(r), expected_requests, d)
                self.assertEqual(r.boxes, [], d)
                tail = r.log[r.log.index(REQUESTING):] if REQUESTING in r.log else r.log
                self.assertEqual(tail, [REQUESTING, "", "downloadFinished ...", "",
                                        "launching  Tallyframe.exe"], d)
                if "leaf" in kw:
                    self.assertTrue(r.handshake_errors, d)

    def test_target_that_cannot_be_written(self):
        big = h.standin_executable("too big") + b"exit 0\n" + b"\x00" * (256 * 1024)
        cases = [
            # A folder where the executable belongs: nothing can be opened there.
            ("folder in the way", {h.APP_FILE: HomeDir(), **OLDER}, False, None,
             "file open error ", "Could not open %s for writing: %s", []),
            # The old files fit; the new executable, written beside them, does not.
            ("disk too small", OLDER, True, 16 * 1024, "file write error ",
             "Could not write %s: %s", ["installed"]),
        ]
        for name, files, standin, fs_bytes, error_line, failure, launched in cases:
            with self.subTest(name):
                r = h.run_flow(h.RUNNER, routes(Route(body=big)), home_files=files,
                               standin=standin, data_fs_bytes=fs_bytes)
                d = r.describe()
                self.assertEqual(r.exit_status, 0, d)
                target = r.data_folder_path + "Tallyframe.exe"
                tail = r.log[r.log.index(REQUESTING) + 2:] if REQUESTING in r.log else r.log
                error = tail[1][len(error_line):] if len(tail) > 1 else ""
                self.assertTrue(tail[1:2] and tail[1].startswith(error_line) and error, d)
                self.assertEqual(tail, ["saving " + target, error_line + error,
                                        "File Saving Error" + failure % (target, error),
                                        "downloadFinished ...", "", "launching  Tallyframe.exe"],
                                 d)
                self.assertEqual(requests_seen(r), [CHECK_REQUEST, EXE_REQUEST], d)
                self.assertEqual([x.marker for x in r.launches], launched, d)
                self.assertEqual(r.data_files["version.txt"], h.FileState(b"1\n", 0o644), d)
                if standin:
                    self.assert_installed_kept(r)  # no half-written file left beside it
                self.assertFalse([k for k in r.data_files if re.match(r"Tallyframe\.exe.", k)], d)


if __name__ == "__main__":
    unittest.main()
