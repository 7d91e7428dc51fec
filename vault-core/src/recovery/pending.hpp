#pragma once
// A new recovery key before it may be used. The user sees its code once and
// proves having written it down by re-typing one group of 4 symbols drawn at
// random, with 3 attempts per round. Only a `RecoveryConfirmed` obtained from
// that very key lets a holder (first identity, compromise rotation,
// regeneration) hand out the CC wrap made under it.

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/recovery/key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vault_core::recovery {

inline constexpr std::uint8_t kConfirmAttempts = 3;
inline constexpr std::size_t kChallengeSymbols = 4;
inline constexpr std::size_t kPendingIdBytes = 32;

class PendingRecoveryKey;

// Proof that the user re-typed a challenge of one pending key. Only a
// successful `PendingRecoveryKey::confirm` makes one.
class RecoveryConfirmed {
public:
    // The same pending key: ids compared in constant time, versions equal.
    bool matches(const PendingRecoveryKey& pending) const;

    std::uint32_t cr_version() const { return cr_version_; }

    // "RecoveryConfirmed(cr_version=N)".
    std::string debug() const;

private:
    friend class PendingRecoveryKey;
    RecoveryConfirmed(const std::array<std::uint8_t, kPendingIdBytes>& id, std::uint32_t cr_version)
        : id_(id), cr_version_(cr_version) {}

    std::array<std::uint8_t, kPendingIdBytes> id_;
    std::uint32_t cr_version_;
};

// One confirmation attempt: either the proof, or another try with 1 or 2
// attempts left.
struct ConfirmOutcome {
    struct Confirmed {
        RecoveryConfirmed proof;
    };
    struct Retry {
        std::uint8_t attempts_left;
    };

    std::variant<Confirmed, Retry> value;

    // The proof, or none after a wrong answer.
    const RecoveryConfirmed* confirmed() const;
    // The attempts left after a wrong answer, or none when confirmed.
    std::optional<std::uint8_t> retry() const;
};

class PendingRecoveryKey {
public:
    // A fresh key, 3 attempts, no challenge yet; `cr_version` is the version
    // CC will be wrapped under with this key.
    static PendingRecoveryKey generate(std::uint32_t cr_version);

    PendingRecoveryKey(PendingRecoveryKey&&) noexcept = default;
    PendingRecoveryKey& operator=(PendingRecoveryKey&&) noexcept = default;

    // The code text, for the screen that shows it once.
    Result<CrVisual> handoff_visual() const { return key_.visual(); }

    // Draws one of the 7 groups uniformly and challenges its 4 symbols
    // (indexes 4g .. 4g+3 among the 28); replaces any earlier challenge and
    // leaves the attempts as they are.
    std::array<std::uint8_t, kChallengeSymbols> challenge();

    // The user's answer to the current challenge. Surrounding white space,
    // " ", "-" and "_" are ignored and look-alikes folded as in a code; an
    // answer of other than 4 symbols is a wrong answer. Without a challenge:
    // "E_ARG", no attempt used. A wrong answer with attempts left: `Retry`;
    // the third: back to 3 attempts without a challenge and
    // "E_CR_CONFIRM_FAILED".
    Result<ConfirmOutcome> confirm(std::string_view typed);

    // The CC recovery wrap under this key for `user_id` and this key's
    // `cr_version`: 78 bytes. It does not look at the confirmation; holders
    // hand it out only with a matching `RecoveryConfirmed`.
    Result<std::vector<std::uint8_t>> wrap(const Key32& cc, IdView user_id) const;

    std::uint32_t cr_version() const { return cr_version_; }
    std::uint8_t attempts_left() const { return attempts_left_; }
    bool challenge_issued() const { return challenge_issued_; }

    // "PendingRecoveryKey(cr_version=N)".
    std::string debug() const;

private:
    friend class RecoveryConfirmed;
    PendingRecoveryKey(const std::array<std::uint8_t, kPendingIdBytes>& id, RecoveryKey key, std::uint32_t cr_version)
        : id_(id), key_(std::move(key)), cr_version_(cr_version) {}

    std::array<std::uint8_t, kPendingIdBytes> id_;
    RecoveryKey key_;
    std::uint32_t cr_version_;
    std::uint8_t attempts_left_ = kConfirmAttempts;
    bool challenge_issued_ = false;
    std::array<std::uint8_t, kChallengeSymbols> challenge_{};
};

std::ostream& operator<<(std::ostream& os, const PendingRecoveryKey& p);
std::ostream& operator<<(std::ostream& os, const RecoveryConfirmed& c);

}  // namespace vault_core::recovery
