// The machine-readable zone: check digits, the two- and three-line checks,
// finding a zone among recognised lines (cleaning, padding, rejoined pieces,
// search order), the bottom-strip pass with a scripted engine, and the whole
// reader over passport pages drawn in OCR-B by the inputs script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/capture/zone.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"

namespace tolvek {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

// The ICAO 9303 specimens.
const std::string td3a = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const std::string td3b = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
const std::string td1a = "I<UTOD231458907<<<<<<<<<<<<<<<";
const std::string td1b = "7408122F1204159UTO<<<<<<<<<<<6";
const std::string td1c = "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";

std::string with(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

TEST(Mrz, CheckDigits) {
    struct Case {
        const char* chars;
        std::optional<int> digit;
    };
    const Case cases[] = {
        {"L898902C3", 6}, {"740812", 2}, {"740812<<<", 2}, {"120415", 9}, {"", 0},
        {"l898902C3", std::nullopt},  // lower case has no value
        {"7408 12", std::nullopt},    // nor a space
        {"74081\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chars);
        EXPECT_EQ(Mrz::checkDigit(c.chars), c.digit);
    }
}

TEST(Mrz, TwoLineZones) {
    EXPECT_TRUE(Mrz::validTd3(td3a, td3b));
    // The composite digit binds a passport but not a visa.
    const std::string badComposite = with(td3b, 43, '1');
    EXPECT_FALSE(Mrz::validTd3(td3a, badComposite));
    EXPECT_TRUE(Mrz::validTd3(with(td3a, 0, 'V'), badComposite));
    struct Case {
        const char* what;
        std::string l1, l2;
    };
    const Case refused[] = {
        {"document number digit", td3a, with(td3b, 9, '7')},
        {"birth digit", td3a, with(td3b, 19, '3')},
        {"expiry digit", td3a, with(td3b, 27, '0')},
        {"filler in a digit position", td3a, with(td3b, 9, '<')},
        {"letter in a digit position", with(td3a, 0, 'V'), with(td3b, 19, 'C')},
        {"visa with a wrong field digit", with(td3a, 0, 'V'), with(td3b, 27, '1')},
        {"first letter", with(td3a, 0, 'I'), td3b},
        {"short line", td3a.substr(0, 43), td3b},
        {"lower case", with(td3a, 5, 'e'), td3b},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Mrz::validTd3(c.l1, c.l2));
    }
    // Line 1 is checked for length, alphabet and first letter only.
    EXPECT_TRUE(Mrz::validTd3(with(td3a, 10, 'X'), td3b));
}

TEST(Mrz, ThreeLineZones) {
    EXPECT_TRUE(Mrz::validTd1(td1a, td1b, td1c));
    // A filler where the document number's digit goes skips that check.
    EXPECT_TRUE(Mrz::validTd1("I<UTOD23145890<<<<<<<<<<<<<<<<", "7408122F1204159UTO<<<<<<<<<<<7", td1c));
    EXPECT_FALSE(Mrz::validTd1(with(td1a, 14, '8'), td1b, td1c));
    EXPECT_FALSE(Mrz::validTd1(td1a, with(td1b, 6, '3'), td1c));
    EXPECT_FALSE(Mrz::validTd1(td1a, with(td1b, 14, '8'), td1c));
    EXPECT_FALSE(Mrz::validTd1(td1a, with(td1b, 29, '5'), td1c));
    EXPECT_FALSE(Mrz::validTd1(with(td1a, 0, 'P'), td1b, td1c));
    EXPECT_FALSE(Mrz::validTd1(td1a, td1b, td1c.substr(0, 29)));
    EXPECT_TRUE(Mrz::validTd1(with(td1a, 0, 'C'), td1b, with(td1c, 3, '7')));  // line 3: length and alphabet
}

TEST(Mrz, FindingAZone) {
    const std::string name = "P<UTOERIKSSON<<ANNA<MARIA";  // 25 characters
    const auto fillers = [](std::size_t n) { return std::string(n, '<'); };
    struct Case {
        const char* what;
        Lines lines;
        std::optional<Lines> zone;
    };
    const Case cases[] = {
        {"among other text", {"PASAPORTE", td3a, td3b, "FIRMA"}, Lines{td3a, td3b}},
        {"spaces and lower case", {"p<uto eriksson<<anna<maria<<<<<<<<<<<<<<<<<<<", "L898902C36 UTO7408122F1204159ZE184226B<<<<<10\t"},
         Lines{td3a, td3b}},
        {"first line of 31 is not padded", {name + fillers(6), td3b}, std::nullopt},
        {"first line of 40 is padded", {name + fillers(15), td3b}, Lines{td3a, td3b}},
        {"46 ending in three fillers is cut", {name + fillers(21), td3b}, Lines{td3a, td3b}},
        {"46 ending in two fillers stays", {name + fillers(18) + "X<<", td3b}, std::nullopt},
        {"second line split 30 + 14", {td3a, td3b.substr(0, 30), td3b.substr(30)}, Lines{td3a, td3b}},
        {"second line split 30 + 16", {td3a, td3b.substr(0, 30), td3b.substr(30) + "<<"}, std::nullopt},
        {"broken check digit", {td3a, with(td3b, 9, '7')}, std::nullopt},
        {"identity card", {td1a, td1b, td1c}, Lines{td1a, td1b, td1c}},
        {"third line short of fillers", {td1a, td1b, td1c.substr(0, 21)}, Lines{td1a, td1b, td1c}},
        {"earlier start wins", {td1a, td1b, td1c, td3a, td3b}, Lines{td1a, td1b, td1c}},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Mrz::find(c.lines), c.zone);
    }
    // At one start, a two-line zone before a three-line one: the lines
    // td1-sized pieces could also form are never reached.
    EXPECT_EQ(Mrz::find({td3a, td3b, td1c}), (Lines{td3a, td3b}));
}

TEST(Mrz, ResemblanceToAZoneLine) {
    struct Case {
        std::string line;
        bool looks;
    };
    const Case cases[] = {
        {std::string(22, 'A') + "<<", false},        // 24 characters
        {std::string(23, 'A') + "<<", true},         // 25
        {"aaaa aaaaa aaaaaaaaaaaaaaa<<", true},       // cleaned first
        {std::string(25, 'A'), false},              // no "<<"
        {std::string(20, 'A') + "<<!!!", false},     // 22 of 25
        {std::string(25, 'A') + "<<!!!", true},      // 27 of 30
        {std::string(20, 'A') + "<<" + "\xC3\x89\xC3\x89\xC3\x89", false},  // "É" is one character, not a zone one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Mrz::looksLike(c.line), c.looks);
    }
}

TEST(MrzStrip, StripGeometry) {
    Image page = Image::blank(1000, 100);
    auto low = MrzStrip::bottom(page, 0.42);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->height, 42);
    EXPECT_EQ(MrzStrip::bottom(page, 0.30)->height, 30);

    auto wide = MrzStrip::scaled(*low, 2600);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width, 2600);
    EXPECT_EQ(wide->height, 109);  // floor(2600 / 1000 * 42)
    EXPECT_EQ(MrzStrip::scaled(Image::blank(3000, 1), 1800)->height, 1);
    // A strip of a very narrow page would need gigabytes: no strip.
    EXPECT_FALSE(MrzStrip::scaled(Image::blank(1, 1050), 2600));

    // Black and white at the middle grey; a grey ramp keeps its order.
    Image ramp = Image::blank(256, 1);
    for (int x = 0; x < 256; ++x) ramp.rgb[x * 3] = ramp.rgb[x * 3 + 1] = ramp.rgb[x * 3 + 2] = static_cast<std::uint8_t>(x);
    auto bw = MrzStrip::binarized(ramp);
    ASSERT_TRUE(bw);
    EXPECT_EQ(bw->rgb[0], 0);
    EXPECT_EQ(bw->rgb[100 * 3], 0);
    EXPECT_EQ(bw->rgb[160 * 3], 255);
    EXPECT_EQ(bw->rgb[255 * 3], 255);
    EXPECT_TRUE(std::is_sorted(bw->rgb.begin(), bw->rgb.end()));
    // A saturated red is dark once grey.
    Image red = Image::blank(1, 1);
    red.rgb = {255, 0, 0};
    EXPECT_EQ(MrzStrip::binarized(red)->rgb, (WipedBytes{0, 0, 0}));
}

// Answers each recognition with the next scripted list of lines and keeps
// what it was asked.
struct ScriptedText final : TextRecognizer {
    struct Seen {
        int width, height;
        bool blackAndWhite;
        std::vector<std::string> languages;
    };
    std::vector<Lines> answers;
    std::vector<Seen> seen;
    std::vector<std::string> supportedLanguages() override { return {"en-US"}; }
    std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                       const TextRequest& request) override {
        bool bw = true;
        const std::uint8_t* p = image.rgb.data();
        for (std::size_t i = 0, n = image.rgb.size(); i < n && bw; ++i) bw = p[i] == 0 || p[i] == 255;
        seen.push_back({image.width, image.height, bw, request.languages});
        if (seen.size() > answers.size()) return std::unexpected("no more answers");
        std::vector<TextObservation> out;
        const Lines& lines = answers[seen.size() - 1];
        // Given bottom line first: reading order must put them back.
        for (std::size_t i = lines.size(); i-- > 0;)
            out.push_back({TextBox{0.1, 0.9 - 0.1 * static_cast<double>(i), 0.8, 0.05}, {lines[i]}});
        return out;
    }
};

struct Scripted {
    std::shared_ptr<ScriptedText> text = std::make_shared<ScriptedText>();
    int made = 0;
    MrzStrip::Engine engine() {
        return [this] {
            ++made;
            struct Handle final : TextRecognizer {
                std::shared_ptr<ScriptedText> to;
                std::vector<std::string> supportedLanguages() override { return to->supportedLanguages(); }
                std::expected<std::vector<TextObservation>, std::string> recognize(const Image& i,
                                                                                   const TextRequest& r) override {
                    return to->recognize(i, r);
                }
            };
            auto h = std::make_unique<Handle>();
            h->to = text;
            return std::unique_ptr<TextRecognizer>(std::move(h));
        };
    }
};

TEST(MrzStrip, StripPassOrderAndEarlyStop) {
    const Image page = Image::blank(1300, 1000);
    const std::string garbled = "P<UTOERIKSS0N<<ANNA<MAR1A<<<<<<<<K<<<<<<<<<";

    // Only ordinary text at the bottom: one recognition, then nothing.
    Scripted plain;
    plain.text->answers = {{"FIRMA DEL TITULAR", "2024"}};
    EXPECT_FALSE(MrzStrip::read(page, {}, plain.engine()));
    EXPECT_EQ(plain.text->seen.size(), 1u);

    // No lines at all: the same.
    Scripted empty;
    empty.text->answers = {{}};
    EXPECT_FALSE(MrzStrip::read(page, {}, empty.engine()));
    EXPECT_EQ(empty.text->seen.size(), 1u);

    // Something zone-like but never valid: all six strips, in order, read in
    // English alone; the prepare step sees every request.
    Scripted never;
    never.text->answers = std::vector<Lines>(6, Lines{garbled});
    int prepared = 0;
    const MrzStrip::Prepare prepare = [&](TextRequest& r) {
        ++prepared;
        r.languages.push_back("xx");
    };
    EXPECT_FALSE(MrzStrip::read(page, prepare, never.engine()));
    ASSERT_EQ(never.text->seen.size(), 6u);
    EXPECT_EQ(prepared, 6);
    EXPECT_EQ(never.made, 1);
    struct Expect {
        int width, height;
        bool bw;
    };
    // Strips of 420 and 300 rows of a 1300-wide page.
    const Expect order[] = {{2600, 840, false}, {1800, 581, false}, {2600, 840, true},
                            {2600, 600, false}, {1800, 415, false}, {2600, 600, true}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(never.text->seen[i].width, order[i].width);
        EXPECT_EQ(never.text->seen[i].height, order[i].height);
        if (order[i].bw) {
            EXPECT_TRUE(never.text->seen[i].blackAndWhite);
        }
        EXPECT_THAT(never.text->seen[i].languages, ElementsAre("en-US", "xx"));
    }

    // Found on the third strip, the black-and-white one.
    Scripted third;
    third.text->answers = {{garbled, "L898902C36UTO7408122F1204159ZE184226B<<<<<1O"}, {garbled}, {td3a, td3b}};
    EXPECT_EQ(MrzStrip::read(page, {}, third.engine()), (Lines{td3a, td3b}));
    EXPECT_EQ(third.text->seen.size(), 3u);
}

TEST(MrzStrip, MergingIntoThePageLines) {
    const Image page = Image::blank(1250, 1000);
    // The page's own zone stays as recognised, and no strip is read.
    Scripted unused;
    const Lines own{"PASAPORTE", "p<uto eriksson<<anna<maria<<<<<<<<<<<<<<<<<<<", td3b};
    EXPECT_EQ(MrzStrip::merge(own, page, {}, unused.engine()), own);
    EXPECT_EQ(unused.made, 0);

    // Garbled zone-like lines give way to the strip's zone, appended at the
    // end; a line of 24 zone characters stays.
    Scripted strip;
    strip.text->answers = {{"FIRMA", "p<uto eriksson<<anna<maria" + std::string(18, '<') + " ", td3b}};
    const std::string short24 = std::string(22, 'X') + "<<";
    const Lines page1{"PASAPORTE", "P<UTOERIKSS0N<<ANNA<MAR1A<<<<<<<<K<<<<<<<<<", short24, "Nombre ANNA",
                      "L898902C36UTO7408122F1204159ZE184226B<<<<<1O"};
    EXPECT_THAT(MrzStrip::merge(page1, page, {}, strip.engine()),
                ElementsAre("PASAPORTE", short24, "Nombre ANNA", td3a, td3b));

    // Nothing in the strip: the page keeps its lines.
    Scripted nothing;
    nothing.text->answers = {{"FIRMA"}};
    EXPECT_EQ(MrzStrip::merge(page1, page, {}, nothing.engine()), page1);
}

// Whether the page holds the specimen's two lines as two whole lines. The
// recognition engine reads the letter O of the nationality "UTO" in line 2,
// between digits, as a zero: no check digit covers the nationality, so that
// one reading is let through, and nothing else.
bool holdsSpecimen(const Lines& lines) {
    const auto second = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l == td3b || l == with(td3b, 12, '0');
    });
    return second != lines.begin() && second != lines.end() && *(second - 1) == td3a;
}

std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(MrzReader, PassportPageIsReadToItsZone) {
    auto read = DocumentReader::recognize(test::captureInput("passport_td3.png"), 0, "full");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->pages.size(), 1u);
    const Lines& lines = read->pages[0].lines;
    EXPECT_TRUE(holdsSpecimen(lines)) << joined(lines);
    EXPECT_TRUE(Mrz::find(lines).has_value()) << joined(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.find("PASAPORTE") != std::string::npos; }))
        << joined(lines);
}

TEST(MrzReader, ABrokenCheckDigitGivesNoZone) {
    auto read = DocumentReader::recognize(test::captureInput("passport_td3_broken.png"), 0, "full");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->pages.size(), 1u);
    const Lines& lines = read->pages[0].lines;
    EXPECT_FALSE(Mrz::find(lines).has_value()) << joined(lines);
    EXPECT_FALSE(holdsSpecimen(lines)) << joined(lines);
}

}  // namespace
}  // namespace tolvek
