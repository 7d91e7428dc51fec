// The PDF page loader over any bytes an upload can carry: the document
// opened, and its first two pages (the ones the reader takes) measured and
// drawn with their longer side at 1 + the first byte pixels, small so that
// inputs stay cheap; the size rule does not depend on it. Nothing may crash,
// a page's rotation is a quarter turn and its picture keeps the side limit.
// Inputs past kMaxInput are skipped: a content stream inflates about a
// thousandfold, and drawing time grows with it.

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TolvekHelper/capture/pdf_pages.hpp"
#include "TolvekHelper/capture/reader.hpp"
#include "vault-core/fuzz/support/fuzz.hpp"

namespace {

using vault_fuzz::Bytes;

constexpr std::size_t kMaxInput = 16384;

// ---- seeds: small PDFs of the features the loader meets ----

std::string stream(const std::string& data, const std::string& extra = "") {
    return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data + "\nendstream";
}

std::string deflated(const std::string& data) {
    uLongf len = compressBound(data.size());
    std::string out(len, '\0');
    FUZZ_CHECK(compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                        data.size()) == Z_OK);
    out.resize(len);
    return out;
}

std::string flateStream(const std::string& data, const std::string& extra = "") {
    return stream(deflated(data), " /Filter /FlateDecode" + extra);
}

// Objects numbered from 1, the first the catalogue, behind a selector byte;
// with a cross-reference table at their true offsets unless `xref` is false
// (the loader must then rebuild it).
Bytes pdfOf(std::uint8_t selector, const std::vector<std::string>& objects, bool xref = true) {
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::string trailer = "<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>";
    if (xref) {
        const std::size_t at = out.size();
        out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
        for (std::size_t off : offsets) {
            char line[21];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        out += "trailer\n" + trailer + "\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    } else {
        out += "trailer\n" + trailer + "\n%%EOF\n";
    }
    Bytes bytes{selector};
    bytes.insert(bytes.end(), out.begin(), out.end());
    return bytes;
}

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

std::vector<Bytes> seeds() {
    const std::string text = "0 0 1 rg 10 10 50 30 re f BT /F1 24 Tf 20 60 Td (Hola 123) Tj ET";
    return {
        // Text and a filled box on one page.
        pdfOf(99, {kCatalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 4 0 R >> >> "
                   "/Contents 5 0 R >>",
                   kFont, stream(text)}),
        // A quarter turn and a crop box inside the media box; compressed content.
        pdfOf(63, {kCatalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /CropBox [10 20 110 70] /Rotate 90 "
                   "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
                   kFont, flateStream(text)}),
        // Three pages inheriting their box and a half turn from the page tree.
        pdfOf(200, {kCatalog,
                    "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 120 240] /Rotate 180 >>",
                    "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
                    "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Rotate 0 >>",
                    "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>", stream("0.5 g 0 0 60 60 re f")}),
        // An image object, an inline image, a reversed media box and three quarters of a turn.
        pdfOf(31, {kCatalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [200 100 0 0] /Rotate 270 "
                   "/Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
                   flateStream(std::string("\xFF\0\0\0\xFF\0\0\0\xFF\xFF\xFF\0", 12),
                               " /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                               "/BitsPerComponent 8"),
                   stream("q 80 0 0 40 10 10 cm /Im1 Do Q q 20 0 0 20 100 60 cm "
                          "BI /W 2 /H 1 /CS /G /BPC 8 ID \x10\xF0 EI Q")}),
        // A form, a curve and an axial shading, with no cross-reference table.
        pdfOf(127,
              {kCatalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 150 150] /Rotate -90 "
               "/Resources << /XObject << /Fm1 4 0 R >> /Shading << /Sh1 5 0 R >> >> /Contents 6 0 R >>",
               stream("1 0 0 RG 4 w 0 0 m 50 100 100 0 150 150 c S", " /Type /XObject /Subtype /Form /BBox [0 0 150 150]"),
               "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 150 0] /Function << /FunctionType 2 /Domain [0 1] "
               "/C0 [1 1 0] /C1 [0 0 1] /N 1 >> >>",
               stream("q 0 0 75 75 re W n /Sh1 sh Q /Fm1 Do")},
              false),
    };
}

void checkPicture(const tolvek::Image& im, int maxPx) {
    FUZZ_CHECK(im.width >= 1 && im.height >= 1 && im.width <= maxPx && im.height <= maxPx);
    FUZZ_CHECK(im.rgb.size() == static_cast<std::size_t>(im.width) * im.height * 3);
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

// Poppler looks fonts up once through fontconfig, which keeps that state for
// the life of the process; LeakSanitizer would report it at exit. Only
// allocations made inside libfontconfig are passed over, and the suppression
// travels with the program so that a crash input rerun by hand agrees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const int maxPx = 1 + data[0];
    auto doc = tolvek::PdfDocument::open({data + 1, size - 1});
    if (!doc) return 0;
    const int count = doc->pageCount();
    FUZZ_CHECK(count >= 0);
    FUZZ_CHECK(doc->page(0) == nullptr && doc->page(count + 1) == nullptr);
    for (int n = 1; n <= std::min(count, 2); ++n) {
        auto page = doc->page(n);
        if (!page) continue;
        const int turn = page->rotation();
        FUZZ_CHECK(turn == 0 || turn == 90 || turn == 180 || turn == 270);
        if (auto im = tolvek::DocumentReader::render(*page, maxPx)) checkPicture(*im, maxPx);
    }
    return 0;
}
