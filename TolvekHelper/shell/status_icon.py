#!/usr/bin/python3
"""Draws the status icon (a house with a pitched roof and a keyhole) as 8-bit
RGBA PNG images of 18 and 36 pixels and prints status_icon_data.cpp.

Run: /usr/bin/python3 TolvekHelper/shell/status_icon.py > TolvekHelper/shell/status_icon_data.cpp
"""
import base64
import math
import struct
import zlib

# The drawing on an 18 by 18 grid: strokes (segments) and one filled dot.
SEGMENTS = [
    ((1.5, 9.0), (9.0, 2.0)), ((9.0, 2.0), (16.5, 9.0)),  # roof
    ((4.0, 7.5), (4.0, 15.5)), ((14.0, 7.5), (14.0, 15.5)),  # walls
    ((4.0, 15.5), (14.0, 15.5)),  # floor
    ((9.0, 10.0), (9.0, 13.0)),  # keyhole slot
]
STROKE = 1.5
DOT = ((9.0, 9.5), 1.6)
GREY = (0x80, 0x80, 0x80)  # readable on light and dark panels alike


def seg_dist(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def coverage(x, y, scale, samples=4):
    hit = 0
    for i in range(samples):
        for j in range(samples):
            p = ((x + (i + 0.5) / samples) / scale, (y + (j + 0.5) / samples) / scale)
            inside = any(seg_dist(p, a, b) <= STROKE / 2 for a, b in SEGMENTS)
            inside = inside or math.hypot(p[0] - DOT[0][0], p[1] - DOT[0][1]) <= DOT[1]
            hit += inside
    return hit / (samples * samples)


def png(size):
    scale = size / 18
    rows = b""
    for y in range(size):
        row = b"\x00"
        for x in range(size):
            row += bytes(GREY) + bytes([round(255 * coverage(x, y, scale))])
        rows += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def wrapped(b64):
    return "\n".join('    "%s"' % b64[i:i + 96] for i in range(0, len(b64), 96))


print("// Made by status_icon.py; edit that script, not this file.")
print('#include "TolvekHelper/shell/status_menu.hpp"\n')
print("namespace tolvek::StatusIconData {\n")
for name, size in (("png1x", 18), ("png2x", 36)):
    print("const std::string_view %s =\n%s;\n" % (name, wrapped(base64.b64encode(png(size)).decode())))
print("}  // namespace tolvek::StatusIconData")
