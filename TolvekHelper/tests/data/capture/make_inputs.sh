#!/usr/bin/env bash
# Makes the capture and reader tests' inputs in the folder given as $1, with
# ImageMagick, qpdf, zint and Python's zlib only: nothing is downloaded.
set -euo pipefail
out=${1:?output folder}
mkdir -p "$out"
cd "$out"
export MAGICK_THREAD_LIMIT=1
font=DejaVu-Sans

# A 4000 x 3000 photo recorded sideways (EXIF orientation 6): a red block in
# its stored top-left corner, which ends up top-right once turned upright.
convert -size 4000x3000 xc:white -fill red -draw 'rectangle 0,0 399,299' -quality 90 photo_o6.jpg
# The same picture once for each of the eight orientations, small.
convert -size 40x20 xc:white -fill red -draw 'rectangle 0,0 9,4' -quality 95 plain.jpg
convert -size 40x20 xc:white -fill red -draw 'rectangle 0,0 9,4' plain.png
# A CMYK JPEG (Adobe marker, inverted ink values) of plain blue.
convert -size 64x48 xc:blue -colorspace CMYK -quality 95 cmyk.jpg
# A PNG with a half-transparent left part, a palette PNG and a 16-bit grey one.
convert -size 60x40 xc:'rgba(0,0,0,0)' -fill 'rgba(0,0,255,1)' -draw 'rectangle 30,0 59,39' PNG32:alpha.png
convert -size 30x20 xc:red -fill lime -draw 'rectangle 15,0 29,19' -type Palette PNG8:palette.png
convert -size 30x20 gradient:black-white -colorspace Gray -depth 16 grey16.png
# An interlaced PNG (decoded whole, not row by row), which the tests also cut short.
convert -size 64x64 gradient:red-blue -interlace PNG interlaced.png
# A page of printed text, as PNG, as a JPEG recorded sideways (upright once
# its orientation is applied) and as a PNG turned a quarter counter-clockwise.
convert -size 1700x2200 xc:white -font "$font" -fill black -pointsize 64 \
  -annotate +150+300 'PASAPORTE' -annotate +150+500 'Apellidos GARCIA' \
  -annotate +1000+700 'DERECHA' -annotate +150+700 'IZQUIERDA' \
  -annotate +150+1900 'Fecha 2024' text_page.png
# A letter page scanned at 300 dpi (2550 x 3300) with twenty lines of 12 pt
# text, for the recognition benchmark.
doc=(-size 2550x3300 xc:white -font "$font" -fill black -pointsize 50)
for i in $(seq 0 19); do
  doc+=(-annotate "+200+$((300 + i * 140))" "Linea $i: Nombre GARCIA LOPEZ, pasaporte G$((10000000 + i * 7919)), 2024")
done
convert "${doc[@]}" -density 300 -units PixelsPerInch doc_300dpi.png
convert text_page.png -rotate -90 -quality 92 text_sideways.jpg
# A passport data page: printed fields above and the ICAO 9303 specimen's
# machine-readable zone in OCR-B at the bottom; once more with the document
# number's check digit broken (6 printed as 7).
ocrb=/usr/share/fonts/opentype/ocr-b/OCRB.otf
passport_page() {  # passport_page <out> <second zone line>
  convert -size 1800x1270 xc:white -font "$font" -fill black -pointsize 44 \
    -annotate +80+120 'PASAPORTE / PASSPORT' -annotate +80+220 'Apellidos ERIKSSON' \
    -annotate +80+300 'Nombres ANNA MARIA' -annotate +80+380 'Nacionalidad UTOPIA' \
    -annotate +80+460 'Fecha de nacimiento 12 AGO 1974' \
    -font "$ocrb" -pointsize 40 -annotate +80+1120 'P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<' \
    -annotate +80+1190 "$2" "$1"
}
passport_page passport_td3.png 'L898902C36UTO7408122F1204159ZE184226B<<<<<10'
passport_page passport_td3_broken.png 'L898902C37UTO7408122F1204159ZE184226B<<<<<10'
convert text_page.png -rotate -90 text_ccw.png

/usr/bin/python3 - <<'PY'
import struct, zlib

# EXIF blocks holding only an orientation, in a JPEG APP1 segment or a PNG
# eXIf chunk.
def tiff(orientation):
    return b"MM\x00\x2a\x00\x00\x00\x08" + struct.pack(">HHHIHHI", 1, 0x0112, 3, 1, orientation, 0, 0)
def jpeg_with(src, dst, orientation):
    data = open(src, "rb").read()
    app1 = b"Exif\x00\x00" + tiff(orientation)
    open(dst, "wb").write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + data[2:])
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
jpeg_with("photo_o6.jpg", "photo_o6.jpg", 6)
jpeg_with("text_sideways.jpg", "text_sideways.jpg", 6)
for o in range(1, 9):
    jpeg_with("plain.jpg", "orient_%d.jpg" % o, o)
png = open("plain.png", "rb").read()
at = png.index(b"IDAT") - 4
open("orient_8.png", "wb").write(png[:at] + chunk(b"eXIf", tiff(8)) + png[at:])
# Chunks and segments whose declared length runs past the file: an eXIf chunk
# claiming 2 GB - 1 (libpng would allocate that much before reading it), a
# text chunk claiming 64 KiB, and a JPEG whose APP1 segment claims 65533 bytes.
def claiming(kind, length, body):
    return struct.pack(">I", length) + kind + body
open("exif_huge.png", "wb").write(png[:at] + claiming(b"eXIf", 0x7FFFFFFF, tiff(1)) + png[at:])
open("text_past_end.png", "wb").write(png[:at] + claiming(b"tEXt", 65536, b"Comment\x00x"))
jpg = open("plain.jpg", "rb").read()
open("app1_past_end.jpg", "wb").write(jpg[:2] + b"\xff\xe1\xff\xff" + b"Exif\x00\x00" + tiff(1))

# A JPEG whose frame header claims 30000 x 30000 pixels.
data = bytearray(open("plain.jpg", "rb").read())
i = 2
while i < len(data):
    assert data[i] == 0xFF
    marker = data[i + 1]
    length = struct.unpack(">H", data[i + 2:i + 4])[0]
    if marker in (0xC0, 0xC1, 0xC2):
        data[i + 5:i + 9] = struct.pack(">HH", 30000, 30000)
        break
    i += 2 + length
open("claims_gigapixel.jpg", "wb").write(bytes(data))

# PNG bombs: white rows of 1-bit grey that deflate to almost nothing. One
# claims 20000 x 20000 pixels; one of 6000 x 6000 is decodable.
def bomb(name, side):
    comp = zlib.compressobj(9)
    row = b"\x00" + b"\xff" * ((side + 7) // 8)
    idat = b"".join(comp.compress(row) for _ in range(side)) + comp.flush()
    ihdr = struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)
    open(name, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
bomb("bomb_huge.png", 20000)
bomb("bomb_6000.png", 6000)

# A white 64 x 64 picture with a run of eight pixels of unlikely colours in
# row 60 from column 8: a marker to look for in the agent's memory. As an
# 8-bit RGB PNG whose rows are stored unfiltered, so that they pass whole
# through zlib and libpng, and once more interlaced (Adam7), which the
# decoder reads whole. Near the bottom, among the last rows that libjpeg's
# working buffers still hold when it has encoded the picture again.
marker = bytes.fromhex("314159265358979323846264338327950288419716939937")
rows = [bytearray(b"\xff" * 64 * 3) for _ in range(64)]
rows[60][8 * 3:16 * 3] = marker
def picture(name, interlaced):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes if interlaced else [(0, 0, 1, 1)]:
        for y in range(y0, 64, dy):
            raw += b"\x00" + b"".join(bytes(rows[y][x * 3:x * 3 + 3]) for x in range(x0, 64, dx))
    ihdr = struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 1 if interlaced else 0)
    open(name, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) +
                           chunk(b"IEND", b""))
picture("marker.png", False)
picture("marker_interlaced.png", True)
PY

# PDFs: pages of text written as plain PDF objects, which qpdf checks and
# gives a proper cross-reference table; the first turned with /Rotate 90; a
# 100 x 50 pt page.
pdf_page() {  # pdf_page <out> <width> <height> <text>
  /usr/bin/python3 - "$@" <<'PY'
import sys
out, w, h, text = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
stream = f"BT /F1 40 Tf 60 {int(h) - 120} Td ({text}) Tj ET".encode()
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {w} {h}] /Contents 4 0 R "
    "/Resources << /Font << /F1 5 0 R >> >> >>".encode(),
    b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
body = b"%PDF-1.4\n"
for i, o in enumerate(objs, 1):
    body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
body += b"trailer\n<< /Root 1 0 R /Size 6 >>\n%%EOF\n"
open(out + ".raw", "wb").write(body)
PY
  qpdf "$1.raw" "$1" 2>/dev/null || [ $? -eq 3 ]
  rm -f "$1.raw"
}
for n in 1 2 3; do pdf_page "page$n.pdf" 612 792 "PAGINA $n"; done
qpdf --empty --pages page1.pdf page2.pdf page3.pdf -- three_pages.pdf
qpdf --empty --pages page1.pdf -- one_page.pdf
qpdf --rotate=+90:1 one_page.pdf rotated.pdf
pdf_page small.pdf 100 50 ""
# A page 400 digits wide, which poppler reads as infinite.
pdf_page boundless.pdf "$(printf '9%.0s' $(seq 400)).0" 100 ""
# Two pages listed, the second of which is no page object.
/usr/bin/python3 - <<'PY'
stream = b"BT /F1 40 Tf 60 672 Td (PAGINA 1) Tj ET"
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
    b"/Resources << /Font << /F1 5 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    b"(not a page)",
]
body = b"%PDF-1.4\n"
for i, o in enumerate(objs, 1):
    body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
body += b"trailer\n<< /Root 1 0 R /Size 7 >>\n%%EOF\n"
open("broken_page2.pdf.raw", "wb").write(body)
PY
qpdf broken_page2.pdf.raw broken_page2.pdf 2>/dev/null || [ $? -eq 3 ]
rm -f broken_page2.pdf.raw
# A page of form XObjects nested twelve deep, each drawing the one below it
# eight times: a file of about 2 KB whose page costs 8^12 drawings.
/usr/bin/python3 - <<'PY'
levels = 12
first = 5  # object number of the innermost form
def form(body, inner=None):
    resources = b" /Resources << /XObject << /X %d 0 R >> >>" % inner if inner else b""
    return (b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792]" + resources +
            b" /Length %d >>\nstream\n" % len(body) + body + b"\nendstream")
top = first + levels
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
    b"/Resources << /XObject << /X %d 0 R >> >> >>" % top,
    b"<< /Length 10 >>\nstream\nq /X Do Q\nendstream",
    form(b"0.5 g 100 100 412 592 re f"),
]
for level in range(1, levels + 1):
    objs.append(form(b"q /X Do Q " * 8, first + level - 1))
body = b"%PDF-1.4\n"
for i, o in enumerate(objs, 1):
    body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
body += b"trailer\n<< /Root 1 0 R /Size %d >>\n%%%%EOF\n" % (len(objs) + 1)
open("nested_forms.pdf.raw", "wb").write(body)
PY
qpdf nested_forms.pdf.raw nested_forms.pdf 2>/dev/null || [ $? -eq 3 ]
rm -f nested_forms.pdf.raw
rm -f page1.pdf page2.pdf page3.pdf plain.jpg plain.png

# One barcode of each symbology, and a QR code whose payload is binary.
zint -b QRCODE --quietzones --scale=6 -d 'QR-TOLVEK-1' -o qr.png
zint -b PDF417 --quietzones --scale=3 -d 'PDF417 TOLVEK' -o pdf417.png
zint -b AZTEC --quietzones --scale=6 -d 'AZTEC TOLVEK' -o aztec.png
zint -b DATAMATRIX --quietzones --scale=6 -d 'DM-TOLVEK' -o datamatrix.png
zint -b CODE128 --quietzones --scale=3 -d 'C128-Tolvek' -o code128.png
zint -b CODE39 --quietzones --scale=3 -d 'TOLVEK39' -o code39.png
zint -b EANX --quietzones --scale=3 -d '400638133393' -o ean13.png
zint -b EANX --quietzones --scale=3 -d '9638507' -o ean8.png
zint -b UPCE --quietzones --scale=3 -d '0123456' -o upce.png
zint -b ITF14 --quietzones --scale=3 -d '1234567890123' -o itf14.png
zint -b C25INTER --quietzones --scale=3 -d '123456' -o itf6.png
zint -b CODABAR --quietzones --scale=3 -d 'A123456B' -o codabar.png
zint -b QRCODE --quietzones --scale=6 --binary --esc -d '\x00\x01\x02\x03\x80\xff\xfe\x04' -o qr_binary.png
