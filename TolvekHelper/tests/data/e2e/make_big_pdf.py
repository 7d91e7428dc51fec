#!/usr/bin/python3
"""Writes a one-page PDF of about the given size in bytes: the page shows one
uncompressed RGB image of random pixels, so no stage on the way can shrink
it. For the end-to-end tests and the open benchmark (the largest capture the
agent takes is 26214400 bytes).

  make_big_pdf.py <out> <bytes>
"""
import os
import sys


def main():
    out, target = sys.argv[1], int(sys.argv[2])
    width = 1000
    overhead = 1024
    height = max(1, (target - overhead) // (3 * width))
    pixels = os.urandom(3 * width * height)
    content = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (width // 4, height // 4)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 5 0 R >> >> "
        b"/Contents 4 0 R >>" % (width // 4, height // 4),
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        b"/Length %d >>\nstream\n" % (width, height, len(pixels)) + pixels + b"\nendstream",
    ]
    body = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, o in enumerate(objects, start=1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        body += b"%010d 00000 n \n" % off
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
