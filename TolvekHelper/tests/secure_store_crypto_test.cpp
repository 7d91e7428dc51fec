// The secure store's OpenSSL wrappers against published vectors.

#include <gtest/gtest.h>

#include "TolvekHelper/secure_store/crypto.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace {

using namespace tolvek::store_crypto;
using vault_test::from_hex;
using vault_test::to_hex;

// Each case runs through the same call with a 42-byte output length, so every expected value is 84
// hex characters.
TEST(StoreCrypto, HkdfSha256MatchesRfc5869) {
    struct Case {
        const char* name;
        std::string ikm, salt, info, okm;
    };
    const Case cases[] = {
        // A.1: basic case.
        {"A.1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // A.3: empty salt and info, as the store uses an empty salt.
        {"A.3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // Hex strings become byte buffers first; an empty salt or info string gives an empty
        // buffer.
        const auto okm = hkdfSha256(from_hex(c.ikm), from_hex(c.salt), from_hex(c.info), 42);
        // The result is checked before it is dereferenced on the next line, and the case name tags
        // any failure.
        ASSERT_TRUE(okm) << c.name;
        EXPECT_EQ(to_hex(okm->span()), c.okm) << c.name;
    }
}

TEST(StoreCrypto, P256AgreementMatchesRfc5903) {
    // RFC 5903 section 8.1, the 256-bit random ECP group.
    const auto i =
        P256PrivateKey::fromScalar(from_hex("c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d"));
    const auto r =
        P256PrivateKey::fromScalar(from_hex("c6e830525914564ae1cff4c27a673c0ee50be5e9d306377f0ef29dfead2469cc"));
    // Both keys must exist before any public key or agreement is taken from them.
    ASSERT_TRUE(i && r);
    const auto gi = i->publicKey();
    const auto gr = r->publicKey();
    ASSERT_TRUE(gi && gr);
    // Public keys come back as uncompressed points: a 0x04 prefix and then both coordinates, 65
    // bytes in all.
    EXPECT_EQ(to_hex(*gi),
              "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
              "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
    EXPECT_EQ(to_hex(*gr),
              "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
              "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    // Each side takes its own private key and the other's public key; the two secrets must match
    // each other and the published value.
    const auto zi = i->agree(*gr);
    const auto zr = r->agree(*gi);
    ASSERT_TRUE(zi && zr);
    EXPECT_EQ(to_hex(zi->span()), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    EXPECT_EQ(to_hex(zr->span()), to_hex(zi->span()));
    // The scalar read back must equal the one the key was built from.
    auto scalar = i->scalar();
    ASSERT_TRUE(scalar);
    EXPECT_EQ(to_hex(scalar->span()), "c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d");
}

TEST(StoreCrypto, P256RefusesBadKeys) {
    const auto key = P256PrivateKey::generate();
    ASSERT_TRUE(key);
    // The three bad keys below are copies of a freshly generated valid key, so the original one is
    // the only thing changed in each.
    auto pub = *key->publicKey();
    // A point moved off the curve, a compressed prefix, a short key.
    auto offCurve = pub;
    // Byte 64 is the last byte of the second coordinate; flipping one bit there leaves a 65-byte
    // point that is no longer on the curve.
    offCurve[64] ^= 1;
    auto compressed = pub;
    // Changing only the prefix keeps the full length, so this case tests that the prefix itself is
    // refused.
    compressed[0] = 0x02;
    EXPECT_FALSE(key->agree(offCurve));
    EXPECT_FALSE(key->agree(compressed));
    // Dropping the last byte leaves 64 bytes, one short of an uncompressed point.
    EXPECT_FALSE(key->agree(std::span(pub).first(64)));
    // Scalars outside [1, n-1].
    EXPECT_FALSE(P256PrivateKey::fromScalar(Bytes(32, 0)));
    EXPECT_FALSE(P256PrivateKey::fromScalar(
        from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));
    // A 31-byte scalar is refused for its length, whatever its value.
    EXPECT_FALSE(P256PrivateKey::fromScalar(Bytes(31, 1)));
}

TEST(StoreCrypto, AesGcmMatchesNistVectorAndRejectsAlteredTag) {
    // McGrew and Viega's published GCM test case 16 (AES-256, 96-bit IV, with AAD).
    const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv = from_hex("cafebabefacedbaddecaf888");
    const Bytes aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const std::string sealedHex =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b";  // tag
    // The sealed output is the ciphertext followed by the tag, as the expected hex shows.
    const auto sealed = aesGcmSeal(key, iv, plain, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), sealedHex);
    const auto opened = aesGcmOpen(key, iv, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(opened->span()), to_hex(plain));

    auto flipped = *sealed;
    // Flipping the final byte alters the tag only, and opening must report a tag mismatch.
    flipped.back() ^= 0x01;
    const auto altered = aesGcmOpen(key, iv, flipped, aad);
    ASSERT_FALSE(altered);
    EXPECT_EQ(altered.error(), CryptoFault::tagMismatch);
    // A different AAD with the right tag must also fail as a tag mismatch.
    const auto otherAad = aesGcmOpen(key, iv, *sealed, Bytes{1});
    ASSERT_FALSE(otherAad);
    EXPECT_EQ(otherAad.error(), CryptoFault::tagMismatch);
    // Fifteen bytes are shorter than a tag, so this gives the other fault rather than a tag
    // mismatch.
    EXPECT_EQ(aesGcmOpen(key, iv, Bytes(15, 0), aad).error(), CryptoFault::other);
}

}  // namespace
