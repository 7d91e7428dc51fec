#pragma once
// The only code that calls libsodium and OpenSSL's KDF. Each wrapper checks
// every buffer length before the library sees it and makes sure libsodium is
// initialised first. A library failure on inputs whose sizes were checked is
// an internal invariant and ends the process; lengths a caller can get wrong
// come back as E_INTERNAL.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vault-core/src/crypto/sizes.hpp"
#include "vault-core/src/error.hpp"

namespace vault_core::crypto::ffi {

inline constexpr std::size_t hkdf_sha256_max_output = 255 * 32;

// Initialises libsodium once per process (safe from any thread).
void ensure_init();

// Guarded allocation of max(n, 1) bytes; never returns null.
std::uint8_t* secure_alloc(std::size_t n);
// Wipes and releases a guarded allocation; null is ignored.
void secure_free(void* p);

void random_fill(std::span<std::uint8_t> out);
void memzero(std::span<std::uint8_t> bytes);
// Constant time in the bytes; false at once when the lengths differ.
bool memcmp(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// XChaCha20-Poly1305-IETF, combined mode (ciphertext then 16-byte tag).
// `out` must be exactly msg.size() + 16 bytes.
Status aead_encrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                    std::span<const std::uint8_t, crypto::aead_key_bytes> key);
// `ct` must be at least 16 bytes and `out` exactly ct.size() - 16 bytes, else
// E_INTERNAL; a forged input gives E_AEAD_AUTH and leaves `out` wiped.
Status aead_decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> ct,
                    std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                    std::span<const std::uint8_t, crypto::aead_key_bytes> key);

// The same two where the message lies: `inout` holds the message followed
// by 16 free bytes on sealing, and becomes the ciphertext and tag; on opening
// it holds the ciphertext and tag, and its first size() - 16 bytes become the
// message (wiped on a forgery). E_INTERNAL when `inout` is under 16 bytes.
Status aead_encrypt_in_place(std::span<std::uint8_t> inout, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                             std::span<const std::uint8_t, crypto::aead_key_bytes> key);
Status aead_decrypt_in_place(std::span<std::uint8_t> inout, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                             std::span<const std::uint8_t, crypto::aead_key_bytes> key);

// Anonymous X25519 sealed box. `out` must be exactly msg.size() + 48 bytes.
Status box_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg,
                std::span<const std::uint8_t, 32> recipient_pk);
// `box` must be at least 48 bytes and `out` exactly box.size() - 48 bytes,
// else E_INTERNAL; a box that does not open gives E_AEAD_AUTH, `out` wiped.
Status box_seal_open(std::span<std::uint8_t> out, std::span<const std::uint8_t> box,
                     std::span<const std::uint8_t, 32> pk, std::span<const std::uint8_t, 32> sk);

void box_keypair(std::span<std::uint8_t, 32> pk, std::span<std::uint8_t, 32> sk);
void sign_seed_keypair(std::span<std::uint8_t, 32> pk, std::span<std::uint8_t, 64> sk,
                       std::span<const std::uint8_t, 32> seed);
void sign_detached(std::span<std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                   std::span<const std::uint8_t, 64> sk);
bool sign_verify_detached(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                          std::span<const std::uint8_t, 32> pk);

// HMAC-SHA-512/256 with a 32-byte key.
void auth(std::span<std::uint8_t, 32> tag, std::span<const std::uint8_t> msg,
          std::span<const std::uint8_t, 32> key);
bool auth_verify(std::span<const std::uint8_t, 32> tag, std::span<const std::uint8_t> msg,
                 std::span<const std::uint8_t, 32> key);

// Unkeyed BLAKE2b with a 32-byte output.
void generichash(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> msg);
void sha256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> msg);

// BLAKE2b subkey derivation (libsodium's crypto_kdf) to 32 bytes.
void kdf_derive_from_key(std::span<std::uint8_t, 32> subkey, std::uint64_t subkey_id,
                         std::span<const char, 8> context, std::span<const std::uint8_t, 32> key);

// URL-safe base64 without padding (RFC 4648), through libsodium's codec,
// which runs in constant time in the bytes. `out` must be exactly the
// encoded length of `in` (no terminator is written), else E_INTERNAL.
Status base64url_encode(std::span<char> out, std::span<const std::uint8_t> in);
// Decodes `in` into exactly `out.size()` bytes. False for a character outside
// the alphabet, leftover bits that are not zero, or another decoded length;
// `out` is wiped then.
bool base64url_decode(std::span<std::uint8_t> out, std::span<const char> in);

// HKDF-SHA-256 (RFC 5869) through OpenSSL, any salt and input key length.
void openssl_hkdf_sha256_extract(std::span<std::uint8_t, 32> prk, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> ikm);
// `okm` must be 1 to 8160 bytes, else E_INTERNAL.
Status openssl_hkdf_sha256_expand(std::span<std::uint8_t> okm, std::span<const std::uint8_t> info,
                                  std::span<const std::uint8_t, 32> prk);

}  // namespace vault_core::crypto::ffi
