#pragma once
// The envelope container shared by every encrypted, sealed or signed record
// (a 6-byte header: "TKLT", version 1, type), and the AEAD envelopes:
// header, 24-byte nonce, XChaCha20-Poly1305 ciphertext and tag, bound to
// their context by an `Aad`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/error.hpp"

namespace vault_core::envelope {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'K', 'L', 'T'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 6;

// The one type numbering of all three families.
inline constexpr std::uint8_t kTypeDocumentHeader = 1;
inline constexpr std::uint8_t kTypeDocumentBlob = 2;
inline constexpr std::uint8_t kTypeDekWrap = 3;
inline constexpr std::uint8_t kTypeCpGrant = 4;
inline constexpr std::uint8_t kTypeCcDevice = 5;
inline constexpr std::uint8_t kTypeCcRecoveryWrap = 6;
inline constexpr std::uint8_t kTypePrivateBundle = 7;
inline constexpr std::uint8_t kTypeProfile = 8;
inline constexpr std::uint8_t kTypeExportManifest = 9;
inline constexpr std::uint8_t kTypeInvitationProof = 10;
inline constexpr std::uint8_t kTypeDeviceAuthorization = 11;
inline constexpr std::uint8_t kTypeIdentityRotation = 12;
inline constexpr std::uint8_t kTypeConsent = 13;
inline constexpr std::uint8_t kTypeCpRotation = 14;
inline constexpr std::uint8_t kTypePublicKeys = 15;
inline constexpr std::uint8_t kTypeGrant = 16;
inline constexpr std::uint8_t kTypeLocalState = 17;
inline constexpr std::uint8_t kTypeDeviceRecovery = 18;
inline constexpr std::uint8_t kTypeDeviceSessionRebind = 19;
inline constexpr std::uint8_t kTypeTripPart = 20;

bool is_aead_type(std::uint8_t type);
bool is_sealed_type(std::uint8_t type);
bool is_signed_type(std::uint8_t type);

// Magic, then version, of bytes that hold at least the 6 header bytes:
// E_ENV_MAGIC, E_ENV_VERSION_FUTURE (above 1), E_ENV_VERSION (0).
Status check_magic_version(std::span<const std::uint8_t> envelope);

// Writes the 6 header bytes at the start of `out` (at least 6 bytes long).
void write_header(std::span<std::uint8_t> out, std::uint8_t type);

}  // namespace vault_core::envelope

namespace vault_core::aead {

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

// The plaintext, in guarded memory of exactly its length.
Result<SecretBytes> open(std::span<const std::uint8_t> envelope, const Key32& key, const Aad& aad);

// As `open`, with associated data the caller has already encoded.
Result<SecretBytes> open_with_aad_bytes(std::span<const std::uint8_t> envelope, const Key32& key,
                                        std::span<const std::uint8_t> aad_bytes, std::uint8_t expected_type);

// Length, magic, version and type, without decrypting.
Status check_header(std::span<const std::uint8_t> envelope, std::uint8_t expected_type);

}  // namespace vault_core::aead
