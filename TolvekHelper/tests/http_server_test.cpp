// The HTTP front over real sockets: the request reader's limits, the origin
// and host checks, preflights, routing and the exact answer bytes; the
// account the kernel names for a client; and the body budget's rules on
// their own, in time the tests move.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "TolvekHelper/http/body_budget.hpp"
#include "TolvekHelper/http/peer_account.hpp"
#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

using test::exchange;
using test::httpRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOrigin = "http://localhost:8084";

// Answers by method name, so that each route outcome can be asked for.
class ScriptedHost final : public RequestHandler {
public:
    PResult<Json> call(const std::string& method, const std::vector<Json>& args) override {
        {
            std::lock_guard lock(mu);
            lastArgs = args;
        }
        if (method == "echo") return Json(args);
        if (method == "vault") return std::unexpected(PlatformError("E_NO_IDENTITY", "detalle interno"));
        if (method == "throw") throw std::runtime_error("boom");
        if (method == "badText") return Json(std::string("\xff\xfe"));
        if (method == "heartbeat") return Json::parse(R"({"active":false})");
        return std::unexpected(PlatformError("E_UNSUPPORTED", "método"));
    }
    PStatus captureSession(const std::optional<std::string>& session) override {
        if (session != "tok") return std::unexpected(PlatformError("E_SESSION", "handle"));
        return {};
    }
    PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) override {
        if (auto known = captureSession(session); !known) return std::unexpected(known.error());
        Json o = Json::object();
        o["size"] = body.size();
        return o;
    }
    PResult<OpenedDocument> openBlob(const Dict& request) override {
        auto id = request.string("blobId");
        if (!id) return std::unexpected(id.error());
        if (*id == "injected") return OpenedDocument{WipedBytes{'x'}, "text/html\r\nSet-Cookie: a=b", {}};
        if (*id == "file") return OpenedDocument{{}, "application/pdf", deletedFile(std::string("%PDF-from a file"))};
        if (*id == "bigfile") return OpenedDocument{{}, "application/pdf", deletedFile(std::string(16 << 20, 'b'))};
        if (*id == "late") {
            // Time for the browser to give up before the answer starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return OpenedDocument{{}, "application/pdf", deletedFile(std::string(1 << 20, 'l'))};
        }
        return OpenedDocument{WipedBytes{'%', 'P', 'D', 'F'}, "application/pdf", {}};
    }

    // A file holding `bytes` whose name is already gone, as the vault host
    // hands over an opened document.
    static UnlinkedFile deletedFile(const std::string& bytes) {
        char name[] = "/tmp/tolvek-open-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::unlink(name);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
        return UnlinkedFile(fd, bytes.size());
    }

    std::mutex mu;
    std::vector<Json> lastArgs;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        HelperConfig config;
        config.port = 0;  // the kernel's pick; the host check follows it
        config.originList = {kOrigin, "http://127.0.0.1:8084"};
        config.origins = {config.originList.begin(), config.originList.end()};
        host = std::make_shared<ScriptedHost>();
        server = std::make_unique<LocalServer>(config, host);
        ASSERT_TRUE(server->start());
        port = std::to_string(server->port());
    }

    Headers allowed(Headers extra = {}) const {
        Headers h = {{"Host", "127.0.0.1:" + port}, {"Origin", kOrigin}, {"x-tolvek-helper", "1"}};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    }
    test::HttpAnswer post(const std::string& path, const std::string& body, Headers extra = {}) const {
        return exchange(server->port(), httpRequest("POST", path, allowed(std::move(extra)), body));
    }
    test::HttpAnswer raw(const std::string& bytes) const { return exchange(server->port(), bytes); }

    std::shared_ptr<ScriptedHost> host;
    std::unique_ptr<LocalServer> server;
    std::string port;
};

std::string corsLines(const std::string& origin) {
    return "Access-Control-Allow-Origin: " + origin +
           "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: POST\r\n"
           "Access-Control-Allow-Headers: content-type, x-tolvek-helper, x-tolvek-session\r\n"
           "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n";
}

TEST_F(HttpServerTest, PreflightAnswersExactBytes) {
    auto a = raw(httpRequest("OPTIONS", "/anything", {{"Origin", kOrigin}, {"Host", "localhost:" + port}}));
    EXPECT_EQ(a.raw, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n" +
                         corsLines(kOrigin) + "\r\n");
}

TEST_F(HttpServerTest, SuccessfulCallAnswersExactBytes) {
    auto a = post("/v1/rpc", R"({"method":"echo","args":[1,"x"]})");
    const std::string body = R"({"ok":[1,"x"]})";
    EXPECT_EQ(a.raw, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                         "Content-Type: application/json\r\n" +
                         corsLines(kOrigin) + "\r\n" + body);
}

TEST_F(HttpServerTest, RefusedRequests) {
    const std::string host = "127.0.0.1:" + port;
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;
        bool cors;
    } cases[] = {
        {"evil origin", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Origin", "http://evil.example"}, {"x-tolvek-helper", "1"}}, "{}"),
         403, R"({"error":{"code":"E_ORIGIN"}})", false},
        {"origin differs in case", httpRequest("OPTIONS", "/v1/rpc", {{"Host", host}, {"Origin", "http://LOCALHOST:8084"}}),
         403, R"({"error":{"code":"E_ORIGIN"}})", false},
        {"host in capitals", httpRequest("OPTIONS", "/v1/rpc", {{"Host", "LOCALHOST:" + port}, {"Origin", kOrigin}}),
         403, R"({"error":{"code":"E_ORIGIN"}})", false},
        {"host without port", httpRequest("OPTIONS", "/v1/rpc", {{"Host", "127.0.0.1"}, {"Origin", kOrigin}}),
         403, R"({"error":{"code":"E_ORIGIN"}})", false},
        {"no origin", httpRequest("OPTIONS", "/v1/rpc", {{"Host", host}}), 403, R"({"error":{"code":"E_ORIGIN"}})", false},
        {"GET", httpRequest("GET", "/v1/rpc", {{"Host", host}, {"Origin", kOrigin}, {"x-tolvek-helper", "1"}}),
         403, R"({"error":{"code":"E_ORIGIN"}})", true},
        {"marker not 1", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Origin", kOrigin}, {"x-tolvek-helper", "true"}}, "{}"),
         403, R"({"error":{"code":"E_ORIGIN"}})", true},
        {"no marker", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Origin", kOrigin}}, "{}"),
         403, R"({"error":{"code":"E_ORIGIN"}})", true},
        {"query string", httpRequest("POST", "/v1/rpc?x=1", {{"Host", host}, {"Origin", kOrigin}, {"x-tolvek-helper", "1"}}, "{}"),
         404, R"({"error":{"code":"E_ARG"}})", true},
        {"malformed request line", "POST /v1/rpc\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n\r\n",
         400, R"({"error":{"code":"E_ARG"}})", false},
        {"header without colon", "POST /v1/rpc HTTP/1.1\r\nOrigin " + std::string(kOrigin).substr(0, 4) + "\r\n\r\n", 400, R"({"error":{"code":"E_ARG"}})", false},
        {"head not UTF-8", "POST /v1/\xff HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, R"({"error":{"code":"E_ARG"}})", false},
        {"negative length", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Content-Length", "-1"}}), 400,
         R"({"error":{"code":"E_ARG"}})", false},
        {"length not a number", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Content-Length", "12a"}}), 400,
         R"({"error":{"code":"E_ARG"}})", false},
        {"body over the limit", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Content-Length", "4194305"}}), 400,
         R"({"error":{"code":"E_ARG"}})", false},
        {"capture over its limit", httpRequest("POST", "/v1/capture", {{"Host", host}, {"Content-Length", "26214402"}}), 400,
         R"({"error":{"code":"E_ARG"}})", false},
        {"peer closed early", httpRequest("POST", "/v1/rpc", {{"Host", host}, {"Content-Length", "10"}}, "") + "abc",
         400, R"({"error":{"code":"E_ARG"}})", false},
        {"no blank line within 16384 bytes", "POST /v1/rpc HTTP/1.1\r\nX-Long: " + std::string(17000, 'a'), 400,
         R"({"error":{"code":"E_ARG"}})", false},
    };
    for (const auto& c : cases) {
        auto a = raw(c.request);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(a.headers.contains("access-control-allow-origin"), c.cors) << c.name;
        EXPECT_EQ(a.headers["content-type"], "application/json") << c.name;
    }
}

TEST_F(HttpServerTest, RpcBodies) {
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {"42", R"({"error":{"code":"E_INTERNAL"}})"},
        {"", R"({"error":{"code":"E_INTERNAL"}})"},
        {"{\"method\":", R"({"error":{"code":"E_INTERNAL"}})"},
        {"[1,2]", R"({"error":{"code":"E_ARG"}})"},
        {R"({"args":[]})", R"({"error":{"code":"E_ARG"}})"},
        {R"({"method":7})", R"({"error":{"code":"E_ARG"}})"},
        {R"({"method":"echo","args":{"a":1}})", R"({"ok":[]})"},
        {R"({"method":"echo"})", R"({"ok":[]})"},
        {R"({"method":"vault"})", R"({"error":{"code":"E_NO_IDENTITY"}})"},
        {R"({"method":"throw"})", R"({"error":{"code":"E_INTERNAL"}})"},
        {R"({"method":"badText"})", R"({"error":{"code":"E_INTERNAL"}})"},
        {R"({"method":"sessionUnlock","args":[{}]})", R"({"error":{"code":"E_UNSUPPORTED"}})"},
        {R"({"method":"heartbeat","args":[3]})", R"({"ok":{"active":false}})"},
    };
    for (const auto& c : cases) {
        auto a = post("/v1/rpc", c.body);
        EXPECT_EQ(a.status, 200) << c.body;
        EXPECT_EQ(a.body, c.answer) << c.body;
        EXPECT_EQ(a.headers["access-control-allow-origin"], kOrigin) << c.body;
    }
}

TEST_F(HttpServerTest, MarkerHeaderNameIsCaseInsensitive) {
    auto a = post("/v1/rpc", R"({"method":"echo"})", {{"X-TOLVEK-HELPER", "1"}});
    EXPECT_EQ(a.body, R"({"ok":[]})");
}

TEST_F(HttpServerTest, CaptureAndOpen) {
    // The largest capture body is read whole and reaches the host.
    const std::string big(httpMaxCaptureBody, 'z');
    auto a = post("/v1/capture", big, {{"x-tolvek-session", "tok"}});
    EXPECT_EQ(a.body, R"({"ok":{"size":26214401}})");
    EXPECT_EQ(post("/v1/capture", "abc").body, R"({"error":{"code":"E_SESSION"}})");

    auto opened = post("/v1/open", R"({"session":"tok","blobId":"b"})");
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.headers["content-type"], "application/pdf");
    EXPECT_EQ(opened.body, "%PDF");
    // A type that would break the header block is not sent as written.
    auto injected = post("/v1/open", R"({"blobId":"injected"})");
    EXPECT_EQ(injected.headers["content-type"], "application/octet-stream");
    EXPECT_FALSE(injected.headers.contains("set-cookie"));
    EXPECT_EQ(post("/v1/open", R"({"session":"tok"})").body, R"({"error":{"code":"E_ARG"}})");
    EXPECT_EQ(post("/v1/open", "[]").body, R"({"error":{"code":"E_ARG"}})");
}

TEST_F(HttpServerTest, OpenedDocumentIsSentFromItsDeletedFile) {
    auto opened = post("/v1/open", R"({"blobId":"file"})");
    EXPECT_EQ(opened.raw, "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\nCache-Control: no-store\r\n"
                          "X-Content-Type-Options: nosniff\r\nContent-Type: application/pdf\r\n" +
                              corsLines(kOrigin) + "\r\n%PDF-from a file");

    // A browser that goes away in the middle of a large answer, or before
    // it starts (the file is then sent to a connection already reset, which
    // raises SIGPIPE), ends that answer only: the process stays up and the
    // next request is served.
    for (const char* blob : {"bigfile", "late"}) {
        SCOPED_TRACE(blob);
        const int fd = test::connectLoopback(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, httpRequest("POST", "/v1/open", allowed(), std::string(R"({"blobId":")") + blob + "\"}")));
        if (std::string(blob) == "bigfile") {
            char buf[4096];
            ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(post("/v1/open", R"({"blobId":"file"})").body, "%PDF-from a file");
    }
}

// Bytes a client sends after its request (a stray CR LF), with it or a
// little later, are read and dropped before the connection is closed:
// closed with them unread, it would be reset, and the end of a large answer
// still on its way would be lost.
TEST_F(HttpServerTest, BytesAfterTheRequestDoNotCutTheAnswer) {
    const std::string request = httpRequest("POST", "/v1/open", allowed(), R"({"blobId":"bigfile"})");
    for (const auto gap : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
        SCOPED_TRACE(gap.count());
        const int fd = test::connectLoopback(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, gap.count() == 0 ? request + "\r\n" : request));
        std::this_thread::sleep_for(gap);
        if (gap.count() > 0) {
            ASSERT_TRUE(test::sendAll(fd, "\r\n"));
        }
        // The answer waits in the kernel while the client reads nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string raw = test::readUntilClosed(fd, std::chrono::seconds(10));
        ::close(fd);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n"));
        const std::size_t head = raw.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(raw.size() - head - 4, std::size_t{16} << 20);
    }
}

// Many clients at once through the accept thread, the body budget and the
// worker pool: every answer is the right one for its own request.
TEST_F(HttpServerTest, ThreadsManyClientsAtOnce) {
    const std::string capture(200000, 'c');  // above one receive: it takes body budget
    const std::string padding(100000, ' ');  // and a JSON body of the other kind
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string n = std::to_string(t * 100 + i);
                bool right = false;
                switch (i % 5) {
                case 0: right = post("/v1/rpc", R"({"method":"echo","args":[)" + n + "]}").body == "{\"ok\":[" + n + "]}"; break;
                case 1:
                    right = post("/v1/capture", capture, {{"x-tolvek-session", "tok"}}).body == R"({"ok":{"size":200000}})";
                    break;
                case 2:
                    right = post("/v1/rpc", R"({"method":"echo","args":[)" + n + "]}" + padding).body ==
                            "{\"ok\":[" + n + "]}";
                    break;
                case 3:
                    right = post("/v1/capture", capture, {{"x-tolvek-session", "guess"}}).body ==
                            R"({"error":{"code":"E_SESSION"}})";
                    break;
                default: right = raw(httpRequest("POST", "/v1/rpc", {{"Host", "127.0.0.1:" + port}}, n)).status == 403;
                }
                if (!right) ++wrong;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Many clients at once, each sending bytes after its request: the workers
// that answered and the accept thread drop them at the same time, each into
// a buffer of its own.
TEST_F(HttpServerTest, ThreadsDropWhatClientsSendAfterTheirRequests) {
    const std::string trailing(200000, '\n');
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string n = std::to_string(t * 100 + i);
                const std::string request =
                    httpRequest("POST", "/v1/rpc", allowed(), R"({"method":"echo","args":[)" + n + "]}");
                const auto a = exchange(server->port(), request + trailing, std::chrono::seconds(10),
                                        test::AfterRequest::keepOpen);
                if (a.body != "{\"ok\":[" + n + "]}") ++wrong;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One connection handed over by the caller and served on its thread, as the
// fuzz target does, over a socket pair.
TEST(HttpServerServe, OneConnectionOnTheCallersThread) {
    HelperConfig config;
    config.port = 58440;
    config.originList = {kOrigin};
    config.origins = {kOrigin};
    LocalServer server(config, std::make_shared<ScriptedHost>());
    const Headers allowed = {{"Host", "127.0.0.1:58440"}, {"Origin", kOrigin}, {"x-tolvek-helper", "1"}};
    struct Case {
        std::string request;
        std::string answerEnd;
    } cases[] = {
        {httpRequest("POST", "/v1/rpc", allowed, R"({"method":"echo","args":[2]})"), R"({"ok":[2]})"},
        // Read to its end, never kept.
        {httpRequest("POST", "/v1/capture", {{"Host", "127.0.0.1:58440"}}, std::string(100000, 'b')),
         R"({"error":{"code":"E_ORIGIN"}})"},
        {httpRequest("POST", "/v1/rpc", allowed, "") + "x", R"({"error":{"code":"E_INTERNAL"}})"},
        {"POST /v1/rpc HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", R"({"error":{"code":"E_ARG"}})"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread client([&] {
            ::send(fds[0], c.request.data(), c.request.size(), MSG_NOSIGNAL);
            ::shutdown(fds[0], SHUT_WR);
        });
        server.serve(fds[1]);
        ::close(fds[1]);
        client.join();
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fds[0], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        EXPECT_TRUE(got.ends_with(c.answerEnd)) << got;
    }
}

TEST(HttpServerTimeout, StalledClientIsAnswered400) {
    HelperConfig config;
    config.port = 0;
    auto server = std::make_unique<LocalServer>(config, std::make_shared<ScriptedHost>(),
                                                HttpLimits{.receiveTimeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server->start());
    // Part of a request, then silence with the connection left open.
    const int fd = test::connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const std::string got = test::readUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Error\r\n")) << got;
    EXPECT_TRUE(got.ends_with(R"({"error":{"code":"E_ARG"}})")) << got;
}

// A client that reads a large answer a little at a time holds its worker no
// longer than the answer's own deadline: an allowance plus its length at the
// lowest rate. One that reads as fast as it can gets all of it.
TEST(HttpServerSend, ASlowReaderIsCutOffAtTheAnswersDeadline) {
    HelperConfig config;
    config.port = 0;
    config.originList = {kOrigin};
    config.origins = {kOrigin};
    // 16 MiB at 8 MiB/s after half a second: 2.5 s, with one worker.
    auto server = std::make_unique<LocalServer>(
        config, std::make_shared<ScriptedHost>(),
        HttpLimits{.maxWorkers = 1, .sendAllowance = std::chrono::milliseconds(500), .sendRate = 8u << 20});
    ASSERT_TRUE(server->start());
    const Headers allowed = {{"Host", "127.0.0.1:" + std::to_string(server->port())}, {"Origin", kOrigin},
                             {"x-tolvek-helper", "1"}};
    const std::string request = httpRequest("POST", "/v1/open", allowed, R"({"blobId":"bigfile"})");
    EXPECT_EQ(exchange(server->port(), request).body.size(), std::size_t{16} << 20);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(test::sendAll(fd, request));
    std::atomic<bool> slow{true};
    std::size_t got = 0;
    std::promise<std::chrono::steady_clock::time_point> began;  // when its first bytes came
    // Joined on an early return too: the answer's deadline ends its recv.
    std::jthread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            if (got == 0) began.set_value(std::chrono::steady_clock::now());
            got += static_cast<std::size_t>(n);
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto sending = began.get_future();
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The one worker is free again once the answer's time is up.
    EXPECT_EQ(exchange(server->port(), httpRequest("POST", "/v1/rpc", allowed, R"({"method":"heartbeat"})"),
                       std::chrono::seconds(20))
                  .body,
              R"({"ok":{"active":false}})");
    const auto waited = std::chrono::steady_clock::now() - sending.get();
    EXPECT_GT(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(5));
    slow = false;  // what is left in flight, then the end
    reader.join();
    ::close(fd);
    EXPECT_LT(got, std::size_t{16} << 20);
}

// The reader alone, fed in chosen pieces.
std::optional<HttpRequest> readPieces(std::vector<std::string> pieces) {
    std::size_t next = 0;
    std::string pending;
    return readRequest([&](std::uint8_t* into, std::size_t cap) -> ssize_t {
        if (pending.empty()) {
            if (next == pieces.size()) return 0;
            pending = pieces[next++];
        }
        std::size_t n = std::min(cap, pending.size());
        std::copy_n(pending.begin(), n, into);
        pending.erase(0, n);
        return static_cast<ssize_t>(n);
    });
}

TEST(HttpRequestReader, Limits) {
    // The head limit is checked only after a receive that did not end the head.
    const std::string longHead = "POST /v1/rpc HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(readPieces({longHead}));
    EXPECT_FALSE(readPieces({longHead.substr(0, 17000), longHead.substr(17000)}));

    auto r = readPieces({"  POST   /p?q=1  HTTP/1.1\r\nX-A: 1\r\nx-a :\t2 \r\nContent-Length: +4\r\n\r\nab", "cdEXTRA"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/p?q=1");
    EXPECT_EQ(r->headers["x-a"], "2");
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "abcd");
    // The head mark may be split across receives.
    EXPECT_TRUE(readPieces({"GET / HTTP/1.1\r\n\r", "\n"}));
    // A chunked body without a length is read as empty.
    auto chunked = readPieces({"POST /v1/rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->body.empty());
    EXPECT_FALSE(readPieces({"POST /v1/rpc HTTP/1.1 extra\r\n\r\n"}));
    EXPECT_FALSE(readPieces({"POST /v1/rpc HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"}));
    EXPECT_TRUE(readPieces({"POST /v1/rpc HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", std::string(4194304, 'x')}));
}

// ---- whose a client is ------------------------------------------------------

// The account of a loopback client's socket, as the kernel records it: the
// one served, any other (root too, for an agent that is not root), or none
// that can be known (not a TCP client, or one gone before it was asked:
// reset, or closed and held by no process, which the kernel may report as
// root's whoever made it); whether the client's socket is IPv4, dual-stack
// IPv6 reaching 127.0.0.1 v4-mapped, or bound to the loopback device. The
// cases of another account's clients need root; elsewhere the others run
// and the test says it skipped those.
TEST(PeerAccountOf, TheKernelNamesTheClientsAccount) {
    const test::LoopbackListener listener;
    ASSERT_GE(listener.fd(), 0);
    const std::uint16_t port = listener.port();
    const uid_t me = ::geteuid();
    // Another account than this process's: nobody's, or root's for a test
    // that is not root.
    const uid_t other = me == 0 ? 65534 : 0;
    using Is = PeerAccount::Is;
    using Socket = test::LoopbackSocket;
    // A client closed first has sent its end (a FIN, no reset) and is no
    // process's any more; the kernel still holds its socket.
    enum class Client { plain, asOther, resetFirst, closedFirst, asOtherClosedFirst };
    struct Case {
        const char* name;
        uid_t served;
        Socket socket;
        Client client;
        Is is;
    } cases[] = {
        {"the account served", me, Socket::ipv4, Client::plain, Is::own},
        {"an agent of another account", other, Socket::ipv4, Client::plain, Is::another},
        {"a client of another account", me, Socket::ipv4, Client::asOther, Is::another},
        {"a client gone before it is asked", me, Socket::ipv4, Client::resetFirst, Is::unknown},
        {"a client closed before it is asked", me, Socket::ipv4, Client::closedFirst, Is::unknown},
        {"a client of another account closed before it is asked", me, Socket::ipv4, Client::asOtherClosedFirst,
         Is::unknown},
        {"a dual-stack client of the account served", me, Socket::v4Mapped, Client::plain, Is::own},
        {"a dual-stack client of another account", me, Socket::v4Mapped, Client::asOther, Is::another},
        {"a dual-stack client gone before it is asked", me, Socket::v4Mapped, Client::resetFirst, Is::unknown},
        {"a dual-stack client closed before it is asked", me, Socket::v4Mapped, Client::closedFirst, Is::unknown},
        {"a client bound to the loopback device", me, Socket::boundToLo, Client::plain, Is::own},
        {"a client of another account bound to the loopback device", me, Socket::boundToLo, Client::asOther,
         Is::another},
    };
    std::string notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int client = -1;
        if (c.client == Client::asOther || c.client == Client::asOtherClosedFirst) {
            test::SocketsOwnedBy owner(other);
            if (!owner.ok()) {
                notRun += std::string(notRun.empty() ? "" : ", ") + c.name;
                continue;
            }
            client = test::connectLoopback(port, c.socket);
        } else {
            client = test::connectLoopback(port, c.socket);
        }
        ASSERT_GE(client, 0);
        const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        if (c.client == Client::resetFirst) {
            const linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        if (c.client == Client::resetFirst || c.client == Client::closedFirst ||
            c.client == Client::asOtherClosedFirst) {
            ::close(client);
            client = -1;
        }
        PeerAccount peers(c.served);
        EXPECT_EQ(peers.of(accepted), c.is);
        EXPECT_EQ(peers.serves(accepted), c.is == Is::own);
        ::close(accepted);
        if (client >= 0) ::close(client);
    }
    // Not a TCP client at all.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(PeerAccount(me).of(pair[0]), Is::unknown);
    ::close(pair[0]);
    ::close(pair[1]);
    if (!notRun.empty())
        GTEST_SKIP() << "tolvek-test: a socket of another account needs root: not tried here: " << notRun;
}

// What a refusal was is said in the log once for each kind, whichever
// comes first and however many follow: another account's connection, and
// one whose account cannot be known. A client served says nothing.
TEST(PeerAccountServes, EachKindOfRefusalIsSaidOnce) {
    const test::LoopbackListener listener;
    ASSERT_GE(listener.fd(), 0);
    const int client = test::connectLoopback(listener.port());
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string another =
        "tolvek-helper: una conexión local es de otra cuenta: se rechaza, como todas las de otras cuentas\n";
    const std::string unknown = "tolvek-helper: no se puede saber de qué cuenta es una conexión local: se rechaza, "
                                "como las de otras cuentas\n";
    // This process's client, to an agent of its own account and to one of
    // another's.
    PeerAccount mine(::geteuid()), theirs(::geteuid() + 1);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(mine.serves(accepted));
        EXPECT_FALSE(theirs.serves(accepted));
        EXPECT_FALSE(theirs.serves(pair[0]));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), another + unknown);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(accepted);
    ::close(client);
}

// ---- the body budget's rules -------------------------------------------------

using Budget = BodyBudget;
using Then = BodyBudget::Step::Then;
using namespace std::chrono_literals;

// 8 MiB in all, 4 of them for bodies that showed no session, so that one of
// 1 MiB (charged as 4, what its values may take once built) needs the whole
// share; the page's uploads may take all of it (the room kept for its calls
// is tried on the real limits); a window must be filled within a second and
// its bytes at 128 KiB/s.
constexpr BudgetRules kRules{.total = 8u << 20,
                             .anonymousShare = 4u << 20,
                             .pagesMost = 8u << 20,
                             .leaseAllowance = 1000ms,
                             .leaseRate = 128u << 10,
                             .lineWait = 10000ms,
                             .anonymousInLine = 2,
                             .stallGrace = 1000ms,
                             .readyBytes = 64u << 10,
                             .pagesLookedAt = 500ms};
constexpr std::size_t kMiB = 1u << 20;
const Budget::Clock::time_point t0{};

// Asks for windows from the end of the last one given, each with a
// receive's worth of bytes here, until `upTo` bytes (or all there are) are
// given: what the last ask said.
Budget::Step readOn(Budget& b, Budget::Id id, std::size_t from, std::size_t upTo, Budget::Clock::time_point now) {
    Budget::Step step{Then::read, from};
    for (std::size_t received = from; step.then == Then::read && received < upTo; received = step.bytes) {
        step = b.ask(id, received, 64u << 10, false, now);
        if (step.then == Then::read && step.bytes == received) break;  // its whole length
    }
    return step;
}

Budget::Step askUntilWhole(Budget& b, Budget::Id id, std::size_t length, Budget::Clock::time_point now) {
    return readOn(b, id, 0, length, now);
}

// `id` is read whole and answered, and gives its charge back: the windows
// those in the line have then.
std::vector<Budget::Granted> answeredThenServed(Budget& b, Budget::Id id, Budget::Clock::time_point now) {
    b.answering(id);
    b.giveBack(id);
    return b.serve(now);
}

TEST(BodyBudgetRules, AStartWhoseBytesAreNotHereHoldsAndReservesNothing) {
    Budget b(kRules);
    b.open(1, Budget::Kind::anonymous, kMiB, t0);
    b.open(2, Budget::Kind::anonymous, kMiB, t0);
    const Budget::Step start = b.ask(1, 0, 16, false, t0);
    EXPECT_EQ(start.then, Then::more);
    EXPECT_EQ(start.bytes, 64u << 10);
    EXPECT_EQ(b.held(), 0u);
    // Another, whose bytes are here, is read: the first reserved nothing.
    const Budget::Step ready = b.ask(2, 0, 64u << 10, false, t0);
    EXPECT_EQ(ready.then, Then::read);
    EXPECT_EQ(ready.bytes, 64u << 10);
    // The first's bytes are as many as the kernel will hold: it is ready now,
    // and waits behind the second, which needs the whole share to end.
    EXPECT_EQ(b.ask(1, 0, 16, true, t0).then, Then::line);
    EXPECT_EQ(b.waiting(), 1u);
}

TEST(BodyBudgetRules, ARestThatIsAllHereTakesWhatIsFreeNow) {
    Budget b(kRules);
    for (Budget::Id id : {1, 2}) b.open(id, Budget::Kind::anonymous, kMiB, t0);
    ASSERT_EQ(b.ask(1, 0, 64u << 10, false, t0).then, Then::read);
    ASSERT_EQ(b.ask(2, 0, 64u << 10, false, t0).then, Then::line);
    // Ahead of the one waiting and of what the first still needs: it ends
    // at once, so both go on as before once it is answered.
    b.open(3, Budget::Kind::anonymous, 100000, t0);
    const Budget::Step whole = b.ask(3, 0, 100000, false, t0);
    EXPECT_EQ(whole.then, Then::read);
    EXPECT_EQ(whole.bytes, 100000u);
    // One that does not fit now waits, and past the line's bound one more is
    // refused.
    b.open(4, Budget::Kind::anonymous, 300000, t0);
    EXPECT_EQ(b.ask(4, 0, 300000, false, t0).then, Then::line);  // 3.9 MB beside 1.6
    b.open(5, Budget::Kind::anonymous, kMiB, t0);
    EXPECT_EQ(b.ask(5, 0, 64u << 10, false, t0).then, Then::refused);
    // Once the whole one is answered, the one behind it that fits goes.
    b.giveBack(3);
    const auto granted = b.serve(t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 4u);
    EXPECT_EQ(b.waiting(), 1u);
}

// A window of a body that showed no session and sent nothing for the grace
// goes to one whose bytes are here, the page's or not; the page's never
// does, and one that keeps sending keeps its own.
TEST(BodyBudgetRules, AWindowOutOfUseGoesToABodyWhoseBytesAreHere) {
    struct Case {
        const char* name;
        Budget::Kind kind;
        std::size_t length;
        bool sendsOn;  // a byte just before the grace is over
        bool takenBack;
    };
    const Case cases[] = {
        {"silent, no session", Budget::Kind::anonymous, kMiB, false, true},
        {"sending, no session", Budget::Kind::anonymous, kMiB, true, false},
        {"the page's, silent", Budget::Kind::page, 8u << 20, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget b(kRules);
        b.open(1, c.kind, c.length, t0);
        ASSERT_EQ(askUntilWhole(b, 1, c.length, t0).then, Then::read);
        const std::size_t held = b.held();
        ASSERT_GE(held, 4u << 20);
        b.open(2, Budget::Kind::anonymous, 100000, t0);
        ASSERT_EQ(b.ask(2, 0, 100000, false, t0 + 500ms).then, Then::line);
        if (c.sendsOn) b.progress(1, t0 + 900ms);
        // Nothing happens before the grace is over, and the line is looked at
        // again when a window may be out of use.
        EXPECT_TRUE(b.serve(t0 + 999ms).empty());
        if (c.kind == Budget::Kind::anonymous) {
            EXPECT_EQ(b.nextDue(), t0 + 1000ms);
        }
        const auto at = t0 + 1000ms;
        b.expire(at);
        const auto granted = b.serve(at);
        const auto refused = b.refused();
        if (c.takenBack) {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].id, 1u);
            EXPECT_EQ(refused[0].held, held);
            ASSERT_EQ(granted.size(), 1u);
            EXPECT_EQ(granted[0].id, 2u);
            EXPECT_EQ(granted[0].end, 100000u);
        } else {
            EXPECT_TRUE(refused.empty());
            EXPECT_TRUE(granted.empty());
            EXPECT_EQ(b.waiting(), 1u);
            // Its silence is looked at again when the grace may be over.
            if (c.sendsOn) {
                EXPECT_EQ(b.nextDue(), t0 + 1900ms);
            }
        }
    }
}

// A window of a body that showed no session is a lease, and its wait in the
// line has a bound; the page's has neither.
TEST(BodyBudgetRules, LeasesAndTheLinesBound) {
    Budget b(kRules);
    b.open(1, Budget::Kind::anonymous, kMiB, t0);
    b.open(2, Budget::Kind::page, 4 * kMiB, t0);
    ASSERT_EQ(b.ask(1, 0, 64u << 10, false, t0).then, Then::read);
    ASSERT_EQ(b.ask(2, 0, 1, false, t0).then, Then::read);
    // Filled, and its next bytes not here: the lease runs on (the second and
    // a half its 64 KiB window had).
    EXPECT_EQ(b.ask(1, 64u << 10, 10, false, t0 + 100ms).then, Then::more);
    EXPECT_EQ(b.nextDue(), t0 + 1500ms);
    b.expire(t0 + 1499ms);
    EXPECT_TRUE(b.refused().empty());
    b.expire(t0 + 1500ms);
    const auto refused = b.refused();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].id, 1u);
    // The page's window outlives any lease, and so does its wait in the
    // line; one that showed no session waits there for the bound at most.
    // A second upload takes the rest of the budget, so that a third and a
    // call wait.
    b.expire(t0 + 1h);
    EXPECT_TRUE(b.refused().empty());
    b.open(3, Budget::Kind::page, 4 * kMiB, t0);
    ASSERT_EQ(b.ask(3, 0, 1, false, t0 + 1h).then, Then::read);
    b.open(5, Budget::Kind::page, kMiB, t0);
    ASSERT_EQ(b.ask(5, 0, 1, false, t0 + 1h).then, Then::line);
    b.open(4, Budget::Kind::anonymous, 300000, t0);
    ASSERT_EQ(b.ask(4, 0, 300000, false, t0 + 1h).then, Then::line);
    EXPECT_EQ(b.nextDue(), t0 + 1h + 10s);
    b.expire(t0 + 2h);
    const auto late = b.refused();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].id, 4u);
    EXPECT_EQ(b.waiting(), 1u);
    EXPECT_EQ(b.nextDue(), Budget::Clock::time_point::max());
}

// The page's uploads that cannot all be read at once: one that cannot
// begin holds nothing, and while only the page's own keep it waiting, bodies
// that showed no session (the page's calls) go ahead of it when they fit in
// what is free. Once its own have ended, those that hold nothing wait
// behind it again, and it waits for the call still being read, which it
// would strand, to end: then it begins, and what it is owed stays its own.
TEST(BodyBudgetRules, ThePagesCallsAreNotHeldBehindItsOwnUploads) {
    using Hold = Budget::Hold;
    Budget b(kRules);
    b.open(1, Budget::Kind::page, 2 * kMiB, t0);
    b.open(2, Budget::Kind::page, 2 * kMiB, t0);
    b.open(3, Budget::Kind::page, 5 * kMiB, t0);
    ASSERT_EQ(askUntilWhole(b, 1, 2 * kMiB, t0).then, Then::read);
    ASSERT_EQ(askUntilWhole(b, 2, 2 * kMiB, t0).then, Then::read);
    EXPECT_EQ(b.ask(3, 0, 1, false, t0).then, Then::line);
    EXPECT_EQ(b.waitsFor(3), Hold::pagesRoom);
    EXPECT_EQ(b.held(), 4 * kMiB);
    // A call sent whole (charged 1.3 MB), and one whose first bytes are
    // here; one that does not fit beside them (3.9 MB) waits.
    b.open(4, Budget::Kind::anonymous, 100000, t0);
    EXPECT_EQ(b.ask(4, 0, 100000, false, t0).then, Then::read);
    b.open(5, Budget::Kind::anonymous, kMiB, t0);
    EXPECT_EQ(b.ask(5, 0, 64u << 10, false, t0).then, Then::read);
    b.open(6, Budget::Kind::anonymous, 300000, t0);
    EXPECT_EQ(b.ask(6, 0, 300000, false, t0).then, Then::line);
    EXPECT_EQ(b.waitsFor(6), Hold::room);
    // The first upload ends: the third would fit but for the calls' charges,
    // so a call that fits in what is free waits behind it now.
    EXPECT_TRUE(answeredThenServed(b, 1, t0).empty());
    EXPECT_EQ(b.waitsFor(3), Hold::room);
    b.open(7, Budget::Kind::anonymous, 100000, t0);
    EXPECT_EQ(b.ask(7, 0, 100000, false, t0).then, Then::line);
    EXPECT_EQ(b.waitsFor(6), Hold::thePage);
    EXPECT_EQ(b.waitsFor(7), Hold::thePage);
    // The whole call answered, the upload still waits for the one being
    // read, which goes on to its end.
    EXPECT_TRUE(answeredThenServed(b, 4, t0).empty());
    EXPECT_EQ(b.waitsFor(3), Hold::room);
    EXPECT_EQ(askUntilWhole(b, 5, kMiB, t0).then, Then::read);
    const auto granted = answeredThenServed(b, 5, t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 3u);
    // What it is owed is not free for the calls behind it, which now wait
    // for the page's uploads alone.
    EXPECT_EQ(b.waiting(), 2u);
    EXPECT_EQ(b.waitsFor(6), Hold::pagesRoom);
    EXPECT_EQ(b.waitsFor(7), Hold::pagesRoom);
    EXPECT_EQ(askUntilWhole(b, 3, 5 * kMiB, t0).then, Then::read);
}

// Bodies that showed no session share what the page's uploads under way
// leave them (those may take minutes): one has a window only while each of
// them can still end within that, so two calls never both hold part of it
// and wait for a slow upload to end.
TEST(BodyBudgetRules, CallsNeverSplitWhatTheyCannotEndIn) {
    Budget b(kRules);
    b.open(1, Budget::Kind::page, 5 * kMiB, t0);
    ASSERT_EQ(b.ask(1, 0, 1, false, t0).then, Then::read);
    // Charged 2.6 and 1.3 MB, with 3 MiB left beside the upload.
    b.open(2, Budget::Kind::anonymous, 200000, t0);
    b.open(3, Budget::Kind::anonymous, 100000, t0);
    ASSERT_EQ(b.ask(2, 0, 64u << 10, false, t0).then, Then::read);
    EXPECT_EQ(b.ask(3, 0, 64u << 10, false, t0).then, Then::line);
    EXPECT_EQ(b.ask(2, 64u << 10, 64u << 10, false, t0).then, Then::read);
    const Budget::Step rest = b.ask(2, 128u << 10, 200000 - (128u << 10), false, t0);
    EXPECT_EQ(rest.then, Then::read);
    EXPECT_EQ(rest.bytes, 200000u);
    const auto granted = answeredThenServed(b, 2, t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 3u);
}

// A page upload waiting for room that bodies which showed no session hold:
// those that hold nothing yet wait behind it, though they fit; one that
// holds budget goes on reading, for it gives the page nothing by waiting.
// Once it has ended the page's goes first.
TEST(BodyBudgetRules, ABodyHoldingBudgetGoesOnWhileThePageWaitsForIt) {
    Budget b(kRules);
    b.open(1, Budget::Kind::anonymous, kMiB, t0);
    ASSERT_EQ(askUntilWhole(b, 1, kMiB / 2, t0).then, Then::read);
    ASSERT_EQ(b.held(), 2 * kMiB);
    b.open(2, Budget::Kind::page, 7 * kMiB, t0);
    EXPECT_EQ(b.ask(2, 0, 1, false, t0).then, Then::line);
    b.open(3, Budget::Kind::anonymous, 100000, t0);
    EXPECT_EQ(b.ask(3, 0, 100000, false, t0).then, Then::line);
    const Budget::Step rest = b.ask(1, kMiB / 2, 64u << 10, false, t0);
    EXPECT_EQ(rest.then, Then::read);
    EXPECT_EQ(rest.bytes, kMiB);
    const auto granted = answeredThenServed(b, 1, t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 2u);
    EXPECT_EQ(b.waiting(), 1u);
}

// The page's bodies that hold or wait for budget, whatever window they are
// in, are listed every half second for a look at their sessions; one being
// answered, or one that showed no session, never is.
TEST(BodyBudgetRules, ThePagesBodiesAreListedWhileTheyHoldOrWait) {
    using Ids = std::vector<Budget::Id>;
    auto sorted = [](Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    Budget b(kRules);
    EXPECT_EQ(b.pagesDue(), Budget::Clock::time_point::max());
    b.open(1, Budget::Kind::page, 6 * kMiB, t0);
    b.open(2, Budget::Kind::page, 4 * kMiB, t0);
    b.open(3, Budget::Kind::anonymous, kMiB, t0);
    // The first in its last window, the second waiting for room for all of
    // it, the third, which showed no session, waiting for room beside them.
    ASSERT_EQ(askUntilWhole(b, 1, 6 * kMiB, t0).then, Then::read);
    ASSERT_EQ(askUntilWhole(b, 2, 4 * kMiB, t0).then, Then::line);
    ASSERT_EQ(b.ask(3, 0, 64u << 10, false, t0).then, Then::line);
    EXPECT_EQ(b.pagesDue(), t0 + 500ms);
    EXPECT_TRUE(b.pagesToLookAt(t0 + 499ms).empty());
    EXPECT_EQ(sorted(b.pagesToLookAt(t0 + 500ms)), (Ids{1, 2}));
    EXPECT_EQ(b.pagesDue(), t0 + 1000ms);
    EXPECT_TRUE(b.pagesToLookAt(t0 + 999ms).empty());
    // Read whole and being answered: its route looks at its session.
    b.answering(1);
    EXPECT_EQ(b.pagesToLookAt(t0 + 1000ms), (Ids{2}));
    b.giveBack(1);
    const auto granted = b.serve(t0 + 1100ms);
    ASSERT_FALSE(granted.empty());
    EXPECT_EQ(granted[0].id, 2u);
    EXPECT_EQ(b.pagesToLookAt(t0 + 1500ms), (Ids{2}));
    b.giveBack(2);
    EXPECT_TRUE(b.pagesToLookAt(t0 + 2000ms).empty());
    EXPECT_EQ(b.pagesDue(), Budget::Clock::time_point::max());
}


// ---- the body budget on the front's own limits -------------------------------

const BudgetRules kFront = bodyBudgetRules(HttpLimits{});
using Hold = Budget::Hold;

// The page's calls have room beside its uploads, whatever their mix: calls
// of 1 KB, 200 KB, 400 KB and 1 MiB sent whole at once, while uploads that
// have sent their first MiB hold and are owed all they may, are each read
// and answered in turn, no upload ending meanwhile; then every upload is
// stored. Uploads that would pass their bound wait for one to end, holding
// nothing.
TEST(BodyBudgetOnTheFrontsLimits, EveryMixOfUploadsLeavesThePagesCallsRoom) {
    constexpr std::size_t kLargest = httpMaxCaptureBody;
    const std::size_t fill = httpPagesMost - 2 * kLargest;
    struct Case {
        const char* name;
        std::vector<std::size_t> uploads;
        std::size_t begin;  // those that begin at once
    };
    const Case cases[] = {
        {"3 x 18 MiB", {18 * kMiB, 18 * kMiB, 18 * kMiB}, 2},
        {"25 + 25 + 13 MiB", {kLargest, kLargest, 13 * kMiB}, 2},
        {"4 x 15 MiB", {15 * kMiB, 15 * kMiB, 15 * kMiB, 15 * kMiB}, 3},
        {"2 x 25 MiB and a third waiting", {kLargest, kLargest, kLargest}, 2},
        {"4 x 25 MiB", {kLargest, kLargest, kLargest, kLargest}, 2},
        {"just within the bound", {kLargest, kLargest, fill}, 3},
        {"a byte past it", {kLargest, kLargest, fill + 1}, 2},
    };
    const std::size_t calls[] = {1000, 200'000, 400'000, kMiB};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget b(kFront);
        std::map<Budget::Id, std::size_t> sizes;
        std::vector<Budget::Id> uploads;
        for (const std::size_t size : c.uploads) {
            const Budget::Id id = sizes.size() + 1;
            sizes[id] = size;
            uploads.push_back(id);
            b.open(id, Budget::Kind::page, size, t0);
            EXPECT_EQ(readOn(b, id, 0, kMiB, t0).then, uploads.size() <= c.begin ? Then::read : Then::line);
        }
        for (std::size_t k = c.begin; k < uploads.size(); ++k)
            EXPECT_EQ(b.waitsFor(uploads[k]), k == c.begin ? Hold::pagesRoom : Hold::order);
        const std::size_t held = b.held();
        std::vector<Budget::Id> read;
        for (const std::size_t size : calls) {
            const Budget::Id id = sizes.size() + 1;
            sizes[id] = size;
            b.open(id, Budget::Kind::anonymous, size, t0);
            const Budget::Step step = b.ask(id, 0, size, false, t0);
            if (step.then == Then::read) {
                EXPECT_EQ(step.bytes, size);
                read.push_back(id);
            } else {
                EXPECT_EQ(step.then, Then::line) << size;
                EXPECT_EQ(b.waitsFor(id), Hold::room) << size;  // the calls ahead, never the uploads
            }
        }
        for (std::size_t k = 0; k < read.size(); ++k)
            for (const Budget::Granted& g : answeredThenServed(b, read[k], t0)) {
                EXPECT_EQ(g.end, sizes[g.id]);
                read.push_back(g.id);
            }
        EXPECT_EQ(read.size(), std::size(calls));
        EXPECT_EQ(b.held(), held);
        EXPECT_EQ(b.waiting(), uploads.size() - c.begin);
        // Each upload read to its end and answered lets those waiting begin.
        std::vector<Budget::Granted> stored;
        for (std::size_t k = 0; k < c.begin; ++k) stored.push_back({uploads[k], kMiB});
        for (std::size_t k = 0; k < stored.size(); ++k) {
            const Budget::Id id = stored[k].id;
            ASSERT_EQ(readOn(b, id, stored[k].end, sizes[id], t0).then, Then::read);
            for (const Budget::Granted& g : answeredThenServed(b, id, t0)) stored.push_back(g);
        }
        EXPECT_EQ(stored.size(), uploads.size());
        EXPECT_EQ(b.held(), 0u);
        EXPECT_EQ(b.waiting(), 0u);
    }
}


// An upload begins only where the calls being read can still end, counting
// what they are still owed: here two calls of 1 MiB sent at 256 KiB/s,
// beside one upload, have had their bytes up to 256 KiB read when a second
// upload comes. It waits, and calls that come after it wait behind it, while
// the two go on to their ends; then it begins, and the call behind it has
// room beside both uploads.
TEST(BodyBudgetOnTheFrontsLimits, AnUploadStrandsNoCallUnderWay) {
    Budget b(kFront);
    b.open(1, Budget::Kind::page, httpMaxCaptureBody, t0);
    ASSERT_EQ(readOn(b, 1, 0, kMiB, t0).then, Then::read);
    for (const Budget::Id call : {2, 3}) {
        b.open(call, Budget::Kind::anonymous, kMiB, t0);
        ASSERT_EQ(readOn(b, call, 0, 256u << 10, t0).then, Then::read);
    }
    b.open(4, Budget::Kind::page, httpMaxCaptureBody, t0);
    EXPECT_EQ(b.ask(4, 0, 1, false, t0 + 1s).then, Then::line);
    EXPECT_EQ(b.waitsFor(4), Hold::room);
    b.open(5, Budget::Kind::anonymous, 200'000, t0);
    EXPECT_EQ(b.ask(5, 0, 200'000, false, t0 + 1s).then, Then::line);
    EXPECT_EQ(b.waitsFor(5), Hold::thePage);
    // The calls have their windows as their bytes come, to their ends, and
    // are answered: then the upload begins, and the call behind it has room
    // beside both uploads.
    for (const Budget::Id call : {2, 3}) EXPECT_EQ(readOn(b, call, 512u << 10, kMiB, t0 + 2s).then, Then::read);
    std::vector<Budget::Id> granted;
    for (const Budget::Id call : {2, 3})
        for (const Budget::Granted& g : answeredThenServed(b, call, t0 + 4s)) granted.push_back(g.id);
    EXPECT_EQ(granted, (std::vector<Budget::Id>{4, 5}));
}

// A call larger than the room kept for the page's calls may wait while the
// page's uploads hold all they may; it keeps none of the calls behind it
// waiting meanwhile. Once an upload has ended it would fit were the other
// calls' charges back, so newcomers wait behind it again (but for one whose
// whole rest is here, which ends at once); but a call that
// holds budget goes on, and the large one waits for it (each waiting for
// the other, both would be refused at the line's bound).
TEST(BodyBudgetOnTheFrontsLimits, ALargerCallWaitsForAnUploadAndHoldsNoCallBack) {
    Budget b(kFront);
    const std::size_t uploads[] = {httpMaxCaptureBody, httpMaxCaptureBody, httpPagesMost - 2 * httpMaxCaptureBody};
    for (Budget::Id id = 1; id <= 3; ++id) {
        b.open(id, Budget::Kind::page, uploads[id - 1], t0);
        ASSERT_EQ(readOn(b, id, 0, 64u << 10, t0).then, Then::read);
    }
    // Sent whole: 39 MB once its values are built, which fits beside the
    // uploads left once the first has ended, but not beside them and what
    // the next call holds by then.
    constexpr std::size_t kLarge = 3'000'000;
    b.open(4, Budget::Kind::anonymous, kLarge, t0);
    EXPECT_EQ(b.ask(4, 0, kLarge, false, t0).then, Then::line);
    EXPECT_EQ(b.waitsFor(4), Hold::pagesRoom);
    // A call of 1 MiB whose first bytes are here goes ahead of it.
    b.open(5, Budget::Kind::anonymous, kMiB, t0);
    ASSERT_EQ(readOn(b, 5, 0, 128u << 10, t0).then, Then::read);
    ASSERT_EQ(readOn(b, 1, 64u << 10, httpMaxCaptureBody, t0).then, Then::read);
    EXPECT_TRUE(answeredThenServed(b, 1, t0).empty());
    EXPECT_EQ(b.waitsFor(4), Hold::room);
    b.open(6, Budget::Kind::anonymous, 200'000, t0);
    EXPECT_EQ(b.ask(6, 0, 64u << 10, false, t0).then, Then::line);
    EXPECT_EQ(b.waitsFor(6), Hold::order);
    EXPECT_EQ(readOn(b, 5, 128u << 10, kMiB, t0).then, Then::read);
    auto granted = answeredThenServed(b, 5, t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 4u);
    EXPECT_EQ(granted[0].end, kLarge);
    granted = answeredThenServed(b, 4, t0);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, 6u);
}


// ---- the page at work, on simulated time -------------------------------------

// The page at work, driving the budget as the front does: a body asks when
// its window is full and its next bytes are here (a call once a receive's
// worth is, or all it has left), waits unread in the line, is served,
// refused, read whole and answered, or dropped once its session has ended.
// Its uploads come from a slow share or a quick disk, with pauses; its
// calls come from tabs, each starting one every 100 ms with three under way
// at most, sent at a browser's pace. At every step it checks what the rules
// promise: nothing held past the budget, nor by the uploads past their
// bound; nothing waits while no body is being read or answered (nothing
// could wake it); `waitsFor` names a rule for every body waiting and none
// for the others; an upload that waits for the calls under way begins once
// those have ended; a call up to the room kept is answered within seconds
// of its last byte and never refused, and neither is an upload; every body
// ends.
class PageAtWork {
public:
    using Clock = Budget::Clock;
    struct Mix {
        std::string name;
        std::uint32_t seed = 0;
        std::vector<std::size_t> uploadsFirst;  // begun at once, from one slow source
        int uploadsUnderWay = 0;                // then new ones, up to this many at once
        int tabs = 0;
        double largeCalls = 0;  // the share of calls past the room
        bool sessionsEnd = false;
        std::chrono::seconds arrivals{120};  // then nothing new comes
    };
    static constexpr auto kStep = std::chrono::milliseconds(10);
    // What a socket holds unread, and how late a call may be answered.
    static constexpr std::size_t kKernel = 3u << 20;
    static constexpr auto kLate = std::chrono::seconds(10);

    explicit PageAtWork(Mix mix) : mix_(std::move(mix)), random_(mix_.seed), budget_(kFront) {}

    // Until every body has ended; false, with the fault reported, at the
    // first promise broken.
    bool run() {
        for (const std::size_t size : mix_.uploadsFirst) startUpload(size, 96u << 10, 1u << 20);
        const auto stop = t0 + mix_.arrivals;
        for (now_ = t0; now_ < stop + std::chrono::minutes(30); now_ += kStep) {
            if (now_ < stop) arrive();
            send();
            settle();
            if (!check()) return false;
            if (now_ >= stop && clients_.empty()) {
                if (budget_.held() != 0 || budget_.waiting() != 0) return fail("nothing may stay held or waiting");
                return true;
            }
        }
        return fail("bodies that never ended");
    }
    std::size_t calls() const { return calls_; }
    std::size_t uploads() const { return uploads_; }
    Clock::duration latest() const { return latest_; }

private:
    enum class At : std::uint8_t { asking, line, reading, answering, done };
    struct Client {
        bool page = false;
        std::size_t length = 0;
        int tab = -1, session = 0;
        double pace = 0, queued = 0;  // bytes a second; bytes the client has sent or would have
        std::size_t arrived = 0, received = 0, end = 0;
        At at = At::asking;
        Clock::time_point lastByte = Clock::time_point::max(), answerAt, pausedUntil;
        // An upload waiting for the bodies that showed no session under way:
        // those, which it must not outwait.
        std::set<Budget::Id> waitsFor;
    };

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }
    double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
    bool chance(double p) { return uniform(0, 1) < p; }

    void start(Client c) {
        const Budget::Id id = ++ids_;
        budget_.open(id, c.page ? Budget::Kind::page : Budget::Kind::anonymous, c.length, now_);
        ++underWay(c);
        clients_.emplace(id, std::move(c));
    }
    void startUpload(std::size_t size, double pace, std::size_t first) {
        Client c;
        c.page = true;
        c.length = size;
        c.session = session_;
        c.pace = pace;
        c.queued = static_cast<double>(std::min(first, size));
        start(std::move(c));
        ++uploads_;
    }
    // Those under way: uploads, and each tab's calls.
    int& underWay(const Client& c) { return underWay_[static_cast<std::size_t>(c.tab + 1)]; }
    // It has ended: it is forgotten once the step is over.
    void end(Budget::Id id) {
        Client& c = clients_.at(id);
        c.at = At::done;
        --underWay(c);
        ended_.push_back(id);
    }

    void arrive() {
        if (mix_.sessionsEnd && chance(0.01 / 40)) ++session_;  // one every 40 s or so
        if (mix_.uploadsUnderWay > underWay_[0] && chance(0.01)) {
            const std::size_t size = chance(0.3) ? httpMaxCaptureBody
                                                 : static_cast<std::size_t>(logUniform(100e3, httpMaxCaptureBody));
            const std::size_t first = chance(0.5) ? 1u << 20 : static_cast<std::size_t>(uniform(0, 17 << 20));
            startUpload(size, logUniform(64 << 10, 4 << 20), first);
        }
        if (ticks_++ % 10 != 0) return;  // the tabs' calls, every 100 ms
        for (int tab = 0; tab < mix_.tabs; ++tab) {
            if (underWay_[static_cast<std::size_t>(tab + 1)] >= 3) continue;
            Client c;
            c.tab = tab;
            c.length = chance(mix_.largeCalls) ? static_cast<std::size_t>(uniform(httpCallRoom + 1, httpMaxBody))
                                                : static_cast<std::size_t>(logUniform(1000, httpCallRoom));
            c.pace = logUniform(1 << 20, 64 << 20);
            // One a receive holds goes whole to the host: the budget never sees it.
            if (c.length <= httpReceiveChunk) continue;
            start(std::move(c));
            ++calls_;
        }
    }

    void send() {
        for (auto& [id, c] : clients_) {
            if (c.at == At::done) continue;
            if (c.page && now_ >= c.pausedUntil && chance(0.002))
                c.pausedUntil = now_ + std::chrono::milliseconds(static_cast<int>(uniform(300, 2500)));
            if (now_ >= c.pausedUntil) c.queued += c.pace * std::chrono::duration<double>(kStep).count();
            const auto wanted = static_cast<std::size_t>(std::min(c.queued, static_cast<double>(c.length)));
            if (wanted == c.length && c.lastByte == Clock::time_point::max()) c.lastByte = now_;
            c.arrived = std::min(wanted, c.received + kKernel);
        }
    }

    // What the front does until nothing changes: reads, asks, answers,
    // expires, looks at sessions, serves the line.
    void settle() {
        for (bool changed = true; changed;) {
            changed = false;
            for (auto& [id, c] : clients_) changed = step(id, c) || changed;
            if (now_ >= budget_.nextDue()) budget_.expire(now_);
            changed = takeRefused() || changed;
            for (const Budget::Id id : budget_.pagesToLookAt(now_))
                if (clients_.at(id).session != session_) changed = drop(id) || changed;
            for (const Budget::Granted& g : budget_.serve(now_)) {
                Client& c = clients_.at(g.id);
                c.end = g.end;
                c.at = At::reading;
                changed = true;
            }
            changed = takeRefused() || changed;
        }
    }

    bool step(Budget::Id id, Client& c) {
        switch (c.at) {
            case At::reading: {
                const std::size_t got = std::min(c.arrived, c.end);
                if (got > c.received) {
                    c.received = got;
                    budget_.progress(id, now_);
                }
                if (c.received < c.end) return false;
                if (c.end == c.length) {
                    budget_.answering(id);
                    c.at = At::answering;
                    c.answerAt = now_ + std::chrono::milliseconds(
                                            static_cast<int>(c.page ? uniform(50, 600) : uniform(1, 100)));
                } else {
                    c.at = At::asking;
                }
                return true;
            }
            case At::asking: {
                const std::size_t here = c.arrived - c.received;
                if (c.page && here == 0) return false;  // asks once its next bytes begin to come
                if (c.page && c.session != session_) return drop(id);
                const Budget::Step s = budget_.ask(id, c.received, here, here >= kKernel, now_);
                switch (s.then) {
                    case Then::read:
                        c.end = s.bytes;
                        c.at = At::reading;
                        return true;
                    case Then::line:
                        c.at = At::line;
                        return true;
                    case Then::more:
                        return false;
                    case Then::refused:
                        return refuse(id, "refused a place in the line");
                }
                return false;
            }
            case At::answering:
                if (now_ < c.answerAt) return false;
                budget_.giveBack(id);
                end(id);
                if (!c.page && c.length <= httpCallRoom) latest_ = std::max(latest_, now_ - c.lastByte);
                if (!c.page && c.length <= httpCallRoom && now_ - c.lastByte > kLate)
                    broken_ = describe(id, "a call answered " + seconds(now_ - c.lastByte) + " after its last byte");
                return true;
            case At::line:
            case At::done:
                return false;
        }
        return false;
    }

    bool drop(Budget::Id id) {
        budget_.giveBack(id);
        end(id);
        return true;
    }
    bool refuse(Budget::Id id, const std::string& what) {
        const Client& c = clients_.at(id);
        if (c.page || c.length <= httpCallRoom) broken_ = describe(id, what);
        budget_.giveBack(id);
        end(id);
        return true;
    }
    bool takeRefused() {
        bool any = false;
        for (const Budget::Refused& r : budget_.refused()) any = refuse(r.id, "refused") || any;
        return any;
    }

    bool check() {
        if (!broken_.empty()) return fail(broken_);
        for (const Budget::Id id : ended_) clients_.erase(id);
        ended_.clear();
        if (budget_.held() > kFront.total) return fail("more held than the budget");
        std::size_t uploads = 0;
        bool moving = false;
        for (const auto& [id, c] : clients_) {
            if (c.at == At::done) continue;
            if (c.page && c.end > 0) uploads += c.length;
            moving = moving || c.at == At::reading || c.at == At::answering || (c.at == At::asking && c.end > 0);
            const Hold hold = budget_.waitsFor(id);
            if ((hold != Hold::nothing) != (c.at == At::line)) return fail(describe(id, "named no rule, or one wrongly"));
        }
        if (uploads > httpPagesMost) return fail("the uploads begun passed their bound");
        if (budget_.waiting() > 0 && !moving) return fail("bodies wait and nothing could wake them");
        for (auto& [id, c] : clients_) {
            if (!c.page || c.at != At::line || budget_.waitsFor(id) != Hold::room) {
                c.waitsFor.clear();
                continue;
            }
            if (c.waitsFor.empty()) {
                for (const auto& [other, o] : clients_)
                    if (!o.page && o.at != At::done && (o.end > 0 || o.at == At::answering)) c.waitsFor.insert(other);
                if (c.waitsFor.empty()) return fail(describe(id, "an upload waits for calls when none are under way"));
            } else if (std::none_of(c.waitsFor.begin(), c.waitsFor.end(),
                                    [&](Budget::Id o) { return clients_.contains(o); })) {
                return fail(describe(id, "an upload outwaited the calls that were under way"));
            }
        }
        return true;
    }

    static std::string seconds(Clock::duration d) {
        return std::to_string(std::chrono::duration<double>(d).count()) + " s";
    }
    std::string describe(Budget::Id id, const std::string& what) const {
        const Client& c = clients_.at(id);
        return what + ": " + (c.page ? "upload " : "call ") + std::to_string(id) + " of " + std::to_string(c.length) +
               " bytes, " + std::to_string(c.received) + " read";
    }
    bool fail(const std::string& what) {
        ADD_FAILURE() << mix_.name << " (seed " << mix_.seed << "), at " << seconds(now_ - t0) << ": " << what;
        return false;
    }

    Mix mix_;
    std::mt19937 random_;
    Budget budget_;
    std::map<Budget::Id, Client> clients_;  // under way
    std::vector<Budget::Id> ended_;
    std::array<int, 3> underWay_{};  // uploads, and each tab's calls
    Budget::Id ids_ = 0;
    Clock::time_point now_;
    std::uint64_t ticks_ = 0;
    int session_ = 0;
    std::size_t calls_ = 0, uploads_ = 0;
    Clock::duration latest_{0};
    std::string broken_;
};

TEST(BodyBudgetOnTheFrontsLimits, ThePageAtWorkKeepsEveryPromise) {
    // Two tabs' calls beside uploads from a slow share, begun at once.
    const std::pair<const char*, std::vector<std::size_t>> slow[] = {
        {"two tabs beside four 25 MiB uploads", std::vector<std::size_t>(4, httpMaxCaptureBody)},
        {"two tabs beside 3 x 18 MiB", std::vector<std::size_t>(3, 18u << 20)},
        {"two tabs beside 25 + 25 + 13 MiB", {httpMaxCaptureBody, httpMaxCaptureBody, 13u << 20}},
        {"two tabs beside 4 x 15 MiB", std::vector<std::size_t>(4, 15u << 20)},
    };
    std::vector<PageAtWork::Mix> mixes;
    for (const auto& [name, uploads] : slow) {
        PageAtWork::Mix& mix = mixes.emplace_back();
        mix.name = name;
        mix.seed = static_cast<std::uint32_t>(mixes.size());
        mix.uploadsFirst = uploads;
        mix.tabs = 2;
        mix.arrivals = std::chrono::seconds(60);
    }
    // Then mixes drawn from their seeds: how many uploads at once, tabs,
    // calls past the room, sessions ending.
    for (std::uint32_t seed = 5; seed <= 16; ++seed) {
        std::mt19937 r(seed);
        PageAtWork::Mix& mix = mixes.emplace_back();
        mix.name = "drawn";
        mix.seed = seed;
        mix.uploadsUnderWay = 1 + static_cast<int>(r() % 5);
        mix.tabs = 1 + static_cast<int>(r() % 2);
        mix.largeCalls = r() % 2 ? 0.05 : 0.0;
        mix.sessionsEnd = r() % 2 == 0;
    }
    for (const PageAtWork::Mix& mix : mixes) {
        PageAtWork page(mix);
        EXPECT_TRUE(page.run());
        std::cout << "tolvek-test: " << mix.name << " (seed " << mix.seed << "): " << page.uploads() << " uploads, "
                  << page.calls() << " calls, the latest answered "
                  << std::chrono::duration<double>(page.latest()).count() << " s after its last byte\n";
    }
}

}  // namespace
}  // namespace tolvek
