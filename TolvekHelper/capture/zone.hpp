#pragma once
// The machine-readable zone of passports, visas (two lines of 44) and
// identity cards (three lines of 30): found among recognised lines and proved
// by its check digits, or read again from the bottom strip of the page with
// settings suited to it when the page's own lines hold no valid zone. Nothing
// here fails: a zone is found or it is not.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/ocr.hpp"

namespace tolvek {

namespace Mrz {

// Upper case, every white-space character removed.
std::string clean(std::string_view text);

// The ICAO 9303 check digit: values "<" 0, "0"-"9" 0-9, "A"-"Z" 10-35,
// weighted 7, 3, 1 by position, summed, modulo 10. Nothing when any character
// has no value.
std::optional<int> checkDigit(std::string_view chars);

// Two lines of 44 (first "P" or "V"): the document number, birth and expiry
// digits, and for "P" the composite digit.
bool validTd3(std::string_view l1, std::string_view l2);

// Three lines of 30 (first "I", "A" or "C"): the document number digit unless
// it is a filler, birth, expiry and composite digits.
bool validTd1(std::string_view l1, std::string_view l2, std::string_view l3);

// The first valid zone among the lines, cleaned (and padded where fillers
// went missing or were added): earlier start first, two-line before
// three-line, single lines before a line rejoined from two pieces.
std::optional<std::vector<std::string>> find(const std::vector<std::string>& lines);

// Whether a line resembles a zone line: at least 25 characters once cleaned,
// containing "<<", at least 90 % of them from the zone's alphabet.
bool looksLike(std::string_view line);

}  // namespace Mrz

namespace MrzStrip {

// Adjusts the strip's recognition request just before it runs.
using Prepare = std::function<void(TextRequest&)>;
using Engine = std::function<std::unique_ptr<TextRecognizer>()>;

// Shares of the page height, from the bottom, and the widths strips are
// scaled to.
inline constexpr double fractions[] = {0.30, 0.42};
inline constexpr int widths[] = {2600, 1800};

// The page's lines to keep: unchanged when they hold a zone or the strip pass
// finds none; otherwise without the zone-like lines, followed by the zone the
// strip pass read.
std::vector<std::string> merge(std::vector<std::string> lines, const Image& page, const Prepare& prepare = {},
                               const Engine& engine = makeTesseractRecognizer);

// Up to six strips of the page's bottom (0.42, then 0.30 of its height; at
// 2600 and 1800 pixels wide, then in black and white), each made only when
// its turn comes; gives up after the first when it shows nothing zone-like.
std::optional<std::vector<std::string>> read(const Image& page, const Prepare& prepare = {},
                                             const Engine& engine = makeTesseractRecognizer);

// The strip's lines in reading order, read in English alone; empty when
// recognition fails.
std::vector<std::string> lines(const Image& strip, const Prepare& prepare, TextRecognizer& engine);

// The lower part of the image covering `fraction` of its height.
std::optional<Image> bottom(const Image& image, double fraction);

// The image scaled to exactly `width` pixels, its height in proportion
// (at least 1), with smooth filtering.
std::optional<Image> scaled(const Image& image, int width);

// Grey, contrast raised by 1.6 around the middle, then black or white at 0.5.
std::optional<Image> binarized(const Image& image);

}  // namespace MrzStrip
}  // namespace tolvek
