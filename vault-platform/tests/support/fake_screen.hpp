#pragma once
// A scripted recovery-code screen for tests: records every call (the text
// shown, the positions asked), answers `ask_symbols` and `read` from queues
// (an empty queue answers "E_EXPORT_CANCELLED" "cancelado", as a user who
// closes the screen) and counts dismissals. Checks on every call that no core
// mutex is held, through `on_call`, like the fake store.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault-platform/src/callbacks.hpp"

namespace vault_test {

class FakeScreen final : public vault_platform::NativeRecoveryScreen {
public:
    // What `show` answers (success when empty).
    std::optional<vault_platform::PlatformError> show_error;
    // Answers in order; a PlatformError in place of a text fails that call.
    std::deque<vault_platform::PResult<std::string>> symbols_answers;
    std::deque<vault_platform::PResult<std::string>> read_answers;

    std::vector<std::string> shown;
    std::vector<std::vector<std::uint32_t>> asked;
    int reads = 0;
    int dismissals = 0;

    // Runs at the start of every call, on the caller's thread: a test checks
    // there what the caller holds.
    std::function<void()> on_call;

    vault_platform::PStatus show(std::string_view visual) override;
    vault_platform::PResult<vault_platform::SecureText> ask_symbols(std::vector<std::uint32_t> positions) override;
    vault_platform::PResult<vault_platform::SecureText> read() override;
    void dismiss() override;
};

}  // namespace vault_test
