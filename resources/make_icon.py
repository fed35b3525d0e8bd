#!/usr/bin/env python3
"""Draws the checksum icon and writes it as checksum.ico.

A white check mark on a rounded deep-teal square, 32-bit colour with alpha, at
16, 32, 48, 64 and 128 pixels. Pure arithmetic, no inputs: the same bytes on
every run. Coverage is measured by 4x4 supersampling so edges are smooth.
"""

import math
import struct
import sys

SIZES = (16, 32, 48, 64, 128)
BACKGROUND = (0x0f, 0x6e, 0x7a)   # deep teal, RGB
MARK = (0xff, 0xff, 0xff)
SAMPLES = 4


def inside_rounded_square(x, y, radius):
    """x, y in [0, 1]: is the point within the rounded square?"""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def on_check_mark(x, y, size):
    # Thicker, relatively, at small sizes so the mark stays legible at 16 pixels.
    half_width = 0.085 if size > 24 else 0.11
    strokes = ((0.24, 0.52, 0.43, 0.71), (0.43, 0.71, 0.77, 0.31))
    return any(distance_to_segment(x, y, *s) <= half_width for s in strokes)


def pixel(px, py, size):
    square = mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_rounded_square(x, y, 0.2):
                square += 1
                if on_check_mark(x, y, size):
                    mark += 1
    n = SAMPLES * SAMPLES
    alpha = square / n
    if square == 0:
        return (0, 0, 0, 0)
    share = mark / square
    rgb = [round(b + (m - b) * share) for b, m in zip(BACKGROUND, MARK)]
    return (rgb[0], rgb[1], rgb[2], round(alpha * 255))


def image(size):
    """One icon image: BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):
        rows.append(b"".join(struct.pack("BBBB", b, g, r, a)
                             for r, g, b, a in (pixel(px, py, size) for px in range(size))))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # all opaque: the alpha channel decides
    return header + b"".join(rows) + mask


def ico():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = size if size < 256 else 0
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "checksum.ico"
    with open(target, "wb") as f:
        f.write(ico())
