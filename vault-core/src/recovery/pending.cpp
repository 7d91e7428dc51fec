/*
 * Runs the confirmation of a freshly generated recovery key. `generate` pairs a new `RecoveryKey`
 * with a random 32-byte id and the version CC will be wrapped under. `challenge` picks one group
 * of four symbol positions. `confirm` compares the typed answer with the key's own code text at
 * those positions and counts attempts down. A correct answer yields a `RecoveryConfirmed` holding
 * the same id and version, which `matches` later checks against the pending key. `wrap` derives
 * K_rec and seals CC whether or not confirmation happened.
 */
#include "vault-core/src/recovery/pending.hpp"

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/random.hpp"

#include <algorithm>
#include <cstring>

namespace vault_core::recovery {
namespace {

// 28 symbols in groups of 4 give 7 groups; 7 is also the loop sentinel for "no group drawn yet" in
// `challenge`.
constexpr std::uint8_t kGroups = 7;

// Where symbol k of the 28 stands in the 37-character code text.
constexpr std::size_t text_index(std::size_t k) { return k + k / 4 + 3; }

}  // namespace

// Both the random id and the version must agree, so a proof from one pending key never unlocks
// another pending key made at the same version.
bool RecoveryConfirmed::matches(const PendingRecoveryKey& pending) const {
    const bool same_id = crypto::primitives::ct_eq(id_, pending.id_);
    return same_id && cr_version_ == pending.cr_version_;
}

std::string RecoveryConfirmed::debug() const {
    return "RecoveryConfirmed(cr_version=" + std::to_string(cr_version_) + ")";
}

const RecoveryConfirmed* ConfirmOutcome::confirmed() const {
    const auto* c = std::get_if<Confirmed>(&value);
    return c == nullptr ? nullptr : &c->proof;
}

std::optional<std::uint8_t> ConfirmOutcome::retry() const {
    const auto* r = std::get_if<Retry>(&value);
    if (r == nullptr) return std::nullopt;
    return r->attempts_left;
}

// The fresh 32-byte id is what ties a later `RecoveryConfirmed` to this exact key rather than to
// its version alone.
PendingRecoveryKey PendingRecoveryKey::generate(std::uint32_t cr_version) {
    auto key = RecoveryKey::generate();
    return PendingRecoveryKey(crypto::random::bytes32(), std::move(key), cr_version);
}

// Each round of 32 random bytes is scanned for the first byte whose low 3 bits are not 7. Only if
// all 32 are 7 is another round drawn. For example, a first byte 0x5B has low bits 3, so group 3
// is chosen and the challenge is symbols 12, 13, 14 and 15.
std::array<std::uint8_t, kChallengeSymbols> PendingRecoveryKey::challenge() {
    // Rejection sampling over the low 3 bits keeps the 7 groups equally
    // likely; a value of 7 is drawn again.
    std::uint8_t group = kGroups;
    while (group == kGroups) {
        const auto draw = crypto::random::bytes32();
        const auto* hit = std::find_if(draw.begin(), draw.end(), [](std::uint8_t b) { return (b & 7) != 7; });
        if (hit != draw.end()) group = static_cast<std::uint8_t>(*hit & 7);
    }
    for (std::size_t i = 0; i < kChallengeSymbols; ++i) {
        challenge_[i] = static_cast<std::uint8_t>(group * kChallengeSymbols + i);
    }
    challenge_issued_ = true;
    return challenge_;
}

// Without a challenge, no attempt is spent, so calling this early cannot use up the user's tries.
Result<ConfirmOutcome> PendingRecoveryKey::confirm(std::string_view typed) {
    if (!challenge_issued_) return fail(VaultError::Arg);

    const auto typed_chars = key::normalise_typed(typed);
    SecretBytes answer = SecretBytes::zeroed(kChallengeSymbols);
    // `chars` holds at least `length` bytes, so copying min(length, 4) stays in bounds. A shorter
    // answer leaves trailing zeros, and a longer one is cut to its first four symbols.
    std::memcpy(answer.data(), typed_chars.chars.data(), std::min(typed_chars.length, kChallengeSymbols));
    // Separators are already gone, so exactly 4 kept characters means
    // nothing else followed the fourth.
    const bool well_formed = typed_chars.length == kChallengeSymbols;

    const auto visual = key_.visual();
    if (!visual) return fail(visual.error());
    const auto text = visual->as_str();
    if (!text) return fail(text.error());
    SecretBytes expected = SecretBytes::zeroed(kChallengeSymbols);
    for (std::size_t i = 0; i < kChallengeSymbols; ++i) {
        // text_index(k) = k + k/4 + 3 skips "T1-" and the dash after every group. For example,
        // symbol 5 lands at 5 + 1 + 3 = 9, and symbol 27 at 36, the last of the 37 characters.
        const std::size_t at = text_index(challenge_[i]);
        if (at >= text->size()) return fail(VaultError::Internal);
        expected.data()[i] = static_cast<std::uint8_t>((*text)[at]);
    }

    // The comparison runs even when the length is wrong, so the timing does not reveal which check
    // failed.
    const bool same = expected.ct_eq(answer.span());
    if (well_formed && same) {
        return ConfirmOutcome{ConfirmOutcome::Confirmed{RecoveryConfirmed(id_, cr_version_)}};
    }
    // Starting from 3, the first wrong answer returns Retry{2} and the second Retry{1}. The third
    // reaches 0 and falls through to the reset.
    attempts_left_ = static_cast<std::uint8_t>(attempts_left_ - 1);
    if (attempts_left_ > 0) return ConfirmOutcome{ConfirmOutcome::Retry{attempts_left_}};
    // A new round needs a new challenge and gets all attempts back.
    attempts_left_ = kConfirmAttempts;
    challenge_issued_ = false;
    return fail(VaultError::CrConfirmFailed);
}

// K_rec is salted with `user_id`, and the envelope binds the same user and `cr_version_`, so the
// wrap opens only for that user at that version.
Result<std::vector<std::uint8_t>> PendingRecoveryKey::wrap(const Key32& cc, IdView user_id) const {
    const auto k_rec = key_.k_rec(user_id);
    if (!k_rec) return fail(k_rec.error());
    return key::wrap_cc(cc, *k_rec, user_id, cr_version_);
}

// Prints only the version, never the key or the id.
std::string PendingRecoveryKey::debug() const {
    return "PendingRecoveryKey(cr_version=" + std::to_string(cr_version_) + ")";
}

std::ostream& operator<<(std::ostream& os, const PendingRecoveryKey& p) { return os << p.debug(); }
std::ostream& operator<<(std::ostream& os, const RecoveryConfirmed& c) { return os << c.debug(); }

}  // namespace vault_core::recovery
