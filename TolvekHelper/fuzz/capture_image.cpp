// The picture loader and capture import over any bytes an upload can carry.
// The first byte picks the path: below 0x80, the rest is decoded at most
// 1 + that byte pixels on a side (so DCT pre-scaling and the row reducer run
// at odd ratios), then turned and cut as the reader does; from 0x80, the rest
// is imported whole into a private folder, and what import stores must be
// what the kind asks: PDFs and passes byte for byte, pictures as a JPEG that
// decodes again at the same size. Nothing may crash and no result may pass
// its side limit.
//
// PNG chunk checksums are recomputed before decoding, or nearly every
// mutation would stop at libpng's CRC check (see preparePng). Inputs past kMaxInput are
// skipped: a deflate stream inflates about a thousandfold, and the loaders'
// own pixel limits are sized for real uploads, not for fuzzing speed.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>

#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/import.hpp"
#include "vault-core/fuzz/support/fuzz.hpp"

namespace {

using vault_fuzz::Bytes;

constexpr std::size_t kMaxInput = 16384;
constexpr std::uint8_t kImport = 0x80;

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngMagic{"\x89PNG\r\n\x1A\n", 8};

// Sets every whole chunk's CRC to match its type and data. A chunk whose
// declared length runs past the input is left as it is: the loader must
// refuse it before libpng allocates for it (an eXIf chunk can claim 2 GB).
void preparePng(Bytes& png) {
    std::size_t at = kPngMagic.size();
    while (png.size() - at >= 12) {
        const std::uint32_t len = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                                  (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        if (len > png.size() - at - 12) return;
        const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, len + 4));
        std::uint8_t* out = png.data() + at + 8 + len;
        out[0] = static_cast<std::uint8_t>(crc >> 24);
        out[1] = static_cast<std::uint8_t>(crc >> 16);
        out[2] = static_cast<std::uint8_t>(crc >> 8);
        out[3] = static_cast<std::uint8_t>(crc);
        at += 12 + len;
    }
}

void checkPicture(const tolvek::Image& im, int maxPx) {
    FUZZ_CHECK(im.width >= 1 && im.height >= 1 && im.width <= maxPx && im.height <= maxPx);
    FUZZ_CHECK(im.rgb.size() == static_cast<std::size_t>(im.width) * im.height * 3);
}

void decodeAndTurn(std::span<const std::uint8_t> bytes, int maxPx) {
    auto im = tolvek::decodeThumbnail(bytes, maxPx);
    if (!im) return;
    checkPicture(*im, maxPx);
    const tolvek::Image quarter = tolvek::turned(*im, 90);
    FUZZ_CHECK(quarter.width == im->height && quarter.height == im->width);
    if (auto lower = tolvek::lowerPart(*im, 0.6)) {
        FUZZ_CHECK(lower->width == im->width && lower->height >= 1 && lower->height <= im->height);
        FUZZ_CHECK(lower->rgb.size() == static_cast<std::size_t>(lower->width) * lower->height * 3);
    }
}

// A private folder for the imports, emptied after each one and removed at exit.
struct ImportFolder {
    std::filesystem::path dir;
    ImportFolder() {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "capture-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        dir = pattern;
    }
    ~ImportFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void importWhole(std::span<const std::uint8_t> body) {
    static const ImportFolder folder;
    auto stored = tolvek::importCapture(
        body, [&]() -> std::expected<std::filesystem::path, std::error_code> { return folder.dir; });
    const bool picture = startsWith(body, "\xFF\xD8\xFF") || startsWith(body, kPngMagic);
    if (!stored) {
        // Refusals only; a file-system failure in a private folder is a fault.
        const auto* refusal = std::get_if<tolvek::PlatformError>(&stored.error());
        FUZZ_CHECK(refusal != nullptr);
        FUZZ_CHECK(refusal->code == (body.empty() ? "E_FS_READ" : "E_BLOB_TYPE"));
        FUZZ_CHECK(!startsWith(body, "%PDF-") && !tolvek::isPkpass(body));
        FUZZ_CHECK(std::filesystem::is_empty(folder.dir));
        return;
    }
    struct stat st {};
    FUZZ_CHECK(::stat(stored->path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
    const Bytes kept = readFile(stored->path);
    std::filesystem::remove(stored->path);
    FUZZ_CHECK(static_cast<std::int64_t>(kept.size()) == stored->size);
    if (startsWith(body, "%PDF-")) {
        FUZZ_CHECK(stored->contentType == "application/pdf");
    } else if (tolvek::isPkpass(body)) {
        FUZZ_CHECK(stored->contentType == "application/vnd.apple.pkpass");
    } else {
        FUZZ_CHECK(picture && stored->contentType == "image/jpeg");
        auto upright = tolvek::decodeThumbnail(body, tolvek::tkMaxImagePx);
        auto again = tolvek::decodeThumbnail(kept, tolvek::tkMaxImagePx);
        FUZZ_CHECK(upright && again);
        checkPicture(*again, tolvek::tkMaxImagePx);
        FUZZ_CHECK(again->width == upright->width && again->height == upright->height);
        return;
    }
    FUZZ_CHECK(std::equal(kept.begin(), kept.end(), body.begin(), body.end()));
}

// ---- seeds: small pictures written with the codecs themselves ----

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An EXIF block ("Exif\0\0" and a TIFF structure) holding an orientation.
Bytes exifBlock(int orientation) {
    ExifData* ed = exif_data_new();
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_MOTOROLA);
    ExifEntry* e = exif_entry_new();
    exif_content_add_entry(ed->ifd[EXIF_IFD_0], e);
    exif_entry_initialize(e, EXIF_TAG_ORIENTATION);
    exif_set_short(e->data, EXIF_BYTE_ORDER_MOTOROLA, static_cast<ExifShort>(orientation));
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    exif_data_save_data(ed, &buf, &len);
    Bytes out(buf, buf + len);
    std::free(buf);
    exif_entry_unref(e);
    exif_data_unref(ed);
    FUZZ_CHECK(out.size() > 6);
    return out;
}

std::uint8_t sample(int x, int y, int c) { return static_cast<std::uint8_t>(x * 37 + y * 11 + c * 90); }

struct PngSpec {
    int width, height, colour, depth;
    bool interlaced = false;
    int orientation = 0;  // 0: no eXIf chunk
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Bytes makePng(const PngSpec& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    FUZZ_CHECK(png && info);
    if (setjmp(png_jmpbuf(png))) vault_fuzz::check_failed("PNG seed", __FILE__, __LINE__);
    png_set_write_fn(png, &out, pngWrite, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.depth,
                 s.colour, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    const int levels = 1 << std::min(s.depth, 8);
    if (s.colour == PNG_COLOR_TYPE_PALETTE) {
        std::array<png_color, 16> palette{};
        std::array<png_byte, 16> alpha{};
        for (int i = 0; i < levels; ++i) {
            palette[static_cast<std::size_t>(i)] = {sample(i, 0, 0), sample(i, 0, 1), sample(i, 0, 2)};
            alpha[static_cast<std::size_t>(i)] = static_cast<png_byte>(i * 255 / (levels - 1));
        }
        png_set_PLTE(png, info, palette.data(), levels);
        png_set_tRNS(png, info, alpha.data(), levels, nullptr);
    }
    Bytes exif;
    if (s.orientation != 0) {
        exif = exifBlock(s.orientation);
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size() - 6), exif.data() + 6);
    }
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<Bytes> rows(static_cast<std::size_t>(s.height), Bytes(rowBytes));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < s.height; ++y) {
        Bytes& row = rows[static_cast<std::size_t>(y)];
        if (s.depth < 8) {
            for (int x = 0; x < s.width; ++x) {
                const int v = sample(x, y, 0) % levels;
                const int bit = x * s.depth;
                row[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(v << (8 - s.depth - bit % 8));
            }
        } else {
            for (std::size_t i = 0; i < rowBytes; ++i)
                row[i] = sample(static_cast<int>(i) / channels, y, static_cast<int>(i) % channels);
        }
        pointers.push_back(row.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct JpegSpec {
    int width, height;
    J_COLOR_SPACE space;
    bool progressive = false;
    int orientation = 0;  // 0: no EXIF segment
};

Bytes makeJpeg(const JpegSpec& s) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&cinfo, &buf, &len);
    cinfo.image_width = static_cast<JDIMENSION>(s.width);
    cinfo.image_height = static_cast<JDIMENSION>(s.height);
    cinfo.input_components = s.space == JCS_GRAYSCALE ? 1 : s.space == JCS_CMYK ? 4 : 3;
    cinfo.in_color_space = s.space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    if (s.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    if (s.orientation != 0) {
        const Bytes exif = exifBlock(s.orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    Bytes row(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(cinfo.input_components));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = sample(static_cast<int>(i) / cinfo.input_components, y, static_cast<int>(i) % cinfo.input_components);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// The picture with a chunk in front of its image data that claims 2 GB - 1
// bytes and holds a few.
Bytes claimingHugeExif(Bytes png) {
    static constexpr std::string_view idat = "IDAT";
    const auto at = std::search(png.begin(), png.end(), idat.begin(), idat.end()) - 4;
    const Bytes chunk{0x7F, 0xFF, 0xFF, 0xFF, 'e', 'X', 'I', 'f', 'M', 'M', 0, 42, 0, 0, 0, 8};
    png.insert(at, chunk.begin(), chunk.end());
    return png;
}

Bytes with(std::uint8_t selector, Bytes body) {
    body.insert(body.begin(), selector);
    return body;
}

// A ZIP local file header and a member named pass.json: a wallet pass as far
// as import looks.
constexpr char kPass[] = "PK\x03\x04\x14\0\0\0\0\0pass.json{}";

std::vector<Bytes> seeds() {
    return {
        with(5, makePng({20, 12, PNG_COLOR_TYPE_RGB, 8})),
        with(kImport, makePng({16, 16, PNG_COLOR_TYPE_RGB_ALPHA, 8})),
        with(16, makePng({24, 10, PNG_COLOR_TYPE_PALETTE, 4})),
        with(8, makePng({12, 30, PNG_COLOR_TYPE_GRAY, 16})),
        with(32, makePng({33, 17, PNG_COLOR_TYPE_GRAY_ALPHA, 8, true})),
        with(2, makePng({9, 5, PNG_COLOR_TYPE_GRAY, 1})),
        with(3, makePng({30, 10, PNG_COLOR_TYPE_RGB, 8, false, 6})),
        with(kImport + 1, makePng({14, 6, PNG_COLOR_TYPE_RGB, 8, true, 8})),
        with(6, claimingHugeExif(makePng({10, 10, PNG_COLOR_TYPE_RGB, 8}))),
        with(kImport, claimingHugeExif(makePng({10, 10, PNG_COLOR_TYPE_RGB, 8}))),
        with(7, makeJpeg({40, 24, JCS_RGB, false, 6})),
        with(kImport, makeJpeg({24, 16, JCS_RGB, false, 3})),
        with(15, makeJpeg({32, 32, JCS_CMYK})),
        with(4, makeJpeg({64, 40, JCS_RGB, true, 5})),
        with(48, makeJpeg({50, 20, JCS_GRAYSCALE})),
        with(1, makeJpeg({200, 8, JCS_RGB})),
        with(kImport, bytesOf("%PDF-1.4\n%\xE2\xE3\n1 0 obj<<>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")),
        with(kImport, Bytes(std::begin(kPass), std::end(kPass) - 1)),
        with(kImport, bytesOf("not a picture")),
        with(kImport, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}),
    };
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const std::uint8_t selector = data[0];
    Bytes body(data + 1, data + size);
    if (startsWith(body, kPngMagic)) preparePng(body);
    if (selector >= kImport) {
        importWhole(body);
    } else {
        decodeAndTurn(body, 1 + selector);
    }
    return 0;
}
