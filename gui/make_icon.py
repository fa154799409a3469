#!/usr/bin/env python3
"""Draws the program icon and writes it as an .ico of PNG-compressed images.

The picture: a dark rounded square, a white toothed ring, and inside the ring a violet
tree diagram (one node above, a stem, a bar and three nodes below). Every size is drawn
from the same shapes with supersampling, and strokes keep a minimum width in pixels so
the small sizes stay legible. Only the standard library is used.

usage: make_icon.py OUT.ico [PREVIEW.png]
"""
import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

BACK = (34, 36, 48)
BACK_EDGE = (58, 62, 82)
RING = (246, 246, 250)
GLYPH = (168, 110, 255)

TEETH = 8


def rounded_square(x, y, margin, radius):
    """Signed distance to a rounded square spanning [margin, 1 - margin]."""
    half = 0.5 - margin
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def box(x, y, cx, cy, hw, hh):
    """Signed distance to an axis-aligned rectangle."""
    qx = abs(x - cx) - hw
    qy = abs(y - cy) - hh
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0)


class Shapes:
    def __init__(self, size):
        p = 1.0 / size  # one pixel in unit coordinates
        self.margin = max(0.03, 0.5 * p)
        self.corner = 0.2
        self.edge = max(0.012, 0.8 * p)
        small = size < 32
        ring = max(0.07, 1.2 * p)  # ring thickness
        tooth = max(0.06, 1.2 * p)
        self.r_out = 0.5 - self.margin - tooth - max(0.01, 0.3 * p)
        self.r_in = self.r_out - ring
        self.r_tooth = self.r_out + tooth
        # The tree diagram; below 32 pixels two leaves instead of three, so they stay apart.
        s = max(0.035, 0.5 * p)  # stroke half-width
        n = max(0.05, 1.0 * p)  # node half-size
        self.stroke = s
        self.node = n
        self.top = (0.5, 0.5 - self.r_in * 0.52)
        self.bar_y = 0.5
        self.kids_y = 0.5 + self.r_in * 0.45
        self.kids_x = (0.37, 0.63) if small else (0.35, 0.5, 0.65)
        self.size = size
        self.pixel_boxes = None
        if size == 16:
            # Drawn on the pixel grid: at this size anything between pixels turns to mush.
            self.margin = 0.0
            self.corner = 3.0 * p
            self.edge = 0.0
            self.r_out = 6.9 * p
            self.r_in = 5.7 * p
            self.r_tooth = 8.0 * p
            self.pixel_boxes = ((6, 4, 10, 6), (7, 6, 9, 8), (4, 8, 12, 9), (4, 9, 7, 11), (9, 9, 12, 11))

    def tooth(self, x, y):
        """1 inside a tooth's angular span (trapezoid: wider at the root)."""
        ang = math.atan2(y - 0.5, x - 0.5)
        period = 2.0 * math.pi / TEETH
        phase = (ang / period) % 1.0
        r = math.hypot(x - 0.5, y - 0.5)
        t = (r - self.r_out) / max(self.r_tooth - self.r_out, 1e-9)  # 0 at root, 1 at tip
        half = 0.24 - 0.08 * min(max(t, 0.0), 1.0)
        return abs(phase - 0.5) < half

    def colour(self, x, y):
        """Colour of one sample point, or None outside the icon."""
        d = rounded_square(x, y, self.margin, self.corner)
        if d > 0:
            return None
        r = math.hypot(x - 0.5, y - 0.5)
        if self.r_in <= r <= self.r_out or (self.r_out < r <= self.r_tooth and self.tooth(x, y)):
            return RING
        if r < self.r_in and self.glyph(x, y):
            return GLYPH
        if d > -self.edge:
            return BACK_EDGE
        return BACK

    def glyph(self, x, y):
        if self.pixel_boxes:
            return any(x0 <= x * self.size < x1 and y0 <= y * self.size < y1
                       for x0, y0, x1, y1 in self.pixel_boxes)
        s, n = self.stroke, self.node
        tx, ty = self.top
        if box(x, y, tx, ty, n, n) <= 0:
            return True
        if box(x, y, tx, (ty + self.bar_y) / 2, s / 2, (self.bar_y - ty) / 2) <= 0:
            return True
        left, right = self.kids_x[0], self.kids_x[-1]
        if box(x, y, (left + right) / 2, self.bar_y, (right - left) / 2 + s / 2, s / 2) <= 0:
            return True
        for kx in self.kids_x:
            if box(x, y, kx, (self.bar_y + self.kids_y) / 2, s / 2, (self.kids_y - self.bar_y) / 2) <= 0:
                return True
            if box(x, y, kx, self.kids_y, n, n) <= 0:
                return True
        return False


def render(size):
    shapes = Shapes(size)
    ss = 4 if size <= 64 else 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    c = shapes.colour(x, y)
                    if c is None:
                        continue
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1.0
            n = ss * ss
            a = acc[3] / n
            if acc[3] > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(a * 255))])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    images = [(s, png(s, render(s))) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))
    if len(sys.argv) == 3:
        with open(sys.argv[2], "wb") as f:
            f.write(images[-1][1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
