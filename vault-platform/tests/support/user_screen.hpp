#pragma once
// A recovery-code screen with a scripted user in front of it: it remembers
// the code it was shown and answers each `ask_symbols` from a script of
// answer kinds (right, right but typed loosely, wrong, too long, a screen
// error), so tests can confirm codes whose challenge is drawn at random.
// `read` answers from a queue of texts. Records every call; checks what the
// caller holds through `on_call`, like the fake store.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault-platform/src/callbacks.hpp"

namespace vault_test {

// The symbols of `code` ("T1-XXXX-...") at the 1-based `positions`.
std::string symbols_at(const std::string& code, const std::vector<std::uint32_t>& positions);

class UserScreen final : public vault_platform::NativeRecoveryScreen {
public:
    enum class Answer {
        Right,
        // The right symbols in lower case, a hyphen and a space between
        // them, white space around.
        RightLoose,
        Wrong,
        // The right symbols and one more.
        TooLong,
        // The user closes the screen: "E_EXPORT_CANCELLED" "cancelado".
        Cancel,
    };

    // Consumed in order; an empty script answers `Right`.
    std::deque<Answer> answers;
    // `read` answers in order; an empty queue cancels.
    std::deque<vault_platform::PResult<std::string>> read_answers;
    // When set, `show` fails with it.
    std::optional<vault_platform::PlatformError> show_error;

    std::vector<std::string> shown;
    std::vector<std::vector<std::uint32_t>> asked;
    int reads = 0;
    int dismissals = 0;

    // Runs at the start of every call, on the caller's thread, with the
    // call's name.
    std::function<void(std::string_view)> on_call;

    // The last code shown.
    const std::string& code() const;

    vault_platform::PStatus show(std::string_view visual) override;
    vault_platform::PResult<vault_platform::SecureText> ask_symbols(std::vector<std::uint32_t> positions) override;
    vault_platform::PResult<vault_platform::SecureText> read() override;
    void dismiss() override;
};

}  // namespace vault_test
