// The start sequence's order and its lines on standard error, with every
// desktop part replaced by a recording fake.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "TolvekHelper/shell/startup.hpp"
#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// The sequence needs a host, not what it answers.
class SilentHost final : public RequestHandler {
public:
    // Every call succeeds with an empty value, because the start sequence only needs a host object
    // to exist and never reads what it answers.
    PResult<Json> call(const std::string&, const std::vector<Json>&) override { return Json(); }
    PStatus captureSession(const std::optional<std::string>&) override { return {}; }
    PResult<Json> capture(std::span<const std::uint8_t>, const std::optional<std::string>&) override { return Json(); }
    PResult<OpenedDocument> openBlob(const Dict&) override { return OpenedDocument{}; }
};

// Records "loginItem" in the shared log when the sequence asks for first-launch registration, and
// returns the outcome chosen by the case; that outcome decides the second line on standard error.
class FakeLoginItem final : public LoginItem {
public:
    FakeLoginItem(Log log, LoginItemOutcome outcome) : log_(std::move(log)), outcome_(outcome) {}
    bool unregister() override { return true; }
    LoginItemOutcome registerOnFirstLaunch() override {
        log_->push_back("loginItem");
        return outcome_;
    }

private:
    Log log_;
    LoginItemOutcome outcome_;
};

// Records "menu" when installed and "hint" when asked for the hint; no case expects "hint", so
// these runs never show it.
class FakeMenu final : public StatusMenu {
public:
    explicit FakeMenu(Log log) : log_(std::move(log)) {}
    void install() override { log_->push_back("menu"); }
    void showHint() override { log_->push_back("hint"); }

private:
    Log log_;
};

// Starts from ShellParts::interim() and replaces the login item, the host factory and the
// status-menu factory with fakes. All three write to one log, so the order of its entries is the
// order in which startHelper calls them.
ShellParts recordingParts(const Log& log, LoginItemOutcome outcome) {
    ShellParts p = ShellParts::interim();
    p.loginItem = std::make_unique<FakeLoginItem>(log, outcome);
    p.makeHost = [log](const HelperConfig&) -> PResult<std::shared_ptr<RequestHandler>> {
        log->push_back("host");
        return std::make_shared<SilentHost>();
    };
    p.makeStatusMenu = [log](std::shared_ptr<RequestHandler> host, std::optional<std::string> webURL,
                             std::function<void()>) -> std::unique_ptr<StatusMenu> {
        log->push_back("makeMenu " + std::string(host ? "host " : "none ") + webURL.value_or("-"));
        return std::make_unique<FakeMenu>(log);
    };
    return p;
}

// Standard error of `run`, as written.
template <typename F>
std::string stderrOf(F run) {
    // The pipe is non-blocking, so the read loop below stops on -1 once the buffered bytes are
    // drained instead of waiting for a writer. Nothing reads while run() runs, so all it writes
    // must fit in the pipe's buffer.
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_NONBLOCK), 0);
    // Standard error is saved and pointed at the pipe's write end. After run() it is restored and
    // the write end is closed, so the pipe holds only what run() wrote.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    run();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipefd[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    return out;
}

TEST(StartSequence, OrderAndLines) {
    static test::TempDir data;  // the process's data root is fixed at first use
    ::setenv("TK_DATA_DIR", data.path().c_str(), 1);
    // Only the registered and failed outcomes expect a second line and a menu that is made and
    // installed. For alreadyOn and skipped, the log stops after the login item and only the
    // listening line is written.
    struct Case {
        LoginItemOutcome outcome;
        const char* noStatusItem;
        std::string line;
        std::vector<std::string> calls;
    } cases[] = {
        {LoginItemOutcome::registered, nullptr, "tolvek-helper: abrirá al iniciar sesión\n",
         {"host", "loginItem", "makeMenu host http://app.example", "menu"}},
        {LoginItemOutcome::failed, "true", "tolvek-helper: no se pudo registrar el inicio automático\n",
         {"host", "loginItem", "makeMenu host http://app.example", "menu"}},
        {LoginItemOutcome::alreadyOn, "1", "", {"host", "loginItem"}},
        {LoginItemOutcome::skipped, "1", "", {"host", "loginItem"}},
    };
    for (const auto& c : cases) {
        if (c.noStatusItem) {
            ::setenv("TK_NO_STATUS_ITEM", c.noStatusItem, 1);
        } else {
            ::unsetenv("TK_NO_STATUS_ITEM");
        }
        // A fresh log and Helper for each case, so entries from an earlier case cannot leak into
        // the comparison.
        auto log = std::make_shared<std::vector<std::string>>();
        Helper h;
        h.config.port = test::freePort();
        h.config.originList = {"http://app.example"};
        h.config.origins = {"http://app.example"};
        h.webURL = webURLOf(h.config);
        h.parts = recordingParts(log, c.outcome);
        std::string err = stderrOf([&] { startHelper(h); });
        // The listening line always comes first, with the port chosen above, followed by the
        // case's line, which may be empty.
        EXPECT_EQ(err, "tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(h.config.port) + "\n" + c.line);
        EXPECT_EQ(*log, c.calls);
        // The data root is shared by all cases; startHelper creates both tk and cd under it on
        // each run.
        EXPECT_TRUE(std::filesystem::is_directory(data.path() / "tk"));
        EXPECT_TRUE(std::filesystem::is_directory(data.path() / "cd"));
        ASSERT_TRUE(h.server);
        // After startHelper returns, h.server is set and the port is already listening.
        EXPECT_TRUE(portTaken(h.config.port));
    }
    ::unsetenv("TK_NO_STATUS_ITEM");
}

}  // namespace
}  // namespace tolvek
