#pragma once
// Decoded pictures of captured documents and the image library behind them:
// JPEG and PNG decoding straight to a bounded size with the recorded
// orientation applied, JPEG encoding without metadata, and the few pixel
// operations the reader needs (quarter turns, the lower part of a page).
// Pixels live only in memory wiped on release: the pictures, the rows on
// their way, libpng's and zlib's own memory (libpng takes an allocator),
// libjpeg-turbo's working memory (its replaceable memory functions are
// ours) and the encoded JPEG as it grows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TolvekHelper/bridge/wiped.hpp"

namespace tolvek {

// 8-bit RGB, three bytes per pixel, rows top to bottom without padding.
struct Image {
    int width = 0;
    int height = 0;
    WipedBytes rgb;  // a page of an identity document, wiped on release

    static Image blank(int width, int height);  // opaque white
    std::uint8_t* row(int y) { return rgb.data() + static_cast<std::size_t>(y) * width * 3; }
    const std::uint8_t* row(int y) const { return rgb.data() + static_cast<std::size_t>(y) * width * 3; }
};

// Images whose declared size exceeds this many pixels are refused before any
// pixel is decoded: a small file can claim a gigapixel bitmap.
inline constexpr std::uint64_t imageMaxSourcePixels = 178956970;

// Decodes the first frame of a JPEG or PNG, applies its EXIF orientation and
// scales it so that its longest side is at most `maxPx` (smaller images keep
// their size). Decoding runs row by row (JPEGs with DCT pre-scaling), so
// memory stays near the size of the result whatever the source claims. Alpha
// is composited on white, palette and grey are expanded, CMYK is converted.
// Nothing for bytes that are not a decodable JPEG or PNG.
std::optional<Image> decodeThumbnail(std::span<const std::uint8_t> bytes, int maxPx);

// Baseline JPEG of the image at the given quality (0 to 100), with no EXIF,
// colour profile or comment. Nothing when the encoder fails.
std::optional<WipedBytes> encodeJpeg(const Image& image, int quality);

// The EXIF orientation (1 to 8) of an EXIF block (with or without the
// "Exif\0\0" prefix); 1 when absent or unreadable.
int exifOrientation(std::span<const std::uint8_t> exif);

// The pixels turned upright for an EXIF orientation value (1 to 8).
Image orient(const Image& image, int orientation);

// A quarter, half or three-quarter turn clockwise (90, 180, 270); any other
// value returns the image unchanged.
Image turned(const Image& image, int degrees);

// The rows from floor(share x height) to the last, full width; nothing when
// that leaves no row.
std::optional<Image> lowerPart(const Image& image, double fromShare);

}  // namespace tolvek
