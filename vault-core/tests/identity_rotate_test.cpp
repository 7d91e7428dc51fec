/*
 * Tests preparing and committing rotations of a signed-in user's identity keys: a routine rotation
 * goes routine() then commit(), and a compromise rotation goes compromise() then ready() with a
 * confirmation of its new recovery key, then commit(). The Rotating fixture gives a session two
 * persona keys. expect_new_identity checks the signed, sealed and re-granted new identity each
 * path builds, and expect_payload checks that the upload payload copies it. The tests check four
 * things. Preparing leaves the session untouched and only commit moves its keys, versions, pins
 * and watermarks. Self grants must match the session's persona keys. Versions at the 32-bit
 * maximum refuse to grow. A compromise also yields the devices to revoke and a follow-up plan.
 */
#include "vault-core/src/identity_rotate.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/confirmation.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core {
namespace {

using vault_test::clone;
using vault_test::confirm_key;
using vault_test::give_persona;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::open_session;
using vault_test::TestIdentity;
using vault_test::TestPersona;

// kOpened is when the session opens and kNow when the rotation is made; every timestamp the new
// identity carries must equal kNow.
constexpr std::uint64_t kOpened = 2000;
constexpr std::uint64_t kNow = 3000;
// Used as a bundle or recovery version that has no successor, so incrementing it would overflow.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The test persona's own id, key version and role, so a list built from these matches the session
// exactly; has_owner is shown below to play no part in that match.
SelfGrantExpectation expect(const TestPersona& p, bool has_owner = true) {
    return {p.persona_id, p.cp_version, p.role, has_owner};
}

// A signed-in user holding two persona keys, listed here in descending
// persona order.
struct Rotating {
    // Members initialize in declaration order: the session needs the identity, cc copies the
    // session's account key, and the personas are given to that session.
    TestIdentity identity = make_identity(make_id(0x11), 1);
    CoreSession session = open_session(identity, {.now = kOpened});
    // A copy of the pre-rotation account key, kept so tests can compare the session's key after
    // commit, when a compromise replaces it.
    Key32 cc = clone(session.cc());
    TestPersona high = give_persona(session, make_id(0x50), make_id(0xF1), Role::Owner);
    // The lower id (0x30) and an explicit key version 4, so low sorts first in ascending order and
    // its version differs from high's.
    TestPersona low = give_persona(session, make_id(0x30), make_id(0xF2), Role::Manager, 4);

    // Listed high then low (descending), so tests that expect ascending re-grants prove the
    // rotation sorts them itself.
    std::vector<SelfGrantExpectation> self_grants() const { return {expect(high), expect(low)}; }
};

// What a rotation's new identity must be, whatever the reason: signed by
// the old and new keys, published, sealed under `cc`, and every persona key
// re-granted to it in ascending persona order.
void expect_new_identity(const rotate::NewIdentity& next, const TestIdentity& old, const Key32& cc,
                         std::span<const TestPersona* const> personas, RotationReason reason) {
    const auto& user = old.user_id;
    // The new public-keys record must verify for this user and yield exactly the identity stored
    // beside it.
    EXPECT_EQ(next.keys.verify(user).value(), next.verified);
    EXPECT_EQ(next.verified.bundle_version, old.verified.bundle_version + 1);
    EXPECT_EQ(next.verified.ik_pub, next.ik.public_key());
    EXPECT_EQ(next.verified.sk_pub, next.sk.public_key());
    EXPECT_EQ(next.keys.payload.keys_created_at, kNow);

    // The rotation record ties the old version and both old public keys to the new ones; a chain
    // holding only this record must verify up to the new identity.
    const IdentityRotation& r = next.rotation.payload;
    EXPECT_EQ(r.reason, reason);
    EXPECT_EQ(r.rotated_at, kNow);
    EXPECT_EQ(r.old_bundle_version, old.verified.bundle_version);
    EXPECT_EQ(r.old_ik_pub, old.ik.public_key());
    EXPECT_EQ(r.old_sk_pub, old.sk.public_key());
    EXPECT_TRUE(next.rotation.verify().has_value());
    const std::vector<RotationRecord> chain = {next.rotation};
    EXPECT_TRUE(IdentityChain::verify(chain, next.verified).has_value());

    // The private bundle is opened with cc and AAD bound to the user and the new bundle version,
    // so opening it under a different key or version fails.
    auto bundle = envelope::aead::open(next.private_bundle, cc, Aad::PrivateBundle{user, next.verified.bundle_version});
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_TRUE(identity::open_identity(bundle->span(), next.verified.ik_pub, next.verified.sk_pub).has_value());

    // Re-grants are compared by index, so the personas span must be in the order the rotation
    // emits: ascending persona id.
    ASSERT_EQ(next.regrants.size(), personas.size());
    for (std::size_t i = 0; i < personas.size(); ++i) {
        const TestPersona& p = *personas[i];
        const GrantRecord& g = next.regrants[i].grant;
        EXPECT_EQ(g.persona_id, p.persona_id) << i;
        EXPECT_EQ(g.family_id, p.family_id) << i;
        EXPECT_EQ(g.role, p.role) << i;
        EXPECT_EQ(g.cp_version, p.cp_version) << i;
        EXPECT_EQ(g.granted_at, kNow) << i;
        EXPECT_EQ(g.granter_user_id, user) << i;
        EXPECT_EQ(g.grantee_user_id, user) << i;
        EXPECT_EQ(g.grantee_ik_pub, next.verified.ik_pub) << i;
        EXPECT_EQ(g.grantee_sk_pub, next.verified.sk_pub) << i;
        // Each re-grant is signed by the new signing key over the grant's encoding.
        EXPECT_TRUE(envelope::signed_::verify_signature(g.encode().value(), next.regrants[i].sig, next.verified.sk_pub))
            << i;
        // The sealed persona key opens with the new ik under the persona, user, key version and
        // role context, and must equal the original key (constant-time compare).
        const auto cp = envelope::sealed::open_cp_grant(g.cp_grant, next.ik, {p.persona_id, user, p.cp_version, p.role});
        ASSERT_TRUE(cp.has_value()) << i;
        EXPECT_TRUE(cp->ct_eq(p.cp.span())) << i;
    }
}

// The upload payload must carry each field of the new identity unchanged, with re-grants flattened
// to id, version, sealed key and signature.
void expect_payload(const RotationPayload& payload, const rotate::NewIdentity& next) {
    EXPECT_EQ(payload.private_bundle, next.private_bundle);
    EXPECT_EQ(payload.ik_pub, next.verified.ik_pub);
    EXPECT_EQ(payload.sk_pub, next.verified.sk_pub);
    EXPECT_EQ(payload.keys_sig, next.keys.keys_sig);
    EXPECT_EQ(payload.keys_created_at, kNow);
    EXPECT_EQ(payload.rotated_at, kNow);
    EXPECT_EQ(payload.sig_old, next.rotation.sig_old);
    EXPECT_EQ(payload.sig_new, next.rotation.sig_new);
    EXPECT_EQ(payload.bundle_version, next.verified.bundle_version);
    EXPECT_EQ(payload.reason, next.rotation.payload.reason);
    ASSERT_EQ(payload.regrants.size(), next.regrants.size());
    for (std::size_t i = 0; i < next.regrants.size(); ++i) {
        EXPECT_EQ(payload.regrants[i].persona_id, next.regrants[i].grant.persona_id);
        EXPECT_EQ(payload.regrants[i].cp_version, next.regrants[i].grant.cp_version);
        EXPECT_EQ(payload.regrants[i].cp_grant, next.regrants[i].grant.cp_grant);
        EXPECT_EQ(payload.regrants[i].sig, next.regrants[i].sig);
    }
}

TEST(RoutineRotation, ReGrantsEveryPersonaKeyAndKeepsTheAccountKey) {
    Rotating r;
    const std::vector<SelfGrantExpectation> grants = r.self_grants();
    // The self grants are given in descending order, as listed by the fixture.
    auto prepared = PreparedIdentityRotation::routine(r.session, grants, kNow).value();
    const TestPersona* ascending[] = {&r.low, &r.high};
    expect_new_identity(prepared.identity(), r.identity, r.cc, ascending, RotationReason::Routine);

    // A routine rotation carries no compromise section in its payload.
    const auto payload = prepared.payload();
    expect_payload(payload, prepared.identity());
    EXPECT_FALSE(payload.compromise.has_value());
    std::ostringstream out;
    out << prepared;
    // The printed form shows only the new bundle version, one more than the session's version 1.
    EXPECT_EQ(out.str(), "PreparedIdentityRotation(new_bundle_version=2)");

    // Preparing changes nothing.
    EXPECT_EQ(r.session.bundle_version(), 1u);
    EXPECT_EQ(r.session.own_keys(), r.identity.verified);

    // Copied before commit, because commit consumes the prepared rotation.
    const VerifiedIdentity next = prepared.identity().verified;
    ASSERT_TRUE(std::move(prepared).commit(r.session).has_value());
    EXPECT_EQ(r.session.bundle_version(), 2u);
    EXPECT_EQ(r.session.own_keys(), next);
    EXPECT_EQ(r.session.ik().public_key(), next.ik_pub);
    EXPECT_EQ(r.session.sk().public_key(), next.sk_pub);
    // A routine rotation keeps the account key and the recovery version 1.
    EXPECT_TRUE(r.session.cc().ct_eq(r.cc.span()));
    EXPECT_EQ(r.session.cr_version(), 1u);
    // Commit also re-pins the user's own fingerprint, raises the bundle-version watermark to 2,
    // and keeps both persona keys.
    EXPECT_EQ(r.session.pins().get(r.identity.user_id)->fingerprint, next.fingerprint);
    EXPECT_EQ(r.session.watermarks().get({WatermarkKind::User, r.identity.user_id}, Counter::BundleVersion), 2u);
    EXPECT_EQ(r.session.cps().size(), 2u);
}

TEST(RoutineRotation, WithoutPersonaKeysThereIsNothingToReGrant) {
    const TestIdentity identity = make_identity(make_id(0x11), 1);
    auto session = open_session(identity, {.now = kOpened});
    // An empty self-grant list is accepted here because the session holds no persona keys to
    // cover.
    auto prepared = PreparedIdentityRotation::routine(session, {}, kNow).value();
    // session.cc() stands in for the old account key, which a routine rotation does not change.
    expect_new_identity(prepared.identity(), identity, session.cc(), {}, RotationReason::Routine);
    EXPECT_TRUE(prepared.payload().regrants.empty());
}

// Both kinds of rotation refuse self grants that do not cover the session's
// persona keys exactly.
TEST(IdentityRotation, SelfGrantsMustMatchTheSessionsKeys) {
    Rotating r;
    const Id stranger = make_id(0x77);
    // Each variant differs from a correct entry in one field: role, key version (3 against low's
    // 4), or only the owner flag.
    auto as_manager = expect(r.high);
    as_manager.role = Role::Manager;
    auto older = expect(r.low);
    older.cp_version = 3;
    auto other_owner_flag = expect(r.low, false);
    struct Case {
        const char* name;
        std::vector<SelfGrantExpectation> grants;
        std::optional<VaultError> expected;
    };
    // A repeated persona is an argument error (Arg) even when the count matches or the role
    // differs; any other mismatch in coverage, role or version is IdRotateIncomplete.
    const std::vector<Case> cases = {
        {"exact, any order", {expect(r.low), expect(r.high)}, std::nullopt},
        {"owner flag plays no part", {expect(r.high), other_owner_flag}, std::nullopt},
        {"same persona twice, count matches", {expect(r.high), expect(r.high)}, VaultError::Arg},
        {"twice, second with another role", {expect(r.high), as_manager}, VaultError::Arg},
        {"manager where the session holds owner", {as_manager, expect(r.low)}, VaultError::IdRotateIncomplete},
        {"another key version", {expect(r.high), older}, VaultError::IdRotateIncomplete},
        {"one fewer", {expect(r.high)}, VaultError::IdRotateIncomplete},
        {"none", {}, VaultError::IdRotateIncomplete},
        {"a persona the session holds no key for",
         {expect(r.high), expect(r.low), {stranger, 1, Role::Owner, true}}, VaultError::IdRotateIncomplete},
    };
    const std::vector<Id> no_devices;
    const std::vector<ThirdPartyGrantRef> no_grants;
    // Each case runs through both rotation kinds, with no devices and no third-party grants, and
    // both must agree.
    for (const auto& c : cases) {
        const auto routine = PreparedIdentityRotation::routine(r.session, c.grants, kNow);
        const auto compromise =
            PreparedCompromiseRotation::compromise(r.session, c.grants, no_devices, no_grants, kNow);
        if (c.expected) {
            ASSERT_FALSE(routine.has_value()) << c.name;
            EXPECT_EQ(routine.error(), *c.expected) << c.name;
            ASSERT_FALSE(compromise.has_value()) << c.name;
            EXPECT_EQ(compromise.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(routine.has_value()) << c.name << ": " << routine.error();
            EXPECT_TRUE(compromise.has_value()) << c.name << ": " << compromise.error();
        }
    }
}

// A bundle version at the maximum blocks both kinds. A recovery version at the maximum blocks only
// a compromise, which is the kind that raises it.
TEST(IdentityRotation, VersionsThatCannotGrow) {
    const std::vector<Id> devices;
    const std::vector<ThirdPartyGrantRef> given;
    {
        const TestIdentity last = make_identity(make_id(0x11), kMaxU32);
        auto session = open_session(last, {.now = kOpened});
        EXPECT_EQ(PreparedIdentityRotation::routine(session, {}, kNow).error(), VaultError::Arg);
        EXPECT_EQ(PreparedCompromiseRotation::compromise(session, {}, devices, given, kNow).error(), VaultError::Arg);
    }
    {
        const TestIdentity identity = make_identity(make_id(0x11), 1);
        auto session = open_session(identity, {.cr_version = kMaxU32, .now = kOpened});
        EXPECT_TRUE(PreparedIdentityRotation::routine(session, {}, kNow).has_value());
        EXPECT_EQ(PreparedCompromiseRotation::compromise(session, {}, devices, given, kNow).error(), VaultError::Arg);
    }
}

// Each case pairs the active device list with the expected revoke list. The session's own device
// is dropped, repeats collapse to their first position, and order is otherwise kept: {b, own, a,
// b, own} gives {b, a}.
TEST(CompromiseRotation, RevokesEveryOtherDeviceOnce) {
    Rotating r;
    const Id own = vault_test::default_device(), a = make_id(0xA1), b = make_id(0xB1);
    const std::vector<std::pair<std::vector<Id>, std::vector<Id>>> cases = {
        {{own, a, a, b}, {a, b}},
        {{b, own, a, b, own}, {b, a}},
        {{own}, {}},
        {{}, {}},
    };
    for (const auto& [active, expected] : cases) {
        const auto prepared =
            PreparedCompromiseRotation::compromise(r.session, r.self_grants(), active, {}, kNow).value();
        EXPECT_EQ(std::vector<Id>(prepared.revoke_device_ids().begin(), prepared.revoke_device_ids().end()),
                  expected);
    }
}

// Four personas of one family with different roles and owner flags, plus third-party grants that
// include one from persona 0x99, which the session holds no key for.
TEST(CompromiseRotation, FollowUpPlan) {
    const TestIdentity identity = make_identity(make_id(0x11), 1);
    auto session = open_session(identity, {.now = kOpened});
    const Id family = make_id(0xF1);
    const auto owner = give_persona(session, make_id(0x40), family, Role::Owner);
    const auto lone_manager = give_persona(session, make_id(0x10), family, Role::Manager, 2);
    const auto manager = give_persona(session, make_id(0x30), family, Role::Manager);
    const auto viewer = give_persona(session, make_id(0x20), family, Role::Viewer);
    const std::vector<SelfGrantExpectation> grants = {expect(owner, true), expect(lone_manager, false),
                                                      expect(manager, true), expect(viewer, false)};
    const Id bea = make_id(0xB0), carl = make_id(0xC0);
    const std::vector<ThirdPartyGrantRef> given = {
        {manager.persona_id, bea, 1, Role::Viewer},
        {owner.persona_id, bea, 1, Role::Manager},
        {viewer.persona_id, carl, 1, Role::Viewer},
        {lone_manager.persona_id, carl, 2, Role::Viewer},
        {make_id(0x99), carl, 5, Role::Owner},
    };
    const auto prepared = PreparedCompromiseRotation::compromise(session, grants, {}, given, kNow).value();
    const auto& plan = prepared.follow_up();
    // Expected Owner, then the two managers, then Viewer. Reinforced goes to the owner and to the
    // manager whose self grant has has_owner false; the other manager and the viewer get no mode.
    const std::vector<PersonaFollowUp> personas = {
        {Role::Owner, owner.persona_id, RotationMode::Reinforced},
        {Role::Manager, lone_manager.persona_id, RotationMode::Reinforced},
        {Role::Manager, manager.persona_id, std::nullopt},
        {Role::Viewer, viewer.persona_id, std::nullopt},
    };
    // Third-party grants keep their given order. The last flag is expected false just for grants
    // from the two personas planned as Reinforced, and true otherwise, including the unknown
    // persona 0x99.
    const std::vector<ThirdPartyFollowUp> third_parties = {
        {manager.persona_id, bea, 1, Role::Viewer, true},
        {owner.persona_id, bea, 1, Role::Manager, false},
        {viewer.persona_id, carl, 1, Role::Viewer, true},
        {lone_manager.persona_id, carl, 2, Role::Viewer, false},
        {make_id(0x99), carl, 5, Role::Owner, true},
    };
    EXPECT_EQ(plan.personas, personas);
    EXPECT_EQ(plan.third_parties, third_parties);
}

// The new identity is sealed under a new account key that only the new
// recovery code recovers; the session takes both at commit, and from then
// on the identity opens under the new key only.
TEST(CompromiseRotation, ReplacesTheAccountKeyAndTheRecoveryKey) {
    Rotating r;
    const Id other_device = make_id(0xA1);
    const std::vector<Id> active = {vault_test::default_device(), other_device};
    const std::vector<SelfGrantExpectation> grants = r.self_grants();
    auto prepared = PreparedCompromiseRotation::compromise(r.session, grants, active, {}, kNow).value();
    // The new recovery key carries version 2, one above the session's recovery version 1.
    EXPECT_EQ(prepared.recovery_key().cr_version(), 2u);
    std::ostringstream prepared_text;
    prepared_text << prepared;
    EXPECT_EQ(prepared_text.str(), "PreparedCompromiseRotation(new_bundle_version=2)");

    // A confirmation of another key is refused and the rotation handed back.
    auto stranger = recovery::PendingRecoveryKey::generate(2);
    auto refused = std::move(prepared).ready(confirm_key(stranger));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error, VaultError::Arg);
    // The error hands the moved-from rotation back, so it can be confirmed again.
    prepared = std::move(refused.error().prepared);

    // The code text is read before prepared is moved into ready().
    const std::string code = vault_test::code_text(prepared.recovery_key());
    const auto confirmed = confirm_key(prepared.recovery_key());
    auto ready = std::move(prepared).ready(confirmed).value();
    std::ostringstream ready_text;
    ready_text << ready;
    EXPECT_EQ(ready_text.str(), "ReadyCompromiseRotation(new_bundle_version=2)");

    const auto payload = ready.payload();
    ASSERT_TRUE(payload.compromise.has_value());
    EXPECT_EQ(payload.compromise->cr_version, 2u);
    // Only the other device is revoked; the device doing the rotation is left out.
    EXPECT_EQ(payload.compromise->revoke_device_ids, std::vector<Id>{other_device});
    EXPECT_EQ(payload.reason, RotationReason::Compromise);
    expect_payload(payload, ready.identity());

    // Recovering with the new code through wrap_cr at recovery version 2 must yield the new
    // account key that seals the private bundle.
    recovery::RecoveryUnlockInput by_code{.code = code,
                                          .wrap_cr = payload.compromise->wrap_cr,
                                          .private_bundle = payload.private_bundle,
                                          .own_keys = ready.identity().keys,
                                          .user_id = r.identity.user_id,
                                          .device_id = make_id(0xD9),
                                          .watermarks = {},
                                          .now = kNow,
                                          .cr_version = 2,
                                          .bundle_version = 2};
    const Key32 new_cc = recovery::cc_from_cr(by_code).value();
    EXPECT_FALSE(new_cc.ct_eq(r.cc.span()));
    const TestPersona* ascending[] = {&r.low, &r.high};
    expect_new_identity(ready.identity(), r.identity, new_cc, ascending, RotationReason::Compromise);
    // The new bundle must fail authentication under the old account key.
    EXPECT_EQ(envelope::aead::open(payload.private_bundle, r.cc, Aad::PrivateBundle{r.identity.user_id, 2}).error(),
              VaultError::AeadAuth);

    // Copied before commit consumes ready.
    const RotationRecord rotation = ready.identity().rotation;
    const PublicKeysRecord new_keys = ready.identity().keys;
    // Commit returns the follow-up plan; both persona keys appear in it.
    const auto plan = std::move(ready).commit(r.session).value();
    EXPECT_EQ(plan.personas.size(), 2u);
    EXPECT_TRUE(r.session.cc().ct_eq(new_cc.span()));
    EXPECT_EQ(r.session.cr_version(), 2u);
    EXPECT_EQ(r.session.bundle_version(), 2u);
    const WatermarkObject own{WatermarkKind::User, r.identity.user_id};
    // Commit raises both the recovery-version and bundle-version watermarks to 2.
    EXPECT_EQ(r.session.watermarks().get(own, Counter::CrVersion), 2u);
    EXPECT_EQ(r.session.watermarks().get(own, Counter::BundleVersion), 2u);

    // Another device that pinned the old identity unlocks with the new CC
    // along the rotation, and no longer with the old one.
    for (const bool with_new_cc : {true, false}) {
        // A device that pinned version 1 at kOpened unlocks through the rotation record. Only the
        // new account key opens the bundle; with the old one the test expects SelfKeyChanged.
        TofuPins pins;
        pins.pin_self(r.identity.verified, kOpened);
        auto result = recovery::unlock({.pins = std::move(pins),
                                        .cc = clone(with_new_cc ? new_cc : r.cc),
                                        .private_bundle = payload.private_bundle,
                                        .own_keys = new_keys,
                                        .own_rotations = {rotation},
                                        .user_id = r.identity.user_id,
                                        .device_id = other_device,
                                        .watermarks = {},
                                        .now = kNow + 5,
                                        .bundle_version = 2,
                                        .cr_version = 2});
        if (with_new_cc) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->own_keys(), r.session.own_keys());
        } else {
            EXPECT_EQ(result.error(), VaultError::SelfKeyChanged);
        }
    }
}

}  // namespace
}  // namespace vault_core
