/*
 * Tests for signing and verifying a user's public-key record, for sealing the private key bundle,
 * and for reopening that bundle against published keys. PublicKeysRecord::sign yields a record
 * whose signature is checked over a hand-built payload, and verify returns the user, version, keys
 * and fingerprint. Table cases fix which error verify reports when several checks would fail.
 * identity::private_bundle seals both secrets under an account key bound to user and version.
 * identity::open_identity turns the plain bundle back into key pairs only if both halves match the
 * published keys.
 */
#include "vault-core/src/identity/public_keys.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::to_hex;

// One user id shared by every test, so records and bundles are bound to the same identity unless a
// case swaps in another id.
const vault_test::Id kUser = make_id(0x11);

TEST(PublicKeysRecord, SignsThePayloadAndVerifiesToTheIdentity) {
    const auto ik = BoxKeyPair::generate();
    const auto sk = SignKeyPair::generate();
    // The final argument is carried into the signed payload unchanged; it appears as its last
    // eight bytes in the hand-built payload below.
    const auto record = PublicKeysRecord::sign(kUser, 7, ik.public_key(), sk, 0x0102030405060708).value();
    EXPECT_EQ(record.format_version, 1);
    EXPECT_EQ(record.params_version, 1);
    EXPECT_EQ(record.payload.sk_pub, sk.public_key());

    // The signature covers the payload laid out by hand, nothing else.
    const Bytes payload = from_hex("0013" + to_hex(vault_test::bytes_of("tk1/sig/public-keys")) + "01" +
                                   to_hex(kUser) + "00000007" + to_hex(ik.public_key()) +
                                   to_hex(sk.public_key()) + "0102030405060708");
    // Checks the signature directly with the primitive, apart from verify, so a verify that
    // skipped the signature would still be caught here.
    EXPECT_TRUE(crypto::primitives::sign_verify(payload, record.keys_sig, sk.public_key()).has_value());

    // verify with the signing user gives back every signed field plus a fingerprint computed from
    // the user id and both public keys.
    const auto verified = record.verify(kUser).value();
    EXPECT_EQ(verified.user_id, kUser);
    EXPECT_EQ(verified.bundle_version, 7u);
    EXPECT_EQ(verified.ik_pub, ik.public_key());
    EXPECT_EQ(verified.sk_pub, sk.public_key());
    EXPECT_EQ(verified.fingerprint, hashes::fingerprint(kUser, ik.public_key(), sk.public_key()));
}

// Each case breaks one or two things, and the expected error shows the order of checks: a bad
// signature wins over a wrong user, a zero version wins over a bad format, and a bad format wins
// over bad params.
TEST(PublicKeysRecord, VerifyChecksInOrder) {
    const auto ik = BoxKeyPair::generate();
    const auto sk = SignKeyPair::generate();
    const auto good = PublicKeysRecord::sign(kUser, 3, ik.public_key(), sk, 1000).value();
    const auto other_user = make_id(0x12);
    using Edit = std::function<void(PublicKeysRecord&)>;
    struct Case {
        const char* name;
        std::optional<PublicKeysRecord> record;  // signed anew; else `good` edited
        Edit edit;
        vault_test::Id expected_user;
        VaultError want;
    };
    // Used by cases whose whole fault is in the freshly signed record or in the user passed to
    // verify.
    const Edit none = [](PublicKeysRecord&) {};
    const Case cases[] = {
        {"signature flipped", {}, [](PublicKeysRecord& r) { r.keys_sig[10] ^= 1; }, kUser, VaultError::IdSelfsig},
        {"signed field changed", {}, [](PublicKeysRecord& r) { r.payload.ik_pub[0] ^= 1; }, kUser,
         VaultError::IdSelfsig},
        {"version changed", {}, [](PublicKeysRecord& r) { r.payload.bundle_version = 4; }, kUser,
         VaultError::IdSelfsig},
        {"bad signature before wrong user", {}, [](PublicKeysRecord& r) { r.keys_sig[0] ^= 1; }, other_user,
         VaultError::IdSelfsig},
        {"other signer", {}, [&](PublicKeysRecord& r) { r.payload.sk_pub = SignKeyPair::generate().public_key(); },
         kUser, VaultError::IdSelfsig},
        {"version 0", PublicKeysRecord::sign(kUser, 0, ik.public_key(), sk, 1000).value(), none, kUser,
         VaultError::IdContext},
        {"version 0 before format", PublicKeysRecord::sign(kUser, 0, ik.public_key(), sk, 1000).value(),
         [](PublicKeysRecord& r) { r.format_version = 2; }, kUser, VaultError::IdContext},
        {"other user", {}, none, other_user, VaultError::IdContext},
        // The format bytes are outside the signature.
        {"format 2", {}, [](PublicKeysRecord& r) { r.format_version = 2; }, kUser, VaultError::EnvVersion},
        {"format 0", {}, [](PublicKeysRecord& r) { r.format_version = 0; }, kUser, VaultError::EnvVersion},
        {"format before params",
         {},
         [](PublicKeysRecord& r) {
             r.format_version = 2;
             r.params_version = 2;
         },
         kUser,
         VaultError::EnvVersion},
        {"params 2", {}, [](PublicKeysRecord& r) { r.params_version = 2; }, kUser, VaultError::ParamsVersion},
        {"params 0", {}, [](PublicKeysRecord& r) { r.params_version = 0; }, kUser, VaultError::ParamsVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so `good` stays intact for later cases and for the final
        // check.
        PublicKeysRecord r = c.record.value_or(good);
        c.edit(r);
        const auto got = r.verify(c.expected_user);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
    // Confirms that none of the edits above reached the shared record.
    EXPECT_TRUE(good.verify(kUser).has_value());
}

// Rebuilds the expected plaintext by hand: the X25519 secret key followed by the signing seed, 64
// bytes in all as the length cases below show.
Bytes bundle_plain(const vault_test::TestIdentity& id) {
    Bytes out(id.ik.secret_key().span().begin(), id.ik.secret_key().span().end());
    out.insert(out.end(), id.sk.seed().span().begin(), id.sk.seed().span().end());
    return out;
}

TEST(PrivateBundle, SealsBothSecretsUnderTheAccountKeyForOneVersion) {
    const auto id = make_identity(kUser, 4);
    const Key32 cc = Key32::random();
    // The envelope is bound to user and bundle version 4 through the associated data.
    const Bytes envelope = identity::private_bundle(cc, kUser, 4, id.ik, id.sk).value();
    ASSERT_EQ(envelope.size(), identity::kPrivateBundleBytes);
    // The first six bytes are a fixed header, compared as a literal so any layout change shows up.
    EXPECT_EQ(to_hex(Bytes(envelope.begin(), envelope.begin() + 6)), "544b4c540107");

    // Opening with the matching user and version returns exactly the two secrets, in order.
    const auto plain = envelope::aead::open(envelope, cc, Aad::PrivateBundle{kUser, 4}).value();
    EXPECT_EQ(to_hex(plain.span()), to_hex(bundle_plain(id)));
    // Changing the version, the user or the key each makes authentication fail, so an envelope
    // cannot be reused for another version or account.
    EXPECT_EQ(envelope::aead::open(envelope, cc, Aad::PrivateBundle{kUser, 5}).error(), VaultError::AeadAuth);
    EXPECT_EQ(envelope::aead::open(envelope, cc, Aad::PrivateBundle{make_id(0x12), 4}).error(), VaultError::AeadAuth);
    EXPECT_EQ(envelope::aead::open(envelope, Key32::random(), Aad::PrivateBundle{kUser, 4}).error(), VaultError::AeadAuth);

    // Opened again, the secrets give back working key pairs.
    const auto keys = identity::open_identity(plain.span(), id.verified.ik_pub, id.verified.sk_pub).value();
    // Both rebuilt key pairs must derive the same public keys as the originals.
    EXPECT_EQ(keys.ik.public_key(), id.ik.public_key());
    EXPECT_EQ(keys.sk.public_key(), id.sk.public_key());
    const Bytes message = vault_test::bytes_of("signed after unlock");
    // A signature from the recovered key verifies under the published signing key.
    EXPECT_TRUE(crypto::primitives::sign_verify(message, keys.sk.sign(message), id.verified.sk_pub).has_value());
    // A box sealed to the published X25519 key opens with the recovered pair, showing the secret
    // really matches.
    const auto box = crypto::primitives::box_seal(id.verified.ik_pub, message).value();
    EXPECT_TRUE(crypto::primitives::box_seal_open(box, keys.ik).has_value());
}

TEST(OpenIdentity, ChecksTheBundleAgainstThePublishedKeys) {
    const auto id = make_identity(kUser, 1);
    // A second identity for the same user and version; the splice cases rely on its keys differing
    // from those of `id`.
    const auto other = make_identity(kUser, 1);
    const Bytes good = bundle_plain(id);
    const Bytes theirs = bundle_plain(other);
    // Joins the first 32 bytes of one bundle with the bytes from offset 32 of another, so one half
    // can be swapped while the other stays genuine.
    const auto splice = [](const Bytes& ik_part, const Bytes& seed_part) {
        Bytes b(ik_part.begin(), ik_part.begin() + 32);
        b.insert(b.end(), seed_part.begin() + 32, seed_part.end());
        return b;
    };
    // No X25519 secret gives the all-zero key, so sealing the probe to it
    // fails: only a seed check that runs first keeps that from showing.
    const std::array<std::uint8_t, 32> zero_key{};
    struct Case {
        const char* name;
        Bytes bundle;
        std::array<std::uint8_t, 32> ik_pub;
        std::array<std::uint8_t, 32> sk_pub;
        std::optional<VaultError> want;
    };
    // Length is checked first and must be exactly 64; swapping either secret or checking against
    // another identity's keys gives SelfKeyChanged, and a probe that cannot be sealed gives
    // Internal.
    const Case cases[] = {
        {"matching", good, id.verified.ik_pub, id.verified.sk_pub, std::nullopt},
        {"63 bytes", Bytes(good.begin(), good.end() - 1), id.verified.ik_pub, id.verified.sk_pub,
         VaultError::EnvLength},
        {"65 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), id.verified.ik_pub, id.verified.sk_pub,
         VaultError::EnvLength},
        {"empty", {}, id.verified.ik_pub, id.verified.sk_pub, VaultError::EnvLength},
        {"another X25519 secret", splice(theirs, good), id.verified.ik_pub, id.verified.sk_pub,
         VaultError::SelfKeyChanged},
        {"another seed", splice(good, theirs), id.verified.ik_pub, id.verified.sk_pub, VaultError::SelfKeyChanged},
        {"published keys of another identity", good, other.verified.ik_pub, other.verified.sk_pub,
         VaultError::SelfKeyChanged},
        {"seed checked before the probe", splice(good, theirs), zero_key, id.verified.sk_pub,
         VaultError::SelfKeyChanged},
        {"probe that cannot be sealed", good, zero_key, id.verified.sk_pub, VaultError::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = identity::open_identity(c.bundle, c.ik_pub, c.sk_pub);
        if (c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.want);
        } else {
            // On failure the error is printed, so an unexpected rejection of the matching bundle
            // names its cause.
            ASSERT_TRUE(got.has_value()) << got.error();
            // The recovered secret and seed must equal the originals byte for byte.
            EXPECT_TRUE(got->ik.secret_key().ct_eq(id.ik.secret_key().span()));
            EXPECT_TRUE(got->sk.seed().ct_eq(id.sk.seed().span()));
        }
    }
}

}  // namespace
}  // namespace vault_core
