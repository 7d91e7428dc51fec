// "heartbeat" as the browser calls it, one new loopback connection per
// request, answered by the agent's HTTP front and vault host over the real
// core, against two responders written here that read the same request (head
// and announced body) and send the very bytes the agent answers, doing no
// other work:
//   - one thread per connection: the gap to it is the agent's own work
//     (request parsing, origin and host checks, JSON, the host's session
//     table, the hand-over to a worker);
//   - one thread for everything: the gap to it also holds what a thread per
//     connection costs (creating the thread, the hand-over between threads).
// At 1 and at 8 concurrent clients; per run the p50 and p99 of every request's
// latency (connect to the end of the answer). Every answer is compared byte
// for byte with the expected one. Runs interleave the three servers, rotating
// their order; reported are median (min-max) over the rounds.
//
//   bench_tolvek_helper_rpc_roundtrip     (BENCH_ROUNDS, default 7;
//                                          BENCH_RPC_REQUESTS per run, default 4000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/host/vault_host.hpp"
#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/tests/support/empty_store.hpp"
#include "bench_util.hpp"

namespace {

using namespace tolvek;
using Clock = std::chrono::steady_clock;
using bench::show;
using bench::stats;

constexpr const char* kOrigin = "http://localhost:8084";

struct NeverIdle final : DesktopIdleSource {
    double secondsSinceLastUserInput() override { return 0; }
};

HelperConfig benchConfig() {
    HelperConfig config;
    config.port = 0;
    config.originList = {kOrigin};
    config.origins = {kOrigin};
    return config;
}

// The agent's front and host over the real core.
struct Agent {
    Agent() {
        std::filesystem::create_directories(root / "tk");
        VaultHostParts parts;
        parts.config = benchConfig();
        parts.dataRoot = root;
        parts.store = std::make_shared<test::EmptyStore>();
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
    }
    bench::ScratchDir scratch{"tolvek-bench-rpc"};
    std::filesystem::path root = scratch.path();
    std::shared_ptr<VaultHost> host;
    std::unique_ptr<LocalServer> server;
};

int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 32) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Reads one request (head, then the body it announces) and sends `answer`.
// A small buffer: a fresh thread's stack pages are not free either, and the
// requests here are a few hundred bytes.
void answerOne(int c, const std::string& answer) {
    char buf[2048];
    std::string got;
    std::size_t need = std::string::npos;
    for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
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
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(c);
}

// A responder doing no work beyond reading the request and sending the
// agent's own answer bytes, on one thread or on a thread per connection.
class Responder {
public:
    Responder(std::string answer, bool threadPerConnection) : answer_(std::move(answer)) {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this, threadPerConnection] {
            while (!stopping_) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                if (threadPerConnection) {
                    ++open_;
                    std::thread([this, c] {
                        answerOne(c, answer_);
                        --open_;
                    }).detach();
                } else {
                    answerOne(c, answer_);
                }
            }
        });
    }
    ~Responder() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        while (open_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::uint16_t port() const { return port_; }

private:
    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    std::thread thread_;
};

std::string heartbeatRequest(std::uint16_t port) {
    const std::string body = R"({"method":"heartbeat","args":[0,null]})";
    return "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
           "\r\nx-tolvek-helper: 1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

// `total` requests spread over `clients` threads; every answer must be
// `expected`.
Percentiles run(std::uint16_t port, int clients, int total, const std::string& expected) {
    const std::string request = heartbeatRequest(port);
    std::vector<std::vector<double>> micros(static_cast<std::size_t>(clients));
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = micros[static_cast<std::size_t>(c)];
            for (int i = 0; i < total / clients; ++i) {
                const auto t0 = Clock::now();
                std::string answer;
                try {
                    answer = bench::roundTrip(port, request);
                } catch (const std::exception&) {
                    // refused: counted as a wrong answer below
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (answer != expected) wrong = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (wrong) throw std::runtime_error("an answer was not the expected bytes");
    std::vector<double> all;
    for (auto& m : micros) all.insert(all.end(), m.begin(), m.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    return {at(0.50), at(0.99)};
}

}  // namespace

int main() try {
    const int rounds = bench::rounds();
    const int total = bench::envInt("BENCH_RPC_REQUESTS", 4000);
    Agent agent;
    const std::uint16_t agentPort = agent.server->port();
    const std::string expected = bench::roundTrip(agentPort, heartbeatRequest(agentPort));
    if (!expected.starts_with("HTTP/1.1 200 OK\r\n") || !expected.ends_with(R"({"ok":{"active":false}})"))
        throw std::runtime_error("heartbeat: " + expected);
    Responder threaded(expected, true), single(expected, false);

    struct Target {
        const char* name;
        std::uint16_t port;
    };
    const std::vector<Target> targets = {
        {"agent", agentPort}, {"thread per connection", threaded.port()}, {"one thread", single.port()}};
    const std::vector<int> concurrency = {1, 8};
    // [clients][target] -> per-round p50 and p99, and the per-round ratios.
    std::map<int, std::vector<std::vector<double>>> p50, p99;
    std::map<int, std::vector<std::vector<double>>> r50, r99;  // agent over each responder
    for (int c : concurrency) {
        p50[c].resize(targets.size());
        p99[c].resize(targets.size());
        r50[c].resize(targets.size());
        r99[c].resize(targets.size());
    }
    for (int r = 0; r < rounds; ++r) {
        for (int c : concurrency) {
            std::vector<Percentiles> got(targets.size());
            for (std::size_t k = 0; k < targets.size(); ++k) {
                const std::size_t t = (k + static_cast<std::size_t>(r)) % targets.size();
                got[t] = run(targets[t].port, c, total, expected);
            }
            for (std::size_t t = 0; t < targets.size(); ++t) {
                p50[c][t].push_back(got[t].p50);
                p99[c][t].push_back(got[t].p99);
                r50[c][t].push_back(got[0].p50 / got[t].p50);
                r99[c][t].push_back(got[0].p99 / got[t].p99);
            }
        }
        std::fprintf(stderr, "bench: round %d of %d\n", r + 1, rounds);
    }

    std::printf("\"heartbeat\" round trips, a new connection each, %d requests per run, %d interleaved rounds, "
                "median (min-max) of each run's percentile; every answer checked byte for byte.\n",
                total, rounds);
    std::printf("| clients | server | p50 (us) | p99 (us) | agent / this at p50 | agent / this at p99 |\n"
                "|---|---|---|---|---|---|\n");
    for (int c : concurrency) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            std::printf("| %d | %s | %s | %s | %s | %s |\n", c, targets[t].name, show(stats(p50[c][t])).c_str(),
                        show(stats(p99[c][t])).c_str(), t == 0 ? "" : (show(stats(r50[c][t]), 2) + "x").c_str(),
                        t == 0 ? "" : (show(stats(r99[c][t]), 2) + "x").c_str());
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "rpc_roundtrip: %s\n", e.what());
    return 1;
}
