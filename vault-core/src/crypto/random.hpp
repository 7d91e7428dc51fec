#pragma once
// Random values that are not secret keys: nonces, 32-byte values and ids.
// Secret random bytes come from SecretBytes::random / Key32::random instead.

#include <array>
#include <cstdint>

#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core::crypto::random {

// 24 random bytes for XChaCha20-Poly1305.
std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce();
// 32 random bytes in ordinary memory, for values that are not secret.
std::array<std::uint8_t, 32> bytes32();
// A random version-4 id with the RFC 4122 variant bits.
Id uuid_v4();

}  // namespace vault_core::crypto::random
