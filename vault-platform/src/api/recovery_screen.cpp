/*
 * Connects the core's pending recovery key to the host's screen. show_and_confirm shows the code
 * once, then calls confirm_with_screen in a loop. Each call turns the core's challenge positions
 * into screen positions with screen_positions, reads the typed symbols into wiped memory and
 * returns the core's verdict. outcome_out turns that verdict into the host's record. Any screen or
 * core error ends the dialogue at once and leaves the screen up.
 */
#include "vault-platform/src/api/recovery_screen.hpp"

#include <utility>

#include "vault-platform/src/secure.hpp"

namespace vault_platform::api {

std::vector<std::uint32_t> screen_positions(
    const std::array<std::uint8_t, vault_core::recovery::kChallengeSymbols>& p) {
    std::vector<std::uint32_t> out;
    out.reserve(p.size());
    // Example: challenge positions 0, 4 and 11 become 1, 5 and 12; widening to 32 bits before
    // adding keeps 255 from wrapping to 0.
    for (const std::uint8_t i : p) out.push_back(std::uint32_t{i} + 1);
    return out;
}

RecoveryConfirmOutcome outcome_out(const vault_core::recovery::ConfirmOutcome& outcome) {
    // An outcome that carries no retry count is reported as confirmed.
    if (auto left = outcome.retry()) return RecoveryConfirmOutcome::retry(*left);
    return RecoveryConfirmOutcome::confirmed();
}

PResult<vault_core::recovery::ConfirmOutcome> confirm_with_screen(vault_core::recovery::PendingRecoveryKey& pending,
                                                                  NativeRecoveryScreen& screen) {
    auto typed = screen.ask_symbols(screen_positions(pending.challenge()));
    if (!typed) return std::unexpected(typed.error());
    const SecureText answer = std::move(*typed);  // wiped when this scope ends
    return from_core(pending.confirm(answer.view()));
}

namespace recovery {

PResult<vault_core::recovery::RecoveryConfirmed> show_and_confirm(vault_core::recovery::PendingRecoveryKey& pending,
                                                                  NativeRecoveryScreen& screen) {
    {
        // The code's text lives only inside this block, so it is released before the first
        // challenge is asked.
        auto visual = pending.handoff_visual();
        if (!visual) return std::unexpected(PlatformError::from(visual.error()));
        auto text = visual->as_str();
        if (!text) return std::unexpected(PlatformError::from(text.error()));
        // The view points into guarded memory, alive until the scope ends.
        if (auto shown = screen.show(*text); !shown) return std::unexpected(shown.error());
    }
    // Three attempts at most: the third wrong answer is an error.
    for (;;) {
        auto outcome = confirm_with_screen(pending, screen);
        if (!outcome) return std::unexpected(outcome.error());
        if (const auto* proof = outcome->confirmed()) {
            screen.dismiss();
            return *proof;
        }
    }
}

}  // namespace recovery

}  // namespace vault_platform::api
