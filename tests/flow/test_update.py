#!/usr/bin/python3
"""Successful updates: the new executable and version file are written into
the data folder byte for byte and the new executable is started."""

import gzip
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (APP_PATH, REQUESTING, UPDATE_REQUESTS, VERSION_PATH, FlowHome,  # noqa: E402
                      HomeFile, Route, h, requests_seen)

# A runnable stand-in whose bytes after "exit 0" would be mangled by any text
# handling of the body: CR LF, NUL and every byte value above 127.
NEW_EXE = h.standin_executable("new") + b"exit 0\r\n" + bytes(range(256)) + b"\r\n\r\n"
PUBLISHED = b"2\n"
ROUTES = {VERSION_PATH: Route(body=PUBLISHED), APP_PATH: Route(body=NEW_EXE)}
OLDER = {h.VERSION_FILE: HomeFile(b"1\n", 0o640)}


def download_log(folder):
    """The log from the new version's discovery to the launch."""
    return ["Found new version",
            REQUESTING, "",
            "saving " + folder + "Tallyframe.exe", "downloadFinished ...", "",
            "saving " + folder + "version.txt", "downloadFinished ...", "",
            "launching  Tallyframe.exe"]


class UpdateCase(unittest.TestCase):
    def assert_updated(self, r, version_mode=None):
        d = r.describe()
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.boxes, [], d)
        exe = r.data_files.get("Tallyframe.exe")
        self.assertEqual(exe, h.FileState(NEW_EXE, 0o755), d)
        version = r.data_files.get("version.txt")
        self.assertEqual(version and version.data, PUBLISHED, d)
        self.assertEqual(version.mode & 0o111, 0, "version.txt made executable\n" + d)
        if version_mode is not None:
            self.assertEqual(version.mode, version_mode, d)
        self.assertEqual([(x.marker, x.path) for x in r.launches],
                         [("new", r.data_folder_path + "Tallyframe.exe")], d)

    def test_update_then_next_start_finds_it_current(self):
        cases = [("no data folder yet", {}, False, None),
                 ("older version installed", OLDER, True, 0o640)]
        for name, files, standin, version_mode in cases:
            with self.subTest(name), FlowHome() as home:
                r = h.run_flow(h.RUNNER, ROUTES, home=home, home_files=files, standin=standin)
                self.assert_updated(r, version_mode)
                log = r.log[r.log.index("Found new version"):] \
                    if "Found new version" in r.log else r.log
                self.assertEqual(log, download_log(r.data_folder_path), r.describe())
                self.assertIn('launching  "%sTallyframe.exe"' % r.data_folder_path,
                              r.messages("debug"), r.describe())
                self.assertEqual(requests_seen(r), UPDATE_REQUESTS, r.describe())

                again = h.run_flow(h.RUNNER, ROUTES, home=home)
                d = again.describe()
                self.assertEqual(again.exit_status, 0, d)
                self.assertEqual(again.log[-2:], ["version is current", "launching"], d)
                self.assertEqual(requests_seen(again), UPDATE_REQUESTS[:1], d)
                self.assertEqual(again.launched_marker, "new", d)
                self.assertEqual(again.data_files, r.data_files, d)

    def test_update_lands_in_the_data_folder_of_an_unusual_home(self):
        # "%" followed by hex digits is what a URL would decode.
        for home_name in ("100%", "a%41b", "my home"):
            with self.subTest(home_name):
                r = h.run_flow(h.RUNNER, ROUTES, home_name=home_name, home_files=OLDER,
                               standin=True)
                self.assertTrue(r.home.endswith("/" + home_name), r.home)
                self.assert_updated(r, 0o640)

    def test_compressed_executable_is_written_uncompressed(self):
        # The announced length is that of the compressed body, not of what is read.
        exe = Route(body=gzip.compress(NEW_EXE), headers=[("Content-Encoding", "gzip")])
        r = h.run_flow(h.RUNNER, dict(ROUTES, **{APP_PATH: exe}), home_files=OLDER, standin=True)
        self.assert_updated(r, 0o640)

    def test_empty_executable_is_written_as_an_empty_file(self):
        routes = dict(ROUTES, **{APP_PATH: Route(body=b"")})
        # An empty file cannot be started: no launch to wait for.
        r = h.run_flow(h.RUNNER, routes, home_files=OLDER, standin=True, launch_wait=0.5)
        d = r.describe()
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.data_files.get("Tallyframe.exe"), h.FileState(b"", 0o755), d)
        self.assertEqual(r.data_files["version.txt"].data, PUBLISHED, d)
        self.assertEqual(requests_seen(r), UPDATE_REQUESTS, d)

    def test_progress_moves_the_bar_and_ends_at_zero(self):
        step = -(-len(NEW_EXE) // 4)
        pieces = [NEW_EXE[i:i + step] for i in range(0, len(NEW_EXE), step)]
        exe = Route(body=b"", chunks=[(0.3, p) for p in pieces])
        r = h.run_flow(h.RUNNER, dict(ROUTES, **{APP_PATH: exe}), home_files=OLDER, standin=True)
        self.assert_updated(r, 0o640)
        total = len(NEW_EXE)
        # The executable's part of the bar, up to its reset after the write.
        end = r.progress.index((total, 0)) if (total, 0) in r.progress else len(r.progress)
        moving = r.progress[:end]
        d = r.describe()
        self.assertGreaterEqual(len(moving), len(pieces), d)
        self.assertEqual({m for m, _ in moving}, {total}, d)
        values = [v for _, v in moving]
        self.assertEqual(values, sorted(set(values)), d)
        self.assertEqual(values[-1], total, d)
        self.assertEqual(r.progress[end:end + 1], [(total, 0)], d)


if __name__ == "__main__":
    unittest.main()
