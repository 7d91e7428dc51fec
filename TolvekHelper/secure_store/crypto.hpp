#pragma once
// The secure store's primitives over OpenSSL 3: HKDF-SHA-256, P-256 key
// agreement (the x-coordinate, keys in X9.63 uncompressed form) and
// AES-256-GCM with a 96-bit nonce. Secret outputs live in guarded memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tolvek::store_crypto {

using Bytes = std::vector<std::uint8_t>;
using vault_core::SecretBytes;

inline constexpr std::size_t p256PublicBytes = 65;
inline constexpr std::size_t p256ScalarBytes = 32;
inline constexpr std::size_t gcmNonceBytes = 12;
inline constexpr std::size_t gcmTagBytes = 16;

using P256Public = std::array<std::uint8_t, p256PublicBytes>;

// Why a primitive failed: the tag did not match (sealed under another key or
// altered), or anything else (bad input, library failure).
enum class CryptoFault { tagMismatch, other };

template <typename T>
using CryptoResult = std::expected<T, CryptoFault>;

CryptoResult<SecretBytes> hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t length);

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept;
};

// A P-256 private key held by OpenSSL.
class P256PrivateKey {
public:
    static CryptoResult<P256PrivateKey> generate();
    // From a 32-byte big-endian scalar in [1, n-1].
    static CryptoResult<P256PrivateKey> fromScalar(std::span<const std::uint8_t> scalar);

    CryptoResult<P256Public> publicKey() const;
    CryptoResult<SecretBytes> scalar() const;
    // ECDH with a peer's X9.63 uncompressed public key: the shared point's
    // x-coordinate (32 bytes). A peer key off the curve fails.
    CryptoResult<SecretBytes> agree(std::span<const std::uint8_t> peerPublic) const;

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

Bytes randomBytes(std::size_t n);

// ciphertext || tag.
CryptoResult<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
// Opens ciphertext || tag; the plaintext stays in guarded memory.
CryptoResult<SecretBytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);

}  // namespace tolvek::store_crypto
