#pragma once
// What every benchmark of the host program shares, whatever it measures:
// settings from the environment, a scratch folder, child processes started
// with posix_spawn (never through a shell) and waited for, one HTTP request
// per loopback connection as the browser sends it, and min/median/max over
// rounds. Nothing here knows the agent's programs or data.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A positive whole number from the environment, else `fallback`.
inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Interleaved rounds (BENCH_ROUNDS, default 7).
inline int rounds() { return envInt("BENCH_ROUNDS", 7); }

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new folder under the temporary directory, removed with all it holds.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::vector<char*> cArgs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` directly with this process's environment, where each
// "NAME=value" of `env` is added or replaces the inherited one (the first
// of two entries of a name is the one a program reads). Its standard output
// goes to `out` (or /dev/null) and its standard error to `err` (or
// /dev/null).
inline pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env = {}, int out = -1,
                   int err = -1) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string_view inherited(*e);
        const auto name = inherited.substr(0, inherited.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); }))
            envs.emplace_back(inherited);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    auto a = cArgs(argv);
    auto e = cArgs(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for the child and refuses anything but a clean exit.
inline void waitOk(pid_t pid, const std::string& what) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid " + what);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
}

// Runs a command to its end and checks its exit status; its standard output
// comes back.
inline std::string run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string what = argv[0];
    const pid_t pid = spawn(std::move(argv), env, p[1]);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    waitOk(pid, what);
    return out;
}

// Seconds from start to exit of each command in turn (a yardstick as a user
// runs it: one process after the other, nothing in between); `env` as for
// spawn.
inline double timed(std::vector<std::vector<std::string>> commands, const std::vector<std::string>& env = {}) {
    const auto t0 = Clock::now();
    for (auto& argv : commands) {
        const std::string what = argv[0];
        waitOk(spawn(std::move(argv), env), what);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Stats {
    double min = 0, median = 0, max = 0;
};

inline Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

// "median (min-max)" with `digits` decimals.
inline std::string show(const Stats& s, int digits = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, s.median, digits, s.min, digits, s.max);
    return buf;
}

inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A new connection to `port` on 127.0.0.1; -1 when refused.
inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A new connection with `request` sent whole on it.
inline int sendRequest(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) throw std::runtime_error("connect to port " + std::to_string(port));
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return fd;
}

// Where an answer is received: one buffer kept across requests, as a
// long-lived browser keeps its memory, so that the client touching 25 MiB of
// fresh memory of its own is not counted against the server.
class Answer {
public:
    std::string_view text() const { return {buf_.data(), size_}; }

    // Sends `request` on a new connection and receives the whole answer.
    void roundTrip(std::uint16_t port, const std::string& request) {
        const int fd = sendRequest(port, request);
        size_ = 0;
        for (;;) {
            if (size_ == buf_.size()) buf_.resize(std::max<std::size_t>(buf_.size() * 2, 1 << 16));
            const ssize_t n = ::recv(fd, buf_.data() + size_, buf_.size() - size_, 0);
            if (n <= 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

private:
    std::vector<char> buf_;
    std::size_t size_ = 0;
};

// One request on its own connection; the whole answer, read until the
// server closes the connection. For small answers: nothing is allocated up
// front.
inline std::string roundTrip(std::uint16_t port, const std::string& request) {
    const int fd = sendRequest(port, request);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

inline std::string_view bodyOf(std::string_view answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view() : answer.substr(at + 4);
}

// A child whose standard error is read until a line appears; killed and
// reaped when it goes.
class Process {
public:
    Process(std::vector<std::string> argv, const std::vector<std::string>& env) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn(std::move(argv), env, -1, p[1]);
        ::close(p[1]);
        err_ = p[0];
    }
    ~Process() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // What follows `text` on standard error, once it appeared (at most
    // until `deadline`).
    std::string waitFor(const std::string& text, Clock::time_point deadline) {
        while (log_.find(text) == std::string::npos) {
            if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\": " + log_);
            pollfd pf{err_, POLLIN, 0};
            if (::poll(&pf, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("ended: " + log_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
        return log_.substr(log_.find(text) + text.size());
    }
    std::string waitFor(const std::string& text) { return waitFor(text, Clock::now() + std::chrono::seconds(60)); }

    // A byte count from /proc/<pid>/status ("VmRSS:", "VmHWM:").
    std::size_t status(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
        return 0;
    }
    // Waits until resident memory stays within 256 KiB for a second (a
    // start-up warm-up grows it for a while), at most 30 s, so that growth
    // measured afterwards is the request's own.
    void settle() const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::size_t last = status("VmRSS:");
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::size_t now = status("VmRSS:");
            if ((now > last ? now - last : last - now) < (256u << 10)) return;
            last = now;
        }
    }
    // Forgets the high-water mark of resident memory (clear_refs 5).
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string log_;
};

// Prints one line on standard error so a long setup is not silent.
inline void note(const std::string& text) { std::fprintf(stderr, "bench: %s\n", text.c_str()); }

}  // namespace bench
