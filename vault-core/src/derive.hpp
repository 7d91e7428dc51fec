#pragma once
// The keys the core derives from other keys: K_local from the account key,
// and the HKDF family (invitation token and MAC key, recovery wrap key,
// export key), plus the invitation token hash. Every derived key lands
// straight in guarded memory; stack intermediates are wiped.

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vault_core::derive {

// HKDF info labels and the subkey context, exact ASCII bytes.
inline constexpr std::string_view kLabelInviteToken = "tk1/kdf/invite-token";
inline constexpr std::string_view kLabelInviteMac = "tk1/kdf/invite-mac";
inline constexpr std::string_view kLabelRecWrap = "tk1/kdf/recwrap";
inline constexpr std::string_view kLabelExport = "tk1/kdf/export";
inline constexpr std::string_view kLocalContext = "tklocal1";
inline constexpr std::uint64_t kLocalSubkeyId = 1;
// Leading bytes of the invitation token hash.
inline constexpr std::string_view kInviteTokenHashPrefix = "tk1/invite-token";

// HKDF-SHA-256: 32 bytes from a 16-byte salt and a 16-byte input key, with
// `label` as info. "E_INTERNAL" unless the input key has exactly 16 bytes.
Result<Key32> hkdf(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> input_key,
                   std::string_view label);

// The invitation token T_I; the salt is the invitation id, the input key I.
Result<Key32> invite_token(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> link_secret);
// The invitation MAC key K_I.
Result<Key32> invite_mac_key(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> link_secret);
// The recovery wrap key K_rec from the user id and the recovery key CR.
Result<Key32> k_rec(IdView user_id, std::span<const std::uint8_t> recovery_key);
// The export key (defined for the format; nothing derives it yet).
Result<Key32> k_exp(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> recovery_key);

// K_local: subkey 1 of CC under the context "tklocal1" (BLAKE2b subkey
// derivation). The same CC always gives the same K_local.
Key32 k_local(const Key32& account_key);

// SHA-256 over "tk1/invite-token", the 16-byte id and the 32-byte token.
std::array<std::uint8_t, 32> invite_token_hash(IdView id, const Key32& token);

}  // namespace vault_core::derive
