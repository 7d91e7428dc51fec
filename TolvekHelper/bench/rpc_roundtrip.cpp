// Procedure calls as the browser makes them: one connection per request to
// the agent's HTTP front over real loopback sockets, answered by the vault
// host over the real core ("heartbeat" on the caller's thread, "newUuid" on
// the core queue), against a bare responder written here that reads the
// same request and answers a fixed body without any work. Reported: p50 and
// p99 latency per request and requests per second (items_per_second).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "TolvekHelper/tests/support/empty_store.hpp"
#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/host/vault_host.hpp"
#include "TolvekHelper/http/server.hpp"

namespace {

using namespace tolvek;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://localhost:8084";

// The core asks its store for nothing on these two procedures.
using NoStore = test::EmptyStore;

struct NeverIdle final : DesktopIdleSource {
    double secondsSinceLastUserInput() override { return 0; }
};

std::filesystem::path tempRoot() {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvek-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    return dir;
}

HelperConfig benchConfig() {
    HelperConfig config;
    config.port = 0;
    config.originList = {kOrigin};
    config.origins = {kOrigin};
    return config;
}

// The agent's front and host over the real core, made once per process.
struct Agent {
    Agent() : root(tempRoot()) {
        std::filesystem::create_directories(root / "tk");
        VaultHostParts parts;
        parts.config = benchConfig();
        parts.dataRoot = root;
        parts.store = std::make_shared<NoStore>();
        parts.platform = std::make_shared<VaultPlatform>(parts.store, (root / "tk").string());
        parts.idleSource = std::make_shared<NeverIdle>();
        parts.read = [](const std::string&, const std::vector<Json>&) -> HostResult<Json> { return Json(); };
        host = VaultHost::make(std::move(parts));
        server = std::make_unique<LocalServer>(benchConfig(), host);
        if (!server->start()) throw std::runtime_error("listen");
    }
    ~Agent() {
        server.reset();
        host.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::shared_ptr<VaultHost> host;
    std::unique_ptr<LocalServer> server;
};

Agent& agent() {
    static Agent a;
    return a;
}

// A loopback HTTP responder doing no work: it reads one request (head, then
// as many body bytes as it announces) per connection on one thread and
// answers a fixed JSON body, so the difference to the agent is the agent's
// own work.
class BareResponder {
public:
    BareResponder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 32) != 0)
            throw std::runtime_error("bare listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareResponder() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n"
            R"({"ok":{"a":false}})"
            "\n";
        std::vector<char> buf(65536);
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            std::size_t need = std::string::npos;
            for (;;) {
                ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got.append(buf.data(), static_cast<std::size_t>(n));
                if (need == std::string::npos) {
                    const auto end = got.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    std::size_t length = 0;
                    if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end)
                        length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
                    need = end + 4 + length;
                }
                if (got.size() >= need) break;
            }
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

BareResponder& bare() {
    static BareResponder b;
    return b;
}

std::string rpcRequest(std::uint16_t port, const std::string& body) {
    return "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
           "\r\nx-tolvek-helper: 1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection, read until the server closes it.
bool roundTrip(std::uint16_t port, const std::string& request, std::string& answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answer.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find(R"({"ok":)") != std::string::npos;
}

void runRoundTrips(benchmark::State& state, std::uint16_t port, const std::string& request) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    std::string answer;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(port, request, answer)) {
            state.SkipWithError(("bad answer: " + answer).c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_AgentHeartbeat(benchmark::State& state) {
    const std::uint16_t port = agent().server->port();
    runRoundTrips(state, port, rpcRequest(port, R"({"method":"heartbeat","args":[0,null]})"));
}

void BM_AgentNewUuid(benchmark::State& state) {
    const std::uint16_t port = agent().server->port();
    runRoundTrips(state, port, rpcRequest(port, R"({"method":"newUuid","args":[]})"));
}

void BM_BareLoopback(benchmark::State& state) {
    const std::uint16_t port = bare().port();
    runRoundTrips(state, port, rpcRequest(port, R"({"method":"heartbeat","args":[0,null]})"));
}

// The same procedure without sockets: the core queue's hand-over and the core call.
void BM_HostNewUuidNoSockets(benchmark::State& state) {
    VaultHost& host = *agent().host;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto id = host.call("newUuid", {});
        if (!id) {
            state.SkipWithError("newUuid failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

BENCHMARK(BM_AgentHeartbeat)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_AgentNewUuid)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_BareLoopback)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_HostNewUuidNoSockets)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace
