/*
 * Implements a scripted recovery screen. show records every visual it gets, ask_symbols builds its
 * reply from the last code shown and the requested positions, and read drains a queue of prepared
 * replies. Each of the four entry points calls on_call with its own name before it touches any
 * state, so a test hook sees the screen as it was before the call. ask_symbols needs an earlier
 * show; without one, the test fails.
 */
#include "vault-platform/tests/support/user_screen.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <utility>

namespace vault_test {

using vault_platform::PlatformError;
using vault_platform::PResult;
using vault_platform::PStatus;
using vault_platform::SecureText;

namespace {

// Shared by every cancelling path, so tests can compare against one fixed code and message.
const PlatformError kCancelled("E_EXPORT_CANCELLED", "cancelado");

}  // namespace

std::string symbols_at(const std::string& code, const std::vector<std::uint32_t>& positions) {
    std::string out;
    for (const std::uint32_t p : positions) {
        // 0-based symbol k sits after "T1-" and one "-" per earlier group.
        const std::size_t k = p - 1;
        // For T1-ABCD-EFGH-..., position 6 gives k = 5 and index 5 + 1 + 3 = 9, the 'F' after the
        // second hyphen; at() throws when a position lies past the code.
        out.push_back(code.at(k + k / 4 + 3));
    }
    return out;
}

const std::string& UserScreen::code() const {
    static const std::string none;
    if (shown.empty()) {
        ADD_FAILURE() << "no code was shown";
        return none;
    }
    return shown.back();
}

PStatus UserScreen::show(std::string_view visual) {
    if (on_call) on_call("show");
    shown.emplace_back(visual);
    if (show_error) return std::unexpected(*show_error);
    return {};
}

PResult<SecureText> UserScreen::ask_symbols(std::vector<std::uint32_t> positions) {
    if (on_call) on_call("ask_symbols");
    asked.push_back(positions);
    Answer kind = Answer::Right;
    if (!answers.empty()) {
        kind = answers.front();
        answers.pop_front();
    }
    // Computed before the switch, so even a Cancel answer needs a code to have been shown.
    const std::string right = symbols_at(code(), positions);
    switch (kind) {
        case Answer::Right:
            return SecureText::from_text(right);
        case Answer::RightLoose: {
            std::string lower;
            for (const char c : right) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            // For the right symbols "AB3D" this returns " \tab- 3d \n"; it assumes at least two
            // symbols.
            return SecureText::from_text(" \t" + lower.substr(0, 2) + "- " + lower.substr(2) + " \n");
        }
        case Answer::Wrong: {
            std::string wrong = right;
            // Only the first symbol changes, swapping '2' and '3' or else writing '2', so the
            // reply keeps its length but never matches.
            wrong[0] = wrong[0] == '2' ? '3' : '2';
            return SecureText::from_text(wrong);
        }
        case Answer::TooLong:
            return SecureText::from_text(right + "7");
        case Answer::Cancel:
            break;
    }
    return std::unexpected(kCancelled);
}

PResult<SecureText> UserScreen::read() {
    if (on_call) on_call("read");
    ++reads;
    // Counted even when the queue is empty and the read cancels.
    if (read_answers.empty()) return std::unexpected(kCancelled);
    auto answer = std::move(read_answers.front());
    read_answers.pop_front();
    // A queued error is returned as the read's own failure.
    if (!answer) return std::unexpected(answer.error());
    return SecureText::from_text(*answer);
}

void UserScreen::dismiss() {
    if (on_call) on_call("dismiss");
    ++dismissals;
}

}  // namespace vault_test
