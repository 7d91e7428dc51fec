#pragma once
// Peer pins: this device's memory of which identity keys it trusts for each
// user it has dealt with, the user itself included. Trust comes from first
// sight, an accepted invitation, a verified rotation chain from the pinned
// keys, or a fingerprint compared out of band. A key change nothing
// explains is refused, and grants go only to peers whose current keys are
// the pinned ones.
//
// The list is not secret, but it is sealed under K_local as the local-state
// envelope of kind 1 so that it cannot be altered on disk. Its payload is the
// canonical message "tk1/local/tofu-pins", version 1, a u16 count and the
// 94-byte pins in ascending user id order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/canon/order.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-core/src/invitation.hpp"

namespace vault_core {

// How the pinned keys came to be trusted.
enum class PinSource : std::uint8_t {
    Tofu = 1,        // first sight of the peer
    Invitation = 2,  // proved by an accepted invitation; also the own identity
    Rotation = 3,    // moved along a verified rotation chain
    Oob = 4,         // fingerprint compared out of band
};

namespace canon {
template <>
struct EnumCodes<PinSource> {
    static std::optional<PinSource> from_code(std::uint8_t code) {
        if (code < 1 || code > 4) return std::nullopt;
        return static_cast<PinSource>(code);
    }
};
}  // namespace canon

struct Pin {
    Id user_id;
    std::array<std::uint8_t, 32> fingerprint;
    std::uint32_t bundle_version;
    std::array<std::uint8_t, 32> sk_pub;
    std::uint64_t pinned_at;  // the caller's clock when last written
    PinSource source;
    bool verified;  // the fingerprint was confirmed out of band

    friend bool operator==(const Pin&, const Pin&) = default;
};

// What observing a peer's keys did to its pin.
struct ObserveOutcome {
    enum class Kind : std::uint8_t {
        NewPin,       // no pin before; the keys are pinned now
        Unchanged,    // the keys are the pinned ones
        Rotated,      // a verified chain led from the pin; the pin moved
        Compromised,  // the chain from the pin passes a compromise; pin kept
    };
    Kind kind;
    std::uint64_t rotated_at = 0;  // of the compromise; 0 for other kinds

    friend bool operator==(const ObserveOutcome&, const ObserveOutcome&) = default;
};

class TofuPins {
public:
    static constexpr std::string_view kDomain = "tk1/local/tofu-pins";
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::uint8_t kLocalStateKind = 1;
    static constexpr std::size_t kPinBytes = 94;

    TofuPins() = default;

    std::optional<Pin> get(IdView user_id) const;
    // Replaces the user's pin, or inserts it in user id order.
    void put(const Pin& pin);
    // Only when the user is pinned with exactly these keys (fingerprint,
    // constant time); source and the verified mark play no part.
    bool allows_grant_to(const VerifiedIdentity& keys) const;

    // A peer's current keys and its rotations, oldest first. Unpinned: pins
    // them on first use. Different from the pin: the chain must verify
    // (its error comes back unchanged) and hold a rotation away from the
    // pinned version and keys ("E_PEER_KEY_CHANGED" otherwise); a compromise
    // from there on leaves the pin as it was. The list is unchanged on error.
    Result<ObserveOutcome> observe_peer(const VerifiedIdentity& keys, std::span<const RotationRecord> chain,
                                        std::uint64_t now);
    // The same walk for the own identity, compromises accepted; every
    // failure, a missing own pin included, is "E_SELF_KEY_CHANGED". True
    // when the own pin moved to the keys.
    Result<bool> observe_self(const VerifiedIdentity& keys, std::span<const RotationRecord> chain,
                              std::uint64_t now);
    // The fingerprint text the user typed against the keys' fingerprint:
    // "E_ARG" when it does not read, "E_OOB_MISMATCH" when it names other
    // bytes; on success the keys are pinned as verified, whatever was pinned.
    Status oob_verify(const VerifiedIdentity& keys, std::string_view typed, std::uint64_t now);
    // The invitee's keys once its invitation proof checked out: the
    // evidence must name the same user, version, fingerprint and keys, else
    // "E_INV_PROOF" and nothing changes. Replaces any pin of that user.
    Status pin_invited(const VerifiedIdentity& keys, const invitation::InvitationEvidence& evidence,
                       std::uint64_t now);
    // The own identity, pinned as proved by invitation.
    void pin_self(const VerifiedIdentity& keys, std::uint64_t now);

    // The canonical payload. Unsorted pins: "E_CANON_ORDER"; more than
    // 65535: "E_ARG".
    Result<std::vector<std::uint8_t>> encode() const;
    // Refuses every form `encode` does not write, with the canonical
    // reader's codes.
    static Result<TofuPins> decode(std::span<const std::uint8_t> payload);

    // The local-state envelope of kind 1 for this user and device.
    Result<std::vector<std::uint8_t>> seal(const Key32& k_local, IdView user_id, IdView device_id) const;
    // Envelope errors ("E_AEAD_AUTH" for another key, user, device or kind)
    // come back unchanged, then `decode`'s.
    static Result<TofuPins> open(const Key32& k_local, std::span<const std::uint8_t> envelope, IdView user_id,
                                 IdView device_id);

    std::span<const Pin> pins() const { return pins_; }
    bool empty() const { return pins_.empty(); }

private:
    explicit TofuPins(std::vector<Pin> pins) : pins_(std::move(pins)) {}

    const Pin* find(IdView user_id) const;
    void pin_keys(const VerifiedIdentity& keys, std::uint64_t now, PinSource source, bool verified);

    // Strictly ascending by user id.
    std::vector<Pin> pins_;
};

}  // namespace vault_core
