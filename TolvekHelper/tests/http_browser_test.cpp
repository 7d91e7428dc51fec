// A real browser talks to the real program: headless Chromium loads a page
// from an allowed origin that fetches "/v1/rpc" "newUuid", and the same page
// from another origin is stopped by CORS.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::TempDir;

const std::string kBin = TOLVEK_HELPER_BIN;

// Returns the first of the two fixed paths that is executable by this process, or nothing, which
// makes the test skip.
std::optional<std::string> findChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Serves the test page at "/" and takes the page's report of its fetch at
// "/report"; the page's own origin is http://127.0.0.1:<port>.
class PageServer {
public:
    // The address's port is left zero by value-initialisation, so bind takes a free port from the
    // kernel and getsockname reads the chosen one back.
    explicit PageServer(std::uint16_t agentPort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The fetch goes to the agent's port, not this server's, so it is cross-origin; the JSON
        // content type and the extra header also make the browser send a CORS preflight first. A
        // rejected fetch reports only the error's name.
        page_ = R"(<!doctype html><html><body><script>
const report = (t) => fetch("/report", {method: "POST", body: t});
fetch("http://127.0.0.1:)" + std::to_string(agentPort) + R"(/v1/rpc", {
  method: "POST",
  headers: {"content-type": "application/json", "x-tolvek-helper": "1"},
  body: JSON.stringify({method: "newUuid", args: []}),
}).then((r) => r.json()).then((j) => report("ok " + JSON.stringify(j)), (e) => report("failed " + e.name));
</script></body></html>)";
        // Started last so the loop thread only sees a fully built page_ and bound socket.
        thread_ = std::thread([this] { loop(); });
    }
    // shutdown makes the blocked accept4 fail, so loop returns and join can finish before the
    // descriptor is closed.
    ~PageServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Polls in short slices until a report arrives or the limit passes; the lock is released
    // around the browser wait so handle() can store the report meanwhile.
    std::optional<std::string> waitReport(Child& browser, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu_);
        while (!report_ && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            browser.waitForError("\x01", 100ms);  // keeps the browser's log pipe drained
            lock.lock();
            cv_.wait_for(lock, 10ms);
        }
        return report_;
    }

private:
    void loop() {
        for (;;) {
            // Connections are served one at a time on this thread.
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        auto request = test::readRequest(c, std::chrono::seconds(5));
        if (!request) return;
        const std::string& got = request->head;
        const std::string& body = request->body;
        std::string answer;
        // The trailing space matches only the root path, not e.g. "GET /favicon.ico".
        if (got.starts_with("GET / ")) {
            answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
                     "\r\nConnection: close\r\n\r\n" + page_;
        } else if (got.starts_with("POST /report ")) {
            {
                std::lock_guard lock(mu_);
                // A later report overwrites an earlier one.
                report_ = body;
            }
            cv_.notify_all();
            answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string page_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> report_;
};

// Each browser run gets a fresh temporary profile, so no cache or CORS state carries from one
// visit to the next.
std::optional<std::string> browse(const std::string& chromium, const std::string& url, PageServer& page) {
    TempDir profile;
    Child browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.path().string(), url},
                  {});
    return page.waitReport(browser, 60s);
}

TEST(Browser, FetchFromAnAllowedOriginOnlyPassesCors) {
    auto chromium = findChromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";

    TempDir t;
    const std::uint16_t agentPort = test::freePort();
    // The two servers listen on different ports and so have different origins; only this one is
    // named in TK_WEB_ORIGINS.
    PageServer allowed(agentPort);
    PageServer other(agentPort);
    Child agent({kBin, "--dev"}, {{"TK_DATA_DIR", (t.path() / "data").string()},
                                  {"TK_HELPER_PORT", std::to_string(agentPort)},
                                  {"TK_WEB_ORIGINS", allowed.origin()},
                                  {"TK_NO_STATUS_ITEM", "1"}});
    // Browsing starts only after the agent logs that it listens on the chosen port.
    ASSERT_TRUE(agent.waitForError("escuchando en 127.0.0.1:" + std::to_string(agentPort), 20s)) << agent.error();

    auto ok = browse(*chromium, allowed.origin() + "/", allowed);
    ASSERT_TRUE(ok) << "the page never reported";
    EXPECT_TRUE(ok->starts_with("ok {\"ok\":\"")) << *ok;
    // The fixed part "ok {"ok":""}" is 12 characters; 36 more is the length of a hyphenated UUID,
    // so the size check expects 48.
    EXPECT_EQ(ok->size(), std::string("ok {\"ok\":\"\"}").size() + 36) << *ok;

    auto blocked = browse(*chromium, other.origin() + "/", other);
    ASSERT_TRUE(blocked) << "the page never reported";
    // A fetch stopped by CORS rejects with a TypeError, which the page reports by name.
    EXPECT_EQ(*blocked, "failed TypeError");
}

}  // namespace
}  // namespace tolvek
