/*
 * Scripts the recovery-code screen: each call first runs the on_call hook, then records its input
 * or bumps a counter, and the two asking calls take their reply from their own queue through
 * next_answer.
 */
#include "vault-platform/tests/support/fake_screen.hpp"

#include <utility>

namespace vault_test {

using vault_platform::PlatformError;
using vault_platform::PResult;
using vault_platform::PStatus;
using vault_platform::SecureText;

namespace {

// Pops one scripted reply: an empty queue gives the cancel error, a queued error is passed through
// unchanged, and a queued text is wrapped as SecureText.
PResult<SecureText> next_answer(std::deque<PResult<std::string>>& answers) {
    if (answers.empty()) return std::unexpected(PlatformError("E_EXPORT_CANCELLED", "cancelado"));
    auto answer = std::move(answers.front());
    answers.pop_front();
    if (!answer) return std::unexpected(answer.error());
    return SecureText::from_text(*answer);
}

}  // namespace

PStatus FakeScreen::show(std::string_view visual) {
    if (on_call) on_call();
    shown.emplace_back(visual);
    if (show_error) return std::unexpected(*show_error);
    return {};
}

PResult<SecureText> FakeScreen::ask_symbols(std::vector<std::uint32_t> positions) {
    if (on_call) on_call();
    asked.push_back(std::move(positions));
    return next_answer(symbols_answers);
}

PResult<SecureText> FakeScreen::read() {
    if (on_call) on_call();
    ++reads;
    return next_answer(read_answers);
}

void FakeScreen::dismiss() {
    if (on_call) on_call();
    ++dismissals;
}

}  // namespace vault_test
