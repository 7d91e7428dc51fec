/*
 * Drives PendingRecoveryKey through confirmation: challenge() names four symbol positions of the
 * code, and confirm() takes what the user typed and gives a confirmation, a retry count or an
 * error. Helpers read the right answer off vault_test::code_text with the same position mapping as
 * the displayed code, then build wrong or variant typings from it. The state-machine test runs
 * scenarios as ordered Steps and checks attempts_left and challenge_issued after each one. Other
 * tests cover how answers are read, which positions challenges pick, that a RecoveryConfirmed
 * matches only its own key, and what debug output shows.
 */
#include "vault-core/src/recovery/pending.hpp"
#include "vault-core/tests/support/confirmation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core::recovery {
namespace {

// The 4 symbols the user reads off the code for a challenge.
std::string answer_for(const PendingRecoveryKey& pending, const std::array<std::uint8_t, 4>& challenge) {
    const std::string code = vault_test::code_text(pending);
    std::string out;
    // Challenge entries are 0-based symbol indices, and k + k / 4 + 3 skips the "T1" prefix and
    // one hyphen per group, so index 5 reads character 9.
    for (std::uint8_t k : challenge) out += code.at(k + k / 4 + 3);
    return out;
}

// The right answer with its first symbol replaced by another code symbol.
std::string wrong(std::string answer) {
    // Swapping 0 and 1 always changes the answer while keeping every character a valid symbol, so
    // the refusal comes from a wrong value, not a malformed answer.
    answer[0] = answer[0] == '0' ? '1' : '0';
    return answer;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "1" typed as "l" and "0" as "o", as people copy them off paper.
std::string look_alikes(std::string s) {
    for (char& c : s) {
        if (c == '1') c = 'l';
        if (c == '0') c = 'o';
    }
    return s;
}

using Typing = std::function<std::string(const std::string& right)>;

const Typing kRight = [](const std::string& r) { return r; };
const Typing kWrong = [](const std::string& r) { return wrong(r); };

enum class Expect { NewChallenge, Confirmed, Retry, Error };

// One scenario step: either draw a challenge, or confirm what typed makes of the right answer.
// Either way, attempts_left and challenge_issued are then compared with the expected values.
struct Step {
    Expect expect;
    Typing typed;  // none for a new challenge
    std::uint8_t attempts_after;
    bool challenged_after;
    std::optional<VaultError> error;
};

// A challenge leaves the attempt count as it was; the default of 3 is a fresh key's count.
Step new_challenge(std::uint8_t attempts_after = 3) {
    return {Expect::NewChallenge, nullptr, attempts_after, true, {}};
}
Step confirms(Typing t, std::uint8_t attempts_after = 3) {
    return {Expect::Confirmed, std::move(t), attempts_after, true, {}};
}
// A wrong answer with `left` attempts remaining.
Step retries(Typing t, std::uint8_t left) { return {Expect::Retry, std::move(t), left, true, {}}; }
// Both refusals leave a fresh key: full attempts, no challenge.
Step refused(Typing t, VaultError e) { return {Expect::Error, std::move(t), 3, false, e}; }

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// A third wrong answer returns CrConfirmFailed and resets the key to a fresh state. After that,
// confirming without a challenge is refused with Arg and uses no attempt.
TEST(RecoveryPending, ConfirmationStateMachine) {
    const auto first_three = [](const std::string& r) { return r.substr(0, 3); };
    // Answers of 3, 5 and 0 symbols count as wrong answers and use attempts, rather than being
    // refused with Arg.
    const auto five = [](const std::string& r) { return r + "0"; };
    const auto nothing = [](const std::string&) { return std::string(); };

    const std::vector<Scenario> scenarios = {
        {"confirm before any challenge uses no attempt",
         {refused(kRight, VaultError::Arg), new_challenge(), confirms(kRight)}},
        // A confirmation leaves the pending key as it was.
        {"right answer at once", {new_challenge(), confirms(kRight), confirms(kRight)}},
        {"right answer after one wrong one", {new_challenge(), retries(kWrong, 2), confirms(kRight, 2)}},
        {"three wrong answers, then a new round",
         {new_challenge(), retries(kWrong, 2), retries(kWrong, 1), refused(kWrong, VaultError::CrConfirmFailed),
          refused(kRight, VaultError::Arg), new_challenge(), retries(kWrong, 2), retries(kWrong, 1),
          confirms(kRight, 1)}},
        {"a new challenge gives no attempts back",
         {new_challenge(), retries(kWrong, 2), new_challenge(2), retries(kWrong, 1), new_challenge(1),
          refused(kWrong, VaultError::CrConfirmFailed)}},
        {"too few or too many symbols are wrong answers",
         {new_challenge(), retries(first_three, 2), retries(five, 1), refused(nothing, VaultError::CrConfirmFailed)}},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Each scenario starts from a fresh key with cr_version 5, the value Confirmed steps
        // check.
        auto pending = PendingRecoveryKey::generate(5);
        // Stays zero until the first challenge; the confirm made before any challenge types an
        // answer for these indices and must be refused anyway.
        std::array<std::uint8_t, 4> current{};
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = s.steps[i];
            if (step.expect == Expect::NewChallenge) {
                current = pending.challenge();
            } else {
                // typed receives the right answer for the latest challenge, and kWrong and the
                // length variants are built from that.
                auto outcome = pending.confirm(step.typed(answer_for(pending, current)));
                if (step.expect == Expect::Error) {
                    ASSERT_FALSE(outcome.has_value());
                    EXPECT_EQ(outcome.error(), *step.error);
                } else {
                    ASSERT_TRUE(outcome.has_value()) << outcome.error();
                    if (step.expect == Expect::Confirmed) {
                        ASSERT_NE(outcome->confirmed(), nullptr);
                        EXPECT_TRUE(outcome->confirmed()->matches(pending));
                        EXPECT_EQ(outcome->confirmed()->cr_version(), 5u);
                    } else {
                        EXPECT_EQ(outcome->retry(), std::optional<std::uint8_t>(step.attempts_after));
                    }
                }
            }
            // Checked after every step, including new challenges and refusals.
            EXPECT_EQ(pending.attempts_left(), step.attempts_after);
            EXPECT_EQ(pending.challenge_issued(), step.challenged_after);
        }
    }
}

TEST(RecoveryPending, AnswersAreReadLikeTypedCodes) {
    struct Case {
        const char* name;
        Typing typed;
        bool confirms;
    };
    // As in typed codes, hyphen, space and underscore are skipped anywhere and outer white space
    // is trimmed. Any other character counts as a symbol, so a tab or a fifth symbol makes the
    // answer wrong.
    const std::vector<Case> cases = {
        {"as shown", kRight, true},
        {"lower case", [](const std::string& r) { return lower(r); }, true},
        {"look-alikes for 1 and 0", [](const std::string& r) { return lower(look_alikes(r)); }, true},
        {"hyphen inside", [](const std::string& r) { return r.substr(0, 2) + "-" + r.substr(2); }, true},
        {"surrounding white space", [](const std::string& r) { return "  " + r + " \n"; }, true},
        {"separators everywhere",
         [](const std::string& r) {
             return "\t-" + r.substr(0, 1) + " " + r.substr(1, 2) + "_" + r.substr(3) + "-";
         },
         true},
        // A tab inside is no separator: five characters.
        {"tab inside", [](const std::string& r) { return r.substr(0, 2) + "\t" + r.substr(2); }, false},
        {"non-ASCII symbol", [](const std::string& r) { return r.substr(0, 3) + "\xC3\x89"; }, false},
        {"punctuation symbol", [](const std::string& r) { return r.substr(0, 3) + "."; }, false},
        {"more after the fourth", [](const std::string& r) { return r + "-" + r.substr(0, 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = PendingRecoveryKey::generate(1);
        const auto challenge = pending.challenge();
        auto outcome = pending.confirm(c.typed(answer_for(pending, challenge)));
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        if (c.confirms) {
            EXPECT_NE(outcome->confirmed(), nullptr);
        } else {
            // A wrong answer uses one of the three attempts.
            EXPECT_EQ(outcome->retry(), std::optional<std::uint8_t>(2));
        }
    }
}

// Each challenge must be one whole four-symbol group: it starts at a multiple of 4, the next three
// indices follow in order and the last stays below 28. Across 300 challenges, all seven groups
// must appear.
TEST(RecoveryPending, ChallengesAreWholeGroupsAndReachEveryGroup) {
    auto pending = PendingRecoveryKey::generate(1);
    std::set<std::uint8_t> groups;
    for (int i = 0; i < 300; ++i) {
        const auto c = pending.challenge();
        ASSERT_EQ(c[0] % 4, 0) << int(c[0]);
        ASSERT_LT(c[3], 28) << int(c[3]);
        for (std::size_t j = 1; j < 4; ++j) ASSERT_EQ(c[j], c[0] + j);
        groups.insert(static_cast<std::uint8_t>(c[0] / 4));
    }
    EXPECT_EQ(groups.size(), 7u);
}

TEST(RecoveryPending, ConfirmationMatchesOnlyItsOwnKey) {
    auto pending = PendingRecoveryKey::generate(9);
    auto other = PendingRecoveryKey::generate(9);
    const auto challenge = pending.challenge();
    auto outcome = pending.confirm(answer_for(pending, challenge));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_NE(outcome->confirmed(), nullptr);
    // The proof is copied out of the outcome and must still match the pending key afterwards.
    const RecoveryConfirmed proof = *outcome->confirmed();
    EXPECT_TRUE(proof.matches(pending));
    EXPECT_FALSE(proof.matches(other));
    // Two keys never show the same code.
    EXPECT_NE(vault_test::code_text(pending), vault_test::code_text(other));
}

TEST(RecoveryPending, DebugTextsShowOnlyTheVersion) {
    // Only cr_version appears in either text, never code symbols.
    auto pending = PendingRecoveryKey::generate(42);
    const auto challenge = pending.challenge();
    auto outcome = pending.confirm(answer_for(pending, challenge));
    ASSERT_TRUE(outcome.has_value());
    std::ostringstream out;
    out << pending << " " << *outcome->confirmed();
    EXPECT_EQ(out.str(), "PendingRecoveryKey(cr_version=42) RecoveryConfirmed(cr_version=42)");
}

}  // namespace
}  // namespace vault_core::recovery
