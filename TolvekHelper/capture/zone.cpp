#include "TolvekHelper/capture/zone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "TolvekHelper/capture/text_units.hpp"

namespace tolvek {
namespace {

// The zone alphabet: the filler '<', ASCII digits and ASCII capital letters. Lower case never
// passes, which is why lines are cleaned first.
bool zoneChar(char c) { return c == '<' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool charset(std::string_view s) { return std::all_of(s.begin(), s.end(), zoneChar); }

// A check-digit position: an ASCII digit equal to the computed digit.
bool digitIs(char c, std::optional<int> expected) { return c >= '0' && c <= '9' && expected && c - '0' == *expected; }

// A first TD3 line or a third TD1 line whose trailing fillers recognition
// lost or doubled, brought back to `length`; these fillers carry no check
// digit of their own.
std::string padded(std::string line, std::size_t length, std::size_t minimum) {
    // Left as it is when it already has the right length, is empty, does not end in a filler, or
    // is shorter than `minimum`. With length 44 and minimum 32, a 42-byte line ending '<' gets two
    // fillers added.
    if (line.size() == length || line.empty() || line.back() != '<' || line.size() < minimum) return line;
    if (line.size() < length) {
        line.append(length - line.size(), '<');
    } else {
        // Trims only when the last k+1 bytes are all fillers, so at least one filler remains. A
        // 46-byte line needs its last three bytes to be '<' to be cut to 44.
        const std::size_t k = line.size() - length;
        const auto tail = std::string_view(line).substr(line.size() - (k + 1));
        if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == '<'; })) line.resize(length);
    }
    return line;
}

struct Piece {
    // `used` tells how many source lines the piece took, so the next search starts after them.
    std::string text;
    std::size_t used;
};

// The line at i on its own, then, when it is short enough, joined with the
// next one: recognition sometimes splits a zone line in two.
std::vector<Piece> pieces(const std::vector<std::string>& c, std::size_t i, std::size_t maxFirst,
                          std::size_t maxJoined) {
    std::vector<Piece> out;
    if (i >= c.size()) return out;
    out.push_back({c[i], 1});
    // For the two-line form (43, 45), lines of 20 and 24 bytes are joined into 44. The limit of 45
    // leaves room for one doubled filler, which padded() can trim.
    if (i + 1 < c.size() && c[i].size() <= maxFirst && charset(c[i]) && charset(c[i + 1]) &&
        c[i].size() + c[i + 1].size() <= maxJoined)
        out.push_back({c[i] + c[i + 1], 2});
    return out;
}

}  // namespace

namespace Mrz {

// For example, "p< abc" becomes "P<ABC".
std::string clean(std::string_view text) { return upperWithoutWhiteSpace(text); }

std::optional<int> checkDigit(std::string_view chars) {
    // Values are '<' = 0, digits 0–9 and A–Z = 10–35, weighted 7, 3, 1 in turn and summed modulo
    // 10. For "AB1": 70 gives 0, plus 33 gives 3, plus 1 gives 4.
    static constexpr int weights[] = {7, 3, 1};
    int sum = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char c = chars[i];
        int value = 0;
        if (c == '<') value = 0;
        else if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
        else return std::nullopt;
        sum = (sum + value * weights[i % 3]) % 10;
    }
    return sum;
}

bool validTd3(std::string_view l1, std::string_view l2) {
    // A character outside the alphabet makes checkDigit empty, and digitIs then fails, so the
    // charset test mainly rejects bad lengths early.
    if (l1.size() != 44 || l2.size() != 44 || !charset(l1) || !charset(l2)) return false;
    if (l1[0] != 'P' && l1[0] != 'V') return false;
    // Second-line fields and their check digits: 0–8 checked at 9, 13–18 at 19, 21–26 at 27.
    if (!digitIs(l2[9], checkDigit(l2.substr(0, 9)))) return false;
    if (!digitIs(l2[19], checkDigit(l2.substr(13, 6)))) return false;
    if (!digitIs(l2[27], checkDigit(l2.substr(21, 6)))) return false;
    // A first line starting with 'V' is accepted without the final composite check at 43.
    if (l1[0] == 'V') return true;
    // The composite covers 0–9, 13–19 and 21–42 of the second line, taking in the earlier check
    // digits themselves; it is checked at 43.
    std::string composite(l2.substr(0, 10));
    composite += l2.substr(13, 7);
    composite += l2.substr(21, 22);
    return digitIs(l2[43], checkDigit(composite));
}

bool validTd1(std::string_view l1, std::string_view l2, std::string_view l3) {
    if (l1.size() != 30 || l2.size() != 30 || l3.size() != 30 || !charset(l1) || !charset(l2) || !charset(l3))
        return false;
    if (l1[0] != 'I' && l1[0] != 'A' && l1[0] != 'C') return false;
    // A filler at 14 is accepted without checking 5–13; any other character must be their check
    // digit.
    if (l1[14] != '<' && !digitIs(l1[14], checkDigit(l1.substr(5, 9)))) return false;
    if (!digitIs(l2[6], checkDigit(l2.substr(0, 6)))) return false;
    if (!digitIs(l2[14], checkDigit(l2.substr(8, 6)))) return false;
    // The composite covers 5–29 of the first line and 0–6, 8–14 and 18–28 of the second line, and
    // is checked at the second line's 29. The third line is checked only for length and alphabet.
    std::string composite(l1.substr(5, 25));
    composite += l2.substr(0, 7);
    composite += l2.substr(8, 7);
    composite += l2.substr(18, 11);
    return digitIs(l2[29], checkDigit(composite));
}

std::optional<std::vector<std::string>> find(const std::vector<std::string>& lines) {
    // Lengths below are in bytes: a line with anything but ASCII fails the
    // alphabet test whatever its length, so bytes and characters agree on
    // every line that can pass.
    std::vector<std::string> c;
    c.reserve(lines.size());
    for (const auto& l : lines) c.push_back(clean(l));
    for (std::size_t s = 0; s < c.size(); ++s) {
        // At each start the two-line form is tried before the three-line form, and the first valid
        // match from the earliest start wins. The padded first line is what is tested and
        // returned.
        for (const auto& a : pieces(c, s, 43, 45)) {
            const std::string first = padded(a.text, 44, 32);
            for (const auto& b : pieces(c, s + a.used, 43, 45)) {
                if (validTd3(first, b.text)) return std::vector<std::string>{first, b.text};
            }
        }
        for (const auto& a : pieces(c, s, 29, 31)) {
            for (const auto& b : pieces(c, s + a.used, 29, 31)) {
                for (const auto& d : pieces(c, s + a.used + b.used, 29, 31)) {
                    // Only the third line is padded, with at least 18 bytes needed; the first two
                    // must come out at exactly 30.
                    const std::string third = padded(d.text, 30, 18);
                    if (validTd1(a.text, b.text, third)) return std::vector<std::string>{a.text, b.text, third};
                }
            }
        }
    }
    return std::nullopt;
}

bool looksLike(std::string_view line) {
    const std::string c = clean(line);
    const auto chars = graphemes(c);
    // At least 25 clusters and a "<<". Then at least 90% of the clusters must be single zone
    // bytes: for 30 clusters, 27 are needed.
    if (chars.size() < 25 || c.find("<<") == std::string::npos) return false;
    const auto zone = std::count_if(chars.begin(), chars.end(),
                                    [](std::string_view g) { return g.size() == 1 && zoneChar(g[0]); });
    return static_cast<double>(zone) >= 0.9 * static_cast<double>(chars.size());
}

}  // namespace Mrz

namespace MrzStrip {
namespace {

// A strip scaled up from a very narrow page would need a bitmap of
// gigabytes; the platform cannot make one that large either.
constexpr std::uint64_t maxScaledPixels = 40'000'000;

// Resampling taps along one axis: a tent filter that interpolates linearly
// when enlarging and averages the covered source pixels when reducing.
struct Taps {
    // `at` is each output pixel's offset into `weight`, where its `count` taps start.
    std::vector<int> first;     // per output pixel: first source index
    std::vector<int> count;     // per output pixel: number of taps
    std::vector<float> weight;  // all taps, output pixel after output pixel
    std::vector<std::size_t> at;
};

Taps tapsFor(int src, int dst) {
    Taps t;
    const double scale = static_cast<double>(dst) / src;
    // When reducing, the radius grows to cover every source pixel that falls under the output
    // pixel. Halving gives a radius of 2.
    const double radius = scale < 1 ? 1 / scale : 1.0;
    for (int d = 0; d < dst; ++d) {
        // Enlarging 4 to 8: output 1 has centre 0.25, which gives weights 0.75 on source 0 and
        // 0.25 on source 1. Output 0 has centre -0.25; its tap at -1 is clamped onto source 0,
        // which then takes the full weight.
        const double centre = (d + 0.5) / scale - 0.5;
        const int lo = static_cast<int>(std::ceil(centre - radius));
        const int hi = static_cast<int>(std::floor(centre + radius));
        t.at.push_back(t.weight.size());
        const int from = std::clamp(lo, 0, src - 1);
        const int to = std::clamp(hi, 0, src - 1);
        double total = 0;
        std::vector<float> w(static_cast<std::size_t>(to - from + 1), 0.0f);
        for (int s = lo; s <= hi; ++s) {
            const double v = std::max(0.0, 1 - std::fabs(s - centre) / radius);
            // Taps beyond the edge are clamped and added to the edge pixel. Reducing 8 to 4,
            // output 0 gets 0.25 + 0.75 on source 0, then 0.75 and 0.25; after dividing by 2 these
            // are 0.5, 0.375 and 0.125.
            w[static_cast<std::size_t>(std::clamp(s, 0, src - 1) - from)] += static_cast<float>(v);
            total += v;
        }
        if (total <= 0) {
            // The centre lies exactly between taps that all weigh nothing:
            // take the nearest pixel.
            w.assign(1, 1.0f);
            t.first.push_back(std::clamp(static_cast<int>(std::lround(centre)), 0, src - 1));
            total = 1;
        } else {
            t.first.push_back(from);
        }
        // Normalising makes each pixel's weights sum to 1, so flat areas keep their value.
        for (auto& x : w) x = static_cast<float>(x / total);
        t.count.push_back(static_cast<int>(w.size()));
        t.weight.insert(t.weight.end(), w.begin(), w.end());
    }
    return t;
}

inline std::uint8_t toByte(float v) {
    const float r = v + 0.5f;
    // Rounds to the nearest value and clamps to 0–255, since the weights can overshoot slightly.
    return r <= 0 ? 0 : r >= 255 ? 255 : static_cast<std::uint8_t>(r);
}

}  // namespace

std::optional<Image> bottom(const Image& image, double fraction) { return lowerPart(image, 1 - fraction); }

std::optional<Image> scaled(const Image& image, int width) {
    if (width < 1 || image.width < 1 || image.height < 1 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return std::nullopt;
    // The height keeps the aspect ratio: a 1000×200 strip at width 2000 gets height 400. The
    // negated test also rejects NaN.
    const double h = std::floor(static_cast<double>(width) / image.width * image.height);
    if (!(h * width <= static_cast<double>(maxScaledPixels))) return std::nullopt;
    const int height = std::max(1, static_cast<int>(h));

    // The horizontal pass first: it produces an image `width` wide that keeps the source height.
    // The vertical pass then reduces or enlarges it to `height`.
    const Taps across = tapsFor(image.width, width);
    Image wide;
    wide.width = width;
    wide.height = image.height;
    wide.rgb.resize(static_cast<std::size_t>(width) * image.height * 3);
    // Raw pointers in the loops: they run over millions of pixels, in debug
    // builds too.
    const int* firstX = across.first.data();
    const int* countX = across.count.data();
    const float* weightsX = across.weight.data();
    const std::size_t* atX = across.at.data();
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image.row(y);
        std::uint8_t* dst = wide.row(y);
        for (int x = 0; x < width; ++x) {
            float r = 0, g = 0, b = 0;
            const float* w = weightsX + atX[x];
            const std::uint8_t* p = src + firstX[x] * 3;
            for (int k = 0; k < countX[x]; ++k, p += 3) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            dst[x * 3] = toByte(r);
            dst[x * 3 + 1] = toByte(g);
            dst[x * 3 + 2] = toByte(b);
        }
    }

    const Taps down = tapsFor(image.height, height);
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // A whole row is accumulated in float and rounded only once, after all its vertical taps are
    // summed.
    std::vector<float> accumulator(rowBytes);
    float* acc = accumulator.data();
    for (int y = 0; y < height; ++y) {
        const auto yi = static_cast<std::size_t>(y);
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        const float* w = &down.weight[down.at[yi]];
        for (int k = 0; k < down.count[yi]; ++k) {
            const std::uint8_t* src = wide.row(down.first[yi] + k);
            const float wk = w[k];
            for (std::size_t i = 0; i < rowBytes; ++i) acc[i] += wk * src[i];
        }
        std::uint8_t* dst = out.row(y);
        for (std::size_t i = 0; i < rowBytes; ++i) dst[i] = toByte(acc[i]);
    }
    return out;
}

std::optional<Image> binarized(const Image& image) {
    if (image.width < 1 || image.height < 1 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return std::nullopt;
    // Uses the luminance weights 0.2126, 0.7152 and 0.0722. A grey of 0.6 becomes 0.66, so the
    // pixel turns white; 0.4 becomes 0.34, so it turns black.
    Image out = image;
    for (std::size_t i = 0; i < out.rgb.size(); i += 3) {
        // Saturation 0: the luminance; contrast 1.6 around the middle grey;
        // then the threshold at 0.5.
        const double grey = (0.2126 * out.rgb[i] + 0.7152 * out.rgb[i + 1] + 0.0722 * out.rgb[i + 2]) / 255.0;
        const double contrasted = std::clamp((grey - 0.5) * 1.6 + 0.5, 0.0, 1.0);
        const std::uint8_t v = contrasted >= 0.5 ? 255 : 0;
        out.rgb[i] = out.rgb[i + 1] = out.rgb[i + 2] = v;
    }
    return out;
}

std::vector<std::string> lines(const Image& strip, const Prepare& prepare, TextRecognizer& engine) {
    // The request starts with only "en-US"; `prepare` may then change it before recognition.
    TextRequest request{{"en-US"}};
    if (prepare) prepare(request);
    auto observations = engine.recognize(strip, request);
    // A failed recognition gives no lines, and the caller treats that like an empty strip.
    if (!observations) return {};
    sortReadingOrder(*observations);
    std::vector<std::string> out;
    for (auto& o : *observations) {
        // Only the top candidate of each observation is used, in reading order; observations with
        // no candidates are skipped.
        if (!o.candidates.empty()) out.push_back(std::move(o.candidates.front()));
    }
    return out;
}

std::optional<std::vector<std::string>> read(const Image& page, const Prepare& prepare, const Engine& engine) {
    struct Attempt {
        double share;
        int width;
        bool blackAndWhite;
    };
    // The larger-index share is tried first, at both widths and then binarized at the first width,
    // before the other share gets the same three attempts.
    static constexpr Attempt attempts[] = {
        {fractions[1], widths[0], false}, {fractions[1], widths[1], false}, {fractions[1], widths[0], true},
        {fractions[0], widths[0], false}, {fractions[0], widths[1], false}, {fractions[0], widths[0], true},
    };
    std::unique_ptr<TextRecognizer> recognizer;
    for (std::size_t i = 0; i < std::size(attempts); ++i) {
        const Attempt& a = attempts[i];
        auto strip = bottom(page, a.share);
        if (!strip) continue;
        auto sized = scaled(*strip, a.width);
        if (!sized) continue;
        if (a.blackAndWhite) {
            sized = binarized(*sized);
            if (!sized) continue;
        }
        // The recognizer is created only once a strip exists, and it is reused by every later
        // attempt. A missing engine or factory result ends the read.
        if (!recognizer) recognizer = engine ? engine() : nullptr;
        if (!recognizer) return std::nullopt;
        const auto found = lines(*sized, prepare, *recognizer);
        if (auto zone = Mrz::find(found)) return zone;
        // A bottom without anything zone-like is not worth five more reads.
        if (i == 0 && std::none_of(found.begin(), found.end(), [](const std::string& l) { return Mrz::looksLike(l); }))
            return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> merge(std::vector<std::string> pageLines, const Image& page, const Prepare& prepare,
                               const Engine& engine) {
    // Page lines that already hold a valid zone are returned unchanged, without reading the image.
    if (Mrz::find(pageLines)) return pageLines;
    auto zone = read(page, prepare, engine);
    if (!zone) return pageLines;
    std::vector<std::string> out;
    for (auto& l : pageLines) {
        // Zone-like page lines are dropped so that the zone does not appear twice. The other lines
        // keep their order, and the zone is added at the end.
        if (!Mrz::looksLike(l)) out.push_back(std::move(l));
    }
    out.insert(out.end(), std::make_move_iterator(zone->begin()), std::make_move_iterator(zone->end()));
    return out;
}

}  // namespace MrzStrip
}  // namespace tolvek
