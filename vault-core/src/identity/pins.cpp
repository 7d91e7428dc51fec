/*
 * TofuPins keeps pins in a vector sorted by user id; `find` and `put` use binary search, so
 * lookups and insert-or-replace keep one pin per user in the order the keyed array in `encode`
 * needs. The observe methods decide between a new pin, no change, a rotation or a compromise, and
 * accept a changed fingerprint only when a verified rotation chain leaves the pinned keys.
 * Out-of-band checks and invitations pin with their own sources. The pins encode to a canonical
 * message that is sealed under the local key with LocalState associated data.
 */
#include "vault-core/src/identity/pins.hpp"

#include <algorithm>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/identity/fingerprint.hpp"

namespace vault_core {
namespace {

// Ordering for `lower_bound` over the sorted pin vector.
bool less_than(const Pin& pin, IdView user_id) {
    return std::lexicographical_compare(pin.user_id.begin(), pin.user_id.end(), user_id.begin(), user_id.end());
}

bool same_user(const Pin& pin, IdView user_id) {
    return std::equal(pin.user_id.begin(), pin.user_id.end(), user_id.begin());
}

// The index of the rotation that leaves the pinned keys, in a chain that
// verifies up to `keys`. Errors of the chain come back unchanged; an empty
// chain or one that never leaves the pinned version and keys is
// "E_PEER_KEY_CHANGED".
Result<std::size_t> rotation_from_pin(const Pin& pin, const VerifiedIdentity& keys,
                                      std::span<const RotationRecord> chain) {
    // The chain is verified up to the current keys before the pin is looked at, so chain errors
    // win over "E_PEER_KEY_CHANGED".
    if (auto verified = IdentityChain::verify(chain, keys); !verified) return fail(verified.error());
    if (chain.empty()) return fail(VaultError::PeerKeyChanged);
    // The first rotation whose old version is the pinned one: pinned version 3 and old versions 2,
    // 3, 4 give index 1.
    const auto it = std::find_if(chain.begin(), chain.end(), [&](const RotationRecord& r) {
        return r.payload.old_bundle_version == pin.bundle_version;
    });
    if (it == chain.end()) return fail(VaultError::PeerKeyChanged);
    const IdentityRotation& r = it->payload;
    const auto old_fingerprint = hashes::fingerprint(r.user_id, r.old_ik_pub, r.old_sk_pub);
    // The keys that rotation leaves must be the pinned ones, checked by signing key and by
    // recomputed fingerprint.
    if (r.old_sk_pub != pin.sk_pub || !crypto::primitives::ct_eq(old_fingerprint, pin.fingerprint)) {
        return fail(VaultError::PeerKeyChanged);
    }
    return static_cast<std::size_t>(it - chain.begin());
}

// Fields are read in the order `encode` writes them.
Pin read_pin(canon::Reader& r) {
    return Pin{
        .user_id = r.uuid(),
        .fingerprint = r.bytes<32>(),
        .bundle_version = r.u32(),
        .sk_pub = r.bytes<32>(),
        .pinned_at = r.u64(),
        .source = r.enum_<PinSource>(),
        .verified = r.bool_(),
    };
}

const Id& pin_key(const Pin& pin) { return pin.user_id; }

}  // namespace

const Pin* TofuPins::find(IdView user_id) const {
    // Binary search relies on `pins_` staying sorted by user id.
    const auto it = std::lower_bound(pins_.begin(), pins_.end(), user_id, less_than);
    if (it == pins_.end() || !same_user(*it, user_id)) return nullptr;
    return &*it;
}

std::optional<Pin> TofuPins::get(IdView user_id) const {
    const Pin* pin = find(user_id);
    if (pin == nullptr) return std::nullopt;
    return *pin;
}

void TofuPins::put(const Pin& pin) {
    const auto it = std::lower_bound(pins_.begin(), pins_.end(), IdView(pin.user_id), less_than);
    // An existing pin for the user is replaced in place, so each user has at most one pin.
    if (it != pins_.end() && same_user(*it, pin.user_id)) {
        *it = pin;
    } else {
        pins_.insert(it, pin);
    }
}

void TofuPins::pin_keys(const VerifiedIdentity& keys, std::uint64_t now, PinSource source, bool verified) {
    put(Pin{
        .user_id = keys.user_id,
        .fingerprint = keys.fingerprint,
        .bundle_version = keys.bundle_version,
        .sk_pub = keys.sk_pub,
        .pinned_at = now,
        .source = source,
        .verified = verified,
    });
}

// Read-only: no pin or a different fingerprint means no grant.
bool TofuPins::allows_grant_to(const VerifiedIdentity& keys) const {
    const Pin* pin = find(keys.user_id);
    return pin != nullptr && crypto::primitives::ct_eq(pin->fingerprint, keys.fingerprint);
}

Result<ObserveOutcome> TofuPins::observe_peer(const VerifiedIdentity& keys, std::span<const RotationRecord> chain,
                                              std::uint64_t now) {
    const Pin* pin = find(keys.user_id);
    if (pin == nullptr) {
        // A first sighting is pinned on trust, not marked verified.
        pin_keys(keys, now, PinSource::Tofu, false);
        return ObserveOutcome{ObserveOutcome::Kind::NewPin};
    }
    // Same fingerprint: nothing is written.
    if (crypto::primitives::ct_eq(pin->fingerprint, keys.fingerprint)) return ObserveOutcome{ObserveOutcome::Kind::Unchanged};

    auto from = rotation_from_pin(*pin, keys, chain);
    if (!from) return fail(from.error());
    // Only rotations from the one leaving the pin onward count; the first compromise reports its
    // time and the pin is left unchanged.
    for (std::size_t i = *from; i < chain.size(); ++i) {
        if (chain[i].payload.reason == RotationReason::Compromise) {
            return ObserveOutcome{ObserveOutcome::Kind::Compromised, chain[i].payload.rotated_at};
        }
    }
    // The verified flag of the old pin carries over to the rotated keys.
    pin_keys(keys, now, PinSource::Rotation, pin->verified);
    return ObserveOutcome{ObserveOutcome::Kind::Rotated};
}

Result<bool> TofuPins::observe_self(const VerifiedIdentity& keys, std::span<const RotationRecord> chain,
                                    std::uint64_t now) {
    const Pin* pin = find(keys.user_id);
    // Own keys must already be pinned; there is no first-sighting case.
    if (pin == nullptr) return fail(VaultError::SelfKeyChanged);
    if (crypto::primitives::ct_eq(pin->fingerprint, keys.fingerprint)) return false;
    // The own keys may have gone through a compromise: this device is the
    // one that follows it.
    if (!rotation_from_pin(*pin, keys, chain)) return fail(VaultError::SelfKeyChanged);
    // Unlike a peer, a compromise in the chain does not stop the update, and any chain error
    // becomes "E_SELF_KEY_CHANGED".
    pin_keys(keys, now, PinSource::Rotation, pin->verified);
    return true;
}

Status TofuPins::oob_verify(const VerifiedIdentity& keys, std::string_view typed, std::uint64_t now) {
    const auto visual = identity::fingerprint::parse_visual(typed);
    if (!visual) return fail(visual.error());
    // Only the first 25 fingerprint bytes are compared with the typed text.
    const std::span<const std::uint8_t, identity::fingerprint::kVisualBytes> prefix(keys.fingerprint.data(),
                                                                          identity::fingerprint::kVisualBytes);
    if (!identity::fingerprint::matches(*visual, prefix)) return fail(VaultError::OobMismatch);
    pin_keys(keys, now, PinSource::Oob, true);
    return {};
}

Status TofuPins::pin_invited(const VerifiedIdentity& keys, const invitation::InvitationEvidence& evidence,
                             std::uint64_t now) {
    // Every field of the invitation evidence must match the keys, the fingerprint in constant
    // time.
    const bool same = evidence.invitee_user_id == keys.user_id && evidence.bundle_version == keys.bundle_version &&
                      crypto::primitives::ct_eq(evidence.fingerprint, keys.fingerprint) && evidence.ik_pub == keys.ik_pub &&
                      evidence.sk_pub == keys.sk_pub;
    if (!same) return fail(VaultError::InvProof);
    pin_keys(keys, now, PinSource::Invitation, false);
    return {};
}

void TofuPins::pin_self(const VerifiedIdentity& keys, std::uint64_t now) {
    // The own keys are pinned with the invitation source and not marked verified.
    pin_keys(keys, now, PinSource::Invitation, false);
}

Result<std::vector<std::uint8_t>> TofuPins::encode() const {
    auto e = canon::Encoder::message(kDomain, kVersion);
    e.arr(pins_, pin_key, [](canon::Encoder& enc, const Pin& pin) {
        enc.uuid(pin.user_id)
            .bytes(pin.fingerprint)
            .u32(pin.bundle_version)
            .bytes(pin.sk_pub)
            .u64(pin.pinned_at)
            .enum_(pin.source)
            .bool_(pin.verified);
    });
    return e.finish();
}

Result<TofuPins> TofuPins::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    // The reader reserves room for at most 256 pins whatever the count says.
    auto pins = r.arr(read_pin, pin_key);
    // The pins built from the array are returned through `finish`, which reports any error the
    // reader met instead.
    return r.finish(TofuPins(std::move(pins)));
}

Result<std::vector<std::uint8_t>> TofuPins::seal(const Key32& k_local, IdView user_id, IdView device_id) const {
    auto payload = encode();
    if (!payload) return fail(payload.error());
    // The associated data binds user, device and kind, so the envelope opens only for the same
    // user and device.
    return envelope::aead::seal(k_local, *payload, Aad::LocalState{user_id, device_id, kLocalStateKind});
}

Result<TofuPins> TofuPins::open(const Key32& k_local, std::span<const std::uint8_t> envelope, IdView user_id,
                                IdView device_id) {
    // Guarded plaintext, wiped on release whatever the outcome.
    auto plain = envelope::aead::open(envelope, k_local, Aad::LocalState{user_id, device_id, kLocalStateKind});
    if (!plain) return fail(plain.error());
    // A failed open returns before decoding; the plaintext is decoded in place.
    return decode(plain->span());
}

}  // namespace vault_core
