#!/usr/bin/env python3
"""Writes picture.gif, the window's 400 x 400 picture: a GIF87a file with a 256-entry global
colour table (8 bits of colour resolution), square pixels (aspect byte 49), one image, no
extension blocks, and a colourful illustration on white.

Python 3 with Pillow (Debian: python3-pil); the output is the same on every run.
"""
import argparse
import colorsys
import io
import math
import os

from PIL import Image

SIZE = 400

# Index 0 is the white background; 1-15 are named colours; 16-255 a hue wheel of 48 hues in
# five lightness rings.
NAMED = [
    (255, 255, 255), (0, 0, 0), (255, 214, 0), (255, 140, 0), (220, 30, 40), (120, 70, 30),
    (40, 150, 60), (90, 190, 80), (30, 110, 200), (130, 200, 250), (250, 250, 250),
    (150, 60, 170), (255, 120, 180), (100, 100, 100), (200, 200, 200), (60, 40, 20),
]
WHITE, BLACK, YELLOW, ORANGE, RED, BROWN, GREEN, LIGHT_GREEN, BLUE, SKY, CLOUD, VIOLET, PINK, \
    GREY, LIGHT_GREY, DARK_BROWN = range(16)
HUES, RINGS = 48, 5

# The logical screen's packed byte says 8 bits of colour resolution (field value 7), unsorted,
# and its aspect byte is 49: (49 + 15) / 64 = 1, square pixels stated rather than left unknown.
COLOUR_RESOLUTION = 7
PIXEL_ASPECT = 49


def palette():
    colours = list(NAMED)
    for ring in range(RINGS):
        lightness = 0.30 + 0.09 * ring
        for hue in range(HUES):
            r, g, b = colorsys.hls_to_rgb(hue / HUES, lightness, 1.0)
            colours.append((round(r * 255), round(g * 255), round(b * 255)))
    assert len(colours) == 256
    return colours


def wheel_index(hue, ring):
    return 16 + ring * HUES + hue % HUES


def illustration():
    px = [[WHITE] * SIZE for _ in range(SIZE)]

    def put(x, y, c):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            px[y][x] = c

    # A colour wheel: hue by angle, lightness by distance from the centre.
    cx, cy, radius = 100, 100, 80
    for y in range(cy - radius, cy + radius + 1):
        for x in range(cx - radius, cx + radius + 1):
            d = math.hypot(x - cx, y - cy)
            if d <= radius:
                angle = (math.atan2(y - cy, x - cx) + math.pi) / (2 * math.pi)
                put(x, y, wheel_index(int(angle * HUES), min(RINGS - 1, int(d / radius * RINGS))))

    # The sun with its rays.
    sx, sy = 320, 75
    for y in range(sy - 70, sy + 71):
        for x in range(sx - 70, sx + 71):
            d = math.hypot(x - sx, y - sy)
            if d <= 34:
                put(x, y, YELLOW if d < 28 else ORANGE)
            elif d <= 62:
                angle = math.atan2(y - sy, x - sx) * 12 / (2 * math.pi)
                if abs(angle - round(angle)) < 0.12:
                    put(x, y, ORANGE)

    # A rainbow over the hills.
    bands = [RED, ORANGE, YELLOW, GREEN, BLUE, wheel_index(32, 1), VIOLET]
    rx, ry = 250, 330
    for y in range(120, 330):
        for x in range(40, SIZE):
            d = math.hypot(x - rx, y - ry)
            band = int((190 - d) / 10)
            if 0 <= band < len(bands):
                put(x, y, bands[band])

    # Two clouds.
    for (ox, oy) in ((215, 40), (330, 170)):
        for (dx, dy, r) in ((0, 0, 16), (18, -8, 20), (38, 0, 16), (18, 6, 18)):
            for y in range(oy + dy - r, oy + dy + r + 1):
                for x in range(ox + dx - r, ox + dx + r + 1):
                    if math.hypot(x - ox - dx, y - oy - dy) <= r:
                        put(x, y, SKY if y > oy + 10 else LIGHT_GREY)

    # Rolling hills.
    for x in range(SIZE):
        top1 = 300 + 25 * math.sin(x / 55.0)
        top2 = 330 + 18 * math.sin(x / 35.0 + 2.0)
        for y in range(SIZE):
            if y >= top2:
                put(x, y, GREEN)
            elif y >= top1:
                put(x, y, LIGHT_GREEN)

    # A house with a red roof, a door and a window.
    for y in range(290, 360):
        for x in range(40, 130):
            put(x, y, PINK)
    for y in range(245, 290):
        half = (y - 245) * 55 // 45
        for x in range(85 - half, 85 + half + 1):
            put(x, y, RED)
    for y in range(320, 360):
        for x in range(55, 80):
            put(x, y, BROWN)
    for y in range(300, 325):
        for x in range(95, 120):
            put(x, y, SKY if (x - 95) % 13 and (y - 300) % 13 else BLACK)

    # A tree.
    for y in range(300, 365):
        for x in range(330, 342):
            put(x, y, DARK_BROWN)
    for y in range(240, 310):
        for x in range(300, 372):
            if math.hypot(x - 336, y - 275) <= 34:
                put(x, y, GREEN if (x + y) % 7 else LIGHT_GREEN)

    # A few flowers in the grass.
    for i, (fx, fy) in enumerate(((170, 370), (200, 385), (235, 365), (265, 380), (290, 392))):
        for dx, dy in ((0, -3), (3, 0), (0, 3), (-3, 0)):
            for y in range(fy + dy - 2, fy + dy + 3):
                for x in range(fx + dx - 2, fx + dx + 3):
                    put(x, y, (PINK, VIOLET, ORANGE, RED, BLUE)[i])
        put(fx, fy, YELLOW)

    # A thin black frame one pixel inside the edge marks the corners.
    for i in range(2, SIZE - 2):
        put(i, 2, BLACK)
        put(i, SIZE - 3, BLACK)
        put(2, i, BLACK)
        put(SIZE - 3, i, BLACK)
    return px


def gif87a(pixels, colours):
    image = Image.frombytes("P", (SIZE, SIZE), bytes(index for row in pixels for index in row))
    image.putpalette([channel for colour in colours for channel in colour])
    out = io.BytesIO()
    # With no transparency, delay or comment Pillow writes GIF87a: the screen, the 256-entry
    # global table and one image at (0, 0) with no extension block. optimize=False keeps every
    # palette entry; Pillow interlaces unless told not to.
    image.save(out, format="GIF", optimize=False, interlace=False)
    data = bytearray(out.getvalue())
    assert data[:6] == b"GIF87a" and data[10] & 0x80, "Pillow wrote no GIF87a global table"
    # Pillow offers no option for these two screen bytes, so they are set after it writes.
    data[10] = 0x80 | COLOUR_RESOLUTION << 4 | (data[10] & 7)
    data[12] = PIXEL_ASPECT
    return bytes(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", nargs="?", default=os.path.join(here, "picture.gif"),
                        help="the picture to write (default: picture.gif beside this script)")
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(gif87a(illustration(), palette()))


if __name__ == "__main__":
    main()
