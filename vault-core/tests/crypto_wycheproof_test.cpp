// Published Wycheproof vectors, valid and invalid alike, run through the
// wrappers the vault uses. Only the cases whose sizes a wrapper accepts are
// driven; the rest cannot reach it by construction. (Wycheproof's
// "HMACSHA512/256" is HMAC over the SHA-512/256 hash, not crypto_auth's
// truncated HMAC-SHA-512, so the MAC is checked against Python instead.)

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core {
namespace {

using nlohmann::json;
using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

json load(const std::string& name) {
    std::ifstream in(vault_test::test_data("wycheproof/" + name));
    EXPECT_TRUE(in.good()) << name;
    return json::parse(in);
}

Bytes hex_field(const json& tc, const char* field) { return from_hex(tc.at(field).get<std::string>()); }

std::string label(const json& tc) {
    return "tcId " + std::to_string(tc.at("tcId").get<int>()) + " " + tc.at("comment").get<std::string>();
}

// "acceptable" cases may go either way; none of the files used here has any.
bool expect_valid(const json& tc) { return tc.at("result") == "valid"; }

TEST(Wycheproof, XChaCha20Poly1305) {
    int driven = 0;
    const json doc = load("xchacha20_poly1305_test.json");
    for (const auto& group : doc.at("testGroups")) {
        if (group.at("ivSize") != 192 || group.at("keySize") != 256 || group.at("tagSize") != 128) continue;
        for (const auto& tc : group.at("tests")) {
            SCOPED_TRACE(label(tc));
            const auto key = *Key32::from_slice(hex_field(tc, "key"));
            const Bytes iv = hex_field(tc, "iv");
            const std::span<const std::uint8_t, 24> nonce(iv.data(), 24);
            const Bytes aad = hex_field(tc, "aad");
            const Bytes msg = hex_field(tc, "msg");
            Bytes sealed = hex_field(tc, "ct");
            const Bytes tag = hex_field(tc, "tag");
            sealed.insert(sealed.end(), tag.begin(), tag.end());

            auto opened = crypto::primitives::aead_decrypt(key, nonce, sealed, aad);
            if (expect_valid(tc)) {
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(to_hex(opened->span()), to_hex(msg));
                auto encrypted = crypto::primitives::aead_encrypt(key, nonce, msg, aad);
                ASSERT_TRUE(encrypted.has_value());
                EXPECT_EQ(to_hex(*encrypted), to_hex(sealed));
            } else {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error(), VaultError::AeadAuth);
            }
            ++driven;
        }
    }
    EXPECT_GT(driven, 300);
}

TEST(Wycheproof, Ed25519Verify) {
    int driven = 0;
    const json doc = load("ed25519_test.json");
    for (const auto& group : doc.at("testGroups")) {
        const Bytes pk = from_hex(group.at("publicKey").at("pk").get<std::string>());
        ASSERT_EQ(pk.size(), 32u);
        const std::span<const std::uint8_t, 32> pk_span(pk.data(), 32);
        for (const auto& tc : group.at("tests")) {
            SCOPED_TRACE(label(tc));
            const Bytes sig = hex_field(tc, "sig");
            const Bytes msg = hex_field(tc, "msg");
            // The wrapper takes exactly 64 signature bytes; other lengths are
            // all invalid cases and cannot be passed at all.
            if (sig.size() != 64) {
                EXPECT_FALSE(expect_valid(tc));
                continue;
            }
            auto st = crypto::primitives::sign_verify(msg, std::span<const std::uint8_t, 64>(sig.data(), 64), pk_span);
            if (expect_valid(tc)) {
                EXPECT_TRUE(st.has_value());
            } else {
                ASSERT_FALSE(st.has_value());
                EXPECT_EQ(st.error(), VaultError::SigInvalid);
            }
            ++driven;
        }
    }
    EXPECT_GT(driven, 120);
}

// The general OpenSSL HKDF layer takes any salt, key and output size, so every
// case runs; the vault's fixed-size wrapper sits on it.
TEST(Wycheproof, HkdfSha256) {
    int driven = 0;
    const json doc = load("hkdf_sha256_test.json");
    for (const auto& group : doc.at("testGroups")) {
        for (const auto& tc : group.at("tests")) {
            SCOPED_TRACE(label(tc));
            const Bytes ikm = hex_field(tc, "ikm");
            const Bytes salt = hex_field(tc, "salt");
            const Bytes info = hex_field(tc, "info");
            const auto size = tc.at("size").get<std::size_t>();

            std::array<std::uint8_t, 32> prk{};
            crypto::ffi::openssl_hkdf_sha256_extract(prk, salt, ikm);
            Bytes okm(size);
            auto st = crypto::ffi::openssl_hkdf_sha256_expand(okm, info, prk);
            if (expect_valid(tc)) {
                ASSERT_TRUE(st.has_value());
                EXPECT_EQ(to_hex(okm), tc.at("okm").get<std::string>());
            } else {
                ASSERT_FALSE(st.has_value());
                EXPECT_EQ(st.error(), VaultError::Internal);
            }
            ++driven;
        }
    }
    EXPECT_GT(driven, 80);
}

}  // namespace
}  // namespace vault_core
