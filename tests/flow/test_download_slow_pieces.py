#!/usr/bin/python3
"""A download that keeps sending pieces never times out, however long it
takes in all: each piece restarts the 10 s inactivity timer."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import APP_PATH, VERSION_PATH, Route, h  # noqa: E402

NEW_EXE = h.standin_executable("new") + b"exit 0\r\n" + bytes(range(128, 256)) * 4


class SlowDownloadCase(unittest.TestCase):
    def test_pieces_every_four_seconds_for_sixteen(self):
        step = -(-len(NEW_EXE) // 4)
        exe = Route(chunks=[(4, NEW_EXE[i:i + step]) for i in range(0, len(NEW_EXE), step)])
        r = h.run_flow(h.RUNNER, {VERSION_PATH: Route(body=b"2\n"), APP_PATH: exe},
                       home_files={h.VERSION_FILE: b"1\n"}, standin=True, timeout=45)
        d = r.describe()
        self.assertGreater(r.wall_time, 16, d)
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.boxes, [], d)
        self.assertEqual(r.data_files["Tallyframe.exe"], h.FileState(NEW_EXE, 0o755), d)
        self.assertEqual(r.data_files["version.txt"].data, b"2\n", d)
        self.assertEqual([x.marker for x in r.launches], ["new"], d)
        total = len(NEW_EXE)
        self.assertEqual(r.progress[-2:], [(2, 2), (2, 0)], d)  # the version file's
        moving = [v for _, v in r.progress[:-3]]
        self.assertEqual(len(moving), 4, d)
        self.assertEqual(moving, sorted(set(moving)), d)
        self.assertEqual(r.progress[-5:-2], [(total, moving[-2]), (total, total), (total, 0)], d)


if __name__ == "__main__":
    unittest.main()
