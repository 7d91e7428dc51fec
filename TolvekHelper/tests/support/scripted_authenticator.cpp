#include "TolvekHelper/tests/support/scripted_authenticator.hpp"

namespace tolvek_test {

tolvek::AuthOutcome ScriptedAuthenticator::authenticate(std::string_view reason) {
    reasons_.emplace_back(reason);
    if (outcomes_.empty()) return tolvek::AuthOutcome::granted;
    const tolvek::AuthOutcome next = outcomes_.front();
    outcomes_.pop_front();
    return next;
}

}  // namespace tolvek_test
