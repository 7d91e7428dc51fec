#include "TolvekHelper/secure_store/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace tolvek::store_crypto {
namespace {

constexpr char curveName[] = "prime256v1";

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};
struct BnClearFree {
    void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unexpected<CryptoFault> other() { return std::unexpected(CryptoFault::other); }

// An EVP_PKEY from parameters: a public key alone, or a key pair.
Pkey fromData(const OSSL_PARAM* params, int selection) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) <= 0)
        return nullptr;
    return Pkey(raw);
}

Pkey publicFromBytes(std::span<const std::uint8_t> pub) {
    if (pub.size() != p256PublicBytes || pub[0] != 0x04) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub.data()), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    Pkey key = fromData(params, EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    // fromdata does not prove that the point lies on the curve.
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }

CryptoResult<SecretBytes> hkdfSha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return other();
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return other();
    // OpenSSL refuses a null pointer for an empty octet string.
    static std::uint8_t empty = 0;
    auto ptr = [](std::span<const std::uint8_t> s) {
        return s.empty() ? &empty : const_cast<std::uint8_t*>(s.data());
    };
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    SecretBytes out = SecretBytes::zeroed(length);
    if (EVP_KDF_derive(ctx.get(), out.mut_span().data(), length, params) <= 0) return other();
    return out;
}

CryptoResult<P256PrivateKey> P256PrivateKey::generate() {
    P256PrivateKey k;
    k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName));
    if (!k.key_) return other();
    return k;
}

CryptoResult<P256PrivateKey> P256PrivateKey::fromScalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != p256ScalarBytes) return other();
    std::unique_ptr<BIGNUM, BnClearFree> d(BN_secure_new());
    if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return other();
    // OpenSSL does not derive the public point from a bare scalar.
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return other();
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    P256Public pub{};
    if (!point || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
        EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                           nullptr) != pub.size())
        return other();
    // The scalar in native byte order, as OSSL_PARAM wants a BIGNUM, kept
    // in guarded memory (a parameter builder would copy it to the heap).
    SecretBytes native = SecretBytes::zeroed(p256ScalarBytes);
    if (BN_bn2nativepad(d.get(), native.mut_span().data(), static_cast<int>(p256ScalarBytes)) !=
        static_cast<int>(p256ScalarBytes))
        return other();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveName), 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.mut_span().data(), p256ScalarBytes),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    P256PrivateKey k;
    k.key_ = fromData(params, EVP_PKEY_KEYPAIR);
    if (!k.key_) return other();
    return k;
}

CryptoResult<P256Public> P256PrivateKey::publicKey() const {
    P256Public out{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                        &len) != 1 ||
        len != out.size() || out[0] != 0x04)
        return other();
    return out;
}

CryptoResult<SecretBytes> P256PrivateKey::scalar() const {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return other();
    std::unique_ptr<BIGNUM, BnClearFree> d(raw);
    SecretBytes out = SecretBytes::zeroed(p256ScalarBytes);
    if (BN_bn2binpad(d.get(), out.mut_span().data(), static_cast<int>(p256ScalarBytes)) !=
        static_cast<int>(p256ScalarBytes))
        return other();
    return out;
}

CryptoResult<SecretBytes> P256PrivateKey::agree(std::span<const std::uint8_t> peerPublic) const {
    Pkey peer = publicFromBytes(peerPublic);
    if (!peer) return other();
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != 32)
        return other();
    SecretBytes out = SecretBytes::zeroed(len);
    if (EVP_PKEY_derive(ctx.get(), out.mut_span().data(), &len) <= 0 || len != 32) return other();
    return out;
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    // A failing system random source leaves nothing safe to do.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    return out;
}

namespace {

bool gcmInit(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad) {
    if (key.size() != 32 || nonce.size() != gcmNonceBytes) return false;
    int len = 0;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    return init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
           init(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
           (aad.empty() || update(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
}

}  // namespace

CryptoResult<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !gcmInit(ctx.get(), true, key, nonce, aad)) return other();
    Bytes out(plaintext.size() + gcmTagBytes);
    int len = 0;
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return other();
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return other();
    total += len;
    if (static_cast<std::size_t>(total) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagBytes), out.data() + total) != 1)
        return other();
    return out;
}

CryptoResult<SecretBytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
    if (sealed.size() < gcmTagBytes) return other();
    const std::size_t n = sealed.size() - gcmTagBytes;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !gcmInit(ctx.get(), false, key, nonce, aad)) return other();
    SecretBytes out = SecretBytes::zeroed(n);
    int len = 0;
    int total = 0;
    if (n > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.mut_span().data(), &len, sealed.data(), static_cast<int>(n)) != 1)
            return other();
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagBytes),
                            const_cast<std::uint8_t*>(sealed.data() + n)) != 1)
        return other();
    std::uint8_t tail[16];
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) return std::unexpected(CryptoFault::tagMismatch);
    if (static_cast<std::size_t>(total) != n) return other();
    return out;
}

}  // namespace tolvek::store_crypto
