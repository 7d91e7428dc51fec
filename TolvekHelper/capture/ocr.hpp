#pragma once
// Text recognition of one picture: lines with their best reading and their
// bounding boxes in normalised coordinates (0 to 1, origin at the lower left,
// y growing upwards), and the reading order of such lines.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "TolvekHelper/capture/image.hpp"

namespace tolvek {

struct TextBox {
    double minX = 0;
    double minY = 0;
    double width = 0;
    double height = 0;
    double midY() const { return minY + height / 2; }
};

struct TextObservation {
    TextBox box;
    std::vector<std::string> candidates;  // best first; may be empty
};

struct TextRequest {
    std::vector<std::string> languages;  // language codes such as "es-MX", in order of preference
};

// One recognition engine; a caller makes its own and does not share it
// between threads. It may be used for many pictures.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The language codes this engine can read ("es-MX", "es-ES", "en-US").
    virtual std::vector<std::string> supportedLanguages() = 0;
    // The lines of the picture in no particular order; an error text when
    // the engine fails.
    virtual std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                               const TextRequest& request) = 0;
};

// Tesseract 5 with its LSTM engine, dictionaries off, one thread; "es-*"
// reads with Spanish, "en-US" with English, as Debian's language packages
// provide them. Each set of languages is loaded once, on first use, and kept
// for the recognizer's life.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer();

// Stable sort into reading order: a comes before b when its vertical centre
// is higher by more than 0.01, or, with centres within 0.01 (one row), when
// its left edge lies further left. The relation is not transitive near the
// tolerance, so it is applied by insertion, never by std::sort.
void sortReadingOrder(std::vector<TextObservation>& lines);

}  // namespace tolvek
