#include "TolvekHelper/tests/support/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tolvek::test {

namespace fs = std::filesystem;

namespace {

fs::path procDir(pid_t pid) { return pid == 0 ? fs::path("/proc/self") : fs::path("/proc") / std::to_string(pid); }

// What /proc/<pid>/stat says of the process's state and CPU time.
struct Stat {
    char state;
    std::chrono::milliseconds cpu;  // user and system, all its threads'
};

std::optional<Stat> statOf(pid_t pid) {
    // The command name in brackets may hold anything: the fields follow the last ')'.
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    char state = 0;
    unsigned long long user = 0, system = 0;
    // State, parent, group, session, terminal, its group, flags, four fault
    // counts, then the times in clock ticks.
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &state, &user,
                    &system) != 3)
        return std::nullopt;
    const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return Stat{state, std::chrono::milliseconds((user + system) * 1000 / perSecond)};
}

}  // namespace

// A process may end between the open and the read, which then fails
// (ESRCH): its file is "" as a gone process's, never an exception.
std::string procFile(pid_t pid, const std::string& name) {
    const int fd = ::open((procDir(pid) / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.clear();
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string procLine(pid_t pid, const std::string& file, std::string_view key) {
    std::istringstream in(procFile(pid, file));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line.substr(key.size());
    return {};
}

std::size_t statusKiB(pid_t pid, std::string_view key) {
    return std::strtoull(procLine(pid, "status", key).c_str(), nullptr, 10);
}

std::pair<std::string, std::string> limitOf(pid_t pid, std::string_view row) {
    std::istringstream line(procLine(pid, "limits", row));
    std::pair<std::string, std::string> values;
    line >> values.first >> values.second;
    return values;
}

char procState(pid_t pid) {
    const auto stat = statOf(pid);
    return stat ? stat->state : '\0';
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    const auto stat = statOf(pid);
    return stat ? stat->cpu : std::chrono::milliseconds(0);
}

bool usesCpu(pid_t pid, std::chrono::milliseconds amount, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto first = statOf(pid);
    for (auto now = first; now && now->state != 'Z'; now = statOf(pid)) {
        if (now->cpu - first->cpu >= amount) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(procDir(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

std::vector<pid_t> zombies() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = procFile(std::stoi(name), "stat");
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' &&
            ppid == ::getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

std::vector<std::size_t> occurrencesInMemory(pid_t pid, const std::vector<std::string>& needles) {
    std::vector<std::size_t> counts(needles.size());
    std::size_t longest = 1;
    for (const auto& n : needles) longest = std::max(longest, n.size());
    const int mem = ::open((procDir(pid) / "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return counts;
    std::ifstream maps(procDir(pid) / "maps");
    constexpr std::size_t chunk = 1 << 20;
    std::string buf;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (end - start >= (1ull << 36)) continue;
        // Chunks overlap by a needle's length, so none is cut in two; a
        // needle that lies in the overlap is counted once, where it starts.
        for (unsigned long long at = start; at < end; at += chunk) {
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(chunk + longest - 1, end - at));
            buf.resize(want);
            const ssize_t got = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;  // [vvar] and the like cannot be read
            const std::string_view view(buf.data(), static_cast<std::size_t>(got));
            for (std::size_t i = 0; i < needles.size(); ++i) {
                for (auto hit = view.find(needles[i]); hit != std::string_view::npos && hit < chunk;
                     hit = view.find(needles[i], hit + 1))
                    ++counts[i];
            }
        }
    }
    ::close(mem);
    return counts;
}

}  // namespace tolvek::test
