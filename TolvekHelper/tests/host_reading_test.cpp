// The reading procedures: which capture paths are accepted, how the options
// reach the reader, how the reader's failures come back, and the arguments
// of field extraction, with stand-ins for the text engine and zone pass that
// keep what they were shown; then recognition as the agent runs it, in
// worker processes behind the vault host and the real HTTP front, where a
// page that costs hours to draw is answered within its budget while the
// heartbeat is served, and ends when the client goes or the agent locks.
// Files are real, in a real data root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "TolvekHelper/host/reading.hpp"
#include "TolvekHelper/host/vault_host.hpp"
#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/empty_store.hpp"
#include "TolvekHelper/tests/support/gate.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/on_exit.hpp"
#include "TolvekHelper/tests/support/proc.hpp"
#include "TolvekHelper/tests/support/unused_platform.hpp"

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

// ---- recognition as the agent runs it ------------------------------------

struct NoIdle final : DesktopIdleSource {
    double secondsSinceLastUserInput() override { return 0; }
};

// The vault host with the recognition pool over the real worker program,
// behind the real HTTP front; no session is open, so no core operation is
// ever made.
struct Agent {
    explicit Agent(RecognitionLimits limits,
                   std::shared_ptr<VaultPlatformProtocol> platform = std::make_shared<test::UnusedPlatform>()) {
        RecognitionPool::Options options{TOLVEK_READER_BIN, limits};
        options.activity = nullptr;
        pool = std::make_shared<RecognitionPool>(options);
        ReadingParts reading{root.path()};
        reading.pool = pool;
        VaultHostParts parts;
        parts.dataRoot = root.path();
        parts.store = std::make_shared<test::EmptyStore>();
        parts.platform = std::move(platform);
        parts.idleSource = std::make_shared<NoIdle>();
        parts.tick = 1h;
        parts.read = readingProcedures(std::move(reading));
        host = VaultHost::make(std::move(parts));
        HelperConfig config;
        config.port = 0;
        config.originList = {"http://localhost:8084"};
        config.origins = {"http://localhost:8084"};
        server = std::make_unique<LocalServer>(config, host);
        EXPECT_TRUE(server->start());
        capture = root.path() / "tmp" / "capture";
        fs::create_directories(capture);
    }
    ~Agent() { server.reset(); }

    std::string request(const std::string& method, const Json& args) const {
        const std::string port = std::to_string(server->port());
        return test::httpRequest("POST", "/v1/rpc",
                                 {{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:8084"},
                                  {"x-tolvek-helper", "1"}},
                                 std::string(Json{{"method", method}, {"args", args}}.dump()));
    }
    // The connection as a browser holds it: open for writing until the
    // answer came, since a client that closes its side has gone.
    int connect() const {
        const int fd = test::connectLoopback(server->port());
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Waits longer than any budget given here, never for ever.
    Json call(const std::string& method, const Json& args) const {
        const int fd = connect();
        EXPECT_TRUE(test::sendAll(fd, request(method, args)));
        const std::string raw = test::readUntilClosed(fd, 120s);
        ::close(fd);
        const auto body = raw.find("\r\n\r\n");
        if (body == std::string::npos) return Json();
        return Json::parse(raw.begin() + static_cast<std::ptrdiff_t>(body) + 4, raw.end());
    }
    // A capture in the capture folder, as import would have left it.
    std::string stored(const std::string& input) const {
        fs::copy_file(test::captureInput(input), capture / input);
        return (capture / input).string();
    }

    test::TempDir root;
    fs::path capture;
    std::shared_ptr<RecognitionPool> pool;
    std::shared_ptr<VaultHost> host;
    std::unique_ptr<LocalServer> server;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(AgentRecognition, ReadsAPassportPageInAWorker) {
    Agent agent({});
    const Json read = agent.call("documentRecognize", Json::array({agent.stored("passport_td3.png")}));
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    const auto& lines = read["ok"]["pages"][0]["lines"];
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<");
    EXPECT_EQ(read["ok"]["codes"], Json::array());
    EXPECT_EQ(agent.pool->workers().size(), 1u);
}

TEST(AgentRecognition, AHostilePageIsAnsweredWithinItsBudgetWhileTheHeartbeatIsServed) {
    RecognitionLimits limits;
    limits.call = 30s;
    limits.step = 2s;
    Agent agent(limits);
    agent.pool->warmUp();
    const std::string bomb = agent.stored("nested_forms.pdf");
    const auto t = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] { return agent.call("documentRecognize", Json::array({bomb})); });
    double slowest = 0;
    int beats = 0;
    while (read.wait_for(0s) != std::future_status::ready && secondsSince(t) < 10) {
        const auto b = std::chrono::steady_clock::now();
        EXPECT_EQ(agent.call("heartbeat", Json::array()), (Json{{"ok", {{"active", false}}}}));
        slowest = std::max(slowest, secondsSince(b));
        ++beats;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    const double took = secondsSince(t);
    EXPECT_EQ(read.get(), (Json{{"error", {{"code", "E_OCR"}}}}));
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 4.5);
    EXPECT_GE(beats, 5);
    EXPECT_LT(slowest, 0.5);
    EXPECT_TRUE(agent.pool->workers().empty());
}

TEST(AgentRecognition, LockingEndsARecognitionUnderWay) {
    RecognitionLimits limits;
    limits.call = limits.step = 60s;
    Agent agent(limits);
    agent.pool->warmUp();
    const auto warmed = agent.pool->workers();
    ASSERT_EQ(warmed.size(), 1u);
    const std::string bomb = agent.stored("nested_forms.pdf");
    auto read = std::async(std::launch::async, [&] { return agent.call("documentRecognize", Json::array({bomb})); });
    // Under way: the worker draws the page (waiting for a job it uses no CPU
    // time). A lock before the call came would leave it no capture to read.
    EXPECT_TRUE(test::usesCpu(warmed[0], 200ms, 20s)) << "the worker never drew the page";
    ASSERT_EQ(read.wait_for(0s), std::future_status::timeout);
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.call("lockAll", Json::array()), (Json{{"ok", {{"locked", true}}}}));
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    EXPECT_LT(secondsSince(t), 1.0);
    EXPECT_EQ(read.get(), (Json{{"error", {{"code", "E_OCR"}}}}));
    EXPECT_TRUE(agent.pool->workers().empty());
}

// A core whose "sessionState" holds the core queue until the test lets it go.
class HeldQueue final : public test::UnusedPlatform {
public:
    SessionState sessionState(std::string_view) override {
        gate.pass();
        return SessionState::noIdentity;
    }

    test::Gate gate{test::Gate::closed};
};

// Recognitions need no turn on the core queue, so they may start on a capture
// while a lock of everything waits for its turn: the lock still ends them,
// and the worker that finished one, once it has cleared the captures.
TEST(AgentRecognition, RecognitionsStartedWhileALockWaitsEndWithIt) {
    RecognitionLimits limits;
    limits.call = limits.step = 60s;
    auto core = std::make_shared<HeldQueue>();
    Agent agent(limits, core);
    const std::string qr = agent.stored("qr.png"), bomb = agent.stored("nested_forms.pdf");
    std::future<Json> busy, locking, reading;
    const test::OnExit released([&] { core->gate.release(); });  // before the calls are waited for
    busy = std::async(std::launch::async, [&] { return agent.call("sessionState", Json::array({"u"})); });
    core->gate.waitEntered();
    locking = std::async(std::launch::async, [&] { return agent.call("lockAll", Json::array()); });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(locking.wait_for(0s), std::future_status::timeout);

    // One reading goes on, one is done and leaves its worker idle.
    reading = std::async(std::launch::async, [&] { return agent.call("documentRecognize", Json::array({bomb})); });
    const Json read = agent.call("documentRecognize", Json::array({qr}));
    EXPECT_EQ(read["ok"]["codes"][0]["value"], "QR-TOLVEK-1") << read.dump();
    for (int i = 0; i < 100 && agent.pool->workers().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(agent.pool->workers().size(), 2u);
    ASSERT_EQ(reading.wait_for(0s), std::future_status::timeout);

    core->gate.release();
    EXPECT_EQ(busy.get(), (Json{{"ok", "NoIdentity"}}));
    EXPECT_EQ(locking.get(), (Json{{"ok", {{"locked", true}}}}));
    EXPECT_FALSE(fs::exists(agent.capture));
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get(), (Json{{"error", {{"code", "E_OCR"}}}}));
    EXPECT_TRUE(agent.pool->workers().empty());
}

TEST(AgentRecognition, AClientThatHangsUpEndsItsRecognition) {
    RecognitionLimits limits;
    limits.call = limits.step = 60s;
    Agent agent(limits);
    agent.pool->warmUp();
    const auto warmed = agent.pool->workers();
    ASSERT_EQ(warmed.size(), 1u);
    const std::string bomb = agent.stored("nested_forms.pdf");
    const int fd = agent.connect();
    ASSERT_TRUE(test::sendAll(fd, agent.request("documentRecognize", Json::array({bomb}))));
    // Under way: the worker draws the page (waiting for a job it uses no CPU
    // time).
    EXPECT_TRUE(test::usesCpu(warmed[0], 200ms, 20s)) << "the worker never drew the page";
    ASSERT_EQ(agent.pool->workers().size(), 1u);
    const auto t = std::chrono::steady_clock::now();
    ::close(fd);  // the browser gave up
    while (!agent.pool->workers().empty() && secondsSince(t) < 3) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(agent.pool->workers().empty());
    EXPECT_LT(secondsSince(t), 1.0);
}

}  // namespace
}  // namespace tolvek
