#pragma once
// The recovery-code dialogue on the host's native screen, shared by the
// first-device enrolment, the regeneration of the recovery key and the
// compromise rotation. Both functions call the host: never call them while
// a core mutex is held.

#include <array>
#include <cstdint>
#include <vector>

#include "vault-core/src/recovery/pending.hpp"
#include "vault-platform/src/callbacks.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"

namespace vault_platform::api {

// The screen asks for symbols by their 1-based position.
std::vector<std::uint32_t> screen_positions(const std::array<std::uint8_t, vault_core::recovery::kChallengeSymbols>& p);

// The outcome of one answer as the host sees it.
RecoveryConfirmOutcome outcome_out(const vault_core::recovery::ConfirmOutcome& outcome);

// One challenge: draws the group, asks the screen for its symbols and checks
// the answer (wiped afterwards). A screen error passes out unchanged; the
// third wrong answer in a row is "E_CR_CONFIRM_FAILED".
PResult<vault_core::recovery::ConfirmOutcome> confirm_with_screen(vault_core::recovery::PendingRecoveryKey& pending,
                                                                  NativeRecoveryScreen& screen);

namespace recovery {

// Shows the key's code, then challenges until the user confirms it or the
// attempts run out. The screen is dismissed only after a confirmation.
PResult<vault_core::recovery::RecoveryConfirmed> show_and_confirm(vault_core::recovery::PendingRecoveryKey& pending,
                                                                  NativeRecoveryScreen& screen);

}  // namespace recovery

}  // namespace vault_platform::api
