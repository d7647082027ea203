#!/usr/bin/env python3
"""Draws the four tray pictures beside this script, with the canvas of draw_icons.py.

Usage: draw_tray.py [--check] [<out-dir>]

  tray-idle.png        the glyph in off-white
  tray-listening.png   the three bars in orange-red, the dash off-white
  tray-processing.png  the glyph in off-white at about 55 % opacity
  tray-attention.png   the idle glyph with an orange disc in the top-right corner

The glyph: three vertical bars with round ends, about 8, 18 and 12 pixels high and centred on the
middle row, then a dash with round ends about 12 pixels long and 4 high. 32 x 32, 8-bit RGBA.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from draw_icons import Canvas, write_pictures  # noqa: E402

OFF_WHITE = (250, 248, 245, 255)
ORANGE_RED = (245, 97, 56, 255)
FADED = (250, 248, 244, 140)
DISC = (217, 135, 87, 255)

MIDDLE = 16
BAR_WIDTH = 3.5
BARS = ((2.0, 8), (7.5, 18), (13.0, 12))  # left edge, height
DASH = (18.5, 30.5, 4)  # left, right, height


def glyph(canvas, bars, dash):
    for left, height in BARS:
        canvas.round_rect(left, MIDDLE - height / 2, left + BAR_WIDTH, MIDDLE + height / 2, BAR_WIDTH / 2, bars)
    left, right, height = DASH
    canvas.round_rect(left, MIDDLE - height / 2, right, MIDDLE + height / 2, height / 2, dash)


def idle():
    c = Canvas(32, 32)
    glyph(c, OFF_WHITE, OFF_WHITE)
    return c


def listening():
    c = Canvas(32, 32)
    glyph(c, ORANGE_RED, OFF_WHITE)
    return c


def processing():
    c = Canvas(32, 32)
    glyph(c, FADED, FADED)
    return c


def attention():
    c = idle()
    c.round_rect(22, 0, 32, 10, 5, DISC)
    return c


PICTURES = {
    "tray-idle.png": idle,
    "tray-listening.png": listening,
    "tray-processing.png": processing,
    "tray-attention.png": attention,
}


def main(argv):
    return write_pictures(PICTURES, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
