#!/usr/bin/env python3
"""Draws the program's pictures as files beside this script.

Usage: draw_icons.py [--check] [<out-dir>]

Every picture is made of rounded rectangles, filled with 4 x 4 samples per pixel for smooth
edges and written as straight (not premultiplied) 8-bit RGBA. The output is the same bytes on
every run, so the files are kept in the repository and checked against this script: --check
draws them into memory and fails when a file in the folder differs.

  icon.png   32 x 32, the program icon: a tile with three level bars and a text dash
  icon.ico   the same shapes drawn at 16, 32, 48 and 256 pixels, the icon of the Windows
             program and its installer; its 32 x 32 picture is icon.png's pixels
"""

import math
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

    def fill(self, covers, colour, box):
        """Paints `colour` where covers(x, y) is true for a sample point (x, y) in pixel units;
        covers is false outside box, (x0, y0, x1, y1)."""
        r, g, b, a = (c / 255 for c in colour)
        step = 1 / SAMPLES
        x0, y0, x1, y1 = box
        for py in range(max(0, math.floor(y0)), min(self.height, math.ceil(y1))):
            for px in range(max(0, math.floor(x0)), min(self.width, math.ceil(x1))):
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

        self.fill(covers, colour, (x0, y0, x1, y1))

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


def ico(canvases):
    """A Windows icon file of square canvases: 256 x 256 as PNG, smaller ones as 32-bit bitmaps
    (bottom-up BGRA with straight alpha, then the 1-bit mask that is set where alpha is 0)."""
    images = []
    for c in canvases:
        side, rgba = c.width, c.rgba()
        if side >= 256:
            images.append(png(side, side, rgba))
            continue
        rows = [rgba[y * side * 4:(y + 1) * side * 4] for y in reversed(range(side))]
        colour = b"".join(bytes(row[i + k] for i in range(0, len(row), 4) for k in (2, 1, 0, 3)) for row in rows)
        mask_stride = (side + 31) // 32 * 4
        mask = b""
        for row in rows:
            bits = bytearray(mask_stride)
            for x in range(side):
                if row[x * 4 + 3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits)
        header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
        images.append(header + colour + mask)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for c, image in zip(canvases, images):
        side = c.width % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def program_icon(side=32):
    """The program icon at `side` pixels; its shapes are laid out on 32 units."""
    c = Canvas(side, side)
    u = side / 32
    c.round_rect(1 * u, 1 * u, 31 * u, 31 * u, 8 * u, TILE)
    # Three level bars of a voice, short-tall-middle, on a common baseline.
    for x, top in ((6, 14), (11, 8), (16, 11)):
        c.round_rect(x * u, top * u, (x + 3.5) * u, 23 * u, 1.75 * u, INK)
    # The text dash the voice becomes.
    c.round_rect(21 * u, 20 * u, 26 * u, 23 * u, 1.5 * u, ACCENT)
    return c


ICO_SIDES = (16, 32, 48, 256)

PICTURES = {
    "icon.png": program_icon,
    "icon.ico": lambda: ico([program_icon(side) for side in ICO_SIDES]),
}


def write_pictures(pictures, argv):
    """Draws each file of `pictures` (file name -> function giving its bytes, or a canvas that is
    written as PNG) into the folder given as argument, or beside this script. With --check
    nothing is written: the result is 1 when a file there is missing or differs."""
    args = argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    out_dir = Path(args[0]) if args else Path(__file__).resolve().parent
    if not check:
        out_dir.mkdir(parents=True, exist_ok=True)
    stale = []
    for name, draw in pictures.items():
        data, path = draw(), out_dir / name
        if isinstance(data, Canvas):
            data = png(data.width, data.height, data.rgba())
        if not check:
            path.write_bytes(data)
        elif not path.is_file() or path.read_bytes() != data:
            stale.append(name)
    for name in stale:
        print(f"{out_dir / name} is not what {Path(argv[0]).name} draws; run it again", file=sys.stderr)
    return 1 if stale else 0


def main(argv):
    return write_pictures(PICTURES, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
