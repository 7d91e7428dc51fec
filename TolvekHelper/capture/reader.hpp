#pragma once
// The document reader: the first pages of a captured PDF or the one picture
// of a photo, turned as asked, optionally cut to their lower part, read into
// lines of text in reading order and barcodes with text payloads. Everything
// happens on the device and on the caller's thread; nothing is kept between
// calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TolvekHelper/capture/activity.hpp"
#include "TolvekHelper/capture/barcodes.hpp"
#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/ocr.hpp"
#include "TolvekHelper/capture/pdf_pages.hpp"
#include "TolvekHelper/capture/zone.hpp"

namespace tolvek {

// The reader's failure: "E_ARG", "E_FS_READ", "E_BLOB_TYPE" or "E_OCR". The
// reading procedure passes it on as a `PlatformError` with detail "lectura".
struct ReaderError {
    std::string code;
    friend bool operator==(const ReaderError&, const ReaderError&) = default;
};

struct ReadPage {
    std::vector<std::string> lines;
    friend bool operator==(const ReadPage&, const ReadPage&) = default;
};

struct ReadCode {
    std::string format;
    std::string value;
    friend bool operator==(const ReadCode&, const ReadCode&) = default;
};

struct ReadText {
    std::vector<ReadPage> pages;  // in page order
    std::vector<ReadCode> codes;  // page by page, in the engine's order
    friend bool operator==(const ReadText&, const ReadText&) = default;
};

// The machine-readable-zone pass over one page: given the page's lines in
// reading order and the (turned, never cut) page picture, the lines to keep.
using ZoneMerge = std::function<std::vector<std::string>(std::vector<std::string> lines, const Image& page)>;

// The engines one recognition uses; each call makes its own.
struct ReaderEngines {
    std::function<std::unique_ptr<TextRecognizer>()> text = makeTesseractRecognizer;
    std::function<std::unique_ptr<BarcodeDetector>()> barcodes = makeZxingDetector;
    // Held for the whole recognition, with the reason "Leer un documento".
    std::function<std::unique_ptr<ActivityHold>(std::string_view reason)> activity = beginActivity;
    // The machine-readable zone: kept when the page's lines hold one, else
    // read again from the page's bottom strip.
    ZoneMerge zone = [](std::vector<std::string> lines, const Image& page) {
        return MrzStrip::merge(std::move(lines), page);
    };
    // Called once the page pictures are loaded and again after each page is
    // read, so that a caller can bound the time each step takes.
    std::function<void()> stepDone;
};

namespace DocumentReader {

inline constexpr int defaultMaxPx = 2500;

// Reads the file: rotation 0, 90, 180 or 270 (clockwise), region "full" or
// "bottom" (the lower 40 % of each page). Every page is returned, or the
// whole call fails.
std::expected<ReadText, ReaderError> recognize(const std::filesystem::path& file, int rotate,
                                               std::string_view region, const ReaderEngines& engines = {});

// The same over the file's bytes, read by the caller.
std::expected<ReadText, ReaderError> recognizeBytes(std::span<const std::uint8_t> bytes, int rotate,
                                                    std::string_view region, const ReaderEngines& engines = {});

// Whether the rotation (0, 90, 180, 270) and region ("full", "bottom") are
// ones the reader takes.
bool validRequest(int rotate, std::string_view region);

// {"pages": [{"lines": [...]}, ...], "codes": [{"format", "value"}, ...]}.
nlohmann::ordered_json json(const ReadText& text);

// Loads the recognition engine once on a blank picture so that the first
// real request does not pay for it. Never fails.
void warmUp(const ReaderEngines& engines = {});

// The page pictures of a file: pages 1 and 2 of a PDF (page 1 alone when it
// has one), or the one picture of a JPEG or PNG, at most maxPx on a side.
std::expected<std::vector<Image>, ReaderError> images(const std::filesystem::path& file,
                                                      int maxPx = defaultMaxPx);
std::expected<std::vector<Image>, ReaderError> images(std::span<const std::uint8_t> bytes, int maxPx = defaultMaxPx);

// The whole of an open file, in memory wiped on release; nothing when it
// cannot be read (a folder included).
std::optional<WipedBytes> readAll(int fd);

// A PDF page drawn with its longer displayed side exactly maxPx.
std::optional<Image> render(const PdfPage& page, int maxPx);

// A picture turned by 90, 180 or 270 degrees clockwise; other values return
// it unchanged.
std::optional<Image> rotated(const Image& image, int degrees);

// The rows from 0.6 of the height down.
std::optional<Image> bottom(const Image& image);

// The language codes to read with: of "es-MX", "es-ES", "en-US" those the
// engine supports, in that order; "en-US" alone when it supports none.
std::vector<std::string> languages(TextRecognizer& engine);

// The requested symbologies, in order.
const std::vector<std::string>& barcodeSymbologies();

}  // namespace DocumentReader
}  // namespace tolvek
