#pragma once
// Domain-separated hashes over public data. Each input is a canonical
// message whose domain names its use, hashed with unkeyed BLAKE2b-256.

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vault_core::hashes {

inline constexpr std::string_view kDomainDeviceCode = "tk1/hash/device-code";
inline constexpr std::string_view kDomainDeviceCommit = "tk1/hash/device-commit";
inline constexpr std::string_view kDomainFingerprint = "tk1/hash/fingerprint";
inline constexpr std::string_view kDomainGrantSet = "tk1/hash/grant-set";
inline constexpr std::string_view kDomainNotifId = "tk1/hash/notif-id";

using Hash32 = std::array<std::uint8_t, 32>;
using Bytes32 = std::span<const std::uint8_t, 32>;

struct DeviceCode {
    Hash32 hash;
    std::string code;  // six ASCII digits
};

struct NotifId {
    Hash32 hash;
    std::string id;  // 32 lower-case hexadecimal characters
};

// The pairing code shown on both devices while a new device is authorised.
// `new_nonce` is n_n, `auth_nonce` n_a.
DeviceCode device_code(IdView user_id, IdView device_id, Bytes32 device_public_key, Bytes32 new_nonce,
                       Bytes32 auth_nonce);
// The new device's commitment to its nonce before it reveals it.
Hash32 device_commit(IdView user_id, IdView device_id, Bytes32 device_public_key, Bytes32 new_nonce);
// An identity's fingerprint over its user id and public keys.
Hash32 fingerprint(IdView user_id, Bytes32 ik_public_key, Bytes32 sk_public_key);
// The local notification id of one reminder of a document.
NotifId notif_id(IdView document_id, std::uint32_t reminder_offset);

// Bytes 0..3 of a hash, big-endian, modulo 1000000, as six digits.
std::string pairing_code(std::span<const std::uint8_t, 32> hash);

// The first 25 bytes of a fingerprint as 40 Crockford base-32 symbols in
// eight groups of five separated by single spaces: 47 characters.
std::string fingerprint_display(std::span<const std::uint8_t, 25> fingerprint_prefix);

// One grant of a persona's grant set, its grantee already taken from the
// grant record. `record` and `signature` are the signed record's bytes.
struct GrantSetEntry {
    Id grantee_user_id;
    std::span<const std::uint8_t> record;
    std::span<const std::uint8_t, 64> signature;
};

// The grant-set hash over entries whose grantee ids are already extracted.
// Entries must come sorted by grantee with no grantee twice
// ("E_CANON_ORDER"); more than 65535 entries or a record too long for a
// 32-bit length with its signature: "E_ARG". The grant-record layer decodes
// each record to find its grantee and calls this.
Result<Hash32> grant_set_hash_of(IdView persona_id, std::uint32_t cp_version, std::span<const GrantSetEntry> grants);

// One grant as it is stored: the grant record's payload bytes and its
// signature.
struct GrantSetGrant {
    std::span<const std::uint8_t> record;
    std::span<const std::uint8_t, 64> signature;
};

// The grant-set hash of a persona's grants at `cp_version`. Each record is
// decoded only to take its grantee (a record that does not decode fails with
// its decoding error; signatures are not verified here), then hashed as
// `grant_set_hash_of` does.
Result<Hash32> grant_set_hash(IdView persona_id, std::uint32_t cp_version, std::span<const GrantSetGrant> grants);

}  // namespace vault_core::hashes
