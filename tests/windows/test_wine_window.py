#!/usr/bin/python3
"""The Windows executable's window under Wine, as a person sees it: its
title, its place and size on a 1920 by 1040 screen, its icon, and the texts
of the form read back from a screenshot."""

import difflib
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "flow"))
from flowcase import VERSION_PATH, FlowCase, Route, h  # noqa: E402

ICON_FILE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "launcher", "resources", "icon.ico")


def icon_argb():
    """The 96 by 96 icon as rows of (alpha, red, green, blue) with the colour
    multiplied by alpha, top row first."""
    with open(ICON_FILE, "rb") as f:
        data = f.read()
    pixels = data[22 + 40:22 + 40 + 96 * 96 * 4]
    rows = []
    for y in range(95, -1, -1):  # bitmaps are stored bottom row first
        row = []
        for x in range(96):
            b, g, r, a = pixels[(y * 96 + x) * 4:(y * 96 + x) * 4 + 4]
            row.append(premultiplied((a, r, g, b)))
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


def premultiplied(argb):
    # Fully transparent pixels may carry any colour; multiplied, they agree.
    a = argb[0]
    return (a,) + tuple(c * a // 255 for c in argb[1:])


def channels(value):
    """A _NET_WM_ICON value as premultiplied (alpha, red, green, blue)."""
    return premultiplied(((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255,
                          value & 255))


# Ways to enlarge a small piece of screen for tesseract; the best reading counts.
ENLARGEMENTS = [["-resize", "400%"], ["-filter", "point", "-resize", "400%"], ["-resize", "600%"]]


def readings(png, box, single_line):
    """What tesseract reads in the box (x, y, width, height) of a screenshot,
    once for each enlargement."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        shot = os.path.join(tmp, "shot.png")
        with open(shot, "wb") as f:
            f.write(png)
        big = os.path.join(tmp, "part.png")
        x, y, w, hgt = box
        for enlarge in ENLARGEMENTS:
            subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, hgt, x, y), "+repage",
                            "-colorspace", "Gray"] + enlarge + ["-bordercolor", "white",
                                                                "-border", "20", big], check=True)
            text = subprocess.run(["tesseract", big, "stdout", "--psm",
                                   "7" if single_line else "6"],
                                  capture_output=True, text=True, check=True).stdout
            out.append(" ".join(text.split()))
    return out


def likeness(text, expected):
    return difflib.SequenceMatcher(None, text, expected).ratio()


# What the window shows once the flow has read the installed version: the
# part of the client area, and its text. A blank or garbled part reads as
# little like it.
TEXTS = [
    ("log view", (10, 10, 256, 36), False, "working ... checking path C:/users/%s/AppData/"),
    ("installed version", (20, 205, 186, 17), True, "Current Version 5"),
    ("published version", (20, 227, 186, 17), True, "New Version 0"),
    ("progress bar text", (228, 250, 30, 20), True, "0%"),
]


class WineWindow(FlowCase):
    @classmethod
    def setUpClass(cls):
        # The version reply waits, so the window stays while it is looked at.
        cls.r = h.run_flow(h.WINE, {VERSION_PATH: Route(body=b"5\n", delay_before_headers=6)},
                           standin=True, home_files={h.VERSION_FILE: b"5\n"},
                           window_probe=3.0, timeout=60)

    def window(self):
        self.assert_exit_ok(self.r)
        self.assertIsNotNone(self.r.window, self.r.describe())
        return self.r.window

    def test_title(self):
        self.assertEqual(self.window().title, "Tallyframe Launcher-Updater v1.0.1.1")

    def test_place_and_size(self):
        # X shows the client area, 280 by 280. Windows places the frame: its
        # top-left corner is where a 282 by 278 window stands centred in the
        # 1920 by 1040 screen, (818, 380), one border and the caption above
        # and to the left of the client area.
        w = self.window()
        self.assertEqual((w.width, w.height), (280, 280))
        border, top = w.x - 818, w.y - 380
        self.assertTrue(1 <= border <= 8 and border + 12 <= top <= border + 32,
                        "client area at (%d, %d)" % (w.x, w.y))

    def test_icon(self):
        icons = {(iw, ih): pixels for iw, ih, pixels in self.window().icon}
        self.assertTrue(icons, "the window offers no icon")
        rows = icon_argb()
        comparable = [size for size in icons if size[0] == size[1] and 96 % size[0] == 0]
        self.assertTrue(comparable, "no icon size to compare: %r" % sorted(icons))
        for iw, ih in sorted(comparable):
            pixels = icons[(iw, ih)]
            with self.subTest(size=iw):
                expected = scaled(rows, iw)
                worst = max(abs(a - b) for got, want in zip(pixels, expected)
                            for a, b in zip(channels(got), want))
                self.assertLessEqual(worst, 4, "icon %dx%d differs from icon.ico" % (iw, ih))

    def test_texts_readable(self):
        w = self.window()
        user = os.path.basename(self.r.home)
        for name, (x, y, width, height), single_line, expected in TEXTS:
            expected = expected.replace("%s", user)
            with self.subTest(part=name):
                read = readings(w.screenshot, (w.x + x, w.y + y, width, height), single_line)
                best = max(read, key=lambda text: likeness(text, expected))
                self.assertGreaterEqual(likeness(best, expected), 0.85,
                                        "read %r, not %r" % (read, expected))


if __name__ == "__main__":
    unittest.main()
