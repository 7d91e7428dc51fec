#pragma once
// The two key-derivation functions the vault's derived keys are built from:
// HKDF-SHA-256 over a 16-byte salt and a 16-byte input key, and libsodium's
// BLAKE2b subkey derivation. Outputs go to caller buffers (stack buffers the
// caller wipes, or guarded memory); nothing is kept here.

#include <cstdint>
#include <span>
#include <string_view>

#include "vault-core/src/crypto/secret.hpp"

namespace vault_core::crypto::kdf {

// HKDF-Extract: PRK = HMAC-SHA-256(salt, ikm).
void hkdf_sha256_extract(std::span<std::uint8_t, 32> prk, std::span<const std::uint8_t, 16> salt,
                         std::span<const std::uint8_t, 16> ikm);

// HKDF-Expand of `prk` to 32 bytes with `label` as info.
void hkdf_sha256_expand(std::span<std::uint8_t, 32> okm, std::string_view label,
                        std::span<const std::uint8_t, 32> prk);

// 32-byte subkey number `subkey_id` of `master` under an 8-byte context
// (libsodium crypto_kdf_derive_from_key).
void kdf_derive_from_key(std::span<std::uint8_t, 32> subkey, std::uint64_t subkey_id,
                         std::span<const char, 8> context, const Key32& master);

}  // namespace vault_core::crypto::kdf
