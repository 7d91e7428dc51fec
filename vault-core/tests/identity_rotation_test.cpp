/*
 * Tests signing and verifying identity rotation records, and the IdentityChain built from them.
 * RotationRecord::verify must refuse any record whose two signatures or one-step version increase
 * fail. IdentityChain::verify links a list of records to the current identity and borrows that
 * identity. The resulting chain then answers which key was in force at a time, whether a signature
 * dated at a time is valid, revoked by a later compromise or too far in the future, and where
 * compromises fall. The versions helper and ThreeVersions fixture build consecutive identities and
 * rotations of one user.
 */
#include "vault-core/src/identity/rotation.hpp"

#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::rotation;
using vault_test::TestIdentity;

constexpr auto kRoutine = RotationReason::Routine;
constexpr auto kCompromise = RotationReason::Compromise;
// The latest time value, used to show the chain's time comparisons do not overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const vault_test::Id kUser = make_id(0x21);

// Versions 1 to n of one user.
std::vector<TestIdentity> versions(std::uint32_t n, const vault_test::Id& user = kUser) {
    std::vector<TestIdentity> out;
    // Element i holds version i + 1, so v[0] is version 1.
    for (std::uint32_t v = 1; v <= n; ++v) out.push_back(make_identity(user, v));
    return out;
}

TEST(RotationRecord, VerifyNeedsOneVersionStepAndBothSignatures) {
    const auto v = versions(2);
    // A valid record from version 1 to 2 at time 100; every case below edits a copy, and each must
    // fail with PeerKeyChanged.
    const RotationRecord good = rotation(v[0], v[1], kRoutine, 100);
    using Edit = std::function<void(RotationRecord&)>;
    // Re-signs the edited payload with the right keys, so only the edit is
    // at fault.
    const auto resigned = [&](Edit edit) {
        // The edit is captured by value and v by reference. After the edit, both signatures are
        // remade over the new payload with the version 1 and 2 keys.
        return [&, edit](RotationRecord& r) {
            edit(r);
            r = RotationRecord::sign(r.payload, v[0].sk, v[1].sk).value();
        };
    };
    struct Case {
        const char* name;
        Edit edit;
    };
    const Case cases[] = {
        {"old signature flipped", [](RotationRecord& r) { r.sig_old[5] ^= 1; }},
        {"new signature flipped", [](RotationRecord& r) { r.sig_new[60] ^= 1; }},
        {"signatures swapped", [](RotationRecord& r) { std::swap(r.sig_old, r.sig_new); }},
        {"reason changed after signing", [](RotationRecord& r) { r.payload.reason = kCompromise; }},
        {"time changed after signing", [](RotationRecord& r) { r.payload.rotated_at = 101; }},
        {"new key swapped after signing",
         [&](RotationRecord& r) { r.payload.new_sk_pub = SignKeyPair::generate().public_key(); }},
        {"from version 0", resigned([](RotationRecord& r) {
             r.payload.old_bundle_version = 0;
             r.payload.new_bundle_version = 1;
         })},
        {"from the highest version", resigned([](RotationRecord& r) {
             r.payload.old_bundle_version = 0xFFFFFFFF;
             r.payload.new_bundle_version = 0;
         })},
        {"skips a version", resigned([](RotationRecord& r) {
             r.payload.old_bundle_version = 3;
             r.payload.new_bundle_version = 5;
         })},
        {"stays at one version", resigned([](RotationRecord& r) { r.payload.new_bundle_version = 1; })},
        {"goes back", resigned([](RotationRecord& r) {
             r.payload.old_bundle_version = 2;
             r.payload.new_bundle_version = 1;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RotationRecord r = good;
        c.edit(r);
        const auto got = r.verify();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), VaultError::PeerKeyChanged);
    }
    EXPECT_TRUE(good.verify().has_value());

    // The last step a version can take.
    RotationRecord top = good;
    // 0xFFFFFFFE to 0xFFFFFFFF is a single step with no wrap, so it must verify.
    top.payload.old_bundle_version = 0xFFFFFFFE;
    top.payload.new_bundle_version = 0xFFFFFFFF;
    top = RotationRecord::sign(top.payload, v[0].sk, v[1].sk).value();
    EXPECT_TRUE(top.verify().has_value());
}

// An empty chain accepts any current version. A chain may start at any version, and equal rotation
// times are allowed. The test expects PeerKeyChanged for any break in version, key, time order,
// user or signature, and for a chain that does not end at the current keys.
TEST(IdentityChain, VerifyLinksTheRotationsToTheCurrentKeys) {
    const auto v = versions(4);
    const auto stranger = versions(2, make_id(0x22));
    const RotationRecord r12 = rotation(v[0], v[1], kRoutine, 100);
    const RotationRecord r23 = rotation(v[1], v[2], kCompromise, 200);
    const RotationRecord r34 = rotation(v[2], v[3], kRoutine, 300);
    // Version 3 keys of another key pair: the second link starts elsewhere.
    const TestIdentity fork = make_identity(kUser, 2);
    // Starts from a second identity at version 2 of the same user, so the link does not continue
    // from r12's new keys.
    const RotationRecord r23_fork = rotation(fork, v[2], kRoutine, 200);
    struct Case {
        const char* name;
        std::vector<RotationRecord> chain;
        const VerifiedIdentity* current;
        std::optional<VaultError> want;
    };
    const Case cases[] = {
        {"empty chain, first version", {}, &v[0].verified, std::nullopt},
        {"empty chain, any version", {}, &v[3].verified, std::nullopt},
        {"one rotation", {r12}, &v[1].verified, std::nullopt},
        {"three rotations", {r12, r23, r34}, &v[3].verified, std::nullopt},
        {"chain that starts late", {r23, r34}, &v[3].verified, std::nullopt},
        {"equal times", {r12, rotation(v[1], v[2], kRoutine, 100)}, &v[2].verified, std::nullopt},
        {"dated earlier", {r12, rotation(v[1], v[2], kRoutine, 99)}, &v[2].verified, VaultError::PeerKeyChanged},
        {"second link from other keys", {r12, r23_fork}, &v[2].verified, VaultError::PeerKeyChanged},
        {"a version missing", {r12, r34}, &v[3].verified, VaultError::PeerKeyChanged},
        {"out of order", {r23, r12}, &v[1].verified, VaultError::PeerKeyChanged},
        {"ends before the current keys", {r12}, &v[2].verified, VaultError::PeerKeyChanged},
        {"ends at other keys of the current version", {r12}, &fork.verified, VaultError::PeerKeyChanged},
        {"another user's chain", {rotation(stranger[0], stranger[1], kRoutine, 100)}, &v[1].verified,
         VaultError::PeerKeyChanged},
        {"a rotation that does not verify",
         {r12, [&] {
              RotationRecord r = r23;
              r.sig_new[0] ^= 1;
              return r;
          }()},
         &v[2].verified, VaultError::PeerKeyChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = IdentityChain::verify(c.chain, *c.current);
        if (c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->rotations().size(), c.chain.size());
            // The chain holds the address of the given current identity, not a copy, so that
            // identity must outlive the chain.
            EXPECT_EQ(&got->current(), c.current);
        }
    }
}

// Rotations 1→2 and 2→3 at times 100 and 200 with the reasons given; the
// chain borrows the fixture, which outlives it.
struct ThreeVersions {
    std::vector<TestIdentity> v = versions(3);
    std::vector<RotationRecord> rotations;

    ThreeVersions(RotationReason first, RotationReason second)
        : rotations{rotation(v[0], v[1], first, 100), rotation(v[1], v[2], second, 200)} {}
    IdentityChain chain() const { return IdentityChain::verify(rotations, v[2].verified).value(); }
};

// A rotation's time already belongs to the new key: version 1 covers 0 to 99, version 2 covers 100
// to 199, and version 3 covers 200 onward.
TEST(IdentityChain, KeyInForceMovesAtEachRotationTime) {
    const ThreeVersions f(kRoutine, kCompromise);
    const IdentityChain chain = f.chain();
    const struct {
        std::uint64_t t;
        std::uint32_t version;
    } cases[] = {{0, 1}, {99, 1}, {100, 2}, {199, 2}, {200, 3}, {kMax, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(chain.key_in_force(c.t), (KeyVersion{c.version, f.v[c.version - 1].sk.public_key()}));
    }
    const auto alone = make_identity(kUser, 9);
    // With no rotations, the current key is in force at every time.
    const IdentityChain empty = IdentityChain::verify({}, alone.verified).value();
    EXPECT_EQ(empty.key_in_force(0), (KeyVersion{9, alone.sk.public_key()}));
}

TEST(IdentityChain, SignatureAtATime) {
    const Bytes message = vault_test::bytes_of("a grant signed at some time");
    const std::uint64_t now = 1000;
    // Which version signs, the chain's two reasons, the date and the clock.
    struct Case {
        const char* name;
        RotationReason first;
        RotationReason second;
        int signer;  // version 1..3, 0 for a signature nobody made
        std::uint64_t signed_at;
        std::uint64_t now;
        std::optional<VaultError> want;
    };
    const Case cases[] = {
        // Routine rotations only: the key in force at the date, and no other.
        {"first key before the rotation", kRoutine, kRoutine, 1, 99, now, std::nullopt},
        {"first key at the rotation time", kRoutine, kRoutine, 1, 100, now, VaultError::SigInvalid},
        {"second key at the rotation time", kRoutine, kRoutine, 2, 100, now, std::nullopt},
        {"newer key dated too early", kRoutine, kRoutine, 3, 199, now, VaultError::SigInvalid},
        {"current key", kRoutine, kRoutine, 3, 250, now, std::nullopt},
        {"nobody's signature", kRoutine, kRoutine, 0, 250, now, VaultError::SigInvalid},
        // A compromise at 200 revokes keys 1 and 2, whatever the date.
        {"revoked key in force at its date", kRoutine, kCompromise, 2, 150, now, VaultError::SigRevokedKey},
        {"first key before both rotations", kRoutine, kCompromise, 1, 50, now, VaultError::SigRevokedKey},
        {"key after the compromise", kRoutine, kCompromise, 3, 250, now, std::nullopt},
        {"old key dated after the compromise", kRoutine, kCompromise, 1, 250, now, VaultError::SigRevokedKey},
        {"second key dated after the compromise", kRoutine, kCompromise, 2, 250, now, VaultError::SigRevokedKey},
        {"new key dated before it", kRoutine, kCompromise, 3, 150, now, VaultError::SigInvalid},
        {"nobody's signature with revocations", kRoutine, kCompromise, 0, 250, now, VaultError::SigInvalid},
        // A compromise 1→2 revokes only key 1.
        {"key made by a compromise", kCompromise, kRoutine, 2, 150, now, std::nullopt},
        {"key replaced by a compromise", kCompromise, kRoutine, 1, 50, now, VaultError::SigRevokedKey},
        // Dates ahead of the clock.
        {"300 s ahead", kRoutine, kRoutine, 3, now + 300, now, std::nullopt},
        {"301 s ahead", kRoutine, kRoutine, 3, now + 301, now, VaultError::SigFuture},
        {"future before anything else", kRoutine, kCompromise, 0, now + 301, now, VaultError::SigFuture},
        {"clock near the end of time", kRoutine, kRoutine, 3, kMax, kMax - 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreeVersions f(c.first, c.second);
        const IdentityChain chain = f.chain();
        // signer 0 signs with a fresh key that belongs to no version.
        const auto signature = c.signer == 0 ? SignKeyPair::generate().sign(message) : f.v[c.signer - 1].sk.sign(message);
        const auto got = chain.verify_signature_at(message, signature, c.signed_at, c.now);
        if (c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.want);
        } else {
            EXPECT_TRUE(got.has_value()) << got.error();
        }
    }
}

TEST(IdentityChain, SignatureOfTheWrongLength) {
    const ThreeVersions f(kRoutine, kRoutine);
    const IdentityChain chain = f.chain();
    const Bytes message = vault_test::bytes_of("m");
    const auto good = f.v[2].sk.sign(message);
    // Empty, one byte short and one byte long copies of a valid signature must all be rejected as
    // SigInvalid.
    for (std::size_t n : {0u, 63u, 65u}) {
        Bytes sig(good.begin(), good.end());
        sig.resize(n);
        EXPECT_EQ(chain.verify_signature_at(message, sig, 300, 300).error(), VaultError::SigInvalid) << n;
    }
    // A date 1000 s ahead reports SigFuture before the 10-byte signature's length is looked at.
    EXPECT_EQ(chain.verify_signature_at(message, Bytes(10), 2000, 1000).error(), VaultError::SigFuture);

    // Without rotations only the current key counts.
    const IdentityChain empty = IdentityChain::verify({}, f.v[2].verified).value();
    // Date 0 is fine because an empty chain puts the current key in force at every time, and an
    // older key is refused.
    EXPECT_TRUE(empty.verify_signature_at(message, good, 0, 0).has_value());
    EXPECT_EQ(empty.verify_signature_at(message, f.v[1].sk.sign(message), 0, 0).error(), VaultError::SigInvalid);
}

TEST(IdentityChain, CompromiseQueries) {
    const auto v = versions(5);
    // Compromises are the rotations 2→3 at 200 and 4→5 at 400.
    const std::vector<RotationRecord> rotations = {
        rotation(v[0], v[1], kRoutine, 100),
        rotation(v[1], v[2], kCompromise, 200),
        rotation(v[2], v[3], kRoutine, 300),
        rotation(v[3], v[4], kCompromise, 400),
    };
    const IdentityChain chain = IdentityChain::verify(rotations, v[4].verified).value();
    EXPECT_TRUE(chain.has_compromise());
    const struct {
        std::uint32_t since;
        std::optional<std::uint64_t> want;
    } cases[] = {{0, 200}, {1, 200}, {2, 200}, {3, 400}, {4, 400}, {5, std::nullopt}, {0xFFFFFFFF, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(chain.first_compromise_since(c.since), c.want) << c.since;
    const struct {
        std::uint32_t version;
        bool revoked;
    } revoked[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}};
    for (const auto& c : revoked) EXPECT_EQ(chain.is_revoked(c.version), c.revoked) << c.version;

    const std::vector<RotationRecord> routine = {rotation(v[0], v[1], kRoutine, 100)};
    // A chain with only a routine rotation, or no rotations at all, reports no compromise and no
    // revoked version.
    const IdentityChain calm = IdentityChain::verify(routine, v[1].verified).value();
    EXPECT_FALSE(calm.has_compromise());
    EXPECT_EQ(calm.first_compromise_since(1), std::nullopt);
    EXPECT_FALSE(calm.is_revoked(1));
    EXPECT_FALSE(IdentityChain::verify({}, v[0].verified).value().has_compromise());
}

}  // namespace
}  // namespace vault_core
