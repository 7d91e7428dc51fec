#pragma once
// A software TPM 2.0 (swtpm) on 127.0.0.1 over a fresh state folder, for the
// length of one test. The TPM is manufactured on first start and already
// started up, so it answers commands at once.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tolvek_test {

class Swtpm {
public:
    // Starts swtpm over `stateDir`; `ok()` tells whether it answers.
    explicit Swtpm(const std::filesystem::path& stateDir);
    Swtpm(const Swtpm&) = delete;
    Swtpm& operator=(const Swtpm&) = delete;
    ~Swtpm();

    bool ok() const { return pid_ > 0 && port_ > 0; }
    // The TCTI configuration for tpm2-tss.
    std::string tcti() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tolvek_test
