#pragma once
// The fixed sizes of the primitives the vault uses, held here once so the
// library wrappers and the formats built on them cannot drift apart.

#include <cstddef>

namespace vault_core::crypto {

// XChaCha20-Poly1305-IETF.
inline constexpr std::size_t aead_key_bytes = 32;
inline constexpr std::size_t aead_nonce_bytes = 24;
inline constexpr std::size_t aead_tag_bytes = 16;
// An anonymous X25519 sealed box: ephemeral public key plus tag.
inline constexpr std::size_t seal_overhead_bytes = 48;

}  // namespace vault_core::crypto
