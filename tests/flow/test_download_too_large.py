#!/usr/bin/python3
"""An executable body just over 2 GiB, more than one read of the reply can
hold: it is not written. The installed executable stays byte for byte,
version.txt keeps the installed number and is not asked for again, and the
installed executable is started. The transfer takes tens of seconds and the
child holds the body in memory, so this one case is a module of its own,
run beside the others."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flowcase import (APP_PATH, CHECK_REQUEST, EXE_REQUEST, INSTALLED, REQUESTING,  # noqa: E402
                      VERSION_PATH, Route, h, requests_seen)

SIZE = 2 * 1024 ** 3 + 1024 ** 2
READ_SHORT = re.compile(r"the download could not be read whole: (\d+) bytes read, (\d+) left$")


class TooLargeBodyCase(unittest.TestCase):
    def test_body_too_large_to_read_is_not_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            exe = os.path.join(tmp, "Tallyframe.exe")
            with open(exe, "wb") as f:
                f.truncate(SIZE)  # sparse: served cheaply
            routes = {VERSION_PATH: Route(body=b"2\n"), APP_PATH: Route(body_file=exe)}
            r = h.run_flow(h.RUNNER, routes, home_files={h.VERSION_FILE: b"1\n"}, standin=True,
                           timeout=300)
        d = r.describe()
        self.assertEqual(r.exit_status, 0, d)
        self.assertEqual(r.boxes, [], d)
        self.assertEqual(requests_seen(r), [CHECK_REQUEST, EXE_REQUEST], d)
        self.assertEqual(r.data_files, {"Tallyframe.exe": h.FileState(INSTALLED, 0o755),
                                        "version.txt": h.FileState(b"1\n", 0o644)}, d)
        self.assertEqual([x.marker for x in r.launches], ["installed"], d)

        target = r.data_folder_path + "Tallyframe.exe"
        tail = r.log[r.log.index(REQUESTING) + 2:] if REQUESTING in r.log else r.log
        error = tail[1][len("file write error "):] if len(tail) > 1 else ""
        counts = READ_SHORT.match(error)
        self.assertTrue(counts and sum(map(int, counts.groups())) == SIZE, d)
        self.assertEqual(tail, ["saving " + target, "file write error " + error,
                                "File Saving ErrorCould not write %s: %s" % (target, error),
                                "downloadFinished ...", "", "launching  Tallyframe.exe"], d)


if __name__ == "__main__":
    unittest.main()
