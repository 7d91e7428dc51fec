#!/usr/bin/python3
"""Writes the two small document files the sealing tests carry: a one-page
PDF with a line of text, and an 8x8 grey baseline JPEG. Run from this folder;
the output is deterministic."""
import struct


def pdf() -> bytes:
    stream = b"BT /F1 18 Tf 40 100 Td (Pasaporte de prueba) Tj ET\n"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] "
        b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"endstream",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def segment(marker: int, payload: bytes) -> bytes:
    return struct.pack(">HH", marker, len(payload) + 2) + payload


def jpeg() -> bytes:
    # One 8x8 block of mid grey: every coefficient is zero, so one Huffman
    # code of length 1 for DC category 0 and one for end-of-block suffice.
    out = b"\xff\xd8"
    out += segment(0xFFE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xFFDB, b"\x00" + bytes([1] * 64))
    out += segment(0xFFC0, b"\x08\x00\x08\x00\x08\x01\x01\x11\x00")
    one_code = bytes([1] + [0] * 15) + b"\x00"
    out += segment(0xFFC4, b"\x00" + one_code)  # DC table 0
    out += segment(0xFFC4, b"\x10" + one_code)  # AC table 0
    out += segment(0xFFDA, b"\x01\x01\x00\x00\x3f\x00")
    out += b"\x3f"  # DC "0", EOB "0", padded with ones
    out += b"\xff\xd9"
    return out


if __name__ == "__main__":
    with open("sample.pdf", "wb") as f:
        f.write(pdf())
    with open("sample.jpg", "wb") as f:
        f.write(jpeg())
