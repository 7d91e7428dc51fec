#pragma once
// Identity rotations and the chain they form. Each rotation moves a user
// from one identity version to the next and is signed by both the old and
// the new signing key over the same `IdentityRotation` payload. A verified
// chain links the user's current keys back to earlier ones and tells which
// signing key was in force at a given time, and whether a later compromise
// rotation revoked it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/identity/public_keys.hpp"

namespace vault_core {

struct RotationRecord {
    IdentityRotation payload;
    std::array<std::uint8_t, 64> sig_old;  // by `payload.old_sk_pub`
    std::array<std::uint8_t, 64> sig_new;  // by `payload.new_sk_pub`

    // Both signatures over the encoded payload; fails only with the
    // encoder's error. The keys are taken as given: `verify` is what ties
    // them to the payload's public keys.
    static Result<RotationRecord> sign(const IdentityRotation& payload, const SignKeyPair& old_sk,
                                       const SignKeyPair& new_sk);

    // A version step of exactly one from 1..4294967294 and both signatures
    // under the payload's own keys; every failure is "E_PEER_KEY_CHANGED".
    Status verify() const;

    friend bool operator==(const RotationRecord&, const RotationRecord&) = default;
};

// An identity version and its signing key.
struct KeyVersion {
    std::uint32_t bundle_version;
    std::array<std::uint8_t, 32> sk_pub;

    friend bool operator==(const KeyVersion&, const KeyVersion&) = default;
};

// A user's rotations, oldest first, that `verify` found to lead to the
// current identity. It borrows both: the rotations and the identity must
// outlive it.
class IdentityChain {
public:
    // Signatures dated up to this many seconds after the caller's clock are
    // still taken as made now.
    static constexpr std::uint64_t kClockSkewSeconds = 300;

    // Each rotation must be for the current user, continue the one before
    // (same keys and version, not dated earlier) and verify on its own; the
    // last must end at the current keys and version. An empty list is a
    // chain. Failures are "E_PEER_KEY_CHANGED" or the encoder's error. The
    // first rotation's old keys are not anchored here: callers compare them
    // with what they pinned or expected.
    static Result<IdentityChain> verify(std::span<const RotationRecord> rotations, const VerifiedIdentity& current);
    // A chain cannot borrow a temporary identity.
    static Result<IdentityChain> verify(std::span<const RotationRecord>, VerifiedIdentity&&) = delete;

    // The version and signing key in force at time `t`: the first
    // rotation's old key, moved along every rotation dated at or before `t`;
    // the current key when there is no rotation.
    KeyVersion key_in_force(std::uint64_t t) const;
    // Whether a compromise rotation to a later version than `version` exists.
    bool is_revoked(std::uint32_t version) const;

    // A signature dated `signed_at` by the key in force then.
    // "E_SIG_FUTURE" when dated more than 300 s after `now`; "E_SIG_INVALID"
    // for a signature that is not 64 bytes or verifies with no key of the
    // chain; "E_SIG_REVOKED_KEY" when it verifies with the key in force but
    // a compromise revoked that key, or with the old key of any revoked
    // version.
    Status verify_signature_at(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                               std::uint64_t signed_at, std::uint64_t now) const;

    bool has_compromise() const;
    // The time of the first compromise rotation away from `version` or any
    // later version.
    std::optional<std::uint64_t> first_compromise_since(std::uint32_t version) const;

    std::span<const RotationRecord> rotations() const { return rotations_; }
    const VerifiedIdentity& current() const { return *current_; }

private:
    IdentityChain(std::span<const RotationRecord> rotations, const VerifiedIdentity& current)
        : rotations_(rotations), current_(&current) {}

    std::span<const RotationRecord> rotations_;
    const VerifiedIdentity* current_;
};

}  // namespace vault_core
