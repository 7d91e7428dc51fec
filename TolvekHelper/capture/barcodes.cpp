#include "TolvekHelper/capture/barcodes.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tolvek {
namespace {

struct Symbology {
    const char* name;
    ZXing::BarcodeFormat format;
};

constexpr Symbology symbologies[] = {
    {symbologyQR, ZXing::BarcodeFormat::QRCode},         {symbologyPDF417, ZXing::BarcodeFormat::PDF417},
    {symbologyAztec, ZXing::BarcodeFormat::Aztec},       {symbologyDataMatrix, ZXing::BarcodeFormat::DataMatrix},
    {symbologyCode128, ZXing::BarcodeFormat::Code128},   {symbologyCode39, ZXing::BarcodeFormat::Code39},
    {symbologyEAN13, ZXing::BarcodeFormat::EAN13},       {symbologyEAN8, ZXing::BarcodeFormat::EAN8},
    {symbologyUPCE, ZXing::BarcodeFormat::UPCE},         {symbologyITF14, ZXing::BarcodeFormat::ITF},
    {symbologyCodabar, ZXing::BarcodeFormat::Codabar},
};

const char* nameOf(ZXing::BarcodeFormat format) {
    for (const auto& s : symbologies)
        if (s.format == format) return s.name;
    return nullptr;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

class ZxingDetector final : public BarcodeDetector {
public:
    std::expected<std::vector<BarcodeObservation>, std::string> detect(
        const Image& image, const std::vector<std::string>& wanted) override {
        if (image.width < 1 || image.height < 1) return std::unexpected("empty image");
        ZXing::BarcodeFormats formats;
        for (const auto& s : symbologies) {
            if (wanted.empty() || std::ranges::find(wanted, s.name) != wanted.end()) formats |= s.format;
        }
        ZXing::DecodeHints hints;
        hints.setFormats(formats);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        hints.setMaxNumberOfSymbols(255);
        const ZXing::ImageView view(image.rgb.data(), image.width, image.height, ZXing::ImageFormat::RGB);
        std::vector<BarcodeObservation> out;
        for (const auto& r : ZXing::ReadBarcodes(view, hints)) {
            if (!r.isValid()) continue;
            const char* name = nameOf(r.format());
            if (!name) continue;
            std::string text = r.text();
            if (r.format() == ZXing::BarcodeFormat::ITF &&
                (text.size() != 14 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })))
                continue;
            BarcodeObservation obs{name, std::nullopt};
            const auto type = r.contentType();
            const bool textual = type == ZXing::ContentType::Text || type == ZXing::ContentType::GS1 ||
                                 type == ZXing::ContentType::ISO15434;
            if (textual && validUtf8(text)) obs.payload = std::move(text);
            out.push_back(std::move(obs));
        }
        return out;
    }
};

}  // namespace

std::unique_ptr<BarcodeDetector> makeZxingDetector() { return std::make_unique<ZxingDetector>(); }

}  // namespace tolvek
