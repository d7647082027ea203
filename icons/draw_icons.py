#!/usr/bin/env python3
"""Draws the program's pictures as PNG files beside this script.

Usage: draw_icons.py [<out-dir>]

Every picture is made of rounded rectangles, filled with 4 x 4 samples per pixel for smooth
edges and written as straight (not premultiplied) 8-bit RGBA. The output is the same bytes on
every run, so the PNG files can be kept in the repository and checked against this script.

  icon.png   32 x 32, the program icon: a tile with three level bars and a text dash
"""

import struct
import sys
import zlib
from pathlib import Path

SAMPLES = 4  # per pixel and axis

# Colours as (red, green, blue, alpha), 0..255.
TILE = (37, 56, 128, 255)
INK = (255, 255, 255, 255)
ACCENT = (120, 220, 190, 255)


class Canvas:
    """A transparent RGBA picture that shapes are painted onto, source over destination."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]  # premultiplied while drawing

    def fill(self, covers, colour):
        """Paints `colour` where covers(x, y) is true for a sample point (x, y) in pixel units."""
        r, g, b, a = (c / 255 for c in colour)
        step = 1 / SAMPLES
        for py in range(self.height):
            for px in range(self.width):
                hits = sum(
                    covers(px + (i + 0.5) * step, py + (j + 0.5) * step)
                    for j in range(SAMPLES)
                    for i in range(SAMPLES)
                )
                if not hits:
                    continue
                cover = a * hits / (SAMPLES * SAMPLES)
                p = self.pixels[py * self.width + px]
                keep = 1 - cover
                p[0] = r * cover + p[0] * keep
                p[1] = g * cover + p[1] * keep
                p[2] = b * cover + p[2] * keep
                p[3] = cover + p[3] * keep

    def round_rect(self, x0, y0, x1, y1, radius, colour):
        """A rectangle from (x0, y0) to (x1, y1) in pixel units with rounded corners."""
        radius = min(radius, (x1 - x0) / 2, (y1 - y0) / 2)

        def covers(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius

        self.fill(covers, colour)

    def rgba(self):
        """Straight 8-bit RGBA rows from the top; a fully transparent pixel is all zero."""
        out = bytearray()
        for r, g, b, a in self.pixels:
            if a <= 0:
                out += b"\0\0\0\0"
                continue
            out += bytes(min(255, round(c / a * 255)) for c in (r, g, b)) + bytes([round(a * 255)])
        return bytes(out)


def png(width, height, rgba):
    """A PNG file of 8-bit RGBA rows, no filtering, maximum compression."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def program_icon():
    c = Canvas(32, 32)
    c.round_rect(1, 1, 31, 31, 8, TILE)
    # Three level bars of a voice, short-tall-middle, on a common baseline.
    for x, top in ((6, 14), (11, 8), (16, 11)):
        c.round_rect(x, top, x + 3.5, 23, 1.75, INK)
    # The text dash the voice becomes.
    c.round_rect(21, 20, 26, 23, 1.5, ACCENT)
    return c


PICTURES = {
    "icon.png": program_icon,
}


def write_pictures(pictures, argv):
    """Draws each picture of `pictures` (file name -> drawing function) into the folder given as
    the first argument, or beside this script."""
    out_dir = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, draw in pictures.items():
        canvas = draw()
        (out_dir / name).write_bytes(png(canvas.width, canvas.height, canvas.rgba()))
    return 0


def main(argv):
    return write_pictures(PICTURES, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
