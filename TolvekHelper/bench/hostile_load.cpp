// The agent's HTTP front while other local processes misbehave, against the
// same agent left alone: one client's "heartbeat" round trips (p50, p99) and
// the agent's peak resident memory (its high-water mark, reset before each
// run). The hostile load, all at once: 300 connections that stall (silent,
// half a head, a body that stops, and ten whole heads announcing 4 MiB that
// never come), 8 clients sending capture bodies of 26,214,401 bytes (one byte
// over the 25 MiB capture limit, the most the front reads of a capture)
// without an allowed origin over and over, 2 sending bodies nested 100,000
// deep, and 20 dripping one header line a second. Seven quiet and seven
// hostile runs (BENCH_ROUNDS), interleaved; min, median and max of each
// figure, and what the load costs: each figure's hostile median over its
// quiet median (ratio_p50, ratio_p99, ratio_peak). Every answer's bytes are
// checked.
//
// The real program runs (the Release build beside this benchmark), over a
// data root of its own; nothing is enrolled, since "heartbeat" needs no
// session.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_fixture.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCalls = 3000;
const std::string kHeartbeatAnswer = R"({"ok":{"active":false}})";

using bench::bodyOf;
using bench::connectTo;
using bench::kOrigin;
using bench::rounds;
using bench::roundTrip;

// The agent program over a scratch data root, once it listens and its
// start-up work has ended.
struct Agent {
    bench::ScratchDir dir{"tolvek-bench-hostile"};
    std::uint16_t port = bench::freePort();
    std::unique_ptr<bench::Process> process;

    Agent() {
        const fs::path home = dir.path() / "home";
        const auto deadline = Clock::now() + 60s;
        process = std::make_unique<bench::Process>(
            std::vector<std::string>{TOLVEK_HELPER_BIN, "--dev"},
            std::vector<std::string>{"TK_DATA_DIR=" + (dir.path() / "data").string(),
                                     "TK_HELPER_PORT=" + std::to_string(port), std::string("TK_WEB_ORIGINS=") + kOrigin,
                                     "TK_SUPABASE_URL=http://127.0.0.1:9", "TK_NO_STATUS_ITEM=1",
                                     "TK_NO_LOGIN_ITEM=1", "HOME=" + home.string(),
                                     "XDG_STATE_HOME=" + (home / "state").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY="});
        process->waitFor("escuchando en 127.0.0.1:", deadline);
        // Start-up's background work ends first: the recognition warm-up
        // starts a worker and ends its thread once the worker is ready. Its
        // threads and processor time, not resident memory (Process::settle),
        // tell when: the warm-up's work is in the worker, not the agent.
        int calm = 0;
        auto last = activity();
        while (calm < 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(300ms);
            const auto now = activity();
            calm = now.first == last.first && now.second - last.second < 30 ? calm + 1 : 0;
            last = now;
        }
    }

    static long long cpuMs(const std::string& pid) {
        const std::string stat = bench::readFile("/proc/" + pid + "/stat");
        if (stat.rfind(')') == std::string::npos) return 0;
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        long long user = 0, system = 0;
        fields >> user >> system;
        return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
    }
    // The agent's threads, and the time it and its children used.
    std::pair<std::size_t, long long> activity() const {
        const std::string pid = std::to_string(process->pid());
        std::size_t threads = 0;
        long long used = cpuMs(pid);
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
            ++threads;
            std::ifstream children(t.path() / "children");
            for (std::string child; children >> child;) used += cpuMs(child);
        }
        return {threads, used};
    }
    double peakMiB() const { return static_cast<double>(process->status("VmHWM:")) / (1 << 20); }
    void resetPeak() const { process->resetPeak(); }

    std::string request(const std::string& path, const std::string& body, bool allowed = true) const {
        std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (allowed) r += std::string("Origin: ") + kOrigin + "\r\n";
        return r + "x-tolvek-helper: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// Everything the misbehaving processes do, until stopped.
class HostileLoad {
public:
    explicit HostileLoad(const Agent& agent) {
        const std::uint16_t port = agent.port;
        const std::string small = agent.request("/v1/rpc", std::string(60000, 'x'));
        const std::string big = agent.request("/v1/rpc", std::string(4u << 20, 'x'));
        const std::string stalls[] = {
            "",                                                  // silent
            "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:",         // half a head
            small.substr(0, small.find("\r\n\r\n") + 1000),      // a body that stops
            big.substr(0, big.find("\r\n\r\n") + 4),             // 4 MiB announced, none sent
        };
        for (int i = 0; i < 300; ++i) {
            if (i % 25 == 0) std::this_thread::sleep_for(20ms);  // within the listen backlog
            int fd = connectTo(port);
            if (fd < 0) throw std::runtime_error("stalled connect");
            const std::string& s = stalls[i < 10 ? 3 : i % 3];
            ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            stalled_.push_back(fd);
        }
        const auto originless = std::make_shared<const std::string>(
            agent.request("/v1/capture", std::string(bench::kBlobBytes + 1, 'z'), false));
        const auto deep = std::make_shared<const std::string>(agent.request(
            "/v1/rpc", R"({"method":"heartbeat","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
        auto repeat = [this, port](std::shared_ptr<const std::string> request, std::string answer) {
            threads_.emplace_back([this, port, request, answer = std::move(answer)] {
                while (!stop_) {
                    auto got = exchange(port, *request);
                    if (got && bodyOf(*got) != answer) ++wrong_;
                }
            });
        };
        for (int i = 0; i < 8; ++i) repeat(originless, R"({"error":{"code":"E_ORIGIN"}})");
        for (int i = 0; i < 2; ++i) repeat(deep, R"({"error":{"code":"E_INTERNAL"}})");
        for (int i = 0; i < 20; ++i)
            threads_.emplace_back([this, port] {
                int fd = connectTo(port);
                ::send(fd, "POST /v1/rpc HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
                for (int line = 0; !stop_; ++line) {
                    for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(100ms);
                    const std::string h = "X-Drip-" + std::to_string(line) + ": 1\r\n";
                    ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
                }
                ::close(fd);
            });
        std::this_thread::sleep_for(500ms);  // under way
    }
    ~HostileLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : stalled_) ::close(fd);
    }
    int wrong() const { return wrong_; }

private:
    // One request and its answer, given up (nothing) when the load stops.
    std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
        int fd = connectTo(port);
        if (fd < 0) return std::nullopt;
        std::size_t done = 0;
        std::string answer;
        char buf[16384];
        while (!stop_) {
            pollfd p{fd, static_cast<short>(POLLIN | (done < request.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLOUT) && done < request.size()) {
                ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) done += static_cast<std::size_t>(n);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    answer.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fd);
                    return answer;
                }
            }
        }
        ::close(fd);
        return std::nullopt;
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> wrong_{0};
    std::vector<int> stalled_;
    std::vector<std::thread> threads_;
};

struct Run {
    double p50 = 0, p99 = 0, peak = 0;
};

Run heartbeats(const Agent& agent) {
    const std::string request = agent.request("/v1/rpc", R"({"method":"heartbeat","args":[0,null]})");
    std::vector<double> micros;
    micros.reserve(kCalls);
    agent.resetPeak();
    for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        const std::string answer = roundTrip(agent.port, request);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || bodyOf(answer) != kHeartbeatAnswer)
            throw std::runtime_error("heartbeat: " + answer.substr(0, 300));
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], agent.peakMiB()};
}

void BM_HeartbeatUnderHostileLoad(benchmark::State& state) {
    std::unique_ptr<Agent> agent;
    try {
        agent = std::make_unique<Agent>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<Run> quiet, hostile;
    for (auto _ : state) {
        for (int r = 0, n = rounds(); r < n; ++r) {
            quiet.push_back(heartbeats(*agent));
            HostileLoad load(*agent);
            hostile.push_back(heartbeats(*agent));
            if (load.wrong() > 0) {
                state.SkipWithError("a hostile request got an unexpected answer");
                return;
            }
        }
    }
    // min, median and max of one figure over the runs; the median comes back.
    auto report = [&](const char* name, const std::vector<Run>& runs, double Run::*field) {
        std::vector<double> v;
        for (const Run& r : runs) v.push_back(r.*field);
        const bench::Stats s = bench::stats(std::move(v));
        state.counters[std::string(name) + "_min"] = s.min;
        state.counters[std::string(name) + "_med"] = s.median;
        state.counters[std::string(name) + "_max"] = s.max;
        return s.median;
    };
    // What the load costs: the hostile median over the quiet one.
    auto ratio = [&](const std::string& name, const std::string& unit, double Run::*field) {
        const double q = report(("quiet_" + name + unit).c_str(), quiet, field);
        const double h = report(("hostile_" + name + unit).c_str(), hostile, field);
        state.counters["ratio_" + name] = h / q;
    };
    ratio("p50", "_us", &Run::p50);
    ratio("p99", "_us", &Run::p99);
    ratio("peak", "_MiB", &Run::peak);
}

BENCHMARK(BM_HeartbeatUnderHostileLoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
