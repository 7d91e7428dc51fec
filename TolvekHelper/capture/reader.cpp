#include "TolvekHelper/capture/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <sodium.h>

namespace tolvek {
namespace {

std::unexpected<ReaderError> fail(const char* code) { return std::unexpected(ReaderError{code}); }

// The whole file; nothing when it cannot be opened or read.
std::optional<WipedBytes> readWhole(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto bytes = DocumentReader::readAll(fd);
    ::close(fd);
    return bytes;
}

bool isPdf(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view magic = "%PDF-";
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin(),
                                                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

}  // namespace

namespace DocumentReader {

const std::vector<std::string>& barcodeSymbologies() {
    static const std::vector<std::string> all{symbologyQR,      symbologyPDF417, symbologyAztec, symbologyDataMatrix,
                                              symbologyCode128, symbologyCode39, symbologyEAN13, symbologyEAN8,
                                              symbologyUPCE,    symbologyITF14,  symbologyCodabar};
    return all;
}

std::vector<std::string> languages(TextRecognizer& engine) {
    const auto supported = engine.supportedLanguages();
    std::vector<std::string> out;
    for (const char* code : {"es-MX", "es-ES", "en-US"}) {
        if (std::ranges::find(supported, code) != supported.end()) out.emplace_back(code);
    }
    if (out.empty()) out.emplace_back("en-US");
    return out;
}

std::optional<Image> render(const PdfPage& page, int maxPx) {
    const bool sideways = page.rotation() % 180 != 0;
    const double width = sideways ? page.boxHeight() : page.boxWidth();
    const double height = sideways ? page.boxWidth() : page.boxHeight();
    // Poppler reads a number too long for a double as infinite, and a tiny
    // box's scale can overflow: neither has a picture size.
    if (!(width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height))) return std::nullopt;
    const double scale = maxPx / std::max(width, height);
    if (!std::isfinite(scale)) return std::nullopt;
    const int w = std::max(1, static_cast<int>(std::floor(width * scale)));
    const int h = std::max(1, static_cast<int>(std::floor(height * scale)));
    return page.draw(scale, w, h);
}

std::optional<Image> rotated(const Image& image, int degrees) { return turned(image, degrees); }

std::optional<Image> bottom(const Image& image) { return lowerPart(image, 0.6); }

std::optional<WipedBytes> readAll(int fd) {
    WipedBytes bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            sodium_memzero(chunk, sizeof chunk);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    sodium_memzero(chunk, sizeof chunk);
    return bytes;
}

std::expected<std::vector<Image>, ReaderError> images(const std::filesystem::path& file, int maxPx) {
    auto bytes = readWhole(file);
    if (!bytes) return fail("E_FS_READ");
    return images(*bytes, maxPx);
}

std::expected<std::vector<Image>, ReaderError> images(std::span<const std::uint8_t> bytes, int maxPx) {
    std::vector<Image> out;
    if (isPdf(bytes)) {
        auto doc = PdfDocument::open(bytes);
        if (!doc) return fail("E_BLOB_TYPE");
        const int last = doc->pageCount() >= 2 ? 2 : 1;
        for (int n = 1; n <= last; ++n) {
            auto page = doc->page(n);
            if (!page) continue;
            if (auto im = render(*page, maxPx)) out.push_back(std::move(*im));
        }
        if (out.empty()) return fail("E_BLOB_TYPE");
        return out;
    }
    auto im = decodeThumbnail(bytes, maxPx);
    if (!im) return fail("E_BLOB_TYPE");
    out.push_back(std::move(*im));
    return out;
}

bool validRequest(int rotate, std::string_view region) {
    return (rotate == 0 || rotate == 90 || rotate == 180 || rotate == 270) && (region == "full" || region == "bottom");
}

namespace {

// Steps 4 and 5 of a recognition, over the loaded pages.
std::expected<ReadText, ReaderError> readPages(std::vector<Image> pages, int rotate, std::string_view region,
                                               const ReaderEngines& engines) {
    if (engines.stepDone) engines.stepDone();

    auto text = engines.text ? engines.text() : nullptr;
    auto codes = engines.barcodes ? engines.barcodes() : nullptr;
    if (!text || !codes) return fail("E_OCR");
    const TextRequest request{languages(*text)};

    ReadText result;
    for (const Image& image : pages) {
        std::optional<Image> turnedPage;
        if (rotate != 0) turnedPage = rotated(image, rotate);
        const Image& page = turnedPage ? *turnedPage : image;
        std::optional<Image> cut;
        if (region == "bottom") cut = bottom(page);
        const Image& work = cut ? *cut : page;

        auto observations = text->recognize(work, request);
        if (!observations) return fail("E_OCR");
        auto found = codes->detect(work, barcodeSymbologies());
        if (!found) return fail("E_OCR");

        sortReadingOrder(*observations);
        std::vector<std::string> lines;
        for (auto& o : *observations) {
            if (!o.candidates.empty()) lines.push_back(std::move(o.candidates.front()));
        }
        if (engines.zone) lines = engines.zone(std::move(lines), page);
        result.pages.push_back(ReadPage{std::move(lines)});
        for (auto& code : *found) {
            if (code.payload) result.codes.push_back(ReadCode{code.symbology, std::move(*code.payload)});
        }
        if (engines.stepDone) engines.stepDone();
    }
    return result;
}

// A whole recognition, its pages from `load()`.
template <typename Load>
std::expected<ReadText, ReaderError> recognizeFrom(Load load, int rotate, std::string_view region,
                                                   const ReaderEngines& engines) {
    // The machine stays awake while the user waits; released on every return.
    const auto hold = engines.activity ? engines.activity("Leer un documento") : nullptr;
    if (!validRequest(rotate, region)) return fail("E_ARG");
    auto pages = load();
    if (!pages) return std::unexpected(pages.error());
    return readPages(std::move(*pages), rotate, region, engines);
}

}  // namespace

std::expected<ReadText, ReaderError> recognize(const std::filesystem::path& file, int rotate,
                                               std::string_view region, const ReaderEngines& engines) {
    return recognizeFrom([&] { return images(file, defaultMaxPx); }, rotate, region, engines);
}

std::expected<ReadText, ReaderError> recognizeBytes(std::span<const std::uint8_t> bytes, int rotate,
                                                    std::string_view region, const ReaderEngines& engines) {
    return recognizeFrom([&] { return images(bytes, defaultMaxPx); }, rotate, region, engines);
}

nlohmann::ordered_json json(const ReadText& text) {
    auto pages = nlohmann::ordered_json::array();
    for (const auto& p : text.pages) {
        nlohmann::ordered_json page;
        page["lines"] = p.lines;
        pages.push_back(std::move(page));
    }
    auto codes = nlohmann::ordered_json::array();
    for (const auto& c : text.codes) {
        nlohmann::ordered_json code;
        code["format"] = c.format;
        code["value"] = c.value;
        codes.push_back(std::move(code));
    }
    nlohmann::ordered_json out;
    out["pages"] = std::move(pages);
    out["codes"] = std::move(codes);
    return out;
}

void warmUp(const ReaderEngines& engines) {
    try {
        const Image blank = Image::blank(320, 80);
        if (auto text = engines.text ? engines.text() : nullptr) (void)text->recognize(blank, {languages(*text)});
        if (auto codes = engines.barcodes ? engines.barcodes() : nullptr) (void)codes->detect(blank, {});
    } catch (...) {
        // Warming up is only an optimisation.
    }
}

}  // namespace DocumentReader
}  // namespace tolvek
