#!/usr/bin/env python3
"""Draw the Tallyframe-Updater icon and write it as a Windows .ico file.

The artwork is a rounded blue tile with a white upward arrow, drawn with
4x4 supersampling for smooth edges.  The file holds a single 96x96 32-bpp
bitmap image (BITMAPINFOHEADER + BGRA rows + AND mask), which every Windows
resource compiler accepts.  Output is deterministic: same bytes every run.

Usage: python3 scripts/make-icon.py [OUTPUT]
       (default: launcher/resources/icon.ico under the repository root)
"""

import os
import struct
import sys

SIZE = 96
SUPERSAMPLE = 4

# Tile geometry (pixel units, origin top-left).
TILE_MIN, TILE_MAX, TILE_RADIUS = 4.0, 92.0, 18.0
TOP_COLOUR = (66, 153, 235)      # RGB at the top of the tile
BOTTOM_COLOUR = (21, 87, 176)    # RGB at the bottom of the tile

# Arrow: triangular head over a rectangular shaft.
HEAD_TIP_Y, HEAD_BASE_Y, HEAD_HALF_WIDTH = 18.0, 50.0, 28.0
SHAFT_HALF_WIDTH, SHAFT_BOTTOM_Y = 10.0, 78.0
CENTRE_X = SIZE / 2.0


def in_tile(x, y):
    """True when (x, y) lies inside the rounded square."""
    lo, hi = TILE_MIN + TILE_RADIUS, TILE_MAX - TILE_RADIUS
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    if not (TILE_MIN <= x <= TILE_MAX and TILE_MIN <= y <= TILE_MAX):
        return False
    return (x - cx) ** 2 + (y - cy) ** 2 <= TILE_RADIUS ** 2


def in_arrow(x, y):
    """True when (x, y) lies inside the upward arrow."""
    dx = abs(x - CENTRE_X)
    if HEAD_TIP_Y <= y <= HEAD_BASE_Y:
        span = (y - HEAD_TIP_Y) / (HEAD_BASE_Y - HEAD_TIP_Y)
        if dx <= HEAD_HALF_WIDTH * span:
            return True
    return HEAD_BASE_Y <= y <= SHAFT_BOTTOM_Y and dx <= SHAFT_HALF_WIDTH


def tile_colour(y):
    """Vertical gradient across the tile."""
    t = min(max((y - TILE_MIN) / (TILE_MAX - TILE_MIN), 0.0), 1.0)
    return tuple(top + (bottom - top) * t
                 for top, bottom in zip(TOP_COLOUR, BOTTOM_COLOUR))


def shade_pixel(px, py):
    """Return (r, g, b, a) for one pixel, averaging the subsamples."""
    n = SUPERSAMPLE
    r = g = b = coverage = 0.0
    for sy in range(n):
        for sx in range(n):
            x = px + (sx + 0.5) / n
            y = py + (sy + 0.5) / n
            if not in_tile(x, y):
                continue
            colour = (255.0, 255.0, 255.0) if in_arrow(x, y) else tile_colour(y)
            r, g, b = r + colour[0], g + colour[1], b + colour[2]
            coverage += 1.0
    if coverage == 0.0:
        return (0, 0, 0, 0)
    # Colour is averaged over covered samples only (straight, not premultiplied).
    return (round(r / coverage), round(g / coverage), round(b / coverage),
            round(255 * coverage / (n * n)))


def render():
    """Return the image as a list of rows (top row first) of RGBA tuples."""
    return [[shade_pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]


def bitmap_bytes(rows):
    """BITMAPINFOHEADER, bottom-up BGRA rows, then the bottom-up AND mask."""
    mask_stride = ((SIZE + 31) // 32) * 4
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            colour += bytes((b, g, r, a))
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    return header + bytes(colour) + bytes(mask)


def ico_bytes(image):
    """Wrap one bitmap image in an ICO file header and directory entry."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image),
                        6 + 16)
    return header + entry + image


def main(argv):
    if len(argv) > 2:
        sys.stderr.write("usage: make-icon.py [OUTPUT]\n")
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = argv[1] if len(argv) == 2 else os.path.join(
        root, "launcher", "resources", "icon.ico")
    data = ico_bytes(bitmap_bytes(render()))
    with open(out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
