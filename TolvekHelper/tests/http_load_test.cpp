// The HTTP front under hostile and careless local clients, each a bounded
// loopback load that ends by itself: deeply nested or very wide JSON, large
// bodies sent without an allowed origin, bodies in flight beyond the shared
// budget, bodies dripped to hold it while the page uploads, captures naming
// sessions the host does not know, windows left unfilled, heads whose bodies
// never come, hundreds of stalled connections, a head dripped in slowly, a
// connection table kept full; and another account's process, which the
// agent does not serve, running such loads. The real program is
// driven for the deep and wide JSON and for running out of descriptors, and
// its Release build for the memory a burst leaves behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/tests/support/e2e.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/on_exit.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AfterRequest;
using test::connectLoopback;
using test::exchange;
using test::httpRequest;
using test::readUntilClosed;
using test::sendAll;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOrigin = "http://localhost:8084";
constexpr const char* kHeartbeatCall = R"({"method":"heartbeat","args":[0,null]})";
constexpr const char* kHeartbeatAnswer = R"({"ok":{"active":false}})";
constexpr const char* kUnreadable = R"({"error":{"code":"E_INTERNAL"}})";

// Answers "heartbeat" at once; captures wait at a gate the test opens, as
// calls wait for the core queue.
class GatedHost final : public RequestHandler {
public:
    RouteWait waits(std::string_view path, std::string_view) override {
        return path == "/v1/capture" ? RouteWait::coreQueue : RouteWait::nothing;
    }
    PResult<Json> call(const std::string& method, const std::vector<Json>&) override {
        if (method == "heartbeat") return Json::parse(R"({"active":false})");
        return std::unexpected(PlatformError("E_UNSUPPORTED", "método"));
    }
    // The page's session is "tok"; others open and end as a test says.
    PStatus captureSession(const std::optional<std::string>& session) override {
        std::lock_guard lock(mu_);
        if (!session || !sessions_.contains(*session)) return std::unexpected(PlatformError("E_SESSION", "handle"));
        return {};
    }
    void openSession(const std::string& token) {
        std::lock_guard lock(mu_);
        sessions_.insert(token);
    }
    void endSession(const std::string& token) {
        std::lock_guard lock(mu_);
        sessions_.erase(token);
    }
    PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>&) override {
        std::unique_lock lock(mu_);
        ++inside_;
        maxInside_ = std::max(maxInside_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --inside_;
        Json o = Json::object();
        o["size"] = body.size();
        return o;
    }
    PResult<OpenedDocument> openBlob(const Dict& request) override {
        auto id = request.string("blobId");
        if (!id) return std::unexpected(id.error());
        return OpenedDocument{WipedBytes{'%', 'P', 'D', 'F'}, "application/pdf", {}};
    }

    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Until at least `n` captures are inside: a waiter woken late may find
    // more already.
    bool waitInside(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return inside_ >= n; });
    }
    int inside() {
        std::lock_guard lock(mu_);
        return inside_;
    }
    int maxInside() {
        std::lock_guard lock(mu_);
        return maxInside_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool open_ = true;
    int inside_ = 0, maxInside_ = 0;
    std::set<std::string> sessions_ = {"tok"};
};

struct Front {
    explicit Front(HttpLimits limits = {}) {
        HelperConfig config;
        config.port = 0;
        config.originList = {kOrigin};
        config.origins = {kOrigin};
        host = std::make_shared<GatedHost>();
        server = std::make_unique<LocalServer>(config, host, limits);
        EXPECT_TRUE(server->start());
    }
    ~Front() {
        host->open();  // nothing may stay waiting when the server ends
        server.reset();
    }
    Headers allowed(Headers extra = {}) const {
        Headers h = {{"Host", "127.0.0.1:" + std::to_string(server->port())},
                     {"Origin", kOrigin},
                     {"x-tolvek-helper", "1"},
                     {"x-tolvek-session", "tok"}};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    }
    std::string request(const std::string& path, const std::string& body, Headers extra = {}) const {
        return httpRequest("POST", path, allowed(std::move(extra)), body);
    }
    // As a browser: the connection stays open until the answer has come.
    test::HttpAnswer post(const std::string& path, const std::string& body,
                          std::chrono::milliseconds limit = 10s) const {
        return exchange(server->port(), request(path, body), limit, AfterRequest::keepOpen);
    }
    test::HttpAnswer heartbeat() const { return post("/v1/rpc", kHeartbeatCall); }

    std::shared_ptr<GatedHost> host;
    std::unique_ptr<LocalServer> server;
};

// A heartbeat carrying `size` bytes of padding, as large as the page's calls.
std::string paddedHeartbeat(std::size_t size) {
    return R"({"method":"heartbeat","args":[")" + std::string(size, 'x') + R"("]})";
}

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Enough descriptors for a few hundred connections at both ends.
void roomForConnections(rlim_t wanted) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < wanted) {
        r.rlim_cur = std::min(wanted, r.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

TEST(HttpLoad, DeepNestingIsAnsweredAndServingGoesOn) {
    Front f;
    const std::string deep = nested(100000);
    struct Case {
        const char* name;
        std::string path, body, answer;
    } cases[] = {
        {"deep args", "/v1/rpc", R"({"method":"heartbeat","args":)" + deep + "}", kUnreadable},
        {"deep object", "/v1/rpc", R"({"method":"heartbeat","x":)" + std::string(100000, '{') + "}", kUnreadable},
        {"deep open row", "/v1/open", R"({"session":"t","blobId":"b","row":)" + deep + "}", kUnreadable},
        // 64 levels in all pass; the 65th is refused like text that is not JSON.
        {"64 levels", "/v1/rpc", R"({"method":"heartbeat","args":)" + nested(63) + "}", kHeartbeatAnswer},
        {"65 levels", "/v1/rpc", R"({"method":"heartbeat","args":)" + nested(64) + "}", kUnreadable},
        {"65 levels in open", "/v1/open", R"({"blobId":"b","row":)" + nested(64) + "}", kUnreadable},
        // Brackets inside strings are text, however many.
        {"brackets in a string", "/v1/rpc", R"({"method":"heartbeat","args":[")" + std::string(5000, '[') + R"(\"["]})",
         kHeartbeatAnswer},
    };
    for (const auto& c : cases) {
        auto a = f.post(c.path, c.body);
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(a.body, c.answer) << c.name;
    }
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
}

// Empty objects, the most values a few bytes make: 4 MiB of them would be
// about 1.4 million values, tens of MiB once built, in each worker at once.
std::string wideArgs(std::size_t bytes) {
    std::string t = "[{}";
    while (t.size() + 4 < bytes) t += ",{}";
    return t + "]";
}

// `clients` requests at once, one thread each (the i-th sends requests[i %
// size]): how many answers `wanted` accepts, and how far this process's
// resident high-water mark rose meanwhile, in KiB.
struct Burst {
    int wanted = 0;
    std::size_t peakGrowthKiB = 0;
};
Burst burst(std::uint16_t port, int clients, std::span<const std::string> requests,
            const std::function<bool(const test::HttpAnswer&)>& wanted) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts from here
    const std::size_t before = test::statusKiB(0, "VmHWM:");
    std::atomic<int> count{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                if (wanted(exchange(port, requests[static_cast<std::size_t>(i) % requests.size()], 60s))) ++count;
            });
    }
    return {count.load(), test::statusKiB(0, "VmHWM:") - before};
}

TEST(HttpLoad, WideJsonIsRefusedBeforeAnyValueIsBuilt) {
    Front f;
    const std::string wide = f.request("/v1/rpc", R"({"method":"heartbeat","args":)" + wideArgs(httpMaxBody - 64) + "}");
    constexpr int kClients = 8;
    const Burst b = burst(f.server->port(), kClients, {&wide, 1},
                          [](const test::HttpAnswer& a) { return a.body == kUnreadable; });
    EXPECT_EQ(b.wanted, kClients);
    // Only bodies held, each a few MiB (a sanitizer build keeps freed blocks
    // a while); built, each would take well over 100 MiB here, all at once.
    EXPECT_LT(b.peakGrowthKiB, 256u * 1024) << "peak grew by " << b.peakGrowthKiB / 1024 << " MiB";
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
}

TEST(HttpLoad, LargeBodiesWithoutAnAllowedOriginAreNeverHeld) {
    Front f;
    const std::uint16_t port = f.server->port();
    const std::string body(httpMaxCaptureBody, 'z');
    const Headers hosts = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"x-tolvek-helper", "1"}};
    Headers evil = hosts;
    evil.emplace_back("Origin", "http://evil.example");
    // Without an origin, with a foreign one, and with a wrong host: all read
    // to their end and refused, none kept.
    const std::string requests[] = {
        httpRequest("POST", "/v1/capture", hosts, body),
        httpRequest("POST", "/v1/capture", evil, body),
        httpRequest("POST", "/v1/rpc", {{"Host", "localhost"}, {"Origin", kOrigin}}, body.substr(0, httpMaxBody)),
    };
    constexpr int kClients = 24;
    const Burst b = burst(port, kClients, requests, [](const test::HttpAnswer& a) {
        return a.status == 403 && a.body == R"({"error":{"code":"E_ORIGIN"}})";
    });
    EXPECT_EQ(b.wanted, kClients);
    // Held whole, they would take over 400 MiB.
    EXPECT_LT(b.peakGrowthKiB, 48u * 1024) << "peak grew by " << b.peakGrowthKiB / 1024 << " MiB";
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
}

TEST(HttpLoad, BodiesInFlightShareABudget) {
    // Room for two bodies of 5 MiB at once.
    Front f(HttpLimits{.receiveTimeout = 3s, .requestDeadline = 3s, .bodyBudget = 12u << 20});
    const std::string body(5u << 20, 'c');
    const std::string capture = f.request("/v1/capture", body);
    const std::string sized = R"({"ok":{"size":5242880}})";
    f.host->close();
    std::vector<std::jthread> clients;
    const test::OnExit opened([&] { f.host->open(); });  // an early return joins the clients, never stuck
    std::atomic<int> stored{0};
    auto storeOne = [&] {
        if (exchange(f.server->port(), capture, 30s).body == sized) ++stored;
    };
    clients.emplace_back(storeOne);
    clients.emplace_back(storeOne);
    ASSERT_TRUE(f.host->waitInside(2, 10s));

    // A third that sends its head, and its body only a while later: the body
    // then waits, unread, for budget, while small bodies pass. A head whose
    // body never comes takes nothing and is refused when nothing came for
    // the receive time-out (the page's uploads have no other deadline).
    const std::string head = capture.substr(0, capture.find("\r\n\r\n") + 4);
    const int third = connectLoopback(f.server->port());
    const int stalled = connectLoopback(f.server->port());
    ASSERT_GE(third, 0);
    ASSERT_GE(stalled, 0);
    sendAll(third, head);
    sendAll(stalled, head);
    const auto headsAt = Clock::now();
    std::this_thread::sleep_for(1200ms);
    clients.emplace_back([&] { sendAll(third, capture.substr(head.size())); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.host->inside(), 2);
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
    const std::string answer = readUntilClosed(stalled, 10s);
    const auto waited = Clock::now() - headsAt;
    ::close(stalled);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Error\r\n")) << answer;
    EXPECT_GT(waited, 2500ms);
    EXPECT_LT(waited, 6s);

    // Freed budget lets the third in, though it waited for it longer than a
    // request's deadline, and from its last bytes to its answer took longer
    // than the receive time-out: the page's upload waits for budget as long
    // as it takes, and that wait does not count against it.
    std::this_thread::sleep_until(headsAt + 4800ms);
    f.host->open();
    EXPECT_TRUE(readUntilClosed(third, 10s).ends_with(sized));
    ::close(third);
    for (auto& t : clients) t.join();
    EXPECT_EQ(stored.load(), 2);
    EXPECT_EQ(f.host->maxInside(), 2);
}

// An upload whose client stops sending for a second mid-body (descheduled
// on a busy desktop), or sends slowly all along, while two others at full
// speed wait for the budget it shares with them: every one is stored.
TEST(HttpLoad, ClientsStillSendingAreNeverRefused) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;  // once, after the first quarter
        std::chrono::milliseconds gap;    // between pieces of 64 KiB, all along
    };
    const Case cases[] = {{"pauses a second", 1200ms, 0ms},
                          {"sends at 512 KiB/s", 0ms, 125ms},
                          {"sends at 256 KiB/s and pauses two seconds", 2000ms, 250ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for two and a half of these bodies.
        Front f(HttpLimits{.bodyBudget = 4u << 20});
        constexpr std::size_t kSize = 3u << 19;
        const std::string capture = f.request("/v1/capture", std::string(kSize, 'c'));
        const std::string stored = R"({"ok":{"size":)" + std::to_string(kSize) + "}}";
        f.host->close();
        std::jthread slow;
        std::vector<std::jthread> fast;
        const test::OnExit opened([&] { f.host->open(); });  // before the clients are joined
        std::atomic<bool> sent{false};
        slow = std::jthread([&] {
            const int fd = connectLoopback(f.server->port());
            ASSERT_GE(fd, 0);
            const std::size_t quarter = capture.size() - kSize + kSize / 4;
            bool paused = false;
            for (std::size_t done = 0; done < capture.size();) {
                if (!paused && c.pause > 0ms && done >= quarter) {
                    std::this_thread::sleep_for(c.pause);
                    paused = true;
                }
                const std::size_t n = std::min<std::size_t>(64u << 10, capture.size() - done);
                ASSERT_TRUE(sendAll(fd, std::string_view(capture).substr(done, n)));
                done += n;
                std::this_thread::sleep_for(c.gap);
            }
            sent = true;
            EXPECT_TRUE(readUntilClosed(fd, 30s).ends_with(stored));
            ::close(fd);
        });
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 2; ++i)
            fast.emplace_back([&] {
                EXPECT_EQ(exchange(f.server->port(), capture, 30s, AfterRequest::keepOpen).body, stored);
            });
        ASSERT_TRUE(f.host->waitInside(1, 10s));
        // Its pause is over while the others wait (in the host, or for budget).
        for (int i = 0; i < 100 && !sent; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
        f.host->open();
    }
}

// A client that keeps a body going a few bytes at a time, as a hostile
// local process would to hold budget: it sends the start of its body at
// once, then a byte every `drip`, and starts again whenever answered.
class Dripper {
public:
    Dripper(std::uint16_t port, std::string request, std::size_t atOnce, std::chrono::milliseconds drip)
        : port_(port), request_(std::move(request)), atOnce_(atOnce), drip_(drip) {}
    ~Dripper() { stop(); }
    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            const int fd = connectLoopback(port_);
            if (fd < 0) continue;
            const test::OnExit closed([fd] { ::close(fd); });
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            std::size_t sent = 0, due = request_.find("\r\n\r\n") + 4 + atOnce_;
            while (!stop.stop_requested()) {
                if (sent < due) {
                    const ssize_t n = ::send(fd, request_.data() + sent, due - sent, MSG_NOSIGNAL);
                    if (n > 0) sent += static_cast<std::size_t>(n);
                }
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(drip_.count())) != 0) break;  // answered, or gone
                if (sent == due && due < request_.size()) ++due;
            }
        }
    }

    const std::uint16_t port_;
    const std::string request_;
    const std::size_t atOnce_;
    const std::chrono::milliseconds drip_;
    std::jthread thread_;
};

// Local processes hold windows by dripping their bodies: JSON bodies, and
// captures naming a session made up. The page's uploads, with its session,
// are answered at once all the same, round after round.
TEST(HttpLoad, DrippingClientsDoNotKeepThePagesUploadsWaiting) {
    roomForConnections(4096);
    Front f;
    const std::uint16_t port = f.server->port();
    const std::string upload = f.request("/v1/capture", std::string(tkMaxBlobBytes, 'p'));
    const std::string stored = R"({"ok":{"size":)" + std::to_string(tkMaxBlobBytes) + "}}";
    auto timed = [&] {
        const auto start = Clock::now();
        EXPECT_EQ(exchange(port, upload, 20s, AfterRequest::keepOpen).body, stored);
        return Clock::now() - start;
    };
    const auto alone = timed();

    const std::string json = f.request("/v1/rpc", std::string(httpMaxBody, ' '));
    const std::string guessed =
        httpRequest("POST", "/v1/capture", f.allowed({{"x-tolvek-session", "guess"}}), std::string(1u << 20, 'g'));
    std::vector<std::unique_ptr<Dripper>> drippers;
    for (int i = 0; i < 24; ++i) {
        drippers.push_back(std::make_unique<Dripper>(port, json, 600u << 10, 300ms));
        drippers.push_back(std::make_unique<Dripper>(port, guessed, 600u << 10, 300ms));
    }
    for (auto& d : drippers) d->start();
    const test::OnExit stopped([&] {
        for (auto& d : drippers) d->stop();
    });
    // Until they hold budget, and more of them wait for it.
    auto holding = [&] { return f.server->waitingForBudget() > 0 && f.server->budgetHeld() >= (4u << 20); };
    for (int i = 0; i < 200 && !holding(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(holding()) << f.server->waitingForBudget() << " waiting, " << f.server->budgetHeld() << " held";
    // Other tests may share the machine: three times the time alone, and two
    // seconds.
    for (int round = 0; round < 3; ++round) EXPECT_LT(timed(), 3 * alone + 2s) << "round " << round;
}

// A capture naming a session the host does not know, or none, is answered
// "E_SESSION" as soon as its body has come, though the whole budget is held
// and bodies wait for it: its body is never charged, and never waits.
TEST(HttpLoad, ACaptureOfAnUnknownSessionHoldsNoBudget) {
    Front f(HttpLimits{.bodyBudget = 2u << 20});
    const std::uint16_t port = f.server->port();
    f.host->close();
    std::jthread holder;
    const test::OnExit opened([&] { f.host->open(); });  // before the holder is joined
    holder = std::jthread([&] {
        EXPECT_EQ(exchange(port, f.request("/v1/capture", std::string(2u << 20, 'c')), 30s).body,
                  R"({"ok":{"size":2097152}})");
    });
    ASSERT_TRUE(f.host->waitInside(1, 10s));
    ASSERT_EQ(f.server->budgetHeld(), 2u << 20);
    const std::string body(3u << 19, 'u');
    const Headers unknown[] = {{{"x-tolvek-session", "guess"}}, {{"x-tolvek-session", ""}}, {}};
    for (const Headers& h : unknown) {
        Headers sent = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", kOrigin}, {"x-tolvek-helper", "1"}};
        sent.insert(sent.end(), h.begin(), h.end());
        const auto start = Clock::now();
        const auto a = exchange(port, httpRequest("POST", "/v1/capture", sent, body), 10s, AfterRequest::keepOpen);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, R"({"error":{"code":"E_SESSION"}})");
        EXPECT_EQ(a.headers.at("access-control-allow-origin"), kOrigin);
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(f.server->waitingForBudget(), 0u);
        EXPECT_EQ(f.server->budgetHeld(), 2u << 20);
    }
    EXPECT_EQ(f.host->inside(), 1);
}

// A window is a lease: a JSON body that takes one and stops sending loses it
// within seconds, answered as unreadable, and the body waiting behind it
// goes on. A window filled to its end is no different: its lease runs until
// the next one is given, so budget the client has filled but no longer adds
// to comes back as soon.
TEST(HttpLoad, AWindowNotFilledInTimeIsTakenBack) {
    struct Case {
        const char* name;
        std::size_t sent;  // of the body, before the client stops
    };
    // Windows end at 64, 128, 256 and 512 KiB.
    for (const Case c : {Case{"stops inside its window", 300u << 10}, Case{"stops at its window's end", 256u << 10}}) {
        SCOPED_TRACE(c.name);
        Front f(HttpLimits{.leaseAllowance = 1s});
        const std::uint16_t port = f.server->port();
        std::string call = R"({"method":"heartbeat","args":[")";
        call += std::string(httpMaxBody - call.size() - 3, 'x') + R"("]})";
        const std::string request = f.request("/v1/rpc", call);
        const int stalled = connectLoopback(port);
        ASSERT_GE(stalled, 0);
        const auto start = Clock::now();
        sendAll(stalled, request.substr(0, request.find("\r\n\r\n") + 4 + c.sent));
        for (int i = 0; i < 100 && f.server->budgetHeld() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(f.server->budgetHeld(), 0u);
        // Its next window will not fit beside this one's: it waits until the
        // first ends, though it sends everything at once.
        std::jthread next(
            [&] { EXPECT_EQ(exchange(port, request, 20s, AfterRequest::keepOpen).body, kHeartbeatAnswer); });
        const std::string answer = readUntilClosed(stalled, 15s);
        const auto took = Clock::now() - start;
        ::close(stalled);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Error\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":{"code":"E_ARG"}})")) << answer;
        // Its lease: the allowance, and what its window had left at 128 KiB/s
        // (some three seconds in all), well within the receive time-out.
        EXPECT_GT(took, 1s);
        EXPECT_LT(took, 8s);
        next.join();
        // Given back by its worker once the answer is out.
        for (int i = 0; i < 200 && f.server->budgetHeld() != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(f.server->budgetHeld(), 0u);
    }
}

// Two JSON bodies too large to be read side by side, the one that connected
// later sending first: each is read whole in turn, the first to ask first,
// whichever connected first.
TEST(HttpLoad, BodiesGoInTheOrderTheyAskedForBudget) {
    Front f;
    const std::uint16_t port = f.server->port();
    std::string call = R"({"method":"heartbeat","args":[")";
    call += std::string(httpMaxBody - call.size() - 3, 'x') + R"("]})";
    const std::string request = f.request("/v1/rpc", call);
    const int first = connectLoopback(port), second = connectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The later connection holds budget before the earlier one asks.
    const std::size_t part = request.find("\r\n\r\n") + 4 + (1u << 20);
    sendAll(second, request.substr(0, part));
    for (int i = 0; i < 200 && f.server->budgetHeld() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(f.server->budgetHeld(), 0u);
    std::jthread early([&] { sendAll(first, request); });
    for (int i = 0; i < 200 && f.server->waitingForBudget() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.server->waitingForBudget(), 1u);
    std::jthread late([&] { sendAll(second, request.substr(part)); });
    for (const int fd : {second, first}) {
        EXPECT_TRUE(readUntilClosed(fd, 10s).ends_with(kHeartbeatAnswer));
        ::close(fd);
    }
}

// One local process holding many connections, each the head of a large
// body and its first `sent` bytes, then nothing: `most` of them, a new one
// every `every` (all at once for none) until there are, and one that is
// answered or cut opened again at once.
class Staller {
public:
    Staller(std::uint16_t port, std::string request, std::size_t sent, std::size_t most,
            std::chrono::milliseconds every)
        : port_(port),
          request_(std::move(request)),
          due_(request_.find("\r\n\r\n") + 4 + sent),
          most_(most),
          every_(every) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Staller() {
        thread_.request_stop();
        thread_.join();
    }
    // Connections whose bytes are all sent, now.
    std::size_t stalled() const { return stalled_; }

private:
    struct Socket {
        int fd = -1;
        std::size_t sent = 0;
    };
    Socket open() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        return {fd, 0};
    }
    void run(std::stop_token stop) {
        std::vector<Socket> sockets;
        std::vector<pollfd> polled;
        auto next = Clock::now();
        while (!stop.stop_requested()) {
            while (sockets.size() < most_ && Clock::now() >= next) {
                sockets.push_back(open());
                next += every_;
            }
            polled.clear();
            for (const Socket& s : sockets)
                polled.push_back({s.fd, static_cast<short>(s.sent < due_ ? POLLOUT : POLLIN), 0});
            ::poll(polled.data(), polled.size(), 20);
            std::size_t stalled = 0;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                Socket& s = sockets[i];
                const short r = polled[i].revents;
                if (s.fd < 0 || (r & (POLLERR | POLLHUP)) || (s.sent == due_ && (r & POLLIN))) {
                    if (s.fd >= 0) ::close(s.fd);
                    s = open();
                    continue;
                }
                if ((r & POLLOUT) && s.sent < due_) {
                    const ssize_t n = ::send(s.fd, request_.data() + s.sent, due_ - s.sent, MSG_NOSIGNAL);
                    if (n > 0) s.sent += static_cast<std::size_t>(n);
                }
                stalled += s.sent == due_;
            }
            stalled_ = stalled;
        }
        for (const Socket& s : sockets) ::close(s.fd);
    }

    const std::uint16_t port_;
    const std::string request_;
    const std::size_t due_, most_;
    const std::chrono::milliseconds every_;
    std::atomic<std::size_t> stalled_{0};
    std::jthread thread_;
};

// One local process fills the connection cap and the listen backlog with
// heads of large JSON bodies that stop after a few bytes, and opens each
// again as soon as it is cut: the page still connects, and its heartbeat is
// answered within seconds, round after round (its session, whose idle lock
// wants one every 90 s, stays open).
TEST(HttpLoad, StalledBodiesFillingTheCapDoNotKeepThePageOut) {
    roomForConnections(8192);
    Front f;
    const Staller staller(f.server->port(), f.request("/v1/rpc", std::string(httpMaxBody, ' ')), 16, 1100, 0ms);
    for (int i = 0; i < 400 && staller.stalled() < 900; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(staller.stalled(), 900u);
    for (int round = 0; round < 8; ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(f.post("/v1/rpc", kHeartbeatCall, 10s).body, kHeartbeatAnswer)
            << "round " << round;
        ASSERT_LT(Clock::now() - start, 5s) << "round " << round;
        std::this_thread::sleep_for(250ms);
    }
}

// The page's JSON calls over one receive arrive whole: bodies that sent only
// their first bytes (or a window's worth, or all but the rest of their last
// window) and stopped, however many keep coming, keep none of them waiting
// for more than a moment.
TEST(HttpLoad, ABodyWhoseBytesAreHereIsNotKeptWaitingByStalledOnes) {
    struct Case {
        const char* name;
        std::size_t sent;  // of each 4 MiB body
        std::size_t most;
        std::chrono::milliseconds every;
    };
    const Case cases[] = {
        {"first bytes, a new one every 100 ms", 16, 48, 100ms},
        {"a window's worth, a new one every 100 ms", httpReceiveChunk + 16, 48, 100ms},
        {"one that had its last window and stopped", (2u << 20) + httpReceiveChunk, 1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        roomForConnections(4096);
        Front f(HttpLimits{.stallGrace = 1s});
        const std::string call = paddedHeartbeat(100000);
        const Staller staller(f.server->port(), f.request("/v1/rpc", std::string(httpMaxBody, ' ')), c.sent, c.most,
                              c.every);
        for (int i = 0; i < 200 && staller.stalled() < 1; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1500ms);
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            const auto a = f.post("/v1/rpc", call, 10s);
            EXPECT_EQ(a.status, 200) << "round " << round;
            EXPECT_EQ(a.body, kHeartbeatAnswer) << "round " << round;
            ASSERT_LT(Clock::now() - start, 4s) << "round " << round;
            std::this_thread::sleep_for(300ms);
        }
    }
}

// An upload in flight whose session ends (a lock, an idle lock) is no longer
// the page's, whatever window it is in and though its client sends nothing
// more: within a second or so the new session's upload, which could not
// begin beside it, is stored. The old one's rest is dropped as it comes;
// then it has the route's answer, and nothing is left held.
TEST(HttpLoad, ACaptureWhoseSessionEndsGivesThePagesBudgetBack) {
    struct Case {
        const char* name;
        std::size_t sent;  // of its 6 MiB body before the lock
        std::size_t held;  // by it then
    };
    // Its windows end at 2 MiB, at 4 MiB and then at its end.
    const Case cases[] = {
        {"its window filled, its next bytes not come", 2u << 20, 2u << 20},
        {"in its last window", 5u << 20, 6u << 20},
    };
    constexpr std::size_t kSize = 6u << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Front f(HttpLimits{.bodyBudget = 8u << 20});
        f.host->openSession("old");
        const std::string stale = f.request("/v1/capture", std::string(kSize, 'o'), {{"x-tolvek-session", "old"}});
        const std::size_t sent = stale.find("\r\n\r\n") + 4 + c.sent;
        const int old = connectLoopback(f.server->port());
        ASSERT_GE(old, 0);
        const test::OnExit closed([old] { ::close(old); });
        ASSERT_TRUE(sendAll(old, stale.substr(0, sent)));
        for (int i = 0; i < 500 && f.server->budgetHeld() < c.held; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(f.server->budgetHeld(), c.held);
        std::atomic<bool> stored{false};
        std::jthread upload([&] {
            EXPECT_EQ(f.post("/v1/capture", std::string(kSize, 'n'), 20s).body,
                      R"({"ok":{"size":)" + std::to_string(kSize) + "}}");
            stored = true;
        });
        f.host->endSession("old");
        const auto ended = Clock::now();
        for (int i = 0; i < 1500 && !stored; ++i) std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(stored);
        EXPECT_LT(Clock::now() - ended, 3s);
        upload.join();
        ASSERT_TRUE(sendAll(old, stale.substr(sent)));
        EXPECT_TRUE(readUntilClosed(old, 10s).ends_with(R"({"error":{"code":"E_SESSION"}})"));
        for (int i = 0; i < 200 && f.server->budgetHeld() != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(f.server->budgetHeld(), 0u);
    }
}

// The same for one waiting to begin: once its session has ended, the new
// session's upload queued behind it no longer waits for it.
TEST(HttpLoad, ACaptureWhoseSessionEndsWhileWaitingKeepsNothingWaiting) {
    Front f(HttpLimits{.bodyBudget = 8u << 20});
    const std::uint16_t port = f.server->port();
    f.host->openSession("old");
    const std::string stale = f.request("/v1/capture", std::string(4u << 20, 'o'), {{"x-tolvek-session", "old"}});
    const int old = connectLoopback(port);
    ASSERT_GE(old, 0);
    const test::OnExit closed([old] { ::close(old); });
    f.host->close();
    std::jthread holder, oldSends, upload;
    const test::OnExit opened([&] { f.host->open(); });  // before the threads are joined
    // 6 MiB held in the host: the old session's 4 MiB cannot begin, and the
    // new session's 1.5 MiB, though it would fit, waits behind it.
    holder = std::jthread([&] { EXPECT_EQ(f.post("/v1/capture", std::string(6u << 20, 'h'), 30s).status, 200); });
    ASSERT_TRUE(f.host->waitInside(1, 10s));
    oldSends = std::jthread([&] { sendAll(old, stale); });
    for (int i = 0; i < 500 && f.server->waitingForBudget() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.server->waitingForBudget(), 1u);
    upload = std::jthread([&] {
        EXPECT_EQ(f.post("/v1/capture", std::string(3u << 19, 'n'), 30s).body, R"({"ok":{"size":1572864}})");
    });
    for (int i = 0; i < 500 && f.server->waitingForBudget() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.server->waitingForBudget(), 2u);
    f.host->endSession("old");
    const auto ended = Clock::now();
    EXPECT_TRUE(f.host->waitInside(2, 3s));
    EXPECT_LT(Clock::now() - ended, 3s);
    f.host->open();
    upload.join();
    oldSends.join();
    EXPECT_TRUE(readUntilClosed(old, 10s).ends_with(R"({"error":{"code":"E_SESSION"}})"));
    EXPECT_EQ(f.host->maxInside(), 2);
}

// The page's calls have room beside its own uploads. Captures of 25, 25 and
// 13 MiB send 17, 17 and 4 MiB at once and then 95 KiB/s (files read from a
// slow share): the first two hold and are owed all the uploads may, and the
// third waits for one of them to end, holding nothing. The page's calls of
// 1 KB, 200 KB, 400 KB and 1 MiB, sent whole at once, are all answered
// within seconds all the same; then every capture is stored.
TEST(HttpLoad, ThePagesCallsHaveRoomBesideItsUploads) {
    Front f;
    const std::uint16_t port = f.server->port();
    struct Upload {
        std::size_t size, atOnce;
    };
    const Upload uploads[] = {{tkMaxBlobBytes, 17u << 20}, {tkMaxBlobBytes, 17u << 20}, {13u << 20, 4u << 20}};
    std::vector<std::jthread> captures;
    std::atomic<bool> hurry{false};
    const test::OnExit hurried([&] { hurry = true; });  // an early return joins the captures, never stuck
    for (const Upload& u : uploads) {
        // The third comes once the first two hold all of themselves.
        if (captures.size() == 2) {
            for (int i = 0; i < 1000 && f.server->budgetHeld() < 2 * tkMaxBlobBytes; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(f.server->budgetHeld(), 2 * tkMaxBlobBytes);
        }
        captures.emplace_back([&, u] {
            const std::string capture = f.request("/v1/capture", std::string(u.size, 'c'));
            const int fd = connectLoopback(port);
            ASSERT_GE(fd, 0);
            const test::OnExit closed([fd] { ::close(fd); });
            const std::string_view bytes(capture);
            std::size_t done = capture.find("\r\n\r\n") + 4 + u.atOnce;
            ASSERT_TRUE(sendAll(fd, bytes.substr(0, done)));
            for (constexpr std::size_t kPiece = 9728; !hurry && done + kPiece < bytes.size(); done += kPiece) {
                ASSERT_TRUE(sendAll(fd, bytes.substr(done, kPiece)));
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(sendAll(fd, bytes.substr(done)));
            EXPECT_TRUE(readUntilClosed(fd, 30s).ends_with(R"({"ok":{"size":)" + std::to_string(u.size) + "}}"));
        });
    }
    for (int i = 0; i < 1000 && f.server->waitingForBudget() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.server->waitingForBudget(), 1u);
    {
        std::vector<std::jthread> calls;
        for (const std::size_t size : {std::size_t{1000}, std::size_t{200'000}, std::size_t{400'000}, std::size_t{1} << 20})
            calls.emplace_back([&, size] {
                const auto start = Clock::now();
                EXPECT_EQ(f.post("/v1/rpc", paddedHeartbeat(size), 10s).body, kHeartbeatAnswer) << size;
                EXPECT_LT(Clock::now() - start, 5s) << size;
            });
    }
    EXPECT_EQ(f.server->waitingForBudget(), 1u);
    hurry = true;
    for (auto& t : captures) t.join();
    for (int i = 0; i < 200 && f.server->budgetHeld() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.server->budgetHeld(), 0u);
}

// The page's upload is never refused for its pace: sent at about 95 KiB/s
// with a pause of a second and a half every three seconds, it is stored,
// though it takes longer than any other request may take to arrive and
// windows of bodies that showed no session are leased for far less. The
// receive time-out alone bounds it.
TEST(HttpLoad, ThePagesUploadIsNeverRefusedForItsPace) {
    Front f(HttpLimits{.requestDeadline = 3s, .leaseAllowance = 300ms});
    constexpr std::size_t kSize = 384u << 10, kPiece = 24u << 10;
    const std::string capture = f.request("/v1/capture", std::string(kSize, 'c'));
    const int fd = connectLoopback(f.server->port());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    auto sendingSince = start;
    for (std::size_t done = 0; done < capture.size(); done += kPiece) {
        ASSERT_TRUE(sendAll(fd, std::string_view(capture).substr(done, kPiece)));
        std::this_thread::sleep_for(250ms);
        if (Clock::now() - sendingSince >= 3s) {
            std::this_thread::sleep_for(1500ms);
            sendingSince = Clock::now();
        }
    }
    ASSERT_GT(Clock::now() - start, 5s);
    EXPECT_TRUE(readUntilClosed(fd, 10s).ends_with(R"({"ok":{"size":)" + std::to_string(kSize) + "}}"));
    ::close(fd);
}

// Heads announcing large bodies that do not come (two, and a new one every
// 100 ms), one whose body brings a byte and stops, and two that drip theirs
// a byte at a time: the page's uploads take about as long as alone, and
// none of the others is refused for its pace while the page needs budget.
TEST(HttpLoad, HeadsWhoseBodiesDoNotComeHoldNothing) {
    Front f;
    const std::uint16_t port = f.server->port();
    const std::size_t sizes[] = {std::size_t{2} << 20, tkMaxBlobBytes};
    auto upload = [&](std::size_t size) {
        const auto start = Clock::now();
        EXPECT_EQ(f.post("/v1/capture", std::string(size, 'c')).body, R"({"ok":{"size":)" + std::to_string(size) + "}}");
        return Clock::now() - start;
    };
    Clock::duration alone[2];
    for (int i = 0; i < 2; ++i) alone[i] = upload(sizes[i]);

    const std::string big = f.request("/v1/rpc", std::string(httpMaxBody, 'x'));
    const std::string head = big.substr(0, big.find("\r\n\r\n") + 4);
    auto announce = [&](const std::string& sent) {
        const int fd = connectLoopback(port);
        EXPECT_GE(fd, 0);
        sendAll(fd, sent);
        return fd;
    };
    std::vector<int> idle = {announce(head), announce(head)};
    const int trickler = announce(head + "x");
    const int drippers[] = {announce(head + "x"), announce(head + "x")};
    std::atomic<bool> stop{false};
    std::jthread heads([&] {
        std::vector<int> more;
        while (!stop) {
            more.push_back(announce(head));
            for (int fd : drippers) sendAll(fd, "x");
            std::this_thread::sleep_for(100ms);
        }
        for (int fd : more) ::close(fd);
    });
    std::this_thread::sleep_for(300ms);
    // Other tests may share the machine: twice the time alone, and a second.
    for (int i = 0; i < 2; ++i) EXPECT_LT(upload(sizes[i]), 2 * alone[i] + 1s) << sizes[i];
    stop = true;
    heads.join();
    for (int fd : drippers) EXPECT_EQ(readUntilClosed(fd, 100ms), "");
    EXPECT_EQ(readUntilClosed(trickler, 100ms), "");
    for (int fd : idle) ::close(fd);
    for (int fd : drippers) ::close(fd);
    ::close(trickler);
}

// Clients whose bodies wait for budget behind one that stays, and go: none
// of them stays in the line.
TEST(HttpLoad, ClientsThatLeaveWhileWaitingForBudgetLeaveNoTrace) {
    Front f(HttpLimits{.bodyBudget = 6u << 20});
    const std::string capture = f.request("/v1/capture", std::string(5u << 20, 'c'));
    const std::size_t headSize = capture.find("\r\n\r\n") + 4;
    // More than the budget left (the first); a byte, and one more a moment
    // later (the others), read apart or together.
    const std::string first = capture.substr(0, headSize + (2u << 20));
    const std::string head = capture.substr(0, headSize + 1);
    f.host->close();
    std::jthread holder([&] { EXPECT_EQ(exchange(f.server->port(), capture, 30s).body, R"({"ok":{"size":5242880}})"); });
    const test::OnExit opened([&] { f.host->open(); });  // an early return joins the holder, never stuck
    ASSERT_TRUE(f.host->waitInside(1, 10s));
    const int waiting = connectLoopback(f.server->port());  // waits at the front of the line, and stays
    sendAll(waiting, first);
    for (int i = 0; i < 200 && f.server->waitingForBudget() != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.server->waitingForBudget(), 1u);
    for (int i = 0; i < 400; ++i) {
        if (i % 25 == 0) std::this_thread::sleep_for(20ms);  // within the listen backlog
        const int fd = connectLoopback(f.server->port());
        ASSERT_GE(fd, 0) << i;
        sendAll(fd, head);
        if (i % 2 == 0) std::this_thread::sleep_for(1ms);  // some are seen waiting, some not yet
        sendAll(fd, "c");
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    for (int i = 0; i < 200 && f.server->waitingForBudget() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.server->waitingForBudget(), 1u);
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
    f.host->open();
    holder.join();
    ::close(waiting);
}

// A kind of call that waits (here captures, as calls wait behind a busy core
// queue) has workers of its own, up to its share; more of them wait without
// a worker, up to a limit, and past it are answered at once. Other calls are
// served all along.
TEST(HttpLoad, EachKindOfWaitHasWorkersOfItsOwn) {
    Front f(HttpLimits{.coreQueueWorkers = 2, .maxWaiting = 3});
    const std::string capture = f.request("/v1/capture", "abc");
    const std::string stored = R"({"ok":{"size":3}})";
    f.host->close();
    std::vector<std::jthread> clients;
    const test::OnExit opened([&] { f.host->open(); });  // an early return joins the clients, never stuck
    std::atomic<int> answered{0};
    for (int i = 0; i < 5; ++i)
        clients.emplace_back([&] {
            if (exchange(f.server->port(), capture, 30s, AfterRequest::keepOpen).body == stored) ++answered;
        });
    ASSERT_TRUE(f.host->waitInside(2, 10s));
    // The other three are read and wait without a worker.
    for (int i = 0; i < 1000 && f.server->parked() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.server->parked(), 3u);
    auto start = Clock::now();
    EXPECT_EQ(exchange(f.server->port(), capture).body, R"({"error":{"code":"E_INTERNAL"}})");
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(f.host->inside(), 2);
    f.host->open();
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 5);
    EXPECT_EQ(f.host->maxInside(), 2);
}

TEST(HttpLoad, HundredsOfStalledConnectionsDoNotDelayACall) {
    roomForConnections(4096);
    Front f;
    const std::size_t threadsBefore = threadsOfThisProcess();
    const std::uint16_t port = f.server->port();
    const std::string big = f.request("/v1/rpc", std::string(httpMaxBody, 'x'));
    const std::string sends[] = {
        "",                                           // says nothing
        "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:",  // stops in the head
        big.substr(0, big.find("\r\n\r\n") + 4),      // a whole allowed head, none of its 4 MiB
        big.substr(0, big.find("\r\n\r\n") + 1000),   // and the first bytes of it
    };
    std::vector<int> stalled;
    for (int i = 0; i < 300; ++i) {
        // In bursts the listen backlog holds: past it the kernel drops the
        // handshake and the client retries only a second later.
        if (i % 25 == 0) std::this_thread::sleep_for(20ms);
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        sendAll(fd, sends[i % 4]);
        stalled.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    auto a = f.heartbeat();
    EXPECT_EQ(a.body, kHeartbeatAnswer);
    EXPECT_LT(Clock::now() - start, 2s);
    // No thread per connection: at most the pool came on top.
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + httpMaxWorkers);
    for (int fd : stalled) ::close(fd);
}

// At the cap, clients that send nothing (or a head, and then nothing) give
// way to a new one, however quickly they come back when cut: the page
// connects and is answered at once. A page whose request follows its
// handshake only after a pause (a busy desktop's) is not the idlest for it:
// what churns at the cap never cuts it before its bytes come.
TEST(HttpLoad, IdleClientsAtTheCapGiveWayToANewOne) {
    Front f(HttpLimits{.maxConnections = 16});
    const std::uint16_t port = f.server->port();
    const std::string big = f.request("/v1/rpc", std::string(httpMaxBody, 'x'));
    const std::string head = big.substr(0, big.find("\r\n\r\n") + 4);
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    std::vector<std::jthread> squatters;
    for (int i = 0; i < 24; ++i)
        squatters.emplace_back([&, i] {
            while (!stop) {
                const int fd = connectLoopback(port);
                if (fd < 0) continue;
                if (i % 2 == 1) sendAll(fd, head);
                // Until the server cuts it, then at once again.
                pollfd p{fd, POLLIN, 0};
                while (!stop && ::poll(&p, 1, 20) == 0) {
                }
                if (!stop) ++cut;
                ::close(fd);
            }
        });
    const test::OnExit stopped([&] { stop = true; });  // before the squatters are joined
    // Those that sent nothing are let in once they have been silent a while:
    // then the table is full and they are cut.
    for (int i = 0; i < 500 && cut == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        ASSERT_EQ(f.heartbeat().body, kHeartbeatAnswer) << i;
        ASSERT_LT(Clock::now() - start, 1s) << i;
    }
    // Each was cut for a heartbeat; it notices within its poll.
    for (int i = 0; i < 200 && cut < 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(cut.load(), 10);
    for (int i = 0; i < 3; ++i) {
        const int page = connectLoopback(port);
        ASSERT_GE(page, 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(sendAll(page, f.request("/v1/rpc", kHeartbeatCall))) << i;
        const std::string raw = readUntilClosed(page, 5s);
        ::close(page);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200") && raw.ends_with(kHeartbeatAnswer)) << i << ": " << raw;
    }
}

// At the cap with requests under way, further clients wait in the listen
// backlog until one ends: a hundred that connect at once all finish their
// handshakes there, none dropped to retry a second later. Answered clients
// that stay connected (as these do, until the end) give way to them.
TEST(HttpLoad, AtTheConnectionCapFurtherClientsWaitInTheBacklog) {
    roomForConnections(4096);
    Front f(HttpLimits{.maxConnections = 4, .drainTime = 30s});
    f.host->close();
    std::vector<std::jthread> busy;
    const test::OnExit opened([&] { f.host->open(); });  // before the clients are joined
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] { EXPECT_EQ(f.post("/v1/capture", "abc").body, R"({"ok":{"size":3}})"); });
    ASSERT_TRUE(f.host->waitInside(4, 10s));
    constexpr int kWaiting = 100;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(f.server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> waiting;
    const test::OnExit closed([&] {
        for (const pollfd& p : waiting) ::close(p.fd);
    });
    for (int i = 0; i < kWaiting; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        waiting.push_back({fd, POLLOUT, 0});
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i;
    }
    // The kernel completes them; the server does not take them yet.
    int connected = 0;
    for (const auto until = Clock::now() + 500ms; connected < kWaiting && Clock::now() < until;) {
        ::poll(waiting.data(), waiting.size(), 50);
        connected = static_cast<int>(
            std::ranges::count_if(waiting, [](const pollfd& p) { return (p.revents & POLLOUT) != 0; }));
    }
    ASSERT_EQ(connected, kWaiting);
    const std::string heartbeat = f.request("/v1/rpc", R"({"method":"heartbeat"})");
    for (const pollfd& p : waiting) ASSERT_TRUE(sendAll(p.fd, heartbeat));
    EXPECT_EQ(readUntilClosed(waiting.front().fd, 500ms), "");
    f.host->open();
    int answered = 0;
    for (const pollfd& p : waiting) answered += readUntilClosed(p.fd, 5s).ends_with(kHeartbeatAnswer);
    EXPECT_EQ(answered, kWaiting);
}

// ---- another account's processes -------------------------------------------

// The tests' hostile client, run as another account (nobody's): this test
// program starts it as root, and it switches accounts itself. Where the
// test cannot switch accounts (not root), it says so and is skipped.
class AnotherAccount {
public:
    static constexpr uid_t kUid = 65534;
    static constexpr const char* kNotHere =
        "tolvek-test: the process of another account needs root to switch to it: not run here";
    static bool possible() { return ::geteuid() == 0; }

    AnotherAccount(std::uint16_t port, std::vector<std::string> load) {
        std::vector<std::string> argv = {TOLVEK_HOSTILE_BIN, "--uid", std::to_string(kUid), "--port",
                                         std::to_string(port), "--origin", kOrigin};
        argv.insert(argv.end(), load.begin(), load.end());
        tool_ = std::make_unique<test::Child>(argv, std::vector<std::pair<std::string, std::string>>{});
    }
    // Until its load is under way: it reported `n` connections opened in
    // all (reopening those the agent closes counts).
    bool opened(std::size_t n, std::chrono::milliseconds limit) {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            tool_->waitForError("\x01", 100ms);  // reads what it reported meanwhile
            const std::string& e = tool_->error();
            const std::size_t at = e.rfind("opened ");
            if (at != std::string::npos && std::stoul(e.substr(at + 7)) >= n) return true;
        }
        return false;
    }
    test::Child& tool() { return *tool_; }

private:
    std::unique_ptr<test::Child> tool_;
};


// The agent's whole answer to another account's request: the refusal of a
// request from elsewhere, with nothing of the agent's and no CORS headers.
constexpr const char* kRefusal =
    "HTTP/1.1 403 Error\r\nContent-Length: 29\r\nConnection: close\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Type: application/json\r\n\r\n"
    R"({"error":{"code":"E_ORIGIN"}})";

// A process of another account asks for a heartbeat as the page would,
// connection after connection: each is refused before anything of it is
// read, and the client reads that refusal whole and then the connection's
// end, never a reset (which a client may report instead of the answer).
// The agent's own account is served as ever.
TEST(HttpLoadAccounts, AnotherAccountGetsNoAnswerOfTheAgents) {
    if (!AnotherAccount::possible()) GTEST_SKIP() << AnotherAccount::kNotHere;
    Front f;
    const std::string refusal = kRefusal;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        AnotherAccount other(f.server->port(), {"once"});
        ASSERT_TRUE(other.tool().waitForError("\nend\n", 20s)) << other.tool().error();
        EXPECT_EQ(other.tool().error(),
                  "answer " + std::to_string(refusal.size()) + "\n" + refusal + "\nclosed\nend\n");
    }
    EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
}

// Whatever its socket, the owner's client is served and another account's
// is refused: a dual-stack IPv6 socket reaching 127.0.0.1 v4-mapped (as
// Java's and .NET's do by default), or one bound to the loopback device.
// Another account's cases need root; elsewhere the owner's run and the test
// says it skipped the others.
TEST(HttpLoadAccounts, TheOwnerIsServedWhateverItsSocketAndNoOtherAccountIs) {
    using Socket = test::LoopbackSocket;
    struct Case {
        const char* name;
        Socket socket;
        bool another;
    } cases[] = {
        {"the owner's dual-stack socket", Socket::v4Mapped, false},
        {"the owner's socket bound to the loopback device", Socket::boundToLo, false},
        {"another account's dual-stack socket", Socket::v4Mapped, true},
        {"another account's socket bound to the loopback device", Socket::boundToLo, true},
    };
    // Another account than this process's: nobody's, or root's for a test
    // that is not root (which cannot switch to it).
    const uid_t me = ::geteuid(), other = me == 0 ? AnotherAccount::kUid : 0;
    Front f;
    const std::string call = f.request("/v1/rpc", kHeartbeatCall);
    std::string notRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpAnswer answer;
        {
            const test::SocketsOwnedBy owner(c.another ? other : me);
            if (!owner.ok()) {
                notRun += std::string(notRun.empty() ? "" : ", ") + c.name;
                continue;
            }
            answer = exchange(f.server->port(), call, 10s, AfterRequest::keepOpen, c.socket);
        }
        if (c.another) {
            EXPECT_EQ(answer.raw, kRefusal);
        } else {
            EXPECT_EQ(answer.status, 200) << answer.raw;
            EXPECT_EQ(answer.body, kHeartbeatAnswer);
        }
    }
    if (!notRun.empty())
        GTEST_SKIP() << "tolvek-test: a socket of another account needs root: not tried here: " << notRun;
}

// One 1 MB call sent in 64 KiB pieces at 1 MiB/s, as the page's fetch may
// send it: the answer, or "" when none came within `limit`.
std::string pacedCall(const Front& f, const std::string& call, std::chrono::milliseconds limit) {
    const std::string request = f.request("/v1/rpc", call);
    const int fd = connectLoopback(f.server->port());
    if (fd < 0) return "";
    const test::OnExit closed([fd] { ::close(fd); });
    auto next = Clock::now();
    for (std::size_t done = 0; done < request.size(); done += 64u << 10) {
        std::this_thread::sleep_until(next);
        if (!sendAll(fd, std::string_view(request).substr(done, 64u << 10))) return "";
        next += 62500us;
    }
    return readUntilClosed(fd, limit);
}

// Another account's process runs the loads that can hold the page's calls
// when its connections are served like the page's: heads dripped a byte at
// a time, filling the connection cap; a 4 MiB JSON body sent steadily,
// which would reserve the whole JSON share; bodies that send 64 KiB and stop,
// filling the line. Each alone and all at once, round after round, the
// page's calls are answered at once: JSON whole and in pieces, the largest
// the page sends, and a capture.
TEST(HttpLoadAccounts, AnotherAccountsLoadsKeepNoPageCallWaiting) {
    if (!AnotherAccount::possible()) GTEST_SKIP() << AnotherAccount::kNotHere;
    struct Load {
        std::vector<std::string> args;
        std::size_t opened;  // connections it has opened once under way
    };
    struct Case {
        const char* name;
        std::vector<Load> loads;
    };
    const Load drip{{"drip-heads", "612"}, 612}, paced{{"paced-body", "131072"}, 1},
        stalled{{"stalled-bodies", "16", "65536"}, 16};
    const Case cases[] = {
        {"612 heads dripped a byte every 50 ms", {drip}},
        {"a 4 MiB body at 128 KiB/s", {paced}},
        {"16 bodies that send 64 KiB and stop", {stalled}},
        {"all of them at once", {drip, paced, stalled}},
    };
    const std::string large = paddedHeartbeat(1'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Front f;
        std::vector<std::unique_ptr<AnotherAccount>> others;
        for (const Load& l : c.loads) {
            others.push_back(std::make_unique<AnotherAccount>(f.server->port(), l.args));
            ASSERT_TRUE(others.back()->opened(l.opened, 20s)) << others.back()->tool().error();
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto start = Clock::now();
            EXPECT_EQ(f.heartbeat().body, kHeartbeatAnswer);
            for (const std::size_t size : {200'000u, 400'000u})
                EXPECT_EQ(f.post("/v1/rpc", paddedHeartbeat(size)).body, kHeartbeatAnswer) << size;
            EXPECT_EQ(f.post("/v1/capture", std::string(4u << 20, 'c')).body, R"({"ok":{"size":4194304}})");
            EXPECT_LT(Clock::now() - start, 5s);
            start = Clock::now();
            EXPECT_TRUE(pacedCall(f, large, 5s).ends_with(kHeartbeatAnswer));
            EXPECT_LT(Clock::now() - start, 4s);
        }
    }
}

// A call parked for a place of its kind is answered "E_INTERNAL" at its
// deadline, while the call ahead of it still holds that place; it never runs.
TEST(HttpLoad, ACallParkedPastItsDeadlineIsAnsweredThen) {
    Front f(HttpLimits{.requestDeadline = 1500ms, .coreQueueWorkers = 1});
    const std::string capture = f.request("/v1/capture", "abc");
    f.host->close();
    std::jthread holder;
    const test::OnExit opened([&] { f.host->open(); });  // before the holder is joined
    holder = std::jthread([&] {
        EXPECT_EQ(exchange(f.server->port(), capture, 30s, AfterRequest::keepOpen).body, R"({"ok":{"size":3}})");
    });
    ASSERT_TRUE(f.host->waitInside(1, 10s));
    const auto start = Clock::now();
    EXPECT_EQ(exchange(f.server->port(), capture, 10s, AfterRequest::keepOpen).body, kUnreadable);
    const auto took = Clock::now() - start;
    EXPECT_GT(took, 1400ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(f.host->inside(), 1);
    f.host->open();
    holder.join();
    EXPECT_EQ(f.host->maxInside(), 1);
}

TEST(HttpLoad, DrippedHeadIsClosedAtTheDeadline) {
    // Each line comes well within the receive time-out; the whole head never
    // comes within the deadline.
    Front f(HttpLimits{.receiveTimeout = 1500ms, .requestDeadline = 3s});
    int fd = connectLoopback(f.server->port());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    sendAll(fd, "POST /v1/rpc HTTP/1.1\r\n");
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
        answer = readUntilClosed(fd, 700ms);
        if (answer.empty()) sendAll(fd, "X-Drip-" + std::to_string(i) + ": 1\r\n");
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Error\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":{"code":"E_ARG"}})")) << answer;
    EXPECT_GT(took, 2500ms);
    EXPECT_LT(took, 6s);
    ::close(fd);
}

// ---- the real program ------------------------------------------------------

const std::string kBin = TOLVEK_HELPER_BIN;

struct Program {
    explicit Program(const std::string& binary = kBin) {
        test::Agent::Setup s;
        s.binary = binary;
        s.dataRoot = dir.path() / "data";
        s.home = dir.path() / "home";
        s.supabaseURL = "http://127.0.0.1:9";
        agent = std::make_unique<test::Agent>(s);
        agent->start();
    }
    test::HttpAnswer post(const std::string& path, const std::string& body) const {
        return exchange(agent->port(), agent->request(path, body), 30s);
    }
    // Running, not ended and waiting to be reaped.
    bool alive() const {
        const char state = test::procState(agent->pid());
        return state != '\0' && state != 'Z';
    }
    std::chrono::milliseconds cpu() const { return test::cpuTime(agent->pid()); }
    // The agent's threads, and its own with its children's time (the
    // recognition workers it starts).
    std::pair<std::size_t, std::chrono::milliseconds> activity() const {
        const fs::path tasks = "/proc/" + std::to_string(agent->pid()) + "/task";
        std::size_t threads = 0;
        auto used = cpu();
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(tasks, ec)) {
            ++threads;
            std::ifstream children(t.path() / "children");
            for (pid_t child; children >> child;) used += test::cpuTime(child);
        }
        return {threads, used};
    }
    // Waits until start-up's background work (the recognition warm-up, which
    // starts a worker and ends its thread once the worker is ready) is over:
    // twice in a row nothing spends time and no thread comes or goes.
    void waitQuiet() const {
        const auto start = Clock::now();
        int calm = 0;
        auto last = activity();
        while (calm < 2 && Clock::now() - start < 60s) {
            std::this_thread::sleep_for(300ms);
            const auto now = activity();
            calm = now.first == last.first && now.second - last.second < 30ms ? calm + 1 : 0;
            last = now;
        }
    }
    std::size_t descriptors() const { return test::openDescriptors(agent->pid()); }

    test::TempDir dir;
    std::unique_ptr<test::Agent> agent;
};

TEST(HttpLoadProgram, DeepOrWideJsonLeavesTheAgentServing) {
    Program p;
    const std::string deep = nested(100000);
    auto rpc = p.post("/v1/rpc", R"({"method":"heartbeat","args":[)" + deep + "]}");
    EXPECT_EQ(rpc.status, 200);
    EXPECT_EQ(rpc.body, kUnreadable);
    auto open = p.post("/v1/open", R"({"session":"x","blobId":"b","row":{"blobs":)" + deep + "}}");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, kUnreadable);
    auto wide = p.post("/v1/rpc", R"({"method":"heartbeat","args":)" + wideArgs(httpMaxBody - 64) + "}");
    EXPECT_EQ(wide.body, kUnreadable);
    ASSERT_TRUE(p.alive()) << p.agent->log();
    EXPECT_EQ(p.post("/v1/rpc", kHeartbeatCall).body, kHeartbeatAnswer);
}

TEST(HttpLoadProgram, OutOfDescriptorsItIdlesAndThenServesAgain) {
    Program p;
    p.waitQuiet();
    // A few descriptors to spare, then idle connections take them all and
    // more wait in the backlog: every accept fails for want of one.
    const rlim_t limit = p.descriptors() + 6;
    const rlimit r{limit, limit};
    ASSERT_EQ(::prlimit(p.agent->pid(), RLIMIT_NOFILE, &r, nullptr), 0);
    std::vector<int> idle;
    for (int i = 0; i < 24; ++i) {
        int fd = connectLoopback(p.agent->port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    for (int i = 0; i < 500 && p.descriptors() < limit - 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(p.descriptors(), limit - 1);
    const auto before = p.cpu();
    std::this_thread::sleep_for(2s);
    const auto used = p.cpu() - before;
    EXPECT_LT(used, 300ms) << "the agent spun while out of descriptors";
    // Descriptors come back when the idle clients go: serving resumes.
    for (int fd : idle) ::close(fd);
    const auto start = Clock::now();
    test::HttpAnswer a;
    while (Clock::now() - start < 10s) {
        a = p.post("/v1/rpc", kHeartbeatCall);
        if (a.body == kHeartbeatAnswer) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(a.body, kHeartbeatAnswer);
    EXPECT_TRUE(p.alive()) << p.agent->log();
}

// ---- the Release program ---------------------------------------------------

// Where glibc's allocator is in use: the sanitizers bring their own, which
// keeps no arenas. `make test` builds it before this program.
const std::string kReleaseBin = TOLVEK_RELEASE_HELPER_BIN;

// What the front holds besides its body budget at the most: bodies of one
// receive or less (bounded by the connections), the values built from those
// in the workers, the threads' stacks and the allocator's own.
constexpr std::size_t kFrontOverheadMiB = 32;

// Many small calls at once start every worker, then large JSON bodies one
// after another land on one worker after the other, each building what the
// limits let 4 MiB build: the agent's memory peaks within its budget and
// comes back near where it was.
TEST(HttpLoadRelease, MemoryComesBackAfterABurst) {
    if (kReleaseBin.empty() || !fs::exists(kReleaseBin))
        GTEST_SKIP() << "no Release build of the program at \"" << kReleaseBin << "\" (make test makes one)";
    Program p(kReleaseBin);
    p.waitQuiet();
    const pid_t pid = p.agent->pid();
    auto residentMiB = [&] { return test::statusKiB(pid, "VmRSS:") / 1024; };
    const std::size_t idle = residentMiB();
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the high-water mark starts here
    const std::string small =
        p.agent->request("/v1/rpc", R"({"method":"heartbeat","args":[")" + std::string(65000, 'x') + R"("]})");
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < 96; ++i)
            clients.emplace_back([&] {
                for (int k = 0; k < 4; ++k) EXPECT_EQ(exchange(p.agent->port(), small, 30s).body, kHeartbeatAnswer);
            });
    }
    // Empty strings eight bytes apart, the most values the limits allow.
    std::string wide = R"({"method":"heartbeat","args":[)";
    while (wide.size() + 16 < httpMaxBody) wide += R"("",     )";
    wide += R"(""]})";
    for (int i = 0; i < 8; ++i) ASSERT_EQ(p.post("/v1/rpc", wide).body, kHeartbeatAnswer) << i;
    const std::size_t peak = test::statusKiB(pid, "VmHWM:") / 1024;
    std::size_t after = residentMiB();
    for (int i = 0; i < 50 && after > idle + 64; ++i) {
        std::this_thread::sleep_for(100ms);
        after = residentMiB();
    }
    EXPECT_LE(after, idle + 64) << "idle " << idle << " MiB, peak " << peak << " MiB";
    EXPECT_LE(peak, idle + (httpBodyBudget >> 20) + kFrontOverheadMiB) << "idle " << idle << " MiB";
    EXPECT_TRUE(p.alive()) << p.agent->log();
}

}  // namespace
}  // namespace tolvek
