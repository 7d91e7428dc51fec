#pragma once
// A virtual X display (Xvfb) for the length of one test program, and
// xdotool to type into it.

#include <sys/types.h>

#include <string>

namespace tolvek_test {

class Xvfb {
public:
    Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N".
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs xdotool with `args` (a shell-quoted argument list) on `display`;
// returns its exit status.
int xdotool(const std::string& display, const std::string& args);

}  // namespace tolvek_test
