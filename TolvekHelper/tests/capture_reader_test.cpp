// The document reader over real files made by the inputs script: argument
// checks, PDF page limits and sizes, turning and cutting, text in reading
// order, barcodes of every symbology, and engine failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

// It must be defined before the ZXing header is included to have any effect there.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"

namespace tolvek {
namespace {

using test::captureInput;
using ::testing::ElementsAre;

// All lines, each followed by a newline; used only to print a page on failure.
std::string joined(const ReadPage& page) {
    std::string all;
    for (const auto& l : page.lines) all += l + "\n";
    return all;
}

// The position of the first line containing `text`, or -1.
int lineOf(const ReadPage& page, const std::string& text) {
    // A substring match, so a line holding more than `text` still counts.
    for (std::size_t i = 0; i < page.lines.size(); ++i)
        if (page.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// The path does not exist, so getting E_ARG rather than E_FS_READ shows the arguments are checked
// before the file is touched.
TEST(DocumentReader, ArgumentsAreCheckedBeforeTheFileIsRead) {
    const auto missing = std::filesystem::path("/nonexistent/capture.jpg");
    struct Case {
        int rotate;
        const char* region;
    };
    // Refused: 45, -90 and 360, a region with a capital letter, one with a trailing space, and an
    // empty one. Other tests accept 0, 90 and 180 with "full" or "bottom".
    for (const Case c : {Case{45, "full"}, Case{-90, "full"}, Case{360, "bottom"}, Case{0, "Full"},
                         Case{0, "bottom "}, Case{90, ""}}) {
        SCOPED_TRACE(std::to_string(c.rotate) + " " + c.region);
        EXPECT_EQ(DocumentReader::recognize(missing, c.rotate, c.region).error(), ReaderError{"E_ARG"});
    }
    // With valid arguments, both a missing path and a directory give E_FS_READ.
    EXPECT_EQ(DocumentReader::recognize(missing, 0, "full").error(), ReaderError{"E_FS_READ"});
    test::ScratchDir dir;
    EXPECT_EQ(DocumentReader::recognize(dir.path(), 0, "full").error(), ReaderError{"E_FS_READ"});
}

TEST(DocumentReader, FilesThatAreNoPicturesAreRefused) {
    test::ScratchDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A pass, a PDF that does not parse, JPEG magic with no image, and an empty file: each gives
    // E_BLOB_TYPE here, while the import refuses an empty body with E_FS_READ.
    const Case cases[] = {
        {"pass.pkpass", std::string("PK\x03\x04", 4) + "pass.json {}"},
        {"broken.pdf", "%PDF-1.4 this is no document"},
        {"broken.jpg", "\xFF\xD8\xFF\xE0 nothing"},
        {"empty.jpg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        // Binary mode, so the bytes, including the zip header's, are written unchanged.
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(DocumentReader::recognize(path, 0, "full").error(), ReaderError{"E_BLOB_TYPE"});
    }
    // A PDF whose only page is infinitely wide has no page picture.
    auto boundless = DocumentReader::images(captureInput("boundless.pdf"));
    ASSERT_FALSE(boundless.has_value());
    EXPECT_EQ(boundless.error(), ReaderError{"E_BLOB_TYPE"});
}

TEST(DocumentReader, PdfPagesAreTheFirstTwoAtTheirDisplayedSize) {
    struct Case {
        const char* file;
        std::size_t pages;
        int width, height;
    };
    // The long side becomes 2500 pixels: 612 x 2500 / 792 is about 1931.8, given as 1931; 100 x 50
    // pt is scaled 25 times up to 2500 x 1250; /Rotate 90 swaps the sides.
    const Case cases[] = {
        {"three_pages.pdf", 2, 1931, 2500},  // 612 x 792 pt
        {"one_page.pdf", 1, 1931, 2500},
        {"rotated.pdf", 1, 2500, 1931},  // the same page with /Rotate 90
        {"small.pdf", 1, 2500, 1250},    // 100 x 50 pt, enlarged
        {"broken_page2.pdf", 1, 1931, 2500},  // page 2 is no page
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto pages = DocumentReader::images(captureInput(c.file));
        ASSERT_TRUE(pages.has_value());
        // Only the first two pages are rendered; a page that fails to parse is left out rather
        // than failing the file.
        ASSERT_EQ(pages->size(), c.pages);
        for (const auto& p : *pages) {
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, c.height);
        }
    }
    auto read = DocumentReader::recognize(captureInput("three_pages.pdf"), 0, "full");
    ASSERT_TRUE(read.has_value());
    // recognize also stops at two pages, and each page's text stays with its page.
    ASSERT_EQ(read->pages.size(), 2u);
    EXPECT_GE(lineOf(read->pages[0], "PAGINA 1"), 0) << joined(read->pages[0]);
    EXPECT_GE(lineOf(read->pages[1], "PAGINA 2"), 0) << joined(read->pages[1]);
    EXPECT_TRUE(read->codes.empty());
}

TEST(DocumentReader, TextComesInReadingOrderOnUprightPages) {
    // The same page as drawn, as a photo recorded sideways, and turned a
    // quarter counter-clockwise but read with a quarter turn clockwise.
    struct Case {
        const char* file;
        int rotate;
    };
    // text_ccw.png is turned a quarter counter-clockwise, so rotate=90 (clockwise) makes it
    // upright before reading.
    for (const Case c : {Case{"text_page.png", 0}, Case{"text_sideways.jpg", 0}, Case{"text_ccw.png", 90}}) {
        SCOPED_TRACE(c.file);
        auto read = DocumentReader::recognize(captureInput(c.file), c.rotate, "full");
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->pages.size(), 1u);
        const auto& page = read->pages[0];
        const int title = lineOf(page, "PASAPORTE");
        const int name = lineOf(page, "GARCIA");
        const int left = lineOf(page, "IZQUIERDA");
        const int right = lineOf(page, "DERECHA");
        const int date = lineOf(page, "2024");
        // All five lines must be found before their order is compared.
        ASSERT_TRUE(title >= 0 && name >= 0 && left >= 0 && right >= 0 && date >= 0) << joined(page);
        EXPECT_LT(title, name);
        EXPECT_LT(name, left);
        EXPECT_LE(left, right);  // one row: the left word first (or both on one line)
        if (left == right) {
            // On one shared line, order is checked by position within the string.
            EXPECT_LT(page.lines[static_cast<std::size_t>(left)].find("IZQUIERDA"),
                      page.lines[static_cast<std::size_t>(left)].find("DERECHA"));
        }
        EXPECT_LT(right, date);
    }
}

TEST(DocumentReader, BottomRegionReadsTheLowerPartButTheZoneSeesTheWholePage) {
    std::vector<std::pair<int, int>> zonePages;
    ReaderEngines engines;
    // The zone hook gets the recognized lines and a page image, and its return value replaces the
    // lines; this one records the size it was given and changes nothing.
    engines.zone = [&](std::vector<std::string> lines, const Image& page) {
        zonePages.emplace_back(page.width, page.height);
        return lines;
    };
    auto read = DocumentReader::recognize(captureInput("text_page.png"), 0, "bottom", engines);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->pages.size(), 1u);
    // With "bottom", the title at the top is not read, but the date lower down is.
    EXPECT_EQ(lineOf(read->pages[0], "PASAPORTE"), -1) << joined(read->pages[0]);
    EXPECT_GE(lineOf(read->pages[0], "2024"), 0) << joined(read->pages[0]);
    // The hook saw one page at the full 1700 x 2200, not the cut lower part.
    EXPECT_THAT(zonePages, ElementsAre(std::pair{1700, 2200}));

    // The zone's answer becomes the page's lines.
    engines.zone = [](std::vector<std::string>, const Image&) { return std::vector<std::string>{"ZONE"}; };
    auto merged = DocumentReader::recognize(captureInput("small.pdf"), 0, "full", engines);
    ASSERT_TRUE(merged.has_value());
    // small.pdf is blank, yet its page holds the hook's "ZONE" line, so whatever the zone returns
    // is used as it is.
    EXPECT_THAT(merged->pages, ElementsAre(ReadPage{{"ZONE"}}));
}

TEST(DocumentReader, BarcodesOfEverySymbologyWithTextPayloads) {
    struct Case {
        const char* file;
        const char* format;
        const char* value;
    };
    const Case cases[] = {
        {"qr.png", "VNBarcodeSymbologyQR", "QR-TOLVEK-1"},
        {"pdf417.png", "VNBarcodeSymbologyPDF417", "PDF417 TOLVEK"},
        {"aztec.png", "VNBarcodeSymbologyAztec", "AZTEC TOLVEK"},
        {"datamatrix.png", "VNBarcodeSymbologyDataMatrix", "DM-TOLVEK"},
        {"code128.png", "VNBarcodeSymbologyCode128", "C128-Tolvek"},
        {"code39.png", "VNBarcodeSymbologyCode39", "TOLVEK39"},
        {"ean13.png", "VNBarcodeSymbologyEAN13", "4006381333931"},
        {"ean8.png", "VNBarcodeSymbologyEAN8", "96385074"},
        {"upce.png", "VNBarcodeSymbologyUPCE", "01234565"},
        {"itf14.png", "VNBarcodeSymbologyITF14", "12345678901231"},
        {"codabar.png", "VNBarcodeSymbologyCodabar", "123456"},
    };
    // One detector serves every case.
    auto detector = makeZxingDetector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto page = DocumentReader::images(captureInput(c.file));
        ASSERT_TRUE(page.has_value());
        auto found = detector->detect(page->front(), DocumentReader::barcodeSymbologies());
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->size(), 1u);
        // Formats are reported by these VNBarcodeSymbology names whatever engine read them.
        EXPECT_EQ(found->front().symbology, c.format);
        EXPECT_EQ(found->front().payload, c.value);
    }
    // Interleaved 2 of 5 that ZXing reads with 6 digits is no ITF-14.
    auto itf6 = DocumentReader::images(captureInput("itf6.png"));
    ASSERT_TRUE(itf6.has_value());
    const auto& im = itf6->front();
    const auto raw = ZXing::ReadBarcodes(ZXing::ImageView(im.rgb.data(), im.width, im.height, ZXing::ImageFormat::RGB),
                                         ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::ITF));
    // ZXing alone reads this image, so the empty result below comes from the reader's filter, not
    // from a failed decode.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw.front().text(), "123456");
    auto itf = detector->detect(im, DocumentReader::barcodeSymbologies());
    ASSERT_TRUE(itf.has_value());
    EXPECT_TRUE(itf->empty());

    // Through the whole reader: the code is listed; one whose payload is
    // binary is not.
    auto qr = DocumentReader::recognize(captureInput("qr.png"), 0, "full");
    ASSERT_TRUE(qr.has_value());
    EXPECT_THAT(qr->codes, ElementsAre(ReadCode{"VNBarcodeSymbologyQR", "QR-TOLVEK-1"}));
    // A QR code whose payload is binary is left out of the codes.
    auto binary = DocumentReader::recognize(captureInput("qr_binary.png"), 0, "full");
    ASSERT_TRUE(binary.has_value());
    EXPECT_TRUE(binary->codes.empty());
}

TEST(DocumentReader, CallsMayRunAtTheSameTime) {
    const auto alone = DocumentReader::recognize(captureInput("one_page.pdf"), 0, "full");
    ASSERT_TRUE(alone.has_value());
    // Sized before any thread starts, so the slot each thread captures by reference stays valid.
    std::vector<std::expected<ReadText, ReaderError>> results(2);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r] { r = DocumentReader::recognize(captureInput("one_page.pdf"), 0, "full"); });
    for (auto& t : threads) t.join();
    // Each concurrent result must equal the single-threaded one.
    for (const auto& r : results) EXPECT_EQ(r, alone);
}

TEST(DocumentReader, BlankPageGivesOnePageWithoutLinesOrCodes) {
    // small.pdf has nothing on it: one page with no lines, and no codes, even after a half turn.
    auto read = DocumentReader::recognize(captureInput("small.pdf"), 180, "full");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->pages, std::vector<ReadPage>{ReadPage{}});
    EXPECT_TRUE(read->codes.empty());
}

// Records how many times it was called, reports whatever supported list the test sets, and fails
// every recognition.
struct FailingText final : TextRecognizer {
    int calls = 0;
    std::vector<std::string> supported;
    std::vector<std::string> supportedLanguages() override { return supported; }
    std::expected<std::vector<TextObservation>, std::string> recognize(const Image&, const TextRequest&) override {
        ++calls;
        return std::unexpected("engine down");
    }
};

TEST(DocumentReader, AnEngineFailureFailsTheWholeRecognition) {
    ReaderEngines engines;
    engines.text = [] { return std::make_unique<FailingText>(); };
    // One failing page fails the whole call with E_OCR rather than returning partial pages.
    EXPECT_EQ(DocumentReader::recognize(captureInput("three_pages.pdf"), 0, "full", engines).error(),
              ReaderError{"E_OCR"});
    // A factory that yields no engine also gives E_OCR.
    engines.text = [] { return std::unique_ptr<TextRecognizer>(); };
    EXPECT_EQ(DocumentReader::recognize(captureInput("small.pdf"), 0, "full", engines).error(),
              ReaderError{"E_OCR"});
    // Warming up swallows every failure.
    DocumentReader::warmUp(engines);
}

TEST(DocumentReader, LanguagesFollowThePreferredOrder) {
    FailingText engine;
    struct Case {
        std::vector<std::string> supported;
        std::vector<std::string> expected;
    };
    // Preference is es-MX, es-ES, en-US, keeping only supported ones: {en-US, es-ES, fr-FR} gives
    // es-ES then en-US. When none of the three is supported, en-US alone is used.
    const Case cases[] = {
        {{"en-US", "es-ES", "fr-FR"}, {"es-ES", "en-US"}},
        {{"es-ES", "es-MX"}, {"es-MX", "es-ES"}},
        {{}, {"en-US"}},
        {{"de-DE"}, {"en-US"}},
    };
    for (const auto& c : cases) {
        engine.supported = c.supported;
        EXPECT_EQ(DocumentReader::languages(engine), c.expected);
    }
    // The Tesseract engine supports all three, so it gets the full preferred list.
    EXPECT_EQ(DocumentReader::languages(*makeTesseractRecognizer()),
              (std::vector<std::string>{"es-MX", "es-ES", "en-US"}));
}

// A box 0.2 wide and 0.01 high starting 0.005 below midY, so its vertical centre is midY.
TextObservation line(const char* text, double minX, double midY) {
    return TextObservation{TextBox{minX, midY - 0.005, 0.2, 0.01}, {text}};
}

// Sorts a copy and returns each line's first candidate, in the new order.
std::vector<std::string> order(std::vector<TextObservation> lines) {
    sortReadingOrder(lines);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.candidates.front());
    return out;
}

TEST(DocumentReader, ReadingOrderRule) {
    // Centres 0.005 apart count as one row: the left one first.
    EXPECT_THAT(order({line("right", 0.6, 0.500), line("left", 0.1, 0.505)}), ElementsAre("left", "right"));
    // Centres 0.02 apart: the higher one first whatever the left edges.
    EXPECT_THAT(order({line("low", 0.1, 0.50), line("high", 0.6, 0.52)}), ElementsAre("high", "low"));
    // Equal left edges in one row keep their order.
    EXPECT_THAT(order({line("a", 0.3, 0.5), line("b", 0.3, 0.504), line("c", 0.3, 0.496)}),
                ElementsAre("a", "b", "c"));
    // A chain of centres each within 0.01 of the next but not of the far
    // end: the rule is applied pairwise, by insertion, always the same way.
    const auto chain = std::vector<TextObservation>{line("x", 0.5, 0.500), line("y", 0.1, 0.508),
                                                    line("z", 0.3, 0.516), line("top", 0.9, 0.9)};
    // Traced by insertion: y joins x's row (0.008 apart) and goes first for its left edge 0.1; z
    // is 0.016 from x, so it goes above x, but it shares y's row and stays after it; top goes
    // above all.
    EXPECT_THAT(order(chain), ElementsAre("top", "y", "z", "x"));
    // The same input always gives the same order.
    EXPECT_EQ(order(chain), order(chain));
}

TEST(DocumentReader, JsonForm) {
    // An empty result still has both keys, each with an empty array.
    EXPECT_EQ(DocumentReader::json(ReadText{}).dump(), R"({"pages":[],"codes":[]})");
    // A page with no lines becomes {"lines":[]}; the quote inside a value is escaped in the dump.
    ReadText text{{ReadPage{{"UNO", "DOS"}}, ReadPage{}}, {ReadCode{"VNBarcodeSymbologyQR", "x\"y"}}};
    EXPECT_EQ(DocumentReader::json(text).dump(),
              R"({"pages":[{"lines":["UNO","DOS"]},{"lines":[]}],"codes":[{"format":"VNBarcodeSymbologyQR","value":"x\"y"}]})");
}

}  // namespace
}  // namespace tolvek
