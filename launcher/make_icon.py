"""Draws the product icon and writes it as a Windows .ico file.

Usage: make_icon.py OUTPUT.ico

Four images, 48, 64, 96 and 128 pixels square, 32 bits per pixel (BGRA with
alpha), stored as device-independent bitmaps.  The artwork is a blue rounded
tile carrying a white ring with an amber tail, a "Q" for Quor.  Each pixel is
sampled 4 x 4 times so that the edges are smooth at every size.  The output
depends on nothing but this script, so builds are reproducible.
"""

from __future__ import division

import struct
import sys

SIZES = (48, 64, 96, 128)
SUBSAMPLES = 4

TOP = (0x2B, 0x6C, 0xB0)     # tile gradient, top
BOTTOM = (0x1A, 0x36, 0x5D)  # tile gradient, bottom
RING = (0xF7, 0xFA, 0xFC)
TAIL = (0xF6, 0xAD, 0x55)


def in_tile(x, y):
    """Rounded square with a small margin, in unit coordinates."""
    margin, radius = 0.03, 0.18
    lo, hi = margin + radius, 1.0 - margin - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    if x < margin or x > 1 - margin or y < margin or y > 1 - margin:
        return False
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_ring(x, y):
    d2 = (x - 0.46) ** 2 + (y - 0.46) ** 2
    return 0.19 ** 2 <= d2 <= 0.30 ** 2


def in_tail(x, y):
    """Thick segment from (0.58, 0.58) to (0.82, 0.82)."""
    ax, ay, bx, by, half_width = 0.58, 0.58, 0.82, 0.82, 0.055
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def sample(x, y):
    """Colour (r, g, b) and coverage 0/1 of one point; later shapes on top."""
    if not in_tile(x, y):
        return (0, 0, 0), 0
    colour = tuple(int(t + (b - t) * y) for t, b in zip(TOP, BOTTOM))
    if in_ring(x, y):
        colour = RING
    if in_tail(x, y):
        colour = TAIL
    return colour, 1


def render(size):
    """Rows of (b, g, r, a) pixels, top row first."""
    rows = []
    n = SUBSAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    colour, c = sample(x, y)
                    if c:
                        covered += 1
                        for i in range(3):
                            acc[i] += colour[i]
            if covered:
                r, g, b = (int(round(v / covered)) for v in acc)
                a = int(round(255 * covered / (n * n)))
            else:
                r = g = b = a = 0
            row.append((b, g, r, a))
        rows.append(row)
    return rows


def dib(size):
    """BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask."""
    rows = render(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(struct.pack('<4B', *p) for row in reversed(rows) for p in row)
    mask_row_bytes = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, p in enumerate(row):
            if p[3] == 0:  # transparent for renderers that ignore alpha
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico(sizes):
    images = [dib(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b''.join(images)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write('usage: make_icon.py OUTPUT.ico\n')
        return 2
    with open(argv[1], 'wb') as f:
        f.write(ico(SIZES))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
