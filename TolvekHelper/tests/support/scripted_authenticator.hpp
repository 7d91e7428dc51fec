#pragma once
// An authenticator whose answers the test sets, counting the prompts and
// keeping their purposes and reason texts. Linked only into test programs.

#include <deque>
#include <string>
#include <vector>

#include "TolvekHelper/secure_store/authenticator.hpp"

namespace tolvek_test {

class ScriptedAuthenticator final : public tolvek::Authenticator {
public:
    // Answers `granted` once the script is used up.
    void script(std::vector<tolvek::AuthOutcome> outcomes) { outcomes_.assign(outcomes.begin(), outcomes.end()); }
    tolvek::AuthOutcome authenticate(tolvek::AuthPurpose purpose, std::string_view reason) override;

    int prompts() const { return static_cast<int>(reasons_.size()); }
    const std::vector<std::string>& reasons() const { return reasons_; }
    const std::vector<tolvek::AuthPurpose>& purposes() const { return purposes_; }

private:
    std::deque<tolvek::AuthOutcome> outcomes_;
    std::vector<std::string> reasons_;
    std::vector<tolvek::AuthPurpose> purposes_;
};

}  // namespace tolvek_test
