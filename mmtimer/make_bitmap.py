#!/usr/bin/env python3
"""Writes TMMTIMER.bmp, the component's palette image for form designers: 24 x 24 pixels in
16 colours (4 bits per pixel, the standard 16-colour palette), a small clock face with a
lightning bolt. The running program never loads it.

Python 3 standard library only; the output is the same on every run.
"""
import argparse
import math
import os
import struct

SIZE = 24
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, SILVER, RED, YELLOW, WHITE = 0, 4, 7, 9, 11, 15


def picture():
    px = [[SILVER] * SIZE for _ in range(SIZE)]  # the designer's button face
    cx, cy = 11.5, 11.5
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x - cx, y - cy)
            if d <= 10.5:
                px[y][x] = BLACK if d > 9.3 else WHITE
    for k in range(12):
        a = k * math.pi / 6
        px[round(cy - 7.5 * math.cos(a))][round(cx + 7.5 * math.sin(a))] = NAVY
    for t in range(6):  # the hands
        px[round(cy - t)][round(cx)] = BLACK
        px[round(cy)][round(cx + t * 0.8)] = BLACK
    for i, (x, y) in enumerate([(15, 3), (14, 4), (13, 5), (14, 5), (15, 5), (14, 6), (13, 7)]):
        px[y][x] = RED if i % 2 else YELLOW  # the bolt: a fast tick
    return px


def bmp(px):
    rows = b"".join(
        bytes((row[i] << 4) | row[i + 1] for i in range(0, SIZE, 2)) for row in reversed(px))
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in VGA)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 4, 0, len(rows), 2835, 2835, 16, 0)
    offset = 14 + len(info) + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    return header + info + palette + rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", nargs="?", default=os.path.join(here, "TMMTIMER.bmp"),
                        help="the bitmap to write (default: TMMTIMER.bmp beside this script)")
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(bmp(picture()))


if __name__ == "__main__":
    main()
