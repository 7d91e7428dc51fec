#include <cstdlib>
#include <fstream>
#include <string>

#include "TolvekHelper/secure_store/authenticator.hpp"

namespace tolvek {

#ifdef TOLVEK_TEST_HOOKS
namespace {

// Answers each prompt from the file the test writes; see authenticator.hpp.
class FileScriptedAuthenticator final : public Authenticator {
public:
    explicit FileScriptedAuthenticator(std::string file) : file_(std::move(file)) {}

    AuthOutcome authenticate(AuthPurpose, std::string_view reason) override {
        std::ofstream(file_ + ".log", std::ios::app) << reason << '\n';
        std::ifstream in(file_);
        std::string word;
        in >> word;
        if (word == "granted") return AuthOutcome::granted;
        if (word == "cancelled") return AuthOutcome::cancelled;
        if (word == "failed") return AuthOutcome::failed;
        if (word == "lockedOut") return AuthOutcome::lockedOut;
        return AuthOutcome::unavailable;
    }

private:
    std::string file_;
};

}  // namespace
#endif

AuthPurpose confirmationPurpose(std::string_view reason) {
    if (reason == authorizeDeviceReason) return AuthPurpose::authorizeDevice;
    if (reason == wipeLocalReason) return AuthPurpose::wipeLocal;
    return AuthPurpose::useKeys;
}

std::unique_ptr<Authenticator> makeOwnerAuthenticator() {
#ifdef TOLVEK_TEST_HOOKS
    if (const char* file = std::getenv("TK_TEST_AUTH"); file && *file)
        return std::make_unique<FileScriptedAuthenticator>(file);
#endif
    return makePolkitAuthenticator();
}

}  // namespace tolvek
