/*
 * Exercises the vault's crypto primitives: AEAD with a 16-byte tag, sealed boxes with 48 bytes of
 * overhead, the truncated HMAC, BLAKE2b-256 and SHA-256, memzero, and random UUIDs, nonces and
 * keys. Correct results are compared with Python references (PyNaCl, hmac, hashlib) run on the
 * same inputs. Each rejected input is checked for its error: VaultError::Internal where the length
 * alone rules the input out, and VaultError::AeadAuth where the bytes are long enough but do not
 * authenticate. The last test drives the crypto::ffi wrappers directly and pins the exact buffer
 * length each one demands.
 */
#include "vault-core/src/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;
using vault_test::from_hex;
using vault_test::run_python;
using vault_test::to_hex;

// The fixture holds a fixed key, a fresh random nonce for each test, and text associated data and
// plaintext.
class Aead : public ::testing::Test {
protected:
    Key32 key = *Key32::from_slice(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    crypto::primitives::Nonce nonce = crypto::random::nonce();
    Bytes ad = bytes_of("tk1/aad/test");
    Bytes plaintext = bytes_of("pasaporte de la familia");
};

TEST_F(Aead, RoundTripAndLength) {
    auto sealed = crypto::primitives::aead_encrypt(key, nonce, plaintext, ad);
    ASSERT_TRUE(sealed.has_value());
    // The ciphertext is the plaintext length plus a 16-byte tag.
    EXPECT_EQ(sealed->size(), plaintext.size() + 16);
    auto opened = crypto::primitives::aead_decrypt(key, nonce, *sealed, ad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->ct_eq(plaintext));

    // An empty plaintext is a bare tag and opens to an empty secret.
    auto tag_only = crypto::primitives::aead_encrypt(key, nonce, {}, ad);
    ASSERT_TRUE(tag_only.has_value());
    ASSERT_EQ(tag_only->size(), 16u);
    auto empty = crypto::primitives::aead_decrypt(key, nonce, *tag_only, ad);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
}

TEST_F(Aead, RejectedInputs) {
    const Bytes sealed = *crypto::primitives::aead_encrypt(key, nonce, plaintext, ad);
    // Each call flips one bit in a fresh copy, so sealed stays intact for the other cases.
    auto flipped = [&](std::size_t at) {
        Bytes b = sealed;
        b[at] ^= 0x01;
        return b;
    };
    crypto::primitives::Nonce other_nonce = nonce;
    // Flips the top bit of the nonce's byte at index 23.
    other_nonce[23] ^= 0x80;
    const Key32 other_key = Key32::random();
    struct Case {
        const char* name;
        Bytes ciphertext;
        const Key32* key;
        const crypto::primitives::Nonce* nonce;
        Bytes ad;
        VaultError expected;
    };
    // Under 16 bytes there is no room for a tag, and the call fails as Internal. Anything at least
    // that long that fails authentication is AeadAuth, including a one-byte truncation.
    const std::vector<Case> cases = {
        {"15 bytes", Bytes(sealed.begin(), sealed.begin() + 15), &key, &nonce, ad, VaultError::Internal},
        {"empty", {}, &key, &nonce, ad, VaultError::Internal},
        {"first ciphertext bit", flipped(0), &key, &nonce, ad, VaultError::AeadAuth},
        {"last tag bit", flipped(sealed.size() - 1), &key, &nonce, ad, VaultError::AeadAuth},
        {"truncated by one", Bytes(sealed.begin(), sealed.end() - 1), &key, &nonce, ad, VaultError::AeadAuth},
        {"other associated data", sealed, &key, &nonce, bytes_of("tk1/aad/other"), VaultError::AeadAuth},
        {"other nonce", sealed, &key, &other_nonce, ad, VaultError::AeadAuth},
        {"other key", sealed, &other_key, &nonce, ad, VaultError::AeadAuth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = crypto::primitives::aead_decrypt(*c.key, *c.nonce, c.ciphertext, c.ad);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.expected);
    }
}

TEST(SealedBox, RoundTripAndRejectedInputs) {
    const auto recipient = BoxKeyPair::generate();
    const auto stranger = BoxKeyPair::generate();
    const Bytes message = bytes_of("clave de persona");
    const Bytes sealed = *crypto::primitives::box_seal(recipient.public_key(), message);
    // A sealed box adds 48 bytes, so this 16-byte message seals to 64.
    ASSERT_EQ(sealed.size(), message.size() + 48);
    auto opened = crypto::primitives::box_seal_open(sealed, recipient);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->ct_eq(message));

    Bytes flipped = sealed;
    // One flipped bit must make the whole box fail to open.
    flipped[40] ^= 0x04;
    struct Case {
        const char* name;
        Bytes box;
        const BoxKeyPair* pair;
        VaultError expected;
    };
    // Under 48 bytes the box is refused as Internal, while a full-length box of zeros is long
    // enough and fails authentication instead.
    const std::vector<Case> cases = {
        {"47 bytes", Bytes(sealed.begin(), sealed.begin() + 47), &recipient, VaultError::Internal},
        {"empty", {}, &recipient, VaultError::Internal},
        {"48 zero bytes", Bytes(48, 0), &recipient, VaultError::AeadAuth},
        {"other key pair", sealed, &stranger, VaultError::AeadAuth},
        {"bit flipped", flipped, &recipient, VaultError::AeadAuth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = crypto::primitives::box_seal_open(c.box, *c.pair);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.expected);
    }

    // An empty message seals to exactly 48 bytes and opens to an empty secret.
    auto empty = crypto::primitives::box_seal_open(*crypto::primitives::box_seal(recipient.public_key(), {}), recipient);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
}

// PyNaCl opens our sealed box, and we open one PyNaCl made.
TEST(SealedBox, InteroperatesWithPyNaCl) {
    const auto pair = BoxKeyPair::generate();
    const Bytes message = bytes_of("mensaje sellado");
    const Bytes ours = *crypto::primitives::box_seal(pair.public_key(), message);
    // The script receives the secret key and our box. It prints three tokens: the public key it
    // derives, the plaintext it opens, and a box of its own sealed to our public key.
    const std::string out = run_python(R"(
import sys
from nacl.public import PrivateKey, PublicKey, SealedBox
sk_hex, box_hex = sys.stdin.read().split()
sk = PrivateKey(bytes.fromhex(sk_hex))
print(sk.public_key.encode().hex())
print(SealedBox(sk).decrypt(bytes.fromhex(box_hex)).hex())
print(SealedBox(sk.public_key).encrypt(b"desde python").hex())
)",
                                       to_hex(pair.secret_key().span()) + " " + to_hex(ours));
    std::istringstream lines(out);
    std::string pk_hex, opened_hex, theirs_hex;
    lines >> pk_hex >> opened_hex >> theirs_hex;
    // A matching derived public key shows that both sides read the secret key the same way.
    EXPECT_EQ(pk_hex, to_hex(pair.public_key()));
    EXPECT_EQ(opened_hex, to_hex(message));
    auto opened = crypto::primitives::box_seal_open(from_hex(theirs_hex), pair);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->ct_eq(bytes_of("desde python")));
}

// crypto_auth is HMAC-SHA-512 cut to its first 32 bytes; Python's hmac is the
// independent reference.
TEST(Mac, MatchesTruncatedHmacSha512) {
    const Key32 key = Key32::random();
    const std::vector<Bytes> messages = {{}, bytes_of("abc"), Bytes(1000, 0x5A)};
    std::string input = to_hex(key.span());
    // An empty message is sent as "-", because split() would otherwise drop the empty token.
    for (const auto& m : messages) input += " " + (m.empty() ? std::string("-") : to_hex(m));
    const std::string out = run_python(R"(
import sys, hmac, hashlib
key, *msgs = sys.stdin.read().split()
for m in msgs:
    data = b"" if m == "-" else bytes.fromhex(m)
    print(hmac.new(bytes.fromhex(key), data, hashlib.sha512).digest()[:32].hex())
)",
                                       input);
    std::istringstream lines(out);
    for (const auto& m : messages) {
        std::string expected;
        lines >> expected;
        const auto tag = crypto::primitives::auth(key, m);
        EXPECT_EQ(to_hex(tag), expected);
        // Verification must accept the correct tag, and reject it once one bit is flipped or under
        // a different random key.
        EXPECT_TRUE(crypto::primitives::auth_verify(key, m, tag));
        auto bad = tag;
        bad[31] ^= 0x01;
        EXPECT_FALSE(crypto::primitives::auth_verify(key, m, bad));
        EXPECT_FALSE(crypto::primitives::auth_verify(Key32::random(), m, tag));
    }
}

TEST(Hashes, Blake2b256AndSha256MatchHashlib) {
    const std::vector<Bytes> inputs = {{}, bytes_of("abc"), Bytes(300, 0xC3)};
    std::string input;
    // "-" again stands for the empty input.
    for (const auto& m : inputs) input += (m.empty() ? std::string("-") : to_hex(m)) + " ";
    const std::string out = run_python(R"(
import sys, hashlib
for m in sys.stdin.read().split():
    data = b"" if m == "-" else bytes.fromhex(m)
    print(hashlib.blake2b(data, digest_size=32).hexdigest(), hashlib.sha256(data).hexdigest())
)",
                                       input);
    std::istringstream lines(out);
    for (const auto& m : inputs) {
        std::string blake, sha;
        lines >> blake >> sha;
        EXPECT_EQ(to_hex(crypto::primitives::blake2b_256(m)), blake);
        std::array<std::uint8_t, 32> digest{};
        // SHA-256 is called through crypto::ffi and writes into a caller-provided 32-byte array.
        crypto::ffi::sha256(digest, m);
        EXPECT_EQ(to_hex(digest), sha);
    }
}

TEST(Memzero, ClearsEveryByte) {
    // An odd length checks that the tail bytes are cleared too.
    Bytes b(37, 0xFF);
    crypto::primitives::memzero(b);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; }));
    // Zeroing an empty span must complete without fault.
    crypto::primitives::memzero({});
}

TEST(Random, UuidV4BitsAndFreshValues) {
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        const auto id = crypto::random::uuid_v4();
        // Version 4 sits in the top nibble of byte 6, and the RFC 4122 variant puts binary 10 in
        // the top two bits of byte 8.
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        seen.insert(to_hex(id));
    }
    // All 256 UUIDs must be distinct.
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_NE(to_hex(crypto::random::nonce()), to_hex(crypto::random::nonce()));
    EXPECT_NE(to_hex(crypto::random::bytes32()), to_hex(crypto::random::bytes32()));
}

// The buffer-size rules of the lower wrappers, every one a caller could break.
TEST(LowerWrappers, BufferLengths) {
    crypto::ffi::ensure_init();
    const std::array<std::uint8_t, 32> key{};
    const std::array<std::uint8_t, 24> nonce{};
    const auto pair = BoxKeyPair::generate();
    const Bytes msg(10, 0x11);
    // A valid AEAD ciphertext of 10 + 16 bytes, used by the decrypt cases below.
    const Bytes sealed_aead = [&] {
        Bytes out(26);
        EXPECT_TRUE(crypto::ffi::aead_encrypt(out, msg, {}, nonce, key).has_value());
        return out;
    }();
    // A valid sealed box of 10 + 48 bytes, used by the open cases below.
    const Bytes sealed_box = [&] {
        Bytes out(58);
        EXPECT_TRUE(crypto::ffi::box_seal(out, msg, pair.public_key()).has_value());
        return out;
    }();
    const auto sk = pair.secret_key().as_array();

    struct Case {
        const char* name;
        std::function<Status()> call;
        bool ok;
    };
    // Each sealing call needs an output of exactly input plus overhead, and each opening call an
    // output of exactly input minus overhead. One byte either way fails as Internal, as does an
    // input shorter than the overhead. HKDF-SHA256 expand accepts 1 to 8160 bytes, which is 255
    // blocks of 32.
    const std::vector<Case> cases = {
        {"aead_encrypt out +16", [&] { Bytes o(26); return crypto::ffi::aead_encrypt(o, msg, {}, nonce, key); }, true},
        {"aead_encrypt out +15", [&] { Bytes o(25); return crypto::ffi::aead_encrypt(o, msg, {}, nonce, key); }, false},
        {"aead_encrypt out +17", [&] { Bytes o(27); return crypto::ffi::aead_encrypt(o, msg, {}, nonce, key); }, false},
        {"aead_decrypt out -16", [&] { Bytes o(10); return crypto::ffi::aead_decrypt(o, sealed_aead, {}, nonce, key); }, true},
        {"aead_decrypt out -15", [&] { Bytes o(11); return crypto::ffi::aead_decrypt(o, sealed_aead, {}, nonce, key); }, false},
        {"aead_decrypt out -17", [&] { Bytes o(9); return crypto::ffi::aead_decrypt(o, sealed_aead, {}, nonce, key); }, false},
        {"aead_decrypt input 15", [&] { Bytes i(15), o(0); return crypto::ffi::aead_decrypt(o, i, {}, nonce, key); }, false},
        {"box_seal out +48", [&] { Bytes o(58); return crypto::ffi::box_seal(o, msg, pair.public_key()); }, true},
        {"box_seal out +47", [&] { Bytes o(57); return crypto::ffi::box_seal(o, msg, pair.public_key()); }, false},
        {"box_seal out +49", [&] { Bytes o(59); return crypto::ffi::box_seal(o, msg, pair.public_key()); }, false},
        {"box_seal_open out -48", [&] { Bytes o(10); return crypto::ffi::box_seal_open(o, sealed_box, pair.public_key(), sk); }, true},
        {"box_seal_open out -47", [&] { Bytes o(11); return crypto::ffi::box_seal_open(o, sealed_box, pair.public_key(), sk); }, false},
        {"box_seal_open input 47", [&] { Bytes i(47), o(0); return crypto::ffi::box_seal_open(o, i, pair.public_key(), sk); }, false},
        {"hkdf expand 8160", [&] { Bytes o(8160); return crypto::ffi::openssl_hkdf_sha256_expand(o, {}, key); }, true},
        {"hkdf expand 8161", [&] { Bytes o(8161); return crypto::ffi::openssl_hkdf_sha256_expand(o, {}, key); }, false},
        {"hkdf expand 0", [&] { Bytes o; return crypto::ffi::openssl_hkdf_sha256_expand(o, {}, key); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status st = c.call();
        // Both outcomes are checked: exact sizes must succeed, and wrong sizes must fail.
        ASSERT_EQ(st.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error(), VaultError::Internal);
        }
    }
    // A 10-byte and a 9-byte buffer compare unequal even though their shared 9-byte prefix
    // matches.
    EXPECT_FALSE(crypto::ffi::memcmp(msg, Bytes(9, 0x11)));
}

}  // namespace
}  // namespace vault_core
