#include "TolvekHelper/capture/image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <malloc.h>
#include <sodium.h>
#include <libexif/exif-data.h>
#include <png.h>

#include "TolvekHelper/shell/files.hpp"

// libjpeg-turbo takes all its working memory (the coefficients and rows of
// the picture it decodes or encodes) through these four, its replaceable
// system-dependent memory interface, which it calls through its PLT: the
// program's own definitions take their place, so that memory is wiped before
// it goes back to malloc.
extern "C" {
void* jpeg_get_small(j_common_ptr, std::size_t size);
void* jpeg_get_large(j_common_ptr, std::size_t size);
void jpeg_free_small(j_common_ptr, void* block, std::size_t);
void jpeg_free_large(j_common_ptr, void* block, std::size_t);

void* jpeg_get_small(j_common_ptr, std::size_t size) { return std::malloc(size); }
void* jpeg_get_large(j_common_ptr, std::size_t size) { return std::malloc(size); }
void jpeg_free_small(j_common_ptr, void* block, std::size_t) {
    if (!block) return;
    sodium_memzero(block, malloc_usable_size(block));
    std::free(block);
}
void jpeg_free_large(j_common_ptr cinfo, void* block, std::size_t size) { jpeg_free_small(cinfo, block, size); }
}

namespace tolvek {
namespace {

// Interlaced PNGs cannot be read row by row; they are decoded whole, so only
// up to this many pixels (4 bytes each while decoding).
constexpr std::uint64_t interlacedMaxPixels = 25'000'000;
// libjpeg's working memory (progressive coefficient buffers above all).
constexpr long jpegMaxWorkMemory = 256L * 1024 * 1024;

struct Size {
    int width;
    int height;
};

// The longest side brought down to maxPx, the other in proportion.
Size fitted(int width, int height, int maxPx) {
    const int longest = std::max(width, height);
    if (longest <= maxPx) return {width, height};
    auto side = [&](int v) {
        const auto scaled = (static_cast<std::int64_t>(v) * maxPx * 2 + longest) / (2 * longest);
        return std::max(1, static_cast<int>(scaled));
    };
    return {side(width), side(height)};
}

// Area-averaging reduction fed one source row at a time: only the output and
// one row of sums are held, never the source bitmap.
class RowScaler {
public:
    RowScaler(int srcW, int srcH, int dstW, int dstH)
        : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), column_(static_cast<std::size_t>(srcW)),
          sums_(static_cast<std::size_t>(dstW) * 3), counts_(static_cast<std::size_t>(dstW)) {
        out_.width = dstW;
        out_.height = dstH;
        out_.rgb.assign(static_cast<std::size_t>(dstW) * dstH * 3, 255);
        for (int x = 0; x < srcW; ++x)
            column_[static_cast<std::size_t>(x)] = static_cast<int>(static_cast<std::int64_t>(x) * dstW / srcW);
    }

    // One source row of RGB pixels, rows in order from the top.
    void push(const std::uint8_t* rgb) {
        if (y_ >= srcH_) return;
        const int target = static_cast<int>(static_cast<std::int64_t>(y_) * dstH_ / srcH_);
        if (target != outRow_) flush();
        outRow_ = target;
        for (int x = 0; x < srcW_; ++x) {
            const auto o = static_cast<std::size_t>(column_[static_cast<std::size_t>(x)]);
            sums_[o * 3] += rgb[x * 3];
            sums_[o * 3 + 1] += rgb[x * 3 + 1];
            sums_[o * 3 + 2] += rgb[x * 3 + 2];
            ++counts_[o];
        }
        ++y_;
    }

    Image finish() {
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        if (outRow_ < 0 || outRow_ >= dstH_) return;
        std::uint8_t* dst = out_.row(outRow_);
        for (int x = 0; x < dstW_; ++x) {
            const auto i = static_cast<std::size_t>(x);
            if (counts_[i] == 0) continue;
            for (int c = 0; c < 3; ++c)
                dst[x * 3 + c] = static_cast<std::uint8_t>((sums_[i * 3 + c] + counts_[i] / 2) / counts_[i]);
        }
        std::fill(sums_.begin(), sums_.end(), 0);
        std::fill(counts_.begin(), counts_.end(), 0);
        outRow_ = -1;
    }

    int srcW_, srcH_, dstW_, dstH_;
    std::vector<int> column_;
    std::vector<std::uint64_t, WipingAllocator<std::uint64_t>> sums_;  // a row of pixels, added up
    std::vector<std::uint64_t> counts_;
    Image out_;
    int y_ = 0;
    int outRow_ = -1;
};

// ---- JPEG ----

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// Everything the decoder builds lives here, outside the frame that calls
// setjmp, so a jump back leaves nothing half-destroyed.
struct JpegDecodeState {
    std::unique_ptr<RowScaler> scaler;
    WipedBytes line;  // decoded rows pass through these two
    WipedBytes rgbLine;
    int orientation = 1;
};

bool decodeJpegInto(std::span<const std::uint8_t> bytes, int maxPx, JpegDecodeState& st) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = jpegMaxWorkMemory;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
        static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height > imageMaxSourcePixels) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    for (auto* m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            st.orientation = exifOrientation({m->data, m->data_length});
            break;
        }
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const Size target = fitted(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), maxPx);
    // The smallest DCT scale that still leaves at least the target size.
    cinfo.scale_denom = 8;
    for (unsigned m = 1; m <= 8; ++m) {
        cinfo.scale_num = m;
        jpeg_calc_output_dimensions(&cinfo);
        if (static_cast<int>(cinfo.output_width) >= target.width &&
            static_cast<int>(cinfo.output_height) >= target.height)
            break;
    }
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width);
    const int h = static_cast<int>(cinfo.output_height);
    const int comps = cinfo.output_components;
    if ((cmyk && comps != 4) || (!cmyk && comps != 3)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    st.scaler = std::make_unique<RowScaler>(w, h, std::min(w, target.width), std::min(h, target.height));
    st.line.resize(static_cast<std::size_t>(w) * comps);
    st.rgbLine.resize(static_cast<std::size_t>(w) * 3);
    // Adobe's CMYK JPEGs store inverted ink values.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rowp = st.line.data();
        if (jpeg_read_scanlines(&cinfo, &rowp, 1) != 1) break;
        if (cmyk) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &st.line[static_cast<std::size_t>(x) * 4];
                const unsigned k = inverted ? p[3] : 255u - p[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned v = inverted ? p[c] : 255u - p[c];
                    st.rgbLine[static_cast<std::size_t>(x) * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
                }
            }
            st.scaler->push(st.rgbLine.data());
        } else {
            st.scaler->push(st.line.data());
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::optional<Image> decodeJpeg(std::span<const std::uint8_t> bytes, int maxPx) {
    JpegDecodeState st;
    if (!decodeJpegInto(bytes, maxPx, st) || !st.scaler) return std::nullopt;
    return orient(st.scaler->finish(), st.orientation);
}

// ---- PNG ----

struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->bytes.size() - src->at) png_error(png, "short");
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

// libpng's memory, zlib's window and buffers included (libpng hands zlib its
// own allocator), wiped before it is freed: it holds the picture's rows. Each
// block carries its size in front, kept a whole alignment unit apart.
constexpr std::size_t pngBlockHead = alignof(std::max_align_t);

png_voidp pngAllocate(png_structp, png_alloc_size_t size) {
    if (size > SIZE_MAX - pngBlockHead) return nullptr;
    auto* block = static_cast<std::uint8_t*>(std::malloc(pngBlockHead + size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + pngBlockHead;
}

void pngRelease(png_structp, png_voidp p) {
    if (!p) return;
    auto* block = static_cast<std::uint8_t*>(p) - pngBlockHead;
    png_alloc_size_t size;
    std::memcpy(&size, block, sizeof size);
    sodium_memzero(block, pngBlockHead + size);
    std::free(block);
}

// As for JPEG: a libpng error jumps out of decodePngInto, so nothing with a
// destructor may live in its frame.
struct PngDecodeState {
    std::unique_ptr<RowScaler> scaler;
    WipedBytes rgba;              // one row, or the whole image when interlaced
    std::vector<png_bytep> rows;  // the whole image's rows when interlaced
    WipedBytes rgbLine;
    int orientation = 1;
};

void compositeOnWhite(const std::uint8_t* rgba, std::uint8_t* rgb, int w) {
    for (int x = 0; x < w; ++x) {
        const unsigned a = rgba[x * 4 + 3];
        for (int c = 0; c < 3; ++c)
            rgb[x * 3 + c] = static_cast<std::uint8_t>((rgba[x * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
    }
}

bool decodePngInto(std::span<const std::uint8_t> bytes, int maxPx, PngDecodeState& st) {
    PngSource src{bytes};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet, nullptr,
                                               pngAllocate, pngRelease);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, pngRead);
    // Ancillary chunks bigger than this are not worth their memory.
    png_set_chunk_malloc_max(png, 8u * 1024 * 1024);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu ||
        static_cast<std::uint64_t>(w) * h > imageMaxSourcePixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_bytep exif = nullptr;
    png_uint_32 exifLen = 0;
    if (png_get_eXIf_1(png, info, &exifLen, &exif) != 0 && exif && exifLen > 0)
        st.orientation = exifOrientation({exif, exifLen});

    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    const int colour = png_get_color_type(png, info);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(w) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int iw = static_cast<int>(w);
    const int ih = static_cast<int>(h);
    const Size target = fitted(iw, ih, maxPx);
    st.scaler = std::make_unique<RowScaler>(iw, ih, target.width, target.height);
    st.rgbLine.resize(static_cast<std::size_t>(w) * 3);
    if (passes > 1) {
        if (static_cast<std::uint64_t>(w) * h > interlacedMaxPixels) {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        st.rgba.resize(static_cast<std::size_t>(w) * h * 4);
        st.rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) st.rows[y] = st.rgba.data() + static_cast<std::size_t>(y) * w * 4;
        png_read_image(png, st.rows.data());
        for (png_uint_32 y = 0; y < h; ++y) {
            compositeOnWhite(st.rows[y], st.rgbLine.data(), iw);
            st.scaler->push(st.rgbLine.data());
        }
    } else {
        st.rgba.resize(static_cast<std::size_t>(w) * 4);
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, st.rgba.data(), nullptr);
            compositeOnWhite(st.rgba.data(), st.rgbLine.data(), iw);
            st.scaler->push(st.rgbLine.data());
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::optional<Image> decodePng(std::span<const std::uint8_t> bytes, int maxPx) {
    PngDecodeState st;
    if (!decodePngInto(bytes, maxPx, st) || !st.scaler) return std::nullopt;
    return orient(st.scaler->finish(), st.orientation);
}

bool startsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether every chunk before the image data lies within the bytes and within
// the largest capture. libpng reads those chunks whole when it reads the
// header, and allocates some at their declared length before reading a byte
// of them (an eXIf chunk can claim 2 GB in a file of a few hundred bytes).
// The image data itself is read in bounded pieces as rows are decoded.
bool pngChunksFit(std::span<const std::uint8_t> bytes) {
    std::size_t at = 8;  // past the signature
    for (;;) {
        if (bytes.size() - at < 8) return false;  // ends before any image data
        const std::uint32_t length = bigEndian32(bytes.data() + at);
        if (length > 0x7fffffffu || length > tkMaxBlobBytes) return false;
        if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0) return true;
        if (std::size_t{length} + 12 > bytes.size() - at) return false;
        at += std::size_t{length} + 12;
    }
}

// The same for the marker segments before a JPEG's scan: each one's declared
// length (libjpeg keeps APP1 whole, for its EXIF block) must lie within the
// bytes. Bytes between segments are skipped up to the next marker, as libjpeg
// does with such files.
bool jpegSegmentsFit(std::span<const std::uint8_t> bytes) {
    std::size_t at = 2;  // past the start-of-image marker
    for (;;) {
        while (at < bytes.size() && bytes[at] != 0xFF) ++at;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= bytes.size()) return false;                 // ends before any scan
        const std::uint8_t marker = bytes[at++];
        // Markers without a segment: TEM, RST0-7, SOI, EOI; 0x00 is no marker.
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) continue;
        if (bytes.size() - at < 2) return false;
        const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        if (length < 2 || length > bytes.size() - at) return false;
        if (marker == 0xDA) return true;  // start of scan: entropy-coded data follows
        at += length;
    }
}

// libjpeg's own destination (jpeg_mem_dest) doubles a malloc'd buffer and
// frees each outgrown one as it is: copies of the encoded page would stay in
// freed memory. This one writes into wiped memory, whose growth wipes the
// block it leaves.
struct WipedDestination {
    jpeg_destination_mgr mgr{};
    WipedBytes out;
};

constexpr std::size_t jpegFirstOutput = 64 * 1024;

// Jumps back to the encoder's caller, outside any catch block.
[[noreturn]] void jpegOutOfMemory(j_compress_ptr cinfo) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort();  // error_exit does not return
}

bool grownTo(WipedBytes& out, std::size_t size) {
    try {
        out.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void destinationStart(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<WipedDestination*>(cinfo->dest);
    if (!grownTo(dest->out, jpegFirstOutput)) jpegOutOfMemory(cinfo);
    dest->mgr.next_output_byte = dest->out.data();
    dest->mgr.free_in_buffer = dest->out.size();
}

boolean destinationFull(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<WipedDestination*>(cinfo->dest);
    const std::size_t used = dest->out.size();
    if (!grownTo(dest->out, used * 2)) jpegOutOfMemory(cinfo);
    dest->mgr.next_output_byte = dest->out.data() + used;
    dest->mgr.free_in_buffer = dest->out.size() - used;
    return TRUE;
}

void destinationEnd(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<WipedDestination*>(cinfo->dest);
    dest->out.resize(dest->out.size() - dest->mgr.free_in_buffer);
}

// As for decoding: the destination lives outside the frame that calls setjmp.
struct JpegEncodeState {
    WipedDestination dest;
};

bool encodeJpegInto(const Image& image, int quality, JpegEncodeState& st) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFail;
    err.mgr.emit_message = jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    st.dest.mgr.init_destination = destinationStart;
    st.dest.mgr.empty_output_buffer = destinationFull;
    st.dest.mgr.term_destination = destinationEnd;
    cinfo.dest = &st.dest.mgr;
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* rowp = const_cast<JSAMPROW>(image.row(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &rowp, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

Image Image::blank(int width, int height) {
    Image im;
    im.width = width;
    im.height = height;
    im.rgb.assign(static_cast<std::size_t>(width) * height * 3, 255);
    return im;
}

std::optional<Image> decodeThumbnail(std::span<const std::uint8_t> bytes, int maxPx) {
    if (maxPx < 1) return std::nullopt;
    // Declared sizes are checked against the bytes before either library
    // allocates for them.
    if (startsWith(bytes, {0xFF, 0xD8, 0xFF})) return jpegSegmentsFit(bytes) ? decodeJpeg(bytes, maxPx) : std::nullopt;
    if (startsWith(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return pngChunksFit(bytes) ? decodePng(bytes, maxPx) : std::nullopt;
    return std::nullopt;
}

std::optional<WipedBytes> encodeJpeg(const Image& image, int quality) {
    if (image.width < 1 || image.height < 1 || image.width > 65500 || image.height > 65500 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return std::nullopt;
    JpegEncodeState st;
    if (!encodeJpegInto(image, quality, st)) return std::nullopt;
    return std::move(st.dest.out);
}

int exifOrientation(std::span<const std::uint8_t> exif) {
    std::vector<std::uint8_t> block;
    if (exif.size() < 6 || std::memcmp(exif.data(), "Exif\0\0", 6) != 0) {
        // A bare TIFF structure (as PNG's eXIf chunk holds it).
        block.assign({'E', 'x', 'i', 'f', 0, 0});
    }
    block.insert(block.end(), exif.begin(), exif.end());
    ExifData* data = exif_data_new_from_data(block.data(), static_cast<unsigned int>(block.size()));
    if (!data) return 1;
    int value = 1;
    if (ExifEntry* e = exif_data_get_entry(data, EXIF_TAG_ORIENTATION); e && e->format == EXIF_FORMAT_SHORT &&
                                                                         e->components == 1 && e->size >= 2) {
        const int v = exif_get_short(e->data, exif_data_get_byte_order(data));
        if (v >= 1 && v <= 8) value = v;
    }
    exif_data_unref(data);
    return value;
}

Image orient(const Image& src, int orientation) {
    if (orientation < 2 || orientation > 8) return src;
    const int W = src.width;
    const int H = src.height;
    const bool swap = orientation >= 5;
    Image out;
    out.width = swap ? H : W;
    out.height = swap ? W : H;
    out.rgb.resize(src.rgb.size());
    for (int y = 0; y < out.height; ++y) {
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = H - 1 - x; break;
                case 7: sx = W - 1 - y; sy = H - 1 - x; break;
                case 8: sx = W - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(dst + x * 3, src.row(sy) + sx * 3, 3);
        }
    }
    return out;
}

Image turned(const Image& image, int degrees) {
    switch (degrees) {
        case 90: return orient(image, 6);
        case 180: return orient(image, 3);
        case 270: return orient(image, 8);
        default: return image;
    }
}

std::optional<Image> lowerPart(const Image& image, double fromShare) {
    const int y0 = static_cast<int>(fromShare * image.height);
    if (y0 < 0 || y0 >= image.height) return std::nullopt;
    Image out;
    out.width = image.width;
    out.height = image.height - y0;
    out.rgb.assign(image.row(y0), image.rgb.data() + image.rgb.size());
    return out;
}

}  // namespace tolvek
