#pragma once
// Barcode detection of one picture, with each symbology named by one fixed
// identifier ("VNBarcodeSymbologyQR", ...), the names the web application
// knows.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvekHelper/capture/image.hpp"

namespace tolvek {

inline constexpr const char* symbologyQR = "VNBarcodeSymbologyQR";
inline constexpr const char* symbologyPDF417 = "VNBarcodeSymbologyPDF417";
inline constexpr const char* symbologyAztec = "VNBarcodeSymbologyAztec";
inline constexpr const char* symbologyDataMatrix = "VNBarcodeSymbologyDataMatrix";
inline constexpr const char* symbologyCode128 = "VNBarcodeSymbologyCode128";
inline constexpr const char* symbologyCode39 = "VNBarcodeSymbologyCode39";
inline constexpr const char* symbologyEAN13 = "VNBarcodeSymbologyEAN13";
inline constexpr const char* symbologyEAN8 = "VNBarcodeSymbologyEAN8";
inline constexpr const char* symbologyUPCE = "VNBarcodeSymbologyUPCE";
inline constexpr const char* symbologyITF14 = "VNBarcodeSymbologyITF14";
inline constexpr const char* symbologyCodabar = "VNBarcodeSymbologyCodabar";

struct BarcodeObservation {
    std::string symbology;               // one of the identifiers above
    std::optional<std::string> payload;  // absent when the content is not text
};

class BarcodeDetector {
public:
    virtual ~BarcodeDetector() = default;
    // The codes of the requested symbologies (empty: all of the above) in
    // the order the engine finds them; an error text when it fails.
    virtual std::expected<std::vector<BarcodeObservation>, std::string> detect(
        const Image& image, const std::vector<std::string>& symbologies) = 0;
};

// ZXing-cpp; Interleaved 2 of 5 counts as ITF-14 only with 14 digits.
std::unique_ptr<BarcodeDetector> makeZxingDetector();

}  // namespace tolvek
