// The journey from a real browser: headless Chromium loads a page from an
// allowed origin that unlocks, creates a persona, captures a PDF and a photo,
// seals, uploads, completes and opens the document, seals a trip part and
// locks, all through the real agent with CORS in force. The page's steps are
// checked, and a screenshot of the finished page is kept in the build
// folder (artefacts/e2e_browser_journey.png).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/e2e.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Json;

// Looks only at two fixed install paths and returns the first that is executable; with neither,
// the test below is skipped rather than failed.
std::optional<std::string> findChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Reads the whole file as raw bytes; an unreadable file gives an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The web application's page on its own origin: "/" (the journey), the two
// inputs, "/report" (the page's result) and "/wait" (held until the report
// came, so that the page's load event waits for the journey).
class PageServer {
public:
    // Binds to loopback with a zeroed port, so the kernel picks a free one; getsockname then reads
    // back the chosen port for origin().
    PageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 32);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Order matters: setting stopping_ and notifying releases any "/wait" handler, shutdown makes
    // the blocked accept4 fail so the accept loop returns, and only then are the workers joined
    // and the socket closed.
    ~PageServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        // No lock is needed here because the accept thread, the only one that adds workers, has
        // already been joined.
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    // Stores the three bodies before the accept thread starts, so the handlers read them without
    // locking; the accept thread is started on each call.
    void serve(std::string page, std::string pdf, std::string jpeg) {
        page_ = std::move(page);
        pdf_ = std::move(pdf);
        jpeg_ = std::move(jpeg);
        // Accepts until the listening socket is shut down and gives each connection its own
        // worker, so a held "/wait" does not block "/report".
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mu_);
                workers_.emplace_back([this, c] {
                    handle(c);
                    ::close(c);
                });
            }
        });
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Polls until the report arrives or the deadline passes, alternating a 100 ms drain of the
    // browser's output with a 10 ms wait on the condition variable; gives nullopt on timeout.
    std::optional<std::string> waitReport(test::Child& browser, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu_);
        while (!report_ && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            browser.waitForError("\x01", 100ms);  // keeps the browser's log drained
            lock.lock();
            cv_.wait_for(lock, 10ms);
        }
        return report_;
    }

private:
    // Reads one request with a 30 s limit and answers by matching the start of the request line;
    // every answer closes the connection.
    void handle(int c) {
        auto request = test::readRequest(c, std::chrono::seconds(30));
        if (!request) return;
        const std::string& got = request->head;
        const std::string& body = request->body;
        auto answer = [&](const std::string& type, const std::string& content) {
            const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                  std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
            ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        };
        // The trailing space makes this match only the root path, not "/inputs/..." or "/report".
        if (got.starts_with("GET / ")) {
            answer("text/html; charset=utf-8", page_);
        } else if (got.starts_with("GET /inputs/doc.pdf ")) {
            answer("application/pdf", pdf_);
        } else if (got.starts_with("GET /inputs/photo.jpg ")) {
            answer("image/jpeg", jpeg_);
        } else if (got.starts_with("POST /report ")) {
            {
                std::lock_guard lock(mu_);
                report_ = body;
            }
            cv_.notify_all();
            answer("text/plain", "");
        } else if (got.starts_with("GET /wait ")) {
            std::unique_lock lock(mu_);
            // Held up to 120 s, the same limit the test gives waitReport, and released early by
            // the report or by the destructor.
            cv_.wait_for(lock, 120s, [&] { return report_.has_value() || stopping_; });
            lock.unlock();
            // A one-pixel GIF.
            static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0,
                                                0xff, 0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0, 0, 0, 0x2c, 0, 0, 0, 0,
                                                1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3b};
            answer("image/gif", std::string(reinterpret_cast<const char*>(gif), sizeof gif));
        } else {
            // Any other request, such as a favicon, gets an empty 404.
            const std::string a = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string page_, pdf_, jpeg_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    // Guards workers_, stopping_ and report_, and pairs with cv_ for the report and stop signals.
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::optional<std::string> report_;
};

TEST(BrowserJourney, AFamilysDayFromHeadlessChromium) {
    auto chromium = findChromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";

    test::TempDir t;
    test::StorageStub storage;
    const fs::path root = t.path() / "data", home = t.path() / "home";
    const test::Enrolled id = test::enrol(TOLVEK_PROVISION_BIN, root, home / "state" / "Tolvekara" / "machine.key");
    PageServer page;
    // The page's origin is handed to the agent as the web application's origin, so its
    // cross-origin calls are answered.
    test::Agent agent({TOLVEK_HELPER_BIN, root, home, storage.base(), page.origin()});
    agent.start();
    ASSERT_FALSE(HasFatalFailure());
    Json state = agent.call("sessionState", Json::array({id.userId()}));
    if (state.contains("error") && state["error"] == "E_UNSUPPORTED")
        GTEST_SKIP() << "this agent does not serve the vault yet";

    Json unlock = id.unlockRequest(0);
    unlock.erase("now");
    const Json cfg = {{"agent", "http://127.0.0.1:" + std::to_string(agent.port())},
                      {"storage", storage.base()},
                      {"token", test::StorageStub::token},
                      {"apikey", test::StorageStub::apikey},
                      {"unlock", unlock}};
    std::string html = readText(VAULT_TEST_DATA_DIR "/e2e/journey.html");
    // Replaces the 10-character "__CONFIG__" placeholder with the JSON config, so the page knows
    // the agent, storage, credentials and unlock request.
    html.replace(html.find("__CONFIG__"), 10, cfg.dump());
    const auto pdf = test::readBytes(test::captureInput("three_pages.pdf"));
    const auto jpeg = test::readBytes(test::captureInput("orient_6.jpg"));
    page.serve(html, std::string(pdf.begin(), pdf.end()), std::string(jpeg.begin(), jpeg.end()));

    fs::create_directories(E2E_ARTEFACT_DIR);
    const fs::path shot = fs::path(E2E_ARTEFACT_DIR) / "e2e_browser_journey.png";
    // Removes any earlier screenshot so that the later existence check proves this run wrote it.
    fs::remove(shot);
    test::TempDir profile;
    // Headless Chromium with --screenshot loads the page, captures it once loading finishes and
    // exits; loading finishes only after "/wait" returns, that is, after the report.
    test::Child browser({*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--hide-scrollbars", "--window-size=720,600", "--screenshot=" + shot.string(),
                         "--user-data-dir=" + profile.path().string(), page.origin() + "/"},
                        {});
    const auto report = page.waitReport(browser, 120s);
    ASSERT_TRUE(report) << "the page never reported";
    const Json r = Json::parse(*report);
    EXPECT_EQ(r["failed"], 0) << r.dump(2);
    // The page reports each step it ran and how many failed; at least 12 steps must have run.
    EXPECT_GE(r["steps"].size(), 12u) << r.dump(2);
    EXPECT_TRUE(browser.waitExit(60s)) << "the browser did not finish its screenshot";
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << shot;
    // The page locked its session: no plaintext is left behind.
    EXPECT_FALSE(fs::exists(root / "tmp"));
    // An empty marker list checks only the data root's layout and modes.
    EXPECT_TRUE(test::dataRootFaults(root, {}).empty());
}

}  // namespace
}  // namespace tolvek
