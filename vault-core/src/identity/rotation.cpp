/*
 * Signs and checks single identity rotations, and on top of them validates a whole chain and
 * answers questions about which signing key held at a given time. `IdentityChain::verify` walks
 * the records oldest first. It checks that each record continues the previous one and verifies on
 * its own, then that the last one lands on the current identity. Only then is a chain built. Its
 * queries rely on the ascending order and linkage established there and do not check them again.
 */
#include "vault-core/src/identity/rotation.hpp"

#include <limits>

namespace vault_core {

Result<RotationRecord> RotationRecord::sign(const IdentityRotation& payload, const SignKeyPair& old_sk,
                                            const SignKeyPair& new_sk) {
    auto message = payload.encode();
    if (!message) return fail(message.error());
    return RotationRecord{
        .payload = payload,
        .sig_old = envelope::signed_::sign_message(*message, old_sk),
        .sig_new = envelope::signed_::sign_message(*message, new_sk),
    };
}

Status RotationRecord::verify() const {
    const std::uint32_t old_version = payload.old_bundle_version;
    // Example: old 1 and new 2 passes. The maximum old version is excluded before adding, because
    // old + 1 would wrap to 0 in 32 bits.
    if (old_version == 0 || old_version == std::numeric_limits<std::uint32_t>::max() ||
        payload.new_bundle_version != old_version + 1) {
        return fail(VaultError::PeerKeyChanged);
    }
    auto message = payload.encode();
    if (!message) return fail(message.error());
    // Both signatures are over the same encoding; either one failing counts as a key change,
    // exactly like a bad version step.
    if (!envelope::signed_::verify_signature(*message, sig_old, payload.old_sk_pub)) return fail(VaultError::PeerKeyChanged);
    if (!envelope::signed_::verify_signature(*message, sig_new, payload.new_sk_pub)) return fail(VaultError::PeerKeyChanged);
    return {};
}

Result<IdentityChain> IdentityChain::verify(std::span<const RotationRecord> rotations,
                                            const VerifiedIdentity& current) {
    // Points into the caller's span; each record is compared with the previous one before its own
    // signatures are checked.
    const IdentityRotation* previous = nullptr;
    for (const RotationRecord& record : rotations) {
        const IdentityRotation& r = record.payload;
        if (r.user_id != current.user_id) return fail(VaultError::PeerKeyChanged);
        if (previous != nullptr) {
            const bool continues = r.old_bundle_version == previous->new_bundle_version &&
                                   r.old_ik_pub == previous->new_ik_pub && r.old_sk_pub == previous->new_sk_pub;
            // Equal timestamps are allowed, so two rotations may share a time.
            if (!continues || r.rotated_at < previous->rotated_at) return fail(VaultError::PeerKeyChanged);
        }
        if (auto ok = record.verify(); !ok) return fail(ok.error());
        previous = &r;
    }
    // An empty list skips this check: the chain is then just the current identity.
    if (previous != nullptr) {
        const bool ends_at_current = previous->new_bundle_version == current.bundle_version &&
                                     previous->new_ik_pub == current.ik_pub &&
                                     previous->new_sk_pub == current.sk_pub;
        if (!ends_at_current) return fail(VaultError::PeerKeyChanged);
    }
    return IdentityChain(rotations, current);
}

// Example: rotations 1→2 at 100 and 2→3 at 200. Time t=50 gives version 1's key, t=150 gives
// version 2's, and t=200 gives version 3's. The early break is correct only because `verify`
// enforced ascending times.
KeyVersion IdentityChain::key_in_force(std::uint64_t t) const {
    if (rotations_.empty()) return {current_->bundle_version, current_->sk_pub};
    const IdentityRotation& first = rotations_.front().payload;
    KeyVersion key{first.old_bundle_version, first.old_sk_pub};
    for (const RotationRecord& record : rotations_) {
        if (record.payload.rotated_at > t) break;
        key = {record.payload.new_bundle_version, record.payload.new_sk_pub};
    }
    return key;
}

// Example: a compromise rotation 2→3 revokes versions 1 and 2 (3 is greater than both) but not
// version 3 itself.
bool IdentityChain::is_revoked(std::uint32_t version) const {
    for (const RotationRecord& record : rotations_) {
        if (record.payload.reason == RotationReason::Compromise && record.payload.new_bundle_version > version) {
            return true;
        }
    }
    return false;
}

Status IdentityChain::verify_signature_at(std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature, std::uint64_t signed_at,
                                          std::uint64_t now) const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturating add: with `now` near the maximum, `latest` stays at the maximum instead of
    // wrapping to a small value that would reject every signature.
    const std::uint64_t latest = now > kMax - kClockSkewSeconds ? kMax : now + kClockSkewSeconds;
    if (signed_at > latest) return fail(VaultError::SigFuture);

    const KeyVersion in_force = key_in_force(signed_at);
    if (signature.size() != 64) return fail(VaultError::SigInvalid);
    if (envelope::signed_::verify_signature(message, signature, in_force.sk_pub)) {
        if (is_revoked(in_force.bundle_version)) return fail(VaultError::SigRevokedKey);
        return {};
    }
    // Not the key in force: a revoked key that made it still marks the
    // signature as revoked rather than merely wrong.
    for (const RotationRecord& record : rotations_) {
        if (!is_revoked(record.payload.old_bundle_version)) continue;
        if (envelope::signed_::verify_signature(message, signature, record.payload.old_sk_pub)) {
            return fail(VaultError::SigRevokedKey);
        }
    }
    return fail(VaultError::SigInvalid);
}

bool IdentityChain::has_compromise() const {
    for (const RotationRecord& record : rotations_) {
        if (record.payload.reason == RotationReason::Compromise) return true;
    }
    return false;
}

// Example: a compromise 2→3 at time 500 gives 500 for version 2 or 1, and nothing for version 3.
// Because the walk is oldest first, the earliest match is returned.
std::optional<std::uint64_t> IdentityChain::first_compromise_since(std::uint32_t version) const {
    for (const RotationRecord& record : rotations_) {
        if (record.payload.reason == RotationReason::Compromise && record.payload.old_bundle_version >= version) {
            return record.payload.rotated_at;
        }
    }
    return std::nullopt;
}

}  // namespace vault_core
