#pragma once
// AEAD envelopes: the container header, a 24-byte nonce, then the
// XChaCha20-Poly1305 ciphertext and tag, bound to their context by an `Aad`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/envelope/container.hpp"
#include "vault-core/src/error.hpp"

namespace vault_core::envelope::aead {

// Header, nonce and tag around the plaintext.
inline constexpr std::size_t kNonceOffset = envelope::kHeaderBytes;
inline constexpr std::size_t kCiphertextOffset = kNonceOffset + crypto::aead_nonce_bytes;
inline constexpr std::size_t kOverheadBytes = kCiphertextOffset + crypto::aead_tag_bytes;

// Plaintext bounds of one AEAD envelope type.
struct Limits {
    std::size_t min;
    std::size_t max;
    VaultError too_large;
};

// The bounds of an AEAD type; none for any other type.
std::optional<Limits> limits(std::uint8_t type);

// Seals `plaintext` under `key` as the envelope type that the kind of `aad`
// fixes: n + 46 bytes with a fresh random nonce.
Result<std::vector<std::uint8_t>> seal(const Key32& key, std::span<const std::uint8_t> plaintext, const Aad& aad);

// As `seal`, where the envelope is to be: `envelope` is n + 46 bytes with
// the plaintext at kCiphertextOffset, and becomes the envelope. A large
// plaintext thus never needs a second buffer of its size.
Status seal_in_place(const Key32& key, std::span<std::uint8_t> envelope, const Aad& aad);

// The plaintext, in guarded memory of exactly its length.
Result<SecretBytes> open(std::span<const std::uint8_t> envelope, const Key32& key, const Aad& aad);

// As `open`, where the envelope lies (the caller's guarded buffer): the
// plaintext is the returned part of `envelope`, from kCiphertextOffset on.
// A forgery leaves that part wiped.
Result<std::span<std::uint8_t>> open_in_place(std::span<std::uint8_t> envelope, const Key32& key, const Aad& aad);

// As `open`, with associated data the caller has already encoded.
Result<SecretBytes> open_with_aad_bytes(std::span<const std::uint8_t> envelope, const Key32& key,
                                        std::span<const std::uint8_t> aad_bytes, std::uint8_t expected_type);

// Length, magic, version and type, without decrypting.
Status check_header(std::span<const std::uint8_t> envelope, std::uint8_t expected_type);

}  // namespace vault_core::envelope::aead
