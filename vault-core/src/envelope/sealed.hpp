#pragma once
// Sealed envelopes: one 32-byte key carried to the holder of an X25519 key
// pair by an anonymous sealed box, inside a canonical message that names the
// context the key is for. Type 4 hands a persona key (CP) to a grantee,
// type 5 the account key (CC) to a new device; both have a fixed size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/envelope/container.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core::envelope::sealed {

inline constexpr std::size_t kCpGrantBytes = 143;
inline constexpr std::size_t kCcDeviceBytes = 139;
// Header plus the sealed box's ephemeral key and tag.
inline constexpr std::size_t kMinBytes = envelope::kHeaderBytes + crypto::seal_overhead_bytes;

inline constexpr std::string_view kDomainCpGrant = "tk1/seal/cp-grant";
inline constexpr std::string_view kDomainCcDevice = "tk1/seal/cc-device";

// Who a persona key is for, at which key version and with which role.
struct CpGrantContext {
    Id persona_id;
    Id grantee_user_id;
    std::uint32_t cp_version;
    Role role;
    friend bool operator==(const CpGrantContext&, const CpGrantContext&) = default;
};

// Which user's account key, for which device.
struct CcDeviceContext {
    Id user_id;
    Id device_id;
    friend bool operator==(const CcDeviceContext&, const CcDeviceContext&) = default;
};

// The 143-byte type-4 envelope of `cp` to the grantee's X25519 key.
Result<std::vector<std::uint8_t>> seal_cp_grant(std::span<const std::uint8_t, 32> grantee_ik_pub,
                                                const CpGrantContext& context, const Key32& cp);
// CP, when the envelope opens with `opener` and names exactly `expected`.
// Every malformed or mismatched plaintext is E_GRANT_CONTEXT alike.
Result<Key32> open_cp_grant(std::span<const std::uint8_t> envelope, const BoxKeyPair& opener,
                            const CpGrantContext& expected);

// The 139-byte type-5 envelope of `cc` to the device's X25519 key.
Result<std::vector<std::uint8_t>> seal_cc_device(std::span<const std::uint8_t, 32> device_pk,
                                                 const CcDeviceContext& context, const Key32& cc);
// CC, when the envelope opens with `opener` and names exactly `expected`;
// a malformed plaintext keeps its canonical error, a mismatch is
// E_DEVAUTH_CONTEXT.
Result<Key32> open_cc_device(std::span<const std::uint8_t> envelope, const BoxKeyPair& opener,
                             const CcDeviceContext& expected);

// Header and exact size of a type-4 or type-5 envelope, without opening it.
Status check_header(std::span<const std::uint8_t> envelope, std::uint8_t expected_type);

// The 6-byte header followed by the sealed-box bytes.
std::vector<std::uint8_t> assemble(std::uint8_t type, std::span<const std::uint8_t> sealed_box);

}  // namespace vault_core::envelope::sealed
