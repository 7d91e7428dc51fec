#include "TolvekHelper/tests/support/scripted_authenticator.hpp"

namespace tolvek_test {

tolvek::AuthOutcome ScriptedAuthenticator::authenticate(tolvek::AuthPurpose purpose, std::string_view reason) {
    reasons_.emplace_back(reason);
    purposes_.push_back(purpose);
    if (outcomes_.empty()) return tolvek::AuthOutcome::granted;
    const tolvek::AuthOutcome next = outcomes_.front();
    outcomes_.pop_front();
    return next;
}

}  // namespace tolvek_test
