// Blob transfers against a stub storage service on 127.0.0.1 that logs every
// request and answers as each test scripts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "TolvekHelper/host/storage_client.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/trickle.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::sendAll;
using namespace std::chrono_literals;

// ---- stub storage service ------------------------------------------------

struct Request {
    // Method and target are split from the request line at its first two spaces.
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Returns the first header with this exact name; names are stored lower-cased, so callers pass
    // lower case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// Whole sends the body with a Content-Length, which declaredLength can override. Truncated
// announces twice the body's size and sends only the body. Stall sends nothing. Chunked streams
// streamBytes bytes of 'z' in chunks of at most 1 MiB.
struct Reply {
    enum class Body { Whole, Stall, Chunked, Truncated };
    int status = 200;
    std::vector<std::string> headerLines;
    std::string body;
    Body mode = Body::Whole;
    std::uint64_t streamBytes = 0;      // Chunked: body bytes to stream
    std::optional<std::uint64_t> declaredLength;  // Whole: a Content-Length of its own
};

// One connection at a time, each closed after its answer; every accepted
// request is logged. Reads and waits are bounded so that a test never hangs.
class StubStorage {
public:
    // Binding loopback with port 0 lets the kernel pick a free port, which getsockname then reads
    // back. The serving thread starts only after port_ is known.
    explicit StubStorage(std::function<Reply(const Request&)> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Throwing here ends construction before any thread exists, so the destructor is never
        // needed for a half-built stub.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("stub listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is raised before the join. serve polls every 20 ms, and the Stall and Chunked loops
    // also check stop_, so the join does not wait out their time limits.
    ~StubStorage() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    StubStorage(const StubStorage&) = delete;
    StubStorage& operator=(const StubStorage&) = delete;

    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the mutex, because the serving thread appends while tests read.
    std::vector<Request> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // Body bytes that the last streamed answer got into the socket.
    std::uint64_t streamed() const { return streamed_; }

private:
    // Serves one connection at a time. A connection whose request cannot be read in full is closed
    // without being logged or answered.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll is what lets the loop notice stop_ soon after the destructor sets it.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (auto r = readRequest(c)) {
                {
                    std::lock_guard lock(mu_);
                    log_.push_back(*r);
                }
                answer(c, script_(*r));
            }
            ::close(c);
        }
    }

    // Waits at most 5 s for data; false when the peer closed or time ran out.
    bool readMore(int c, std::string& buf) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until the blank line that ends the head, then parses the request line and each header.
    // Names are lower-cased and leading spaces are trimmed from values. It then reads on until the
    // body reaches Content-Length, and with no Content-Length the body is whatever arrived with
    // the head. For example, "POST /x HTTP/1.1" gives method POST and target /x.
    std::optional<Request> readRequest(int c) {
        std::string buf;
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(c, buf)) return std::nullopt;
        Request r;
        std::string head = buf.substr(0, end);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        std::size_t sp1 = first.find(' ');
        std::size_t sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // With only a request line in the head, pos starts at the end and no headers are parsed.
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // A line with nothing after its colon gets an empty value.
            std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            r.headers.emplace_back(name, value);
            pos = e + 2;
        }
        // Bytes that arrived after the blank line are already part of the body.
        r.body = buf.substr(end + 4);
        while (r.body.size() < length)
            if (!readMore(c, r.body)) return std::nullopt;
        return r;
    }

    // Every answer says Connection: close, matching serve, which closes each connection after
    // answering.
    void answer(int c, const Reply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nConnection: close\r\n";
        for (const auto& h : reply.headerLines) head += h + "\r\n";
        switch (reply.mode) {
            case Reply::Body::Whole:
                // declaredLength lets the header claim a size other than what is sent, as the
                // size-cap test does with 4096 bytes under a larger claim.
                head += "Content-Length: " + std::to_string(reply.declaredLength.value_or(reply.body.size())) +
                        "\r\n\r\n";
                sendAll(c, head + reply.body);
                return;
            case Reply::Body::Truncated:
                // For example, 100 bytes are sent under "Content-Length: 200" and the connection
                // then closes, so the client sees the body end short.
                head += "Content-Length: " + std::to_string(reply.body.size() * 2) + "\r\n\r\n";
                sendAll(c, head + reply.body);
                return;
            case Reply::Body::Stall: {
                // Nothing is answered until the client gives up or the stub stops.
                const auto until = Clock::now() + 10s;
                while (!stop_ && Clock::now() < until) {
                    pollfd p{c, POLLIN, 0};
                    char tmp[256];
                    // Ends early once the client closes its side, which recv reports as 0 or an
                    // error.
                    if (::poll(&p, 1, 20) > 0 && ::recv(c, tmp, sizeof tmp, 0) <= 0) return;
                }
                return;
            }
            case Reply::Body::Chunked: {
                head += "Transfer-Encoding: chunked\r\n\r\n";
                if (!sendAll(c, head)) return;
                // Reset for each answer. The test reads it from its own thread to see how far the
                // stream got.
                streamed_ = 0;
                const std::string block(1 << 20, 'z');
                while (streamed_ < reply.streamBytes && !stop_) {
                    // For 26214446 bytes, this gives 25 chunks of 1048576 bytes and one of 46.
                    const std::uint64_t n = std::min<std::uint64_t>(block.size(), reply.streamBytes - streamed_);
                    char size[32];
                    // Each chunk's size goes out in hex, for example "100000" for 1048576.
                    std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
                    if (!sendAll(c, size) || !sendAll(c, std::string_view(block).substr(0, n)) ||
                        !sendAll(c, "\r\n")) {
                        return;
                    }
                    streamed_ += n;
                }
                // The zero-size chunk ends the body, and is sent only when the whole stream got
                // through.
                sendAll(c, "0\r\n\r\n");
                return;
            }
        }
    }

    std::function<Reply(const Request&)> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> streamed_{0};
    mutable std::mutex mu_;
    std::vector<Request> log_;
};

// A Whole answer with the given status and body and no extra headers.
Reply status(int code, std::string body = "") {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

// ---- fixture --------------------------------------------------------------

constexpr std::string_view kFamily = "0b0e6f4c-2d1a-4c3e-9f5b-7a8d9e0f1a2b";
constexpr std::string_view kDoc = "5f1d2c3b-4a59-4687-a8b9-c0d1e2f3a4b5";
constexpr std::string_view kBlob = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Contains '+', '/', '=' and two spaces, which the client must pass on as they are.
const std::string kAuth = "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig+/=  tail";
const std::string kApiKey = "anon-key.with.dots";

// Downloads use the authenticated vault route, and uploads the plain vault route; both end in
// family, document and blob ids.
std::string downloadPath(std::string_view doc = kDoc, std::string_view blob = kBlob) {
    return "/storage/v1/object/authenticated/vault/family/" + std::string(kFamily) + "/" + std::string(doc) + "/" +
           std::string(blob);
}
std::string uploadPath(std::string_view doc = kDoc, std::string_view blob = kBlob) {
    return "/storage/v1/object/vault/family/" + std::string(kFamily) + "/" + std::string(doc) + "/" +
           std::string(blob);
}

// The dictionary the client reads the target URL and both credentials from.
Json source(const std::string& url, std::string auth = kAuth, std::string apikey = kApiKey) {
    return Json{{"url", url}, {"authorization", std::move(auth)}, {"apikey", std::move(apikey)}};
}

Dict dict(const Json& j) { return *Dict::make(j); }

class StorageClientTest : public ::testing::Test {
protected:
    // Runs once before the suite, so every client made afterwards sees no proxy settings.
    static void SetUpTestSuite() {
        // A proxy from the environment would take the loopback traffic away.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
    }

    // Every test starts with a 5000-byte outbox blob. i*7 mod 256 reaches all 256 byte values,
    // zero included, because 7 and 256 share no factor; for example, byte 37 is 259 mod 256 = 3.
    // Any text conversion on upload would therefore show in the body check.
    void SetUp() override {
        blobFile_ = outboxFile(kDoc, kBlob);
        fileBytes_.resize(5000);
        for (std::size_t i = 0; i < fileBytes_.size(); ++i) fileBytes_[i] = static_cast<char>(i * 7 % 256);
        std::ofstream(blobFile_, std::ios::binary) << fileBytes_;
    }

    // Builds <tmp>/tk/outbox/<doc>/<blob><ext> and creates the folders but not the file.
    fs::path outboxFile(std::string_view doc, std::string_view blob, std::string_view ext = ".bin") {
        fs::path dir = tmp_.path() / "tk" / "outbox" / std::string(doc);
        fs::create_directories(dir);
        return dir / (std::string(blob) + std::string(ext));
    }

    // The one-second timeouts keep the failing cases short; basePath is appended to the client's
    // base URL.
    StorageClient client(std::uint16_t port, std::string_view basePath = "") const {
        return StorageClient("http://127.0.0.1:" + std::to_string(port) + std::string(basePath), tmp_.path(),
                             StorageClient::Timeouts{1s, 1s});
    }
    static std::string url(std::uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    test::TempDir tmp_;
    fs::path blobFile_;
    std::string fileBytes_;
};

void expectError(const PlatformError& e, std::string_view code, std::string_view detail) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.detail, detail);
}

// ---- the requests --------------------------------------------------------

TEST_F(StorageClientTest, DownloadSendsTheCredentialsUnchanged) {
    // A NUL and a 0xff byte in the blob would show up any handling of the body as a C string or
    // text.
    const std::string blob("\x00\x01sealed\xff", 9);
    StubStorage stub([&](const Request&) { return status(200, blob); });
    auto c = client(stub.port());

    auto got = c.download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(got->begin(), got->end()), blob);
    // An empty credential is still sent, as an empty header.
    ASSERT_TRUE(c.download(dict(source(url(stub.port(), downloadPath()), kAuth, "")), kDoc, kBlob));

    auto log = stub.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, downloadPath());
    EXPECT_EQ(log[0].header("authorization"), kAuth);
    EXPECT_EQ(log[0].header("apikey"), kApiKey);
    EXPECT_EQ(log[0].body, "");
    // The empty apikey is still present as a header: header() returns an empty string, not
    // nullopt.
    EXPECT_EQ(log[1].header("apikey"), "");
}

// The file is posted raw: x-upsert false, octet-stream, and a Content-Length equal to the file
// size.
TEST_F(StorageClientTest, UploadSendsTheFileAsItIs) {
    StubStorage stub([](const Request&) { return status(200, R"({"Key":"x"})"); });
    auto c = client(stub.port());
    ASSERT_TRUE(c.upload(blobFile_.string(), dict(source(url(stub.port(), uploadPath())))));
    auto log = stub.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, uploadPath());
    EXPECT_EQ(log[0].header("authorization"), kAuth);
    EXPECT_EQ(log[0].header("apikey"), kApiKey);
    EXPECT_EQ(log[0].header("x-upsert"), "false");
    EXPECT_EQ(log[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(log[0].header("content-length"), std::to_string(fileBytes_.size()));
    // No Expect header, so the body follows the head without waiting for a 100 Continue.
    EXPECT_FALSE(log[0].header("expect"));
    EXPECT_EQ(log[0].body, fileBytes_);
}

// Only a 200 with a non-empty body returns the body. An empty 200 and every other status fail with
// detail "storage": 400 and 404 give forbidden, 401 gives auth, and anything else gives network.
// Each case makes exactly one request.
TEST_F(StorageClientTest, DownloadStatusTable) {
    struct Case {
        int status;
        std::string body;
        std::string code;  // empty: the body is returned
    } cases[] = {
        {200, "ct", ""},
        {200, "", "E_SRV_NETWORK"},
        {400, "x", "E_SRV_FORBIDDEN"},
        {404, "", "E_SRV_FORBIDDEN"},
        {401, "", "E_SRV_AUTH"},
        {403, "", "E_SRV_NETWORK"},
        {409, "", "E_SRV_NETWORK"},
        {500, "ct", "E_SRV_NETWORK"},
        {204, "", "E_SRV_NETWORK"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        StubStorage stub([&](const Request&) { return status(k.status, k.body); });
        auto got = client(stub.port()).download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
        if (k.code.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(std::string(got->begin(), got->end()), k.body);
        } else {
            ASSERT_FALSE(got);
            expectError(got.error(), k.code, "storage");
        }
        EXPECT_EQ(stub.log().size(), 1u);
    }
}

// An upload counts as done on 200, on 409, or when the body, read as UTF-8, holds a duplicate
// marker, whatever the status. The cases show that matching ignores case but not spacing, so a
// space after the colon or two spaces between the words does not match. Otherwise 401 gives
// E_AUTH, 403 gives E_RLS and anything else E_STORAGE.
TEST_F(StorageClientTest, UploadStatusTable) {
    struct Case {
        int status;
        std::string body;
        std::string code;  // empty: uploaded
    } cases[] = {
        {200, "", ""},
        {409, "", ""},
        {400, R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})", ""},
        {400, "DUPLICATE KEY", ""},
        {500, "object Already Exists", ""},
        {400, R"({"STATUSCODE":"409"})", ""},
        // Any status whose body says duplicate counts, a refusal included.
        {401, "duplicate", ""},
        {403, "duplicate", ""},
        {401, "invalid jwt", "E_AUTH"},
        {403, "row-level security", "E_RLS"},
        {400, "bad request", "E_STORAGE"},
        {500, "", "E_STORAGE"},
        {201, "", "E_STORAGE"},
        {400, R"({"statusCode": "409"})", "E_STORAGE"},
        {400, "already  exists", "E_STORAGE"},
        {400, std::string("duplicate\xff", 10), "E_STORAGE"},  // not UTF-8: read as no text
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        SCOPED_TRACE(k.body);
        StubStorage stub([&](const Request&) { return status(k.status, k.body); });
        auto done = client(stub.port()).upload(blobFile_.string(), dict(source(url(stub.port(), uploadPath()))));
        if (k.code.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            expectError(done.error(), k.code, "storage");
        }
        EXPECT_EQ(stub.log().size(), 1u);
    }
}

// The stub is destroyed at the end of this block, so nothing listens on the port any more.
// Download and upload then report their own codes and details.
TEST_F(StorageClientTest, NoAnswerIsANetworkFailure) {
    std::uint16_t port;
    {
        StubStorage gone([](const Request&) { return status(200); });
        port = gone.port();
    }
    auto c = client(port);
    auto got = c.download(dict(source(url(port, downloadPath()))), kDoc, kBlob);
    ASSERT_FALSE(got);
    expectError(got.error(), "E_NET", "descarga");
    auto done = c.upload(blobFile_.string(), dict(source(url(port, uploadPath()))));
    ASSERT_FALSE(done);
    expectError(done.error(), "E_NETWORK", "subida");
}

// With one-second timeouts, both stalled transfers fail and together finish inside 6 s.
TEST_F(StorageClientTest, StalledServiceEndsAfterTheIdleTimeout) {
    StubStorage stub([](const Request&) {
        Reply r;
        r.mode = Reply::Body::Stall;
        return r;
    });
    auto c = client(stub.port());
    const auto start = Clock::now();
    auto got = c.download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
    ASSERT_FALSE(got);
    expectError(got.error(), "E_NET", "descarga");
    // libcurl averages the speed over a few seconds, so a file just sent
    // would keep the upload "moving" for a while: the stalled upload is empty.
    fs::path empty = outboxFile(kDoc, "empty");
    // Creates the empty file for the stalled upload.
    std::ofstream{empty};
    auto done = c.upload(empty.string(), dict(source(url(stub.port(), uploadPath(kDoc, "empty")))));
    ASSERT_FALSE(done);
    expectError(done.error(), "E_NETWORK", "subida");
    EXPECT_LT(Clock::now() - start, 6s);
}

// A service that sends a byte every 100 ms never stalls; the deadline set by
// the transfer's size and the lowest rate ends it all the same. The idle
// time is three times the second a loaded machine may leave the service's
// thread unscheduled, which would look like a stall; where the size is
// known its share of the deadline is a second or more, so a transfer ended
// at the idle time alone shows too.
TEST_F(StorageClientTest, TrickledTransferEndsAtItsDeadline) {
    const StorageClient::Timeouts t{3s, 3s, 4000};  // 3 s, then 4000 bytes a second
    struct Case {
        std::string name;
        std::optional<std::uint64_t> declared;
        std::size_t uploadBytes;  // 0: a download
        std::chrono::milliseconds atLeast, atMost;
    } cases[] = {
        // 3 s + 8000 / 4000 B/s.
        {"download of an announced length", 8000, 0, 4900ms, 6500ms},
        // Without a length, the bytes received so far set it: about 3 s.
        {"download of unknown length", std::nullopt, 0, 2900ms, 4500ms},
        // 3 s + the file's 4000 bytes at 4000 B/s; the answer trickles.
        {"upload", 100, 4000, 3900ms, 5500ms},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The trickling service sends a declared length when the case has one, and a byte every
        // 100 ms as the comment above describes.
        test::TrickleStorage slow({k.declared, 100ms, 8000ms});
        const StorageClient c("http://127.0.0.1:" + std::to_string(slow.port()), tmp_.path(), t);
        const auto start = Clock::now();
        if (k.uploadBytes == 0) {
            auto got = c.download(dict(source(url(slow.port(), downloadPath()))), kDoc, kBlob);
            ASSERT_FALSE(got);
            expectError(got.error(), "E_NET", "descarga");
        } else {
            // 4000 bytes at 4000 B/s add 1 s to the 3 s, so the upload ends at about 4 s.
            std::ofstream(blobFile_, std::ios::binary | std::ios::trunc) << std::string(k.uploadBytes, 'u');
            auto done = c.upload(blobFile_.string(), dict(source(url(slow.port(), uploadPath()))));
            ASSERT_FALSE(done);
            expectError(done.error(), "E_NETWORK", "subida");
        }
        const auto took = Clock::now() - start;
        EXPECT_GE(took, k.atLeast);
        EXPECT_LT(took, k.atMost);
        // One request per case: a transfer ended at its deadline is not tried again.
        EXPECT_EQ(slow.requests(), 1);
    }
}

// The canceller waits until the download's request has reached the service, then cancels it; the
// download ends well under 2.5 s. The same token is then already cancelled for the upload.
TEST_F(StorageClientTest, CancelledTransferEndsAsIfUnanswered) {
    test::TrickleStorage slow;
    const StorageClient c("http://127.0.0.1:" + std::to_string(slow.port()), tmp_.path());
    // Both transfers are checked and prepared up front; download and upload then take the prepared
    // transfer and a cancel token.
    auto download = c.prepareDownload(dict(source(url(slow.port(), downloadPath()))), kDoc, kBlob);
    auto upload = c.prepareUpload(blobFile_.string(), dict(source(url(slow.port(), uploadPath()))));
    ASSERT_TRUE(download && upload);

    TransferCancel cancel;
    const auto start = Clock::now();
    std::thread canceller([&] {
        slow.waitForRequests(1, 5s);
        cancel.cancel();
    });
    auto got = c.download(*download, &cancel);
    canceller.join();
    ASSERT_FALSE(got);
    expectError(got.error(), "E_NET", "descarga");
    EXPECT_LT(Clock::now() - start, 2500ms);

    // Cancelled before it starts: no request at all.
    auto done = c.upload(*upload, &cancel);
    ASSERT_FALSE(done);
    expectError(done.error(), "E_NETWORK", "subida");
    // Gives a stray upload request time to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow.requests(), 1);
}

// A body cut short is no blob: nothing partial reaches the cache.
TEST_F(StorageClientTest, TruncatedBodyIsANetworkFailure) {
    // The stub announces 200 bytes and sends 100 before closing the connection.
    StubStorage stub([](const Request&) {
        Reply r = status(200, std::string(100, 'b'));
        r.mode = Reply::Body::Truncated;
        return r;
    });
    auto got = client(stub.port()).download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
    ASSERT_FALSE(got);
    expectError(got.error(), "E_NET", "descarga");
}

// ---- what is refused before any traffic ------------------------------------

TEST_F(StorageClientTest, UrlsOutsideTheBlobShapeAreRefused) {
    StubStorage stub([](const Request&) { return status(200, "ct"); });
    const std::string host = "127.0.0.1:" + std::to_string(stub.port());
    // Wraps to port 1 when the stub's port is 65535, so "other" is never the stub's own port.
    const std::string other = "127.0.0.1:" + std::to_string(stub.port() == 65535 ? 1 : stub.port() + 1);
    const std::string fam(kFamily);
    std::string upper = fam;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Each pair: a download URL and an upload URL that both must be refused.
    struct Case {
        std::string name;
        std::string download;
        std::string upload;
    } cases[] = {
        {"other port", "http://" + other + downloadPath(), "http://" + other + uploadPath()},
        {"no port", "http://127.0.0.1" + downloadPath(), "http://127.0.0.1" + uploadPath()},
        {"other host", "http://localhost:" + std::to_string(stub.port()) + downloadPath(),
         "http://localhost:" + std::to_string(stub.port()) + uploadPath()},
        {"other scheme", "https://" + host + downloadPath(), "https://" + host + uploadPath()},
        {"query", "http://" + host + downloadPath() + "?download=1", "http://" + host + uploadPath() + "?x=1"},
        {"empty query", "http://" + host + downloadPath() + "?", "http://" + host + uploadPath() + "?"},
        {"fragment", "http://" + host + downloadPath() + "#f", "http://" + host + uploadPath() + "#"},
        {"user info", "http://u:p@" + host + downloadPath(), "http://u@" + host + uploadPath()},
        {"upper-case family", "http://" + host + "/storage/v1/object/authenticated/vault/family/" + upper + "/" +
                                  std::string(kDoc) + "/" + std::string(kBlob),
         "http://" + host + "/storage/v1/object/vault/family/" + upper + "/" + std::string(kDoc) + "/" +
             std::string(kBlob)},
        {"other document", "http://" + host + downloadPath("other", kBlob),
         "http://" + host + uploadPath("other", kBlob)},
        {"other blob", "http://" + host + downloadPath(kDoc, "other"), "http://" + host + uploadPath(kDoc, "other")},
        {"each other's route", "http://" + host + uploadPath(), "http://" + host + downloadPath()},
        {"trailing slash", "http://" + host + downloadPath() + "/", "http://" + host + uploadPath() + "/"},
        {"other bucket", "http://" + host + "/storage/v1/object/authenticated/public/family/" + fam + "/" +
                             std::string(kDoc) + "/" + std::string(kBlob),
         "http://" + host + "/storage/v1/object/public/family/" + fam + "/" + std::string(kDoc) + "/" +
             std::string(kBlob)},
        // Decoded, these read as the right path; the service would resolve
        // them to another object.
        {"encoded slash", "http://" + host + "/storage/v1/object/authenticated/vault/family/" + fam + "/" +
                              std::string(kDoc) + "%2F" + std::string(kBlob),
         "http://" + host + "/storage/v1/object/vault/family/" + fam + "/" + std::string(kDoc) + "%2f" +
             std::string(kBlob)},
        {"dot segment", "http://" + host + "/storage/v1/object/authenticated/vault/family/x/../" + fam + "/" +
                            std::string(kDoc) + "/" + std::string(kBlob),
         "http://" + host + "/storage/v1/object/./vault/family/" + fam + "/" + std::string(kDoc) + "/" +
             std::string(kBlob)},
        {"no url", "not a url", "127.0.0.1" + uploadPath()},
        {"space", "http://" + host + downloadPath() + " x", "http://" + host + uploadPath() + " x"},
    };
    // One client for all the cases.
    auto c = client(stub.port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = c.download(dict(source(k.download)), kDoc, kBlob);
        ASSERT_FALSE(got);
        expectError(got.error(), "E_ARG", "url");
        auto done = c.upload(blobFile_.string(), dict(source(k.upload)));
        ASSERT_FALSE(done);
        expectError(done.error(), "E_ARG", "url");
    }
    // An id of ".." would otherwise match an encoded dot segment literally.
    auto dots = c.download(dict(source("http://" + host + downloadPath("%2E%2E", kBlob))), "..", kBlob);
    // An id of ".." with an encoded dot segment is refused before any request is sent.
    ASSERT_FALSE(dots);
    expectError(dots.error(), "E_ARG", "url");
    // No refused URL produced any traffic.
    EXPECT_TRUE(stub.log().empty());

    // The checked ids may be spelt with escapes: the service decodes them too.
    ASSERT_TRUE(c.download(dict(source("http://" + host + downloadPath("%35" + std::string(kDoc.substr(1)), kBlob))),
                           kDoc, kBlob));
}

// With either "/proxy" or "/proxy/" as base, a URL is accepted only with the "/proxy" prefix. Per
// base, the bare URL is refused without a request and the download and upload are sent, which
// makes four logged requests in all.
TEST_F(StorageClientTest, BasePathPrefixesEveryAcceptedUrl) {
    StubStorage stub([](const Request&) { return status(200, "ct"); });
    for (std::string_view base : {"/proxy", "/proxy/"}) {
        SCOPED_TRACE(base);
        auto c = client(stub.port(), base);
        auto bare = c.download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
        ASSERT_FALSE(bare);
        expectError(bare.error(), "E_ARG", "url");
        EXPECT_TRUE(c.download(dict(source(url(stub.port(), "/proxy" + downloadPath()))), kDoc, kBlob));
        EXPECT_TRUE(c.upload(blobFile_.string(), dict(source(url(stub.port(), "/proxy" + uploadPath())))));
    }
    auto log = stub.log();
    ASSERT_EQ(log.size(), 4u);
    // The first two log entries come from the "/proxy" client: its download, then its upload.
    EXPECT_EQ(log[0].target, "/proxy" + downloadPath());
    EXPECT_EQ(log[1].target, "/proxy" + uploadPath());
}

// Each source is refused with a detail naming the field at fault, and no request is sent. A
// missing or non-string value fails, as does a null one, and so does any CR, LF or NUL byte inside
// a value.
TEST_F(StorageClientTest, MissingOrBrokenArgumentsAreRefused) {
    StubStorage stub([](const Request&) { return status(200, "ct"); });
    auto c = client(stub.port());
    const std::string good = url(stub.port(), downloadPath());
    struct Case {
        Json source;
        std::string detail;
    } cases[] = {
        {Json{{"authorization", kAuth}, {"apikey", kApiKey}}, "url"},
        {Json{{"url", 7}, {"authorization", kAuth}, {"apikey", kApiKey}}, "url"},
        {Json{{"url", good}, {"apikey", kApiKey}}, "authorization"},
        {Json{{"url", good}, {"authorization", kAuth}}, "apikey"},
        {Json{{"url", good}, {"authorization", kAuth}, {"apikey", nullptr}}, "apikey"},
        // A line break would smuggle in headers of its own.
        {source(good, "Bearer x\r\nx-upsert: true"), "authorization"},
        {source(good, kAuth, "k\nCookie: a=b"), "apikey"},
        {source(good, std::string("Bearer x\0y", 10)), "authorization"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.source.dump());
        auto got = c.download(dict(k.source), kDoc, kBlob);
        ASSERT_FALSE(got);
        expectError(got.error(), "E_ARG", k.detail);
    }
    EXPECT_TRUE(stub.log().empty());
}

// An upload file must sit at <root>/tk/outbox/<doc>/<blob>.bin, with a lower-case extension and no
// ".." component. Its document and blob ids must also match the target URL.
TEST_F(StorageClientTest, UploadSendsOnlyAnOutboxBlobToItsOwnObject) {
    StubStorage stub([](const Request&) { return status(200); });
    auto c = client(stub.port());
    const std::string target = url(stub.port(), uploadPath());
    fs::path outbox = tmp_.path() / "tk" / "outbox";
    fs::path direct = outbox / (std::string(kBlob) + ".bin");
    std::ofstream(direct) << "x";
    fs::path capital = outboxFile(kDoc, kBlob, ".BIN");
    std::ofstream(capital) << "x";
    fs::path outside = tmp_.path() / "tk" / std::string(kDoc) / (std::string(kBlob) + ".bin");
    fs::create_directories(outside.parent_path());
    std::ofstream(outside) << "x";

    // This path resolves to the one called direct above, but the ".." component alone gets it
    // refused.
    const fs::path backOut = outbox / std::string(kDoc) / ".." / (std::string(kBlob) + ".bin");
    for (const fs::path& p : {direct, capital, outside, backOut}) {
        SCOPED_TRACE(p);
        auto done = c.upload(p.string(), dict(source(target)));
        ASSERT_FALSE(done);
        expectError(done.error(), "E_ARG", "outbox");
    }

    // Another blob of the same document cannot go to this blob's object.
    fs::path sibling = outboxFile(kDoc, "other");
    std::ofstream(sibling) << "x";
    auto done = c.upload(sibling.string(), dict(source(target)));
    ASSERT_FALSE(done);
    // The file is in the outbox but named for another blob, so it is the URL that fails to match.
    expectError(done.error(), "E_ARG", "url");

    // A symbolic link is judged, and named, by the file it points to.
    fs::path link = outboxFile("linkdoc", kBlob);
    fs::create_symlink(sibling, link);
    // The link's own name matches the URL, but the target's blob id does not, so the URL is
    // refused.
    auto linked = c.upload(link.string(), dict(source(url(stub.port(), uploadPath("linkdoc", kBlob)))));
    ASSERT_FALSE(linked);
    expectError(linked.error(), "E_ARG", "url");

    // A file gone after the caller's check: the file system's error, no request.
    fs::path vanished = outboxFile(kDoc, "gone");
    // The missing file makes the upload throw rather than return an error, and no request is sent.
    EXPECT_THROW((void)c.upload(vanished.string(), dict(source(url(stub.port(), uploadPath(kDoc, "gone"))))),
                 fs::filesystem_error);
    EXPECT_TRUE(stub.log().empty());
}

// The 302 is treated as a final answer: download gives E_SRV_NETWORK and upload E_STORAGE. Only
// the two original targets are ever requested.
TEST_F(StorageClientTest, RedirectIsNotFollowed) {
    StubStorage stub([&](const Request& r) {
        Reply reply = status(302);
        reply.headerLines.push_back("Location: " + (r.method == "GET" ? downloadPath(kDoc, "elsewhere")
                                                                      : uploadPath(kDoc, "elsewhere")));
        return reply;
    });
    auto c = client(stub.port());
    auto got = c.download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
    ASSERT_FALSE(got);
    expectError(got.error(), "E_SRV_NETWORK", "storage");
    auto done = c.upload(blobFile_.string(), dict(source(url(stub.port(), uploadPath()))));
    ASSERT_FALSE(done);
    expectError(done.error(), "E_STORAGE", "storage");
    auto log = stub.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, downloadPath());
    EXPECT_EQ(log[1].target, uploadPath());
}

TEST_F(StorageClientTest, CookiesAreNeverSentBack) {
    StubStorage stub([](const Request&) {
        Reply r = status(200, "ct");
        r.headerLines.push_back("Set-Cookie: sid=s3cr3t; Path=/");
        return r;
    });
    auto c = client(stub.port());
    // Two rounds, so the second requests would carry any cookie kept from the first round's
    // answers.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob));
        ASSERT_TRUE(c.upload(blobFile_.string(), dict(source(url(stub.port(), uploadPath())))));
    }
    auto log = stub.log();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& r : log) EXPECT_FALSE(r.header("cookie")) << r.target;
}

// ---- the size cap -----------------------------------------------------------

TEST_F(StorageClientTest, DownloadIsCappedAtTheLargestEnvelope) {
    const std::uint64_t cap = tkMaxBlobEnvelopeBytes;
    // The test also pins the cap's exact value, so any change to it shows here.
    EXPECT_EQ(cap, 26214446u);
    struct Case {
        std::string name;
        Reply reply;
        bool ok;
    };
    // A chunked answer has no Content-Length, so the client can only count the bytes as they
    // arrive.
    auto chunked = [](std::uint64_t n) {
        Reply r;
        r.mode = Reply::Body::Chunked;
        r.streamBytes = n;
        return r;
    };
    // Sends 4096 bytes but announces n, so the header alone decides whether the answer is over the
    // cap.
    auto declared = [](std::uint64_t n) {
        Reply r = status(200, std::string(4096, 'z'));
        r.declaredLength = n;
        return r;
    };
    Case cases[] = {
        {"exactly the cap, no length", chunked(cap), true},
        {"one byte more, no length", chunked(cap + 1), false},
        // The stub would stream 1 GiB; the client stops reading at the cap.
        {"endless, no length", chunked(std::uint64_t{1} << 30), false},
        {"declared one byte more", declared(cap + 1), false},
        {"declared 3 GiB", declared(std::uint64_t{3} << 30), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        StubStorage stub([&](const Request&) { return k.reply; });
        auto got = client(stub.port()).download(dict(source(url(stub.port(), downloadPath()))), kDoc, kBlob);
        if (k.ok) {
            ASSERT_TRUE(got) << got.error();
            // Exactly the cap is accepted and returned whole.
            EXPECT_EQ(got->size(), cap);
        } else {
            ASSERT_FALSE(got);
            expectError(got.error(), "E_SRV_NETWORK", "storage");
            // What the stub got into the socket is bounded by the cap plus
            // the socket buffers, never the whole stream.
            EXPECT_LT(stub.streamed(), cap + (std::uint64_t{32} << 20));
        }
    }
}

}  // namespace
}  // namespace tolvek
