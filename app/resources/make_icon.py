#!/usr/bin/env python3
"""Writes MAINICON.ico, the program's icon: one 32 x 32 image in 16 colours (4 bits per pixel,
the standard 16-colour palette) with a transparency mask: a stopwatch. Also writes the same
image as mmtimer-demo.png (RGBA), the icon that desktop menus show.

Python 3 standard library only; the output is the same on every run.
"""
import argparse
import math
import os
import struct
import zlib

SIZE = 32
# The 16-colour palette, as (R, G, B).
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, SILVER, GREY, RED, YELLOW, BLUE, WHITE = 0, 1, 7, 8, 9, 11, 12, 15
CLEAR = None  # masked out


def stopwatch():
    px = [[CLEAR] * SIZE for _ in range(SIZE)]
    cx, cy = 15.5, 17.5
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x - cx, y - cy)
            if d <= 13.5:
                px[y][x] = BLACK if d > 12.2 else (BLUE if d > 10.8 else WHITE)
    # The crown and the button.
    for y in range(1, 4):
        for x in range(13, 19):
            px[y][x] = RED if y < 3 else GREY
    for y in range(4, 5):
        for x in range(15, 17):
            px[y][x] = GREY
    # Twelve marks and the two hands.
    for k in range(12):
        a = k * math.pi / 6
        x = round(cx + 9.3 * math.sin(a))
        y = round(cy - 9.3 * math.cos(a))
        px[y][x] = BLACK if k % 3 else RED
    for t in range(0, 8):
        px[round(cy - t)][round(cx)] = BLACK
    for t in range(0, 6):
        px[round(cy + t * 0.5)][round(cx + t)] = RED
    px[round(cy)][round(cx)] = YELLOW
    return px


def ico(px):
    xor_rows, and_rows = [], []
    for row in reversed(px):  # bitmaps are stored bottom-up
        nibbles = [0 if c is CLEAR else c for c in row]
        xor_rows.append(bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, SIZE, 2)))
        mask = 0
        for c in row:
            mask = (mask << 1) | (1 if c is CLEAR else 0)
        and_rows.append(struct.pack(">I", mask))
    image = b"".join(xor_rows) + b"".join(and_rows)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in VGA)
    # The header's height counts both the colour bitmap and the mask.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(image), 0, 0, 16, 0)
    body = header + colours + image
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(body), 6 + 16)
    return directory + entry + body


def png(px):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(
        b"\0" + b"".join(bytes((0, 0, 0, 0)) if c is CLEAR else bytes(VGA[c] + (255,))
                         for c in row)
        for row in px)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("ico", nargs="?", default=os.path.join(here, "MAINICON.ico"),
                        help="the icon to write (default: MAINICON.ico beside this script)")
    parser.add_argument("png", nargs="?", default=os.path.join(here, "mmtimer-demo.png"),
                        help="the menu icon to write (default: mmtimer-demo.png beside this "
                             "script)")
    args = parser.parse_args()
    image = stopwatch()
    with open(args.ico, "wb") as f:
        f.write(ico(image))
    with open(args.png, "wb") as f:
        f.write(png(image))


if __name__ == "__main__":
    main()
