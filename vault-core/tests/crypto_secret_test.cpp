/*
 * Tests the secret-holding types: SecretBytes for any length, SecretArray<N> and its Key32 form
 * for fixed lengths, and the Ed25519 and box key pairs built on them. Each test builds a holder
 * through a factory such as from_slice, zeroed, random, from_seed or from_parts. It then reads the
 * contents back through span(), as_array() or ct_eq(), and expects a rejected length to come back
 * as VaultError::Arg rather than a holder. Two helpers support this: counting makes recognisable
 * inputs, and printed captures operator<< output so the printed forms can be checked for leaked
 * bytes.
 */
#include "vault-core/src/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;
using vault_test::from_hex;
using vault_test::to_hex;

// Returns n bytes holding 0, 1, 2 and so on, each index cut to its low 8 bits, so
// counting(300)[256] is 0; equal lengths always give equal contents, which lets a test rebuild the
// expected bytes.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

template <typename T>
std::string printed(const T& value) {
    // Streams the value through its operator<< and returns the text, which is how the tests see
    // what a holder would write to a log.
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(SecretBytes, HoldsItsOwnCopyAndStartsZeroed) {
    Bytes source = counting(40);
    SecretBytes s = SecretBytes::from_slice(source);
    // Overwriting the source after from_slice proves the holder copied the bytes; a holder that
    // only viewed the vector would now read 0xAA.
    std::fill(source.begin(), source.end(), 0xAA);
    EXPECT_EQ(to_hex(s.span()), to_hex(counting(40)));

    // Zero checks that zeroed(0) yields an empty holder instead of failing, and 33 checks a length
    // one past a 32-byte key.
    for (std::size_t n : {0u, 1u, 33u}) {
        SecretBytes z = SecretBytes::zeroed(n);
        EXPECT_EQ(z.size(), n);
        EXPECT_TRUE(std::all_of(z.span().begin(), z.span().end(), [](auto b) { return b == 0; })) << n;
    }

    // Two 32-byte draws colliding would mean the random fill never ran.
    EXPECT_FALSE(SecretBytes::random(32).ct_eq(SecretBytes::random(32).span()));
    // random(0) must succeed with an empty holder, matching zeroed(0) above.
    EXPECT_EQ(SecretBytes::random(0).size(), 0u);
}

TEST(SecretBytes, MoveTransfersOwnership) {
    SecretBytes a = SecretBytes::from_slice(counting(8));
    SecretBytes b = std::move(a);
    // A size of 0 here shows the eight bytes went to b rather than being shared between the two
    // holders.
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(to_hex(b.span()), to_hex(counting(8)));

    SecretBytes c = SecretBytes::from_slice(bytes_of("old"));
    // Move assignment onto a holder that already owns three bytes must leave it with exactly b's
    // eight.
    c = std::move(b);
    EXPECT_EQ(to_hex(c.span()), to_hex(counting(8)));
    // mut_span() and data() must reach the same storage, so a write through one is seen through
    // the other.
    c.mut_span()[0] = 0x7F;
    EXPECT_EQ(c.data()[0], 0x7F);
}

// splice(s, start, end, insert) returns a new holder with bytes [start, end) of s replaced by
// insert; for 4..6 with XYZW it keeps 0123, drops 45, keeps 6789 and gives 0123XYZW6789.
TEST(SecretBytes, Splice) {
    const SecretBytes ten = SecretBytes::from_slice(bytes_of("0123456789"));
    struct Case {
        std::size_t start, end;
        std::string insert;
        std::string expected;  // empty with ok = false means E_ARG
        bool ok;
    };
    // A range is valid only when start <= end <= size: 10..10 at the very end is accepted, while
    // 11..11 fails even with an empty insert because start itself lies past the ten bytes.
    const std::vector<Case> cases = {
        {10, 10, "ab", "0123456789ab", true},  // append
        {0, 10, "xyz", "xyz", true},            // replace everything
        {0, 0, "ab", "ab0123456789", true},     // prepend
        {3, 5, "", "01256789", true},           // cut
        {4, 6, "XYZW", "0123XYZW6789", true},   // replace inside, longer
        {0, 10, "", "", true},                  // empty result
        {4, 3, "a", "", false},                 // start after end
        {0, 11, "a", "", false},                // end past the secret
        {11, 11, "", "", false},
    };
    for (const auto& c : cases) {
        // Labels each failure with its range and insert, for example 3..5 for the cut case.
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " " + c.insert);
        auto out = SecretBytes::splice(ten, c.start, c.end, bytes_of(c.insert));
        if (c.ok) {
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(std::string(out->span().begin(), out->span().end()), c.expected);
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), VaultError::Arg);
        }
    }
    // splice takes the source as const, and after all nine calls it must still hold its original
    // ten bytes.
    EXPECT_TRUE(ten.ct_eq(bytes_of("0123456789")));
}

TEST(SecretBytes, ConstantTimeEquality) {
    const Bytes base = counting(32);
    Bytes first_differs = base;
    // The flipped bits sit at opposite ends, bit 0 of the first byte and bit 7 of the last, so a
    // comparison that stopped early at either end would show up here.
    first_differs[0] ^= 1;
    Bytes last_differs = base;
    last_differs[31] ^= 0x80;
    struct Case {
        const char* name;
        Bytes a, b;
        bool equal;
    };
    // The prefix case uses 31 of base's 32 bytes, and empty vs bytes compares 0 with 32, so a
    // length difference alone must make the result unequal.
    const std::vector<Case> cases = {
        {"equal", base, base, true},
        {"both empty", {}, {}, true},
        {"first byte", base, first_differs, false},
        {"last byte", base, last_differs, false},
        {"prefix", base, Bytes(base.begin(), base.end() - 1), false},
        {"empty vs bytes", {}, base, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crypto::primitives::ct_eq(c.a, c.b), c.equal);
        // The free primitive and the holder's member are run on the same pairs and must agree on
        // every case.
        EXPECT_EQ(SecretBytes::from_slice(c.a).ct_eq(c.b), c.equal);
    }
    // Key32::from_slice succeeds here because base is exactly 32 bytes, so the dereference is
    // valid.
    EXPECT_TRUE(Key32::from_slice(base)->ct_eq(base));
    EXPECT_FALSE(Key32::from_slice(base)->ct_eq(last_differs));
}

TEST(SecretHolders, FixedLengthsAreEnforced) {
    struct Case {
        const char* holder;
        std::size_t len;
        bool ok;
    };
    // Only the exact length is accepted: one byte short, one byte long and empty all fail.
    const std::vector<Case> cases = {
        {"Key32", 0, false},  {"Key32", 31, false},  {"Key32", 32, true},  {"Key32", 33, false},
        {"Array16", 15, false}, {"Array16", 16, true}, {"Array16", 17, false}, {"Array16", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + " " + std::to_string(c.len));
        const Bytes input = counting(c.len);
        if (std::string(c.holder) == "Key32") {
            auto from_slice = Key32::from_slice(input);
            // Key32 is built both from a slice and from a SecretBytes, so both entry points are
            // held to the same length rule and the same Arg error.
            auto from_secret = Key32::from_secret(SecretBytes::from_slice(input));
            ASSERT_EQ(from_slice.has_value(), c.ok);
            ASSERT_EQ(from_secret.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(to_hex(from_slice->as_array()), to_hex(input));
                EXPECT_EQ(to_hex(from_secret->as_array()), to_hex(input));
            } else {
                EXPECT_EQ(from_slice.error(), VaultError::Arg);
                EXPECT_EQ(from_secret.error(), VaultError::Arg);
            }
        } else {
            auto held = SecretArray<16>::from_slice(input);
            ASSERT_EQ(held.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(to_hex(held->as_array()), to_hex(input));
            } else {
                EXPECT_EQ(held.error(), VaultError::Arg);
            }
        }
    }
    // Two calls to random() giving equal 32-byte keys would mean the key was never filled.
    EXPECT_FALSE(Key32::random().ct_eq(Key32::random().span()));
}

// Each holder prints only its type name, plus the length for SecretBytes, so none of the 32 bytes
// given here appears in the text.
TEST(SecretHolders, PrintedFormsShowNoSecretByte) {
    const Bytes secret = from_hex("414f76f712e18be1b6a4eba9e4f245c935332761ed6c9628c36d5aada48fc164");
    EXPECT_EQ(printed(SecretBytes::from_slice(secret)), "SecretBytes(len=32)");
    EXPECT_EQ(SecretBytes::from_slice(secret).debug(), "SecretBytes(len=32)");
    // A default-constructed SecretBytes is empty and prints a length of 0.
    EXPECT_EQ(printed(SecretBytes()), "SecretBytes(len=0)");
    EXPECT_EQ(printed(*Key32::from_slice(secret)), "Key32");
    // first(16) cuts the 32 bytes down to the only length SecretArray<16> accepts.
    EXPECT_EQ(printed(*SecretArray<16>::from_slice(std::span(secret).first(16))), "SecretArray<16>");
    EXPECT_EQ(printed(BoxKeyPair::generate()), "BoxKeyPair");
    EXPECT_EQ(printed(*SignKeyPair::from_seed(secret)), "SignKeyPair");
}

TEST(SecretHoldersDeathTest, UsingAMovedFromKeyEndsTheProcess) {
    // The threadsafe style re-runs the test binary for the child process instead of forking the
    // current one as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Reading a moved-from Key32 is expected to end the process with the holder's
    // internal-invariant message and the Internal code, rather than handing back bytes.
    EXPECT_DEATH(
        {
            Key32 k = Key32::random();
            Key32 taken = std::move(k);
            (void)k.as_array();  // NOLINT(bugprone-use-after-move)
        },
        "SecretArray<N>: longitud garantizada por el constructor \\(invariante interna\\): Internal");
}

// RFC 8032, section 7.1, tests 1 to 3: seed, public key, message, signature.
TEST(SignKeyPair, Rfc8032Vectors) {
    // Each vector holds seed, public key, message and signature as hex; an empty msg string is the
    // zero-length message.
    struct Vector {
        const char *seed, *pk, *msg, *sig;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.pk);
        auto pair = SignKeyPair::from_seed(from_hex(v.seed));
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(to_hex(pair->public_key()), v.pk);
        EXPECT_EQ(to_hex(pair->seed().as_array()), v.seed);
        // secret_key() is the 32-byte seed followed by the 32-byte public key, which is why its
        // hex is the two strings joined.
        EXPECT_EQ(to_hex(pair->secret_key().span()), std::string(v.seed) + v.pk);
        const Bytes msg = from_hex(v.msg);
        EXPECT_EQ(to_hex(pair->sign(msg)), v.sig);
        // Deterministic: the same seed and message give the same bytes.
        EXPECT_EQ(to_hex(SignKeyPair::from_seed_array(*Key32::from_slice(from_hex(v.seed))).sign(msg)), v.sig);
        // The primitive verifier must accept the pair's own signature, which ties sign() to
        // sign_verify().
        EXPECT_TRUE(crypto::primitives::sign_verify(msg, pair->sign(msg), pair->public_key()).has_value());
    }
}

TEST(SignKeyPair, SeedLengthAndFreshPairs) {
    // from_seed takes exactly 32 bytes; 64 is rejected as well, so a full secret key cannot be
    // passed where a seed is expected.
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        auto pair = SignKeyPair::from_seed(counting(n));
        ASSERT_FALSE(pair.has_value()) << n;
        EXPECT_EQ(pair.error(), VaultError::Arg);
    }
    const auto a = SignKeyPair::generate();
    const auto b = SignKeyPair::generate();
    // Two generated pairs must differ in public key, showing each call draws a fresh seed.
    EXPECT_NE(to_hex(a.public_key()), to_hex(b.public_key()));
    // A generated pair is the pair of its own seed.
    EXPECT_EQ(to_hex(SignKeyPair::from_seed(a.seed().span())->public_key()), to_hex(a.public_key()));
    const Bytes msg = bytes_of("message");
    EXPECT_TRUE(crypto::primitives::sign_verify(msg, a.sign(msg), a.public_key()).has_value());
    // A signature checked under another pair's public key fails with SigInvalid specifically.
    EXPECT_EQ(crypto::primitives::sign_verify(msg, a.sign(msg), b.public_key()).error(), VaultError::SigInvalid);
}

TEST(BoxKeyPair, FromPartsChecksTheSecretLength) {
    const auto generated = BoxKeyPair::generate();
    // Against a valid public key, from_parts rejects any secret that is not 32 bytes with Arg.
    for (std::size_t n : {0u, 31u, 33u}) {
        auto pair = BoxKeyPair::from_parts(generated.public_key(), SecretBytes::from_slice(counting(n)));
        ASSERT_FALSE(pair.has_value()) << n;
        EXPECT_EQ(pair.error(), VaultError::Arg);
    }
    // Rebuilt from its parts, the pair still opens what was sealed to it.
    auto rebuilt = BoxKeyPair::from_parts(generated.public_key(),
                                          SecretBytes::from_slice(generated.secret_key().span()));
    ASSERT_TRUE(rebuilt.has_value());
    // Sealing needs only the public key, while opening needs the rebuilt pair, so a successful
    // open shows from_parts kept the secret key intact.
    auto sealed = crypto::primitives::box_seal(generated.public_key(), bytes_of("hola"));
    ASSERT_TRUE(sealed.has_value());
    auto opened = crypto::primitives::box_seal_open(*sealed, *rebuilt);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->ct_eq(bytes_of("hola")));
    EXPECT_NE(to_hex(generated.public_key()), to_hex(BoxKeyPair::generate().public_key()));
}

}  // namespace
}  // namespace vault_core
