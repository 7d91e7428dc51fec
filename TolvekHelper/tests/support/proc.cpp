#include "TolvekHelper/tests/support/proc.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tolvek::test {

namespace fs = std::filesystem;

namespace {

fs::path procDir(pid_t pid) { return pid == 0 ? fs::path("/proc/self") : fs::path("/proc") / std::to_string(pid); }

}  // namespace

std::string procFile(pid_t pid, const std::string& name) {
    std::ifstream in(procDir(pid) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string procLine(pid_t pid, const std::string& file, std::string_view key) {
    std::ifstream in(procDir(pid) / file);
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
    // The command name in brackets may hold anything: the state follows the last ')'.
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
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

}  // namespace tolvek::test
