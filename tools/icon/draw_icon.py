#!/usr/bin/env python3
"""Draws the application icon: a light grey screen with a white K, on a transparent background.

Writes a 256 x 256, 8-bit RGBA PNG (colour type 6, no interlace) with the standard library only,
so the result is the same on every machine. Usage: draw_icon.py OUTPUT.png
"""
import math
import struct
import sys
import zlib

SIZE = 256
GREY = (201, 206, 216)
WHITE = (255, 255, 255)


def rounded_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


# Each shape: colour and a signed distance (negative inside) in pixels.
SHAPES = [
    (GREY, lambda x, y: abs(rounded_box(x, y, 128, 114, 100, 72, 26)) - 7),  # screen frame
    (GREY, lambda x, y: segment(x, y, 128, 188, 128, 214) - 6),  # neck
    (GREY, lambda x, y: segment(x, y, 96, 218, 160, 218) - 7),  # foot
    (WHITE, lambda x, y: segment(x, y, 100, 82, 100, 146) - 10),  # K stem
    (WHITE, lambda x, y: segment(x, y, 106, 118, 150, 82) - 10),  # K upper arm
    (WHITE, lambda x, y: segment(x, y, 116, 110, 154, 146) - 10),  # K lower leg
    (WHITE, lambda x, y: math.hypot(x - 174, y - 146) - 9),  # live dot
]


def pixel(x, y):
    colour = [0.0, 0.0, 0.0]
    alpha = 0.0
    px, py = x + 0.5, y + 0.5
    for rgb, distance in SHAPES:
        cover = min(max(0.5 - distance(px, py), 0.0), 1.0)
        if cover == 0.0:
            continue
        out = cover + alpha * (1.0 - cover)
        colour = [(c * cover + d * alpha * (1.0 - cover)) / out for c, d in zip(rgb, colour)]
        alpha = out
    if alpha == 0.0:
        return b"\0\0\0\0"
    return bytes(round(c) for c in colour) + bytes([round(alpha * 255)])


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_icon.py OUTPUT.png")
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    png = (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows, 9))
        + chunk(b"IEND", b"")
    )
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
