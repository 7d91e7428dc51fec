#pragma once
// The user's side of a recovery-code confirmation, for tests that need a
// confirmed key: read the code once, answer the challenge correctly.

#include "vault-core/src/recovery/pending.hpp"

#include <string>

namespace vault_test {

// The code text of `pending`, as the screen shows it.
std::string code_text(const vault_core::recovery::PendingRecoveryKey& pending);

// Draws a challenge and answers it with the right symbols; the test ends
// when the key does not confirm.
vault_core::recovery::RecoveryConfirmed confirm_key(vault_core::recovery::PendingRecoveryKey& pending);

}  // namespace vault_test
