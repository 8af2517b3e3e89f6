#!/usr/bin/env python3
"""Draws the Dovra logo and writes the icon files of config/icons/.

The logo is a white, bold "D" on a rounded red square with a diagonal gradient.
Everything is drawn here with the standard library alone: shapes are sampled on a
fine grid inside each pixel (anti-aliasing by supersampling), PNG files are written
with zlib, and the ICO and ICNS containers are assembled byte by byte. The output
depends only on this script, so running it again gives the same files.

Usage: scripts/make-icons.py [OUTPUT_DIR]   (default: config/icons beside this script)
"""

import os
import struct
import sys
import zlib

# Gradient end points (top-left, bottom-right) and the mark colour.
TOP_LEFT = (0xF2, 0x4B, 0x45)
BOTTOM_RIGHT = (0xB0, 0x12, 0x2C)
MARK = (0xFF, 0xFF, 0xFF)

CORNER_RADIUS = 0.19  # of the side
MARGIN = 0.0          # the square fills the whole canvas

# The "D": an outer and an inner outline, each a rectangle on the left joined to the right
# half of an ellipse. Units are fractions of the side, origin at the top left.
OUTER = dict(left=0.27, top=0.21, bottom=0.79, cx=0.49, rx=0.26)
INNER = dict(left=0.405, top=0.345, bottom=0.655, cx=0.49, rx=0.125)


def inside_rounded_square(x, y):
    lo, hi, r = MARGIN, 1.0 - MARGIN, CORNER_RADIUS
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_d_outline(x, y, shape):
    top, bottom = shape["top"], shape["bottom"]
    if y < top or y > bottom or x < shape["left"]:
        return False
    if x <= shape["cx"]:
        return True
    ry = (bottom - top) / 2.0
    cy = (top + bottom) / 2.0
    dx = (x - shape["cx"]) / shape["rx"]
    dy = (y - cy) / ry
    return dx * dx + dy * dy <= 1.0


def inside_mark(x, y):
    return inside_d_outline(x, y, OUTER) and not inside_d_outline(x, y, INNER)


def render(size):
    """Returns size*size RGBA pixels (8 bits, not premultiplied), rows top to bottom."""
    sub = 16 if size <= 32 else (8 if size <= 64 else 4)
    n = sub * sub
    offsets = [(i + 0.5) / sub for i in range(sub)]
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            square = mark = 0
            for oy in offsets:
                y = (py + oy) / size
                for ox in offsets:
                    x = (px + ox) / size
                    if inside_rounded_square(x, y):
                        square += 1
                        if inside_mark(x, y):
                            mark += 1
            if square == 0:
                pixels += b"\0\0\0\0"
                continue
            t = (px + py + 1.0) / (2.0 * size)
            m = mark / square
            rgb = []
            for a, b, w in zip(TOP_LEFT, BOTTOM_RIGHT, MARK):
                background = a + (b - a) * t
                rgb.append(round(background * (1.0 - m) + w * m))
            alpha = round(255 * square / n)
            pixels += bytes(rgb) + bytes([alpha])
    return bytes(pixels)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_row(kind, row, prev):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        predictor = (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]
        out[i] = (v - predictor) & 0xFF
    return out


def png(size, rgba):
    """An 8-bit RGBA, non-interlaced PNG; each row takes the filter with the smallest sum."""
    stride = size * 4
    raw = bytearray()
    prev = bytes(stride)
    for y in range(size):
        row = rgba[y * stride:(y + 1) * stride]
        best = None
        for kind in range(5):
            candidate = _filter_row(kind, row, prev)
            cost = sum(v if v < 128 else 256 - v for v in candidate)
            if best is None or cost < best[0]:
                best = (cost, kind, candidate)
        raw.append(best[1])
        raw += best[2]
        prev = row

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon file whose images are stored as PNG, declared 32 bpp with one plane."""
    header = struct.pack("<HHH", 0, 1, len(images))
    directory = b""
    data = b""
    offset = 6 + 16 * len(images)
    for size, blob in images:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset)
        data += blob
        offset += len(blob)
    return header + directory + data


def icns(entries):
    """An Apple icon file holding PNG images under their element types."""
    body = b"".join(tag + struct.pack(">I", 8 + len(blob)) + blob for tag, blob in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "config", "icons")
    os.makedirs(out_dir, exist_ok=True)

    pngs = {size: png(size, render(size)) for size in (16, 24, 32, 48, 64, 128, 256)}

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    # The sizes of the Windows icon group; 128x128@2x.png is its 256-pixel image.
    for size in (16, 24, 32, 48, 64):
        write(f"{size}x{size}.png", pngs[size])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    write("icon.icns", icns([
        (b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
        (b"ic07", pngs[128]), (b"ic08", pngs[256]),
        (b"ic11", pngs[32]), (b"ic12", pngs[64]), (b"ic13", pngs[256]),
    ]))


if __name__ == "__main__":
    main()
