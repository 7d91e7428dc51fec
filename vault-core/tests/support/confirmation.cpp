/*
 * Plays the user's side of a recovery-code confirmation: it reads the code text, answers the
 * challenge from that text and aborts the process if either step fails.
 */
#include "vault-core/tests/support/confirmation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vault_test {

std::string code_text(const vault_core::recovery::PendingRecoveryKey& pending) {
    const auto visual = pending.handoff_visual();
    if (!visual) {
        ADD_FAILURE() << "no code text: " << visual.error();
        std::abort();
    }
    return std::string(visual->as_str().value());
}

vault_core::recovery::RecoveryConfirmed confirm_key(vault_core::recovery::PendingRecoveryKey& pending) {
    const std::string code = code_text(pending);
    std::string answer;
    // Each challenge entry k picks code[k + k / 4 + 3]; for k = 0 that is code[3], and for k = 5
    // it is code[9].
    for (const std::uint8_t k : pending.challenge()) answer.push_back(code[k + k / 4 + 3]);
    auto outcome = pending.confirm(answer);
    if (!outcome || outcome->confirmed() == nullptr) {
        ADD_FAILURE() << "the right answer did not confirm";
        std::abort();
    }
    return *outcome->confirmed();
}

}  // namespace vault_test
