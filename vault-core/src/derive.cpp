#include "vault-core/src/derive.hpp"

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/kdf.hpp"
#include "vault-core/src/crypto/primitives.hpp"

#include <cstring>

namespace vault_core::derive {

Result<Key32> hkdf(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> input_key,
                   std::string_view label) {
    if (input_key.size() != 16) return fail(VaultError::Internal);
    std::array<std::uint8_t, 32> prk{};
    std::array<std::uint8_t, 32> okm{};
    crypto::kdf::hkdf_sha256_extract(prk, salt, input_key.first<16>());
    crypto::kdf::hkdf_sha256_expand(okm, label, prk);
    auto key = Key32::from_slice(okm);
    crypto::primitives::memzero(okm);
    crypto::primitives::memzero(prk);
    return key;
}

Result<Key32> invite_token(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> link_secret) {
    return hkdf(salt, link_secret, kLabelInviteToken);
}

Result<Key32> invite_mac_key(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> link_secret) {
    return hkdf(salt, link_secret, kLabelInviteMac);
}

Result<Key32> k_rec(IdView user_id, std::span<const std::uint8_t> recovery_key) {
    return hkdf(user_id, recovery_key, kLabelRecWrap);
}

Result<Key32> k_exp(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> recovery_key) {
    return hkdf(salt, recovery_key, kLabelExport);
}

Key32 k_local(const Key32& account_key) {
    std::array<std::uint8_t, 32> subkey{};
    crypto::kdf::kdf_derive_from_key(subkey, kLocalSubkeyId, std::span<const char, 8>(kLocalContext.data(), 8),
                             account_key);
    auto key = Key32::from_slice(subkey);
    crypto::primitives::memzero(subkey);
    // A 32-byte slice always makes a Key32.
    invariant_eq(key.has_value(), true);
    return std::move(*key);
}

std::array<std::uint8_t, 32> invite_token_hash(IdView id, const Key32& token) {
    std::array<std::uint8_t, 64> input{};
    std::memcpy(input.data(), kInviteTokenHashPrefix.data(), 16);
    std::memcpy(input.data() + 16, id.data(), 16);
    const auto t = token.as_array();
    std::memcpy(input.data() + 32, t.data(), 32);
    std::array<std::uint8_t, 32> out{};
    crypto::ffi::sha256(out, input);
    crypto::primitives::memzero(input);
    return out;
}

}  // namespace vault_core::derive
