#pragma once
// Signed records: a canonical payload vouched for by an Ed25519 signature
// (or, for the invitation proof, an HMAC), carried in the envelope
// container as header, 32-bit payload length, payload, fixed-size trailer.
// The trailer covers the payload bytes only. Also every payload's codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vault-core/src/canon/order.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/container.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core {

// Why an identity's keys were rotated.
enum class RotationReason : std::uint8_t { Routine = 1, Compromise = 2 };
// How a persona key rotation treats the documents: reinforced also asks for
// their rekeying.
enum class RotationMode : std::uint8_t { Standard = 1, Reinforced = 2 };

namespace canon {
template <>
struct EnumCodes<RotationReason> {
    static std::optional<RotationReason> from_code(std::uint8_t code) {
        if (code < 1 || code > 2) return std::nullopt;
        return static_cast<RotationReason>(code);
    }
};
template <>
struct EnumCodes<RotationMode> {
    static std::optional<RotationMode> from_code(std::uint8_t code) {
        if (code < 1 || code > 2) return std::nullopt;
        return static_cast<RotationMode>(code);
    }
};
}  // namespace canon

namespace envelope::signed_ {
using Bytes32 = std::array<std::uint8_t, 32>;
}  // namespace envelope::signed_

// Signed by the authorizing device; carries CC sealed to the new device.
struct DeviceAuthorization {
    static constexpr std::uint8_t kType = 11;
    static constexpr std::string_view kDomain = "tk1/sig/device-auth";

    Id user_id;
    Id device_id;
    envelope::signed_::Bytes32 device_pk;
    Id authorizing_device_id;
    envelope::signed_::Bytes32 n_n;
    envelope::signed_::Bytes32 n_a;
    std::uint64_t issued_at;
    std::uint64_t expires_at;
    std::vector<std::uint8_t> cc_device_wrap;  // the 139-byte sealed envelope

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<DeviceAuthorization> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const DeviceAuthorization&, const DeviceAuthorization&) = default;
};

struct DeviceRecovery {
    static constexpr std::uint8_t kType = 18;
    static constexpr std::string_view kDomain = "tk1/sig/device-recovery";

    Id user_id;
    Id device_id;
    envelope::signed_::Bytes32 device_pk;
    Id auth_session_id;
    envelope::signed_::Bytes32 activation_challenge;
    std::uint32_t bundle_version;
    std::uint32_t cr_version;
    std::uint64_t issued_at;
    std::uint64_t expires_at;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<DeviceRecovery> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const DeviceRecovery&, const DeviceRecovery&) = default;
};

struct DeviceSessionRebind {
    static constexpr std::uint8_t kType = 19;
    static constexpr std::string_view kDomain = "tk1/sig/device-session-rebind";

    Id user_id;
    Id device_id;
    envelope::signed_::Bytes32 device_pk;
    Id old_auth_session_id;
    Id new_auth_session_id;
    envelope::signed_::Bytes32 rebind_challenge;
    std::uint32_t bundle_version;
    std::uint64_t issued_at;
    std::uint64_t expires_at;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<DeviceSessionRebind> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const DeviceSessionRebind&, const DeviceSessionRebind&) = default;
};

// A user's published keys, self-signed by `sk_pub`.
struct PublicKeys {
    static constexpr std::uint8_t kType = 15;
    static constexpr std::string_view kDomain = "tk1/sig/public-keys";

    Id user_id;
    std::uint32_t bundle_version;
    envelope::signed_::Bytes32 ik_pub;
    envelope::signed_::Bytes32 sk_pub;
    std::uint64_t keys_created_at;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<PublicKeys> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const PublicKeys&, const PublicKeys&) = default;
};

// Signed by both the old and the new signing key.
struct IdentityRotation {
    static constexpr std::uint8_t kType = 12;
    static constexpr std::string_view kDomain = "tk1/sig/identity-rotation";

    Id user_id;
    std::uint32_t old_bundle_version;
    std::uint32_t new_bundle_version;
    envelope::signed_::Bytes32 old_ik_pub;
    envelope::signed_::Bytes32 old_sk_pub;
    envelope::signed_::Bytes32 new_ik_pub;
    envelope::signed_::Bytes32 new_sk_pub;
    RotationReason reason;
    std::uint64_t rotated_at;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<IdentityRotation> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const IdentityRotation&, const IdentityRotation&) = default;
};

// A persona key rotation.
struct CpRotation {
    static constexpr std::uint8_t kType = 14;
    static constexpr std::string_view kDomain = "tk1/sig/cp-rotation";

    Id family_id;
    Id persona_id;
    Id rotated_by;
    std::uint32_t old_cp_version;
    std::uint32_t new_cp_version;
    RotationMode mode;
    std::vector<Id> revoked_user_ids;  // strictly ascending
    envelope::signed_::Bytes32 grant_set_hash;
    std::uint64_t rotated_at;

    // E_CANON_ORDER for revoked ids not strictly ascending, E_ARG for 65536
    // or more of them.
    Result<std::vector<std::uint8_t>> encode() const;
    static Result<CpRotation> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const CpRotation&, const CpRotation&) = default;
};

// A persona grant; carries CP sealed to the grantee. Its signature travels
// beside the record.
struct GrantRecord {
    static constexpr std::uint8_t kType = 16;
    static constexpr std::string_view kDomain = "tk1/sig/grant";

    Id family_id;
    Id persona_id;
    Id granter_user_id;
    Id grantee_user_id;
    envelope::signed_::Bytes32 grantee_ik_pub;
    envelope::signed_::Bytes32 grantee_sk_pub;
    Role role;
    std::uint32_t cp_version;
    std::uint64_t granted_at;
    std::vector<std::uint8_t> cp_grant;  // the 143-byte sealed envelope

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<GrantRecord> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// The invitee's keys, authenticated with the invitation's MAC key.
struct InvitationProof {
    static constexpr std::uint8_t kType = 10;
    static constexpr std::string_view kDomain = "tk1/mac/invite-proof";

    Id invitation_id;
    Id family_id;
    std::optional<Id> persona_id;
    Id invitee_user_id;
    envelope::signed_::Bytes32 ik_pub;
    envelope::signed_::Bytes32 sk_pub;
    std::uint32_t bundle_version;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<InvitationProof> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const InvitationProof&, const InvitationProof&) = default;
};

// Nothing builds consents yet; only the layout is fixed, so the fields keep
// neutral names.
struct ConsentRecord {
    static constexpr std::uint8_t kType = 13;
    static constexpr std::string_view kDomain = "tk1/sig/consent";

    Id first_id;
    Id second_id;
    Id third_id;
    Id fourth_id;
    Role role;
    std::uint16_t number;
    std::uint64_t at;

    Result<std::vector<std::uint8_t>> encode() const;
    static Result<ConsentRecord> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

}  // namespace vault_core

namespace vault_core::envelope::signed_ {

// Header and the 32-bit payload length.
inline constexpr std::size_t kPrefixBytes = envelope::kHeaderBytes + 4;

// Views into the envelope that was parsed.
struct ParsedRecord {
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> trailer;
    std::uint8_t type;
};

// The trailer length and payload domain of a signed type; none for others.
std::optional<std::size_t> trailer_bytes(std::uint8_t type);
std::optional<std::string_view> domain_of(std::uint8_t type);

// Header, payload length, payload and trailer in one buffer of
// 10 + p + t bytes. The payload's domain and version are checked; its
// fields are not.
Result<std::vector<std::uint8_t>> encode_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                                std::span<const std::uint8_t> trailer);
// The payload and trailer of an envelope of `expected_type`. The trailer is
// not verified here: the caller checks it with the key it trusts.
Result<ParsedRecord> parse_record(std::span<const std::uint8_t> envelope, std::uint8_t expected_type);

crypto::primitives::Signature sign_message(std::span<const std::uint8_t> message, const SignKeyPair& key);
crypto::primitives::MacTag mac_message(std::span<const std::uint8_t> message, const Key32& key);
// E_SIG_INVALID for a signature that is not 64 bytes or does not verify.
Status verify_signature(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                        std::span<const std::uint8_t, 32> public_key);
// E_INV_PROOF for a tag that is not 32 bytes or does not verify.
Status verify_mac(std::span<const std::uint8_t> message, std::span<const std::uint8_t> tag, const Key32& key);

}  // namespace vault_core::envelope::signed_
