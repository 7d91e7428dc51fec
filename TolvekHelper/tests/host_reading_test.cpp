// The reading procedures: which capture paths are accepted, how the options
// reach the reader, how the reader's failures come back, and the arguments
// of field extraction. The text engine and zone pass are stand-ins that keep
// what they were shown; files are real, in a real data root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TolvekHelper/host/reading.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records the size of every picture it is asked to read.
struct SizeRecorder final : TextRecognizer {
    std::shared_ptr<std::vector<std::pair<int, int>>> seen;
    std::vector<std::string> supportedLanguages() override { return {"en-US"}; }
    std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                       const TextRequest&) override {
        seen->emplace_back(image.width, image.height);
        return std::vector<TextObservation>{};
    }
};

struct Host {
    test::ScratchDir root;
    fs::path capture;
    std::shared_ptr<std::vector<std::pair<int, int>>> seen = std::make_shared<std::vector<std::pair<int, int>>>();
    ReadProcedure read;

    explicit Host(ModelParts model = {}) {
        ReadingParts parts{root.path()};
        parts.engines.text = [s = seen] {
            auto r = std::make_unique<SizeRecorder>();
            r->seen = s;
            return std::unique_ptr<TextRecognizer>(std::move(r));
        };
        parts.engines.zone = [](std::vector<std::string> lines, const Image&) { return lines; };
        parts.model = std::move(model);
        read = readingProcedures(std::move(parts));
        capture = root.path() / "tmp" / "capture";
        fs::create_directories(capture);
        // A 40 x 20 picture.
        const auto jpeg = encodeJpeg(Image::blank(40, 20), 90).value();
        std::ofstream(capture / "photo.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
};

TEST(ReadingProcedures, OnlyCapturesDirectlyInTheCaptureFolderAreRead) {
    Host host;
    fs::create_directories(host.capture / "sub");
    fs::create_directories(host.root.path() / "tmp" / "open");
    fs::copy_file(host.capture / "photo.jpg", host.capture / "sub" / "photo.jpg");
    fs::copy_file(host.capture / "photo.jpg", host.root.path() / "tmp" / "open" / "photo.jpg");
    const std::string c = host.capture.string();
    const std::vector<std::vector<Json>> refused = {
        {},
        {Json(3)},
        {Json(nullptr)},
        {Json((host.root.path() / "tmp" / "open" / "photo.jpg").string())},
        {Json(c + "/sub/photo.jpg")},
        {Json(c + "/../open/photo.jpg")},
        {Json(c)},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(Json(args).dump());
        EXPECT_EQ(host.read("documentRecognize", args).error(), PlatformError::Vault("E_ARG", "capture"));
    }
    EXPECT_TRUE(host.seen->empty());
    // "." and ".." that stay inside are fine.
    EXPECT_TRUE(host.read("documentRecognize", {Json(c + "/sub/../photo.jpg")}).has_value());
}

TEST(ReadingProcedures, OptionsReachTheReader) {
    Host host;
    const Json path = (host.capture / "photo.jpg").string();
    struct Case {
        const char* what;
        std::vector<Json> args;
        std::pair<int, int> seen;  // the picture the engine was shown
    };
    const Case cases[] = {
        {"no options: upright, whole page", {path}, {40, 20}},
        {"options of another kind", {path, Json::array({90})}, {40, 20}},
        {"a quarter turn, whole page", {path, Json{{"rotate", 90}}}, {20, 40}},
        {"the fraction is dropped", {path, Json{{"rotate", 270.9}}}, {20, 40}},
        {"a rotation that is no number", {path, Json{{"rotate", "90"}}}, {40, 20}},
        {"the lower part", {path, Json{{"rotate", 180}, {"region", "bottom"}}}, {40, 8}},
        {"a region that is no string", {path, Json{{"region", 1}}}, {40, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.seen->clear();
        auto r = host.read("documentRecognize", c.args);
        ASSERT_TRUE(r.has_value()) << r.error().what();
        EXPECT_EQ(*r, (Json{{"pages", Json::array({Json{{"lines", Json::array()}}})}, {"codes", Json::array()}}));
        EXPECT_THAT(*host.seen, ::testing::ElementsAre(c.seen));
    }
}

TEST(ReadingProcedures, ReaderFailuresComeBackAsReadingErrors) {
    Host host;
    const Json path = (host.capture / "photo.jpg").string();
    struct Case {
        std::vector<Json> args;
        const char* code;
    };
    const Case cases[] = {
        {{path, Json{{"rotate", 45}}}, "E_ARG"},
        {{path, Json{{"rotate", 1e300}}}, "E_ARG"},
        {{path, Json{{"region", "Full"}}}, "E_ARG"},
        {{Json((host.capture / "missing.jpg").string())}, "E_FS_READ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Json(c.args).dump());
        EXPECT_EQ(host.read("documentRecognize", c.args).error(), PlatformError::Vault(c.code, "lectura"));
    }
    std::ofstream(host.capture / "pass.pkpass") << "PK\x03\x04 pass.json";
    EXPECT_EQ(host.read("documentRecognize", {Json((host.capture / "pass.pkpass").string())}).error(),
              PlatformError::Vault("E_BLOB_TYPE", "lectura"));
}

struct OneTurnModel final : LanguageModel {
    std::shared_ptr<std::vector<std::string>> prompts = std::make_shared<std::vector<std::string>>();
    bool isAvailable() override { return true; }
    std::unique_ptr<ModelSession> open(const std::string&) override {
        struct Session final : ModelSession {
            std::shared_ptr<std::vector<std::string>> prompts;
            std::expected<Json, std::string> respond(const std::string& prompt, const GenerationSchema&) override {
                prompts->push_back(prompt);
                return std::unexpected("declined");
            }
        };
        auto s = std::make_unique<Session>();
        s->prompts = prompts;
        return s;
    }
};

TEST(ReadingProcedures, UnderstandArguments) {
    // The system model is not there on this platform.
    Host plain;
    EXPECT_EQ(plain.read("documentUnderstand", {Json("texto"), Json("[]")}).value(), (Json{{"available", false}}));

    auto model = std::make_shared<OneTurnModel>();
    Host host(ModelParts{model, 5s});
    const std::string schema = R"([{"key": "ine", "label": "INE", "fields": []}])";
    for (const auto& args : std::vector<std::vector<Json>>{{}, {Json("texto")}, {Json(1), Json(schema)},
                                                          {Json("texto"), Json::parse(schema)}}) {
        SCOPED_TRACE(Json(args).dump());
        EXPECT_EQ(host.read("documentUnderstand", args).error(), PlatformError::Vault("E_ARG", "understand"));
    }
    EXPECT_EQ(host.read("documentUnderstand", {Json("texto"), Json("{}")}).error(),
              PlatformError::Vault("E_ARG", "lectura"));

    // A third argument that is no string: the model is asked for the type.
    for (const Json& third : {Json(nullptr), Json(7), Json::array()}) {
        model->prompts->clear();
        EXPECT_EQ(host.read("documentUnderstand", {Json("texto"), Json(schema), third}).value(),
                  (Json{{"available", true}}));
        ASSERT_EQ(model->prompts->size(), 1u);
        EXPECT_NE(model->prompts->front().find("¿Qué tipo de documento es?"), std::string::npos);
    }
    // A string names it.
    model->prompts->clear();
    EXPECT_TRUE(host.read("documentUnderstand", {Json("texto"), Json(schema), Json("ine")}).has_value());
    ASSERT_EQ(model->prompts->size(), 1u);
    EXPECT_NE(model->prompts->front().find("Llena los campos de INE"), std::string::npos);

    EXPECT_EQ(host.read("documentShred", {}).error().code, "E_UNSUPPORTED");
}

}  // namespace
}  // namespace tolvek
