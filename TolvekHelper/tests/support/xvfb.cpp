#include "TolvekHelper/tests/support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvek_test {

Xvfb::Xvfb() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipeFds[0]);
        const std::string fd = std::to_string(pipeFds[1]);
        // -displayfd: Xvfb picks a free display and writes its number once
        // it accepts connections.
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                "-noreset", nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid_ < 0) {
        ::close(pipeFds[0]);
        return;
    }
    std::string number;
    pollfd p{pipeFds[0], POLLIN, 0};
    char c = 0;
    // Bounded: a display that is not up in 10 s fails the test.
    while (::poll(&p, 1, 10000) == 1 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipeFds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

int xdotool(const std::string& display, const std::string& args) {
    const std::string command = "DISPLAY=" + display + " /usr/bin/xdotool " + args + " >/dev/null";
    return std::system(command.c_str());
}

}  // namespace tolvek_test
