#!/usr/bin/python3
"""The Windows executable's window under Wine, as a person sees it: its
title, its place and size on a 1920 by 1040 screen, its icon, and the texts
of the form read back from a screenshot."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "flow"))
from flowcase import VERSION_PATH, FlowCase, Route, h  # noqa: E402

ICON_FILE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "launcher", "resources", "icon.ico")


def icon_argb():
    """The 96 by 96 icon as rows of ARGB values, top row first."""
    with open(ICON_FILE, "rb") as f:
        data = f.read()
    pixels = data[22 + 40:22 + 40 + 96 * 96 * 4]
    rows = []
    for y in range(95, -1, -1):  # bitmaps are stored bottom row first
        row = []
        for x in range(96):
            b, g, r, a = pixels[(y * 96 + x) * 4:(y * 96 + x) * 4 + 4]
            row.append((a, r, g, b))
        rows.append(row)
    return rows


def scaled(rows, size):
    """The icon averaged down to size by size (96 is a multiple of it)."""
    step = 96 // size
    out = []
    for y in range(size):
        for x in range(size):
            block = [rows[y * step + j][x * step + i] for j in range(step) for i in range(step)]
            out.append(tuple(sum(p[k] for p in block) // len(block) for k in range(4)))
    return out


def channels(value):
    return ((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255)


def read_text(png, box):
    """What tesseract reads in the box (x, y, width, height) of a screenshot,
    enlarged three times."""
    with tempfile.TemporaryDirectory() as tmp:
        shot = os.path.join(tmp, "shot.png")
        with open(shot, "wb") as f:
            f.write(png)
        big = os.path.join(tmp, "window.png")
        x, y, w, hgt = box
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, hgt, x, y), "+repage",
                        "-resize", "300%", "-colorspace", "Gray", big], check=True)
        return subprocess.run(["tesseract", big, "stdout", "--psm", "6"], capture_output=True,
                              text=True, check=True).stdout


class WineWindow(FlowCase):
    @classmethod
    def setUpClass(cls):
        # The version reply waits, so the window stays while it is looked at.
        cls.r = h.run_flow(h.WINE, {VERSION_PATH: Route(body=b"5\n", delay_before_headers=4)},
                           standin=True, home_files={h.VERSION_FILE: b"5\n"},
                           window_probe=2.0, timeout=60)

    def window(self):
        self.assert_exit_ok(self.r)
        self.assertIsNotNone(self.r.window, self.r.describe())
        return self.r.window

    def test_title(self):
        self.assertEqual(self.window().title, "Tallyframe Launcher-Updater v1.0.1.1")

    def test_place_and_size(self):
        w = self.window()
        self.assertEqual((w.x, w.y, w.width, w.height), (818, 380, 280, 280))

    def test_icon(self):
        icons = {(iw, ih): pixels for iw, ih, pixels in self.window().icon}
        self.assertTrue(icons, "the window offers no icon")
        rows = icon_argb()
        for (iw, ih), pixels in sorted(icons.items()):
            if iw != ih or 96 % iw:
                continue
            with self.subTest(size=iw):
                expected = scaled(rows, iw)
                worst = max(abs(a - b) for got, want in zip(pixels, expected)
                            for a, b in zip(channels(got), want))
                self.assertLessEqual(worst, 48, "icon %dx%d differs from icon.ico" % (iw, ih))

    def test_texts_readable(self):
        w = self.window()
        text = read_text(w.screenshot, (w.x, w.y, w.width, w.height))
        for expected in ("Current Version", "New Version", "working ...", "checking path"):
            self.assertIn(expected, text, "not read in the screenshot:\n" + text)


if __name__ == "__main__":
    unittest.main()
