#pragma once
// The primitives the vault's rules build on, each a thin wrapper over
// libsodium that checks every length. Plaintexts come back in guarded memory;
// ciphertexts, tags, hashes and signatures are public and use plain buffers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/error.hpp"

namespace vault_core::crypto::primitives {

using Nonce = std::array<std::uint8_t, crypto::aead_nonce_bytes>;
using PublicKey = std::array<std::uint8_t, 32>;
using MacTag = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// XChaCha20-Poly1305-IETF, combined mode: plaintext.size() + 16 bytes.
Result<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> ad);
// E_INTERNAL for a ciphertext under 16 bytes, E_AEAD_AUTH when it does not
// authenticate (no partial plaintext survives).
Result<SecretBytes> aead_decrypt(const Key32& key, std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                                 std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad);

// Anonymous sealed box to an X25519 public key: message.size() + 48 bytes.
Result<std::vector<std::uint8_t>> box_seal(std::span<const std::uint8_t, 32> recipient_pk,
                                           std::span<const std::uint8_t> message);
// E_INTERNAL for a box under 48 bytes, E_AEAD_AUTH when it does not open.
Result<SecretBytes> box_seal_open(std::span<const std::uint8_t> sealed, const BoxKeyPair& recipient);

// HMAC-SHA-512/256.
MacTag auth(const Key32& key, std::span<const std::uint8_t> message);
bool auth_verify(const Key32& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> tag);

// Detached Ed25519 verification; E_SIG_INVALID when rejected.
Status sign_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature,
                   std::span<const std::uint8_t, 32> public_key);

// Unkeyed BLAKE2b with a 32-byte output.
Hash32 blake2b_256(std::span<const std::uint8_t> bytes);

// Constant time in the bytes; false at once when the lengths differ.
bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Sets every byte to zero in a way the compiler cannot drop.
void memzero(std::span<std::uint8_t> bytes);

}  // namespace vault_core::crypto::primitives
