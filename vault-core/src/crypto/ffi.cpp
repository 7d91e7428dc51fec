#include "vault-core/src/crypto/ffi.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace vault_core::crypto::ffi {

namespace {

// 0 until libsodium is initialised, then 1 for the life of the process.
// Acquire/release so that a thread seeing 1 also sees libsodium's state.
std::atomic<std::uint8_t> g_initialised{0};

// libsodium ignores the pointer when the length is 0, but OpenSSL's
// parameters want a real address even for an empty string.
const std::uint8_t kEmpty[1] = {0};

const unsigned char* ptr_or_empty(std::span<const std::uint8_t> s) {
    return s.empty() ? kEmpty : s.data();
}

}  // namespace

void ensure_init() {
    if (g_initialised.load(std::memory_order_acquire) == 1) return;
    if (sodium_init() < 0) invariant_failure("sodium_init failed");
    g_initialised.store(1, std::memory_order_release);
}

std::uint8_t* secure_alloc(std::size_t n) {
    ensure_init();
    void* p = sodium_malloc(n == 0 ? 1 : n);
    if (p == nullptr) invariant_failure("sodium_malloc failed");
    return static_cast<std::uint8_t*>(p);
}

void secure_free(void* p) {
    if (p == nullptr) return;
    ensure_init();
    sodium_free(p);
}

void random_fill(std::span<std::uint8_t> out) {
    ensure_init();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

void memzero(std::span<std::uint8_t> bytes) {
    ensure_init();
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool memcmp(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    ensure_init();
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status base64url_encode(std::span<char> out, std::span<const std::uint8_t> in) {
    ensure_init();
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // libsodium's length includes the terminator it always writes.
    const std::size_t with_nul = sodium_base64_ENCODED_LEN(in.size(), variant);
    if (out.size() + 1 != with_nul) return fail(VaultError::Internal);
    // The terminator needs one byte more than `out` has; the text goes through
    // guarded memory, which is wiped when freed, because it may be a secret.
    auto* tmp = reinterpret_cast<char*>(secure_alloc(with_nul));
    if (sodium_bin2base64(tmp, with_nul, in.data(), in.size(), variant) == nullptr) {
        secure_free(tmp);
        invariant_failure("sodium_bin2base64 failed");
    }
    std::memcpy(out.data(), tmp, out.size());
    secure_free(tmp);
    return {};
}

bool base64url_decode(std::span<std::uint8_t> out, std::span<const char> in) {
    ensure_init();
    // libsodium 1.0.18 reads every byte from 0x80 up as "_", so the alphabet
    // is checked here first: one text per value.
    const bool in_alphabet = std::all_of(in.begin(), in.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!in_alphabet) {
        memzero(out);
        return false;
    }
    std::size_t written = 0;
    // No ignored characters and no end pointer: anything outside the
    // alphabet, or non-zero bits left over, fails the whole input.
    const int rc = sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &written, nullptr,
                                     sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    if (rc != 0 || written != out.size()) {
        memzero(out);
        return false;
    }
    return true;
}

Status aead_encrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                    std::span<const std::uint8_t, crypto::aead_key_bytes> key) {
    ensure_init();
    if (out.size() != msg.size() + crypto::aead_tag_bytes) return fail(VaultError::Internal);
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, msg.data(), msg.size(),
                                                        ad.data(), ad.size(), nullptr, nonce.data(),
                                                        key.data());
    if (rc != 0 || written != out.size()) return fail(VaultError::Internal);
    return {};
}

Status aead_decrypt(std::span<std::uint8_t> out, std::span<const std::uint8_t> ct,
                    std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                    std::span<const std::uint8_t, crypto::aead_key_bytes> key) {
    ensure_init();
    if (ct.size() < crypto::aead_tag_bytes || out.size() != ct.size() - crypto::aead_tag_bytes) {
        return fail(VaultError::Internal);
    }
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ct.data(),
                                                        ct.size(), ad.data(), ad.size(), nonce.data(),
                                                        key.data());
    if (rc != 0) {
        memzero(out);
        return fail(VaultError::AeadAuth);
    }
    invariant_eq(static_cast<long long>(written), static_cast<long long>(out.size()));
    return {};
}

// libsodium reads each block of its input before it writes that block of
// output, so the message and the ciphertext may share their address.
Status aead_encrypt_in_place(std::span<std::uint8_t> inout, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                             std::span<const std::uint8_t, crypto::aead_key_bytes> key) {
    ensure_init();
    if (inout.size() < crypto::aead_tag_bytes) return fail(VaultError::Internal);
    const std::size_t n = inout.size() - crypto::aead_tag_bytes;
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(inout.data(), &written, inout.data(), n, ad.data(),
                                                        ad.size(), nullptr, nonce.data(), key.data());
    if (rc != 0 || written != inout.size()) return fail(VaultError::Internal);
    return {};
}

Status aead_decrypt_in_place(std::span<std::uint8_t> inout, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                             std::span<const std::uint8_t, crypto::aead_key_bytes> key) {
    ensure_init();
    if (inout.size() < crypto::aead_tag_bytes) return fail(VaultError::Internal);
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(inout.data(), &written, nullptr, inout.data(), inout.size(),
                                                        ad.data(), ad.size(), nonce.data(), key.data());
    if (rc != 0) {
        memzero(inout);
        return fail(VaultError::AeadAuth);
    }
    invariant_eq(static_cast<long long>(written), static_cast<long long>(inout.size() - crypto::aead_tag_bytes));
    return {};
}

Status box_seal(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg,
                std::span<const std::uint8_t, 32> recipient_pk) {
    ensure_init();
    if (out.size() != msg.size() + crypto::seal_overhead_bytes) return fail(VaultError::Internal);
    if (crypto_box_seal(out.data(), msg.data(), msg.size(), recipient_pk.data()) != 0) {
        return fail(VaultError::Internal);
    }
    return {};
}

Status box_seal_open(std::span<std::uint8_t> out, std::span<const std::uint8_t> box,
                     std::span<const std::uint8_t, 32> pk, std::span<const std::uint8_t, 32> sk) {
    ensure_init();
    if (box.size() < crypto::seal_overhead_bytes || out.size() != box.size() - crypto::seal_overhead_bytes) {
        return fail(VaultError::Internal);
    }
    if (crypto_box_seal_open(out.data(), box.data(), box.size(), pk.data(), sk.data()) != 0) {
        memzero(out);
        return fail(VaultError::AeadAuth);
    }
    return {};
}

void box_keypair(std::span<std::uint8_t, 32> pk, std::span<std::uint8_t, 32> sk) {
    ensure_init();
    invariant_eq(crypto_box_keypair(pk.data(), sk.data()), 0);
}

void sign_seed_keypair(std::span<std::uint8_t, 32> pk, std::span<std::uint8_t, 64> sk,
                       std::span<const std::uint8_t, 32> seed) {
    ensure_init();
    invariant_eq(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
}

void sign_detached(std::span<std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                   std::span<const std::uint8_t, 64> sk) {
    ensure_init();
    unsigned long long siglen = 0;
    int rc = crypto_sign_detached(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
    if (rc != 0 || siglen != 64) invariant_failure("assertion failed: rc == 0 && siglen == 64");
}

bool sign_verify_detached(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                          std::span<const std::uint8_t, 32> pk) {
    ensure_init();
    return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

void auth(std::span<std::uint8_t, 32> tag, std::span<const std::uint8_t> msg,
          std::span<const std::uint8_t, 32> key) {
    ensure_init();
    invariant_eq(crypto_auth(tag.data(), msg.data(), msg.size(), key.data()), 0);
}

bool auth_verify(std::span<const std::uint8_t, 32> tag, std::span<const std::uint8_t> msg,
                 std::span<const std::uint8_t, 32> key) {
    ensure_init();
    return crypto_auth_verify(tag.data(), msg.data(), msg.size(), key.data()) == 0;
}

void generichash(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> msg) {
    ensure_init();
    invariant_eq(crypto_generichash(out.data(), out.size(), msg.data(), msg.size(), nullptr, 0), 0);
}

void sha256(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> msg) {
    ensure_init();
    invariant_eq(crypto_hash_sha256(out.data(), msg.data(), msg.size()), 0);
}

void kdf_derive_from_key(std::span<std::uint8_t, 32> subkey, std::uint64_t subkey_id,
                         std::span<const char, 8> context, std::span<const std::uint8_t, 32> key) {
    ensure_init();
    static_assert(crypto_kdf_CONTEXTBYTES == 8 && crypto_kdf_KEYBYTES == 32);
    invariant_eq(crypto_kdf_derive_from_key(subkey.data(), subkey.size(), subkey_id, context.data(),
                                            key.data()),
                 0);
}

namespace {

// One HKDF-SHA-256 run in OpenSSL's extract-only or expand-only mode; the
// return code follows libsodium's convention (0 on success).
int openssl_hkdf(int mode, std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) {
    // Fetched once; an EVP_KDF may be shared between threads.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) return -1;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return -1;

    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr_or_empty(key)), key.size());
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(ptr_or_empty(salt)), salt.size());
    } else {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr_or_empty(info)), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();

    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);  // clears OpenSSL's own copies of key and salt
    return ok == 1 ? 0 : -1;
}

}  // namespace

void openssl_hkdf_sha256_extract(std::span<std::uint8_t, 32> prk, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> ikm) {
    ensure_init();
    invariant_eq(openssl_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, prk, ikm, salt, {}), 0);
}

Status openssl_hkdf_sha256_expand(std::span<std::uint8_t> okm, std::span<const std::uint8_t> info,
                                  std::span<const std::uint8_t, 32> prk) {
    ensure_init();
    if (okm.empty() || okm.size() > hkdf_sha256_max_output) return fail(VaultError::Internal);
    invariant_eq(openssl_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, okm, prk, {}, info), 0);
    return {};
}

}  // namespace vault_core::crypto::ffi
