/*
 * Tests persona creation and profile update and read against a session unlocked for one user.
 * PreparedPersonaCreate and PreparedProfileUpdate do all their work in a prepare step that leaves
 * the session unchanged; commit then stores the persona key and raises the per-persona watermarks.
 * Each persona has two watermarks: CpVersion tracks the highest key version seen and
 * ProfileVersion the highest profile version. A request below either watermark fails with Rollback
 * before anything is decrypted. Profiles are sealed with the persona key under Aad::Profile, which
 * binds the persona id, key version and profile version, so opening under any other triple fails
 * authentication. The tests also pin the order in which refusals are reported.
 */
#include "vault-core/src/persona.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/pending_personas.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;
using vault_test::make_id;
using profile::ProfileKind;

// Fixed ids shared by all tests. kPersona is never created here; tests only give the session its
// key through hold_key.
const Id kUser = make_id(0x10), kFamily = make_id(0xF0), kPersona = make_id(0x70);
// Fixed clock used both to open the session and as `now` for creation, so the initial grant's
// granted_at can be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000;

// The user's identity unlocked on this device; opening pins its own keys.
struct Unlocked {
    // The identity whose public keys the creation grant must carry and whose signing key must
    // verify it.
    vault_test::TestIdentity identity = vault_test::make_identity(kUser, 1);
    // Each test builds its own Unlocked, so keys and watermarks never leak from one test into
    // another.
    CoreSession session = vault_test::open_session(identity, {.now = kNow});
};

// Inserts kind and name without escaping, so callers pass plain text only; profile_json("self")
// yields {"schema_version":1,"kind":"self","display_name":"Ana"}, the three required members.
Bytes profile_json(std::string_view kind, std::string_view name = "Ana") {
    return bytes_of(std::string(R"({"schema_version":1,"kind":")") + std::string(kind) +
                    R"(","display_name":")" + std::string(name) + "\"}");
}

// The key under which the watermark store keeps both counters for one persona.
WatermarkObject persona_object(const Id& id) { return {WatermarkKind::Persona, id}; }

// Returns nullopt when the counter was never raised, which is what EXPECT_FALSE(watermark(...))
// relies on to show that nothing was recorded.
std::optional<std::uint32_t> watermark(const CoreSession& s, const Id& persona, Counter c) {
    return s.watermarks().get(persona_object(persona), c);
}

// Puts a persona key into the session as an accepted grant would.
void hold_key(CoreSession& s, const Id& persona, std::uint32_t cp_version, Role role) {
    // A fresh random key on every call, always under kFamily; the version and role are whatever
    // the test needs to exercise.
    s.put_cp(persona, kFamily, role, cp_version, Key32::random());
}

// Dereferences cp_entry without a null check, so the persona key must already be in the session.
const Key32& key_of(const CoreSession& s, const Id& persona) { return s.cp_entry(persona)->cp; }

// Seals with the same triple the code under test checks; for example, sealing at (2, 3) and then
// opening at (2, 4) must fail. Sealing failure is not expected and is unwrapped with value().
Bytes seal_profile(const Key32& cp, const Id& persona, std::uint32_t cp_version, std::uint32_t profile_version,
                   const Bytes& json) {
    return envelope::aead::seal(cp, json, Aad::Profile{persona, cp_version, profile_version}).value();
}

// self and connected map to Owner, dependent and managed_adult to Manager. One session serves all
// four cases because prepare never writes to it.
TEST(PersonaCreate, RoleFollowsTheProfileKind) {
    const std::vector<std::pair<std::string_view, Role>> cases = {
        {"self", Role::Owner}, {"connected", Role::Owner}, {"dependent", Role::Manager}, {"managed_adult", Role::Manager}};
    auto s = Unlocked{};
    for (const auto& [kind, role] : cases) {
        // Each creation gets its own persona id, so the loop iterations cannot collide.
        auto p = PreparedPersonaCreate::new_(s.session, kFamily, profile_json(kind), kNow);
        ASSERT_TRUE(p) << kind << ": " << p.error();
        EXPECT_EQ(p->grant().grant.role, role) << kind;
        // The kind parsed from the JSON round-trips to the same text that was passed in.
        EXPECT_EQ(profile::kind_text(p->kind()), kind);
    }
}

// Walks the full prepare-then-commit path: nothing changes before commit, the grant and profile
// agree on one key, and commit stores that key at version 1 with both watermarks at 1.
TEST(PersonaCreate, PreparesWithoutTouchingTheSessionAndCommitsTheKey) {
    auto s = Unlocked{};
    const Bytes json = profile_json("dependent");
    auto p = PreparedPersonaCreate::new_(s.session, kFamily, json, kNow);
    ASSERT_TRUE(p) << p.error();
    const Id persona = p->persona_id();
    // The high nibble of byte 6 is 4 and the top two bits of byte 8 are binary 10, the layout of a
    // random (version 4) UUID.
    EXPECT_EQ(persona[6] >> 4, 4);
    EXPECT_EQ(persona[8] >> 6, 2);
    // Prepare stores no key and raises no watermark.
    EXPECT_TRUE(s.session.cps().empty());
    EXPECT_FALSE(watermark(s.session, persona, Counter::CpVersion));
    // Debug text names the kind and nothing else.
    EXPECT_EQ(p->debug(), "PreparedPersonaCreate(kind=Dependent)");

    // The initial grant is the creator's own, signed with its key, at `now`.
    const GrantRecord& g = p->grant().grant;
    EXPECT_EQ(g.family_id, kFamily);
    EXPECT_EQ(g.persona_id, persona);
    EXPECT_EQ(g.granter_user_id, kUser);
    EXPECT_EQ(g.grantee_user_id, kUser);
    EXPECT_EQ(g.grantee_ik_pub, s.identity.ik.public_key());
    EXPECT_EQ(g.grantee_sk_pub, s.identity.sk.public_key());
    EXPECT_EQ(g.cp_version, 1u);
    EXPECT_EQ(g.granted_at, kNow);
    // The signature covers the encoded grant record and verifies under the creator's own signing
    // key, since granter and grantee are the same user.
    EXPECT_TRUE(envelope::signed_::verify_signature(g.encode().value(), p->grant().sig, s.identity.sk.public_key()));

    // The key sealed in the grant is the one that seals the profile.
    auto cp = envelope::sealed::open_cp_grant(g.cp_grant, s.identity.ik, {persona, kUser, 1, Role::Manager});
    // The sealed key is bound to persona, user, version 1 and the Manager role that a dependent
    // profile gets; a different context would fail to open it.
    ASSERT_TRUE(cp) << cp.error();
    // The profile is sealed at key version 1 and profile version 1.
    auto opened = envelope::aead::open(p->profile_ct(), *cp, Aad::Profile{persona, 1, 1});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->ct_eq(json));
    // Changing only the profile version, or only the key version, in the AAD makes the raw AEAD
    // open fail with AeadAuth.
    EXPECT_EQ(envelope::aead::open(p->profile_ct(), *cp, Aad::Profile{persona, 1, 2}).error(), VaultError::AeadAuth);
    EXPECT_EQ(envelope::aead::open(p->profile_ct(), *cp, Aad::Profile{persona, 2, 1}).error(), VaultError::AeadAuth);

    // commit takes the prepared value as an rvalue, so it is consumed and cannot be committed
    // twice.
    ASSERT_TRUE(std::move(*p).commit(s.session));
    const SessionCp* entry = s.session.cp_entry(persona);
    ASSERT_NE(entry, nullptr);
    // The stored key is byte-for-byte the key that was sealed in the grant.
    EXPECT_TRUE(entry->cp.ct_eq(cp->span()));
    EXPECT_EQ(entry->family_id, kFamily);
    EXPECT_EQ(entry->cp_version, 1u);
    EXPECT_EQ(entry->role, Role::Manager);
    // Commit raises both counters to 1, the versions of the new key and the new profile.
    EXPECT_EQ(watermark(s.session, persona, Counter::CpVersion), 1u);
    EXPECT_EQ(watermark(s.session, persona, Counter::ProfileVersion), 1u);
}

// Feeds the creator's own grant back through prepare_grant, with no separate granter and no
// rotations, and expects acceptance with the Owner role that a self profile implies.
TEST(PersonaCreate, TheGrantIsAcceptedByTheCreatorsSession) {
    // What the platform does after a restart when both rows are confirmed.
    auto s = Unlocked{};
    auto p = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("self"), kNow).value();
    const GrantAcceptRequest request{
        .grant = p.grant().grant,
        .sig = Bytes(p.grant().sig.begin(), p.grant().sig.end()),
        .persona = {p.persona_id(), kFamily, 1, 1, p.profile_ct()},
        .granter = std::nullopt,
        .granter_rotations = {},
        .now = kNow,
    };
    // Only the acceptance result and its role are checked here; the session is not inspected
    // afterwards.
    auto accepted = s.session.prepare_grant(request);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->role(), Role::Owner);
}

// Two creations from identical JSON get distinct ids, distinct ciphertexts and distinct keys, so
// nothing random is reused between them.
TEST(PersonaCreate, TwoCreationsShareNothing) {
    auto s = Unlocked{};
    auto a = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("self"), kNow).value();
    auto b = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("self"), kNow).value();
    EXPECT_NE(a.persona_id(), b.persona_id());
    EXPECT_NE(a.profile_ct(), b.profile_ct());
    const Id pa = a.persona_id(), pb = b.persona_id();
    ASSERT_TRUE(std::move(a).commit(s.session));
    ASSERT_TRUE(std::move(b).commit(s.session));
    // Both commits succeed in one session, and the stored keys differ when compared with ct_eq.
    EXPECT_FALSE(key_of(s.session, pa).ct_eq(key_of(s.session, pb).span()));
}

// The pending entry copies every field of the creation, and its format_version is 1.
TEST(PersonaCreate, PendingEntryIsTheCreationsRowsAndStores) {
    auto s = Unlocked{};
    auto p = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("managed_adult"), kNow).value();
    const auto e = p.pending_entry();
    EXPECT_EQ(e.persona_id, p.persona_id());
    EXPECT_EQ(e.family_id, kFamily);
    EXPECT_EQ(e.created_by, kUser);
    EXPECT_EQ(e.cp_version, 1u);
    EXPECT_EQ(e.profile_version, 1u);
    EXPECT_EQ(e.format_version, 1);
    EXPECT_EQ(e.profile_ct, p.profile_ct());
    EXPECT_EQ(e.grant.grant, p.grant().grant);
    EXPECT_EQ(e.grant.sig, p.grant().sig);

    // The entry passes the list's own checks for this user, and the backend
    // rows made from the prepared value reconcile as accepted.
    using pending_personas::PendingPersonaGrants;
    const Key32& k_local = s.session.k_local();
    // The list is sealed under the session's k_local and bound to this user and device; it opens
    // only with the same three.
    auto sealed = PendingPersonaGrants{}.with(e).seal(k_local, kUser, s.session.device_id());
    ASSERT_TRUE(sealed) << sealed.error();
    auto list = PendingPersonaGrants::open(*sealed, k_local, kUser, s.session.device_id());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->entries().size(), 1u);
    // After the seal/open round trip the list holds exactly the one entry, unchanged.
    EXPECT_EQ(list->entries()[0], e);
    // A backend row built from the same prepared values reconciles with the pending entry as
    // Accept.
    const pending_personas::RemotePersona row{p.persona_id(), kFamily, kUser, 1, 1, 1, p.profile_ct(), false};
    EXPECT_EQ(pending_personas::reconcile(list->entries()[0], row, p.grant()),
              pending_personas::PendingPersonaAction::Accept);
}

// A capitalised kind is refused at prepare with ProfileSchema, before any key or id exists.
TEST(PersonaCreate, Refusals) {
    auto s = Unlocked{};
    EXPECT_EQ(PreparedPersonaCreate::new_(s.session, kFamily, profile_json("Self"), kNow).error(),
              VaultError::ProfileSchema);

    // A session that already saw a later version of this persona id refuses
    // the commit and stays as it was.
    auto p = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("self"), kNow).value();
    const Id persona = p.persona_id();
    // A ProfileVersion watermark of 2 is above the new profile's version 1, so commit must fail.
    s.session.apply_watermark({2, persona_object(persona), Counter::ProfileVersion});
    EXPECT_EQ(std::move(p).commit(s.session).error(), VaultError::Rollback);
    // Commit checks before it writes: no key is stored and the CpVersion watermark stays unset.
    EXPECT_FALSE(s.session.has_cp(persona));
    EXPECT_FALSE(watermark(s.session, persona, Counter::CpVersion));
}

// A session holding kPersona's key at version 2 with its profile at
// version 3 (watermarks at 2 and 3).
struct UpdateFixture {
    // The session the fixture prepares; `current` below is sealed with its key.
    Unlocked s = Unlocked{};
    Bytes current;

    // Defaults to the Manager role and a dependent profile. The key must be put in before
    // `current` is sealed, because `current` is sealed with that key at (2, 3) and so matches the
    // watermarks exactly.
    explicit UpdateFixture(Role role = Role::Manager, std::string_view kind = "dependent") {
        hold_key(s.session, kPersona, 2, role);
        s.session.apply_watermark({2, persona_object(kPersona), Counter::CpVersion});
        s.session.apply_watermark({3, persona_object(kPersona), Counter::ProfileVersion});
        current = seal_profile(key_of(s.session, kPersona), kPersona, 2, 3, profile_json(kind));
    }
};

// Updating from profile version 3 to 4 seals under the unchanged key version 2. The watermark
// stays at 3 until commit, which raises only ProfileVersion.
TEST(ProfileUpdate, SealsTheNextVersionAndRaisesItsWatermarkOnCommit) {
    UpdateFixture f;
    const Bytes next = profile_json("dependent", "Ana María");
    // Arguments in order: current envelope, its key version 2, its profile version 3, the new
    // JSON, and the new version 4.
    auto u = PreparedProfileUpdate::new_(f.s.session, kPersona, f.current, 2, 3, next, 4);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->debug(), "PreparedProfileUpdate(new_profile_version=4)");
    EXPECT_EQ(u->cp_version(), 2u);
    auto opened = envelope::aead::open(u->profile_ct(), key_of(f.s.session, kPersona), Aad::Profile{kPersona, 2, 4});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->ct_eq(next));
    // Prepare leaves the session exactly as it was.
    EXPECT_EQ(watermark(f.s.session, kPersona, Counter::ProfileVersion), 3u);

    ASSERT_TRUE(std::move(*u).commit(f.s.session));
    EXPECT_EQ(watermark(f.s.session, kPersona, Counter::ProfileVersion), 4u);
    EXPECT_EQ(watermark(f.s.session, kPersona, Counter::CpVersion), 2u);
    EXPECT_EQ(f.s.session.cp_entry(kPersona)->cp_version, 2u);
}

TEST(ProfileUpdate, ChecksRunInOrder) {
    // Each case differs from a valid update (Manager role, key held, key version 2, profile 3 to
    // 4, a valid dependent JSON) in the fields it sets. Several cases break more than one rule, so
    // the expected error shows which check runs first.
    struct Case {
        std::string name;
        Role role = Role::Manager;
        bool holds_key = true;
        std::uint32_t cp_version = 2;
        std::uint32_t profile_version = 3;
        std::uint32_t new_version = 4;
        Bytes new_json = profile_json("dependent", "Bea");
        // Replaces the current envelope when set.
        std::function<Bytes(const Key32&)> current = nullptr;
        // The error that must win for this case.
        VaultError error;
    };
    // A 60-byte filler that the envelope parser rejects with EnvMagic; it is used where the test
    // wants any opening of `current` to fail.
    auto garbage = [](const Key32&) { return Bytes(60, 0x42); };
    // Order shown by the cases: a missing key comes first. Watermarks come before the key-version
    // and role checks. A version 0 is reported as Arg rather than Rollback, although 0 is below 3.
    // A newer key version (GrantOldCp) beats Perm, and Perm beats a bad version step. A bad step
    // beats a bad JSON body. The new JSON is validated before `current` is opened. A kind change
    // is caught only after `current` opens.
    const std::vector<Case> cases = {
        {.name = "no key", .holds_key = false, .cp_version = 1, .error = VaultError::GrantMissing},
        // The watermark comes before the key version: an old profile version
        // is a rollback even with a newer key version in the request.
        {.name = "old profile version", .role = Role::Viewer, .cp_version = 3, .profile_version = 2,
         .new_version = 3, .error = VaultError::Rollback},
        {.name = "old key version", .cp_version = 1, .error = VaultError::Rollback},
        {.name = "version 0", .profile_version = 0, .new_version = 1, .error = VaultError::Arg},
        {.name = "newer key version", .role = Role::Viewer, .cp_version = 3, .error = VaultError::GrantOldCp},
        {.name = "viewer", .role = Role::Viewer, .new_version = 6, .new_json = bytes_of("{}"),
         .error = VaultError::Perm},
        {.name = "skips a version", .new_version = 5, .new_json = bytes_of("{}"), .error = VaultError::Arg},
        {.name = "same version", .new_version = 3, .error = VaultError::Arg},
        {.name = "new profile invalid", .new_json = bytes_of(R"({"kind":"dependent"})"), .current = garbage,
         .error = VaultError::ProfileSchema},
        {.name = "current under another version",
         .current = [](const Key32& k) { return seal_profile(k, kPersona, 2, 4, profile_json("dependent")); },
         .error = VaultError::ProfileAead},
        {.name = "current under another key",
         .current = [](const Key32&) { return seal_profile(Key32::random(), kPersona, 2, 3, profile_json("dependent")); },
         .error = VaultError::ProfileAead},
        {.name = "current not a profile envelope", .current = garbage, .error = VaultError::EnvMagic},
        {.name = "kind changes", .new_json = profile_json("managed_adult"), .error = VaultError::ProfileSchema},
    };
    for (const auto& c : cases) {
        // A fresh session per case, so one case's state cannot change another's outcome.
        Unlocked s = Unlocked{};
        // Key version 2 in the session; watermarks at key 2, profile 3.
        if (c.holds_key) hold_key(s.session, kPersona, 2, c.role);
        s.session.apply_watermark({2, persona_object(kPersona), Counter::CpVersion});
        s.session.apply_watermark({3, persona_object(kPersona), Counter::ProfileVersion});
        const Key32 other = Key32::random();
        // Without a key, `current` is sealed under an unrelated key; it is never opened because
        // GrantMissing comes first.
        const Key32& cp = c.holds_key ? key_of(s.session, kPersona) : other;
        // The default `current` matches the session: key version 2, profile version 3.
        const Bytes current = c.current ? c.current(cp) : seal_profile(cp, kPersona, 2, 3, profile_json("dependent"));
        auto got = PreparedProfileUpdate::new_(s.session, kPersona, current, c.cp_version, c.profile_version,
                                               c.new_json, c.new_version);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

// At profile version 4294967295 the next version would wrap to 0 in 32 bits. Asking for 0 is
// refused with Arg, so the counter cannot wrap.
TEST(ProfileUpdate, TheLastVersionCannotGrow) {
    UpdateFixture f;
    const std::uint32_t max = 4294967295u;
    const Bytes current = seal_profile(key_of(f.s.session, kPersona), kPersona, 2, max, profile_json("dependent"));
    EXPECT_EQ(PreparedProfileUpdate::new_(f.s.session, kPersona, current, 2, max, profile_json("dependent"), 0).error(),
              VaultError::Arg);
}

// Three ways a prepared update goes stale before commit; each is refused and leaves the watermark
// where it was.
TEST(ProfileUpdate, CommitRefusesAKeyThatChangedAndRaisesNothing) {
    UpdateFixture f;
    auto u = PreparedProfileUpdate::new_(f.s.session, kPersona, f.current, 2, 3, profile_json("dependent"), 4).value();
    // Replaces the key with a new random one at version 3, so the prepared envelope's version-2
    // key no longer matches the session.
    ASSERT_TRUE(f.s.session.replace_cp(kPersona, 3, Key32::random()));
    // The stale key is reported as GrantContext, not Rollback.
    EXPECT_EQ(std::move(u).commit(f.s.session).error(), VaultError::GrantContext);
    EXPECT_EQ(watermark(f.s.session, kPersona, Counter::ProfileVersion), 3u);

    UpdateFixture g;
    auto v = PreparedProfileUpdate::new_(g.s.session, kPersona, g.current, 2, 3, profile_json("dependent"), 4).value();
    // Another update of the same persona committed in between.
    g.s.session.apply_watermark({5, persona_object(kPersona), Counter::ProfileVersion});
    // The session now expects profile version 5 or higher, so committing version 4 is a rollback
    // and the watermark stays at 5.
    EXPECT_EQ(std::move(v).commit(g.s.session).error(), VaultError::Rollback);
    EXPECT_EQ(watermark(g.s.session, kPersona, Counter::ProfileVersion), 5u);

    UpdateFixture h;
    auto w = PreparedProfileUpdate::new_(h.s.session, kPersona, h.current, 2, 3, profile_json("dependent"), 4).value();
    Unlocked fresh = Unlocked{};
    // A session that never held the persona key refuses the commit with GrantMissing.
    EXPECT_EQ(std::move(w).commit(fresh.session).error(), VaultError::GrantMissing);
}

// Reading checks the same preconditions as updating: key present, both watermarks, nonzero
// version, key version not newer. It then checks the envelope header, the AEAD under the requested
// triple, and finally the profile schema. The filler envelope is used wherever a refusal must come
// before any decryption.
TEST(OpenProfile, ChecksRunInOrder) {
    struct Case {
        std::string name;
        bool holds_key = true;
        std::uint32_t cp_version = 2;
        std::uint32_t profile_version = 3;
        // The envelope, given the session's key.
        std::function<Bytes(const Key32&)> envelope;
        // Left unset in the two cases that must open.
        std::optional<VaultError> error = std::nullopt;  // none: opens
    };
    auto good = [](const Key32& k) { return seal_profile(k, kPersona, 2, 3, profile_json("self")); };
    auto garbage = [](const Key32&) { return Bytes(60, 0x42); };
    const std::vector<Case> cases = {
        {.name = "no key", .holds_key = false, .envelope = garbage, .error = VaultError::GrantMissing},
        // Refused before any decryption, even ahead of the key version.
        {.name = "profile below watermark", .cp_version = 3, .profile_version = 2, .envelope = garbage,
         .error = VaultError::Rollback},
        {.name = "key below watermark", .cp_version = 1, .envelope = garbage, .error = VaultError::Rollback},
        {.name = "version 0", .profile_version = 0, .envelope = garbage, .error = VaultError::Arg},
        {.name = "newer key version", .cp_version = 3, .envelope = garbage, .error = VaultError::GrantOldCp},
        {.name = "not an envelope", .envelope = garbage, .error = VaultError::EnvMagic},
        {.name = "another profile version", .profile_version = 4, .envelope = good, .error = VaultError::ProfileAead},
        {.name = "not a profile",
         .envelope = [](const Key32& k) { return seal_profile(k, kPersona, 2, 3, bytes_of(R"({"kind":"self"})")); },
         .error = VaultError::ProfileSchema},
        {.name = "opens", .envelope = good},
        {.name = "a later profile version opens",
         .profile_version = 7,
         .envelope = [](const Key32& k) { return seal_profile(k, kPersona, 2, 7, profile_json("self")); }},
    };
    for (const auto& c : cases) {
        Unlocked s = Unlocked{};
        // A viewer may read.
        if (c.holds_key) hold_key(s.session, kPersona, 2, Role::Viewer);
        s.session.apply_watermark({2, persona_object(kPersona), Counter::CpVersion});
        s.session.apply_watermark({3, persona_object(kPersona), Counter::ProfileVersion});
        const Key32 other = Key32::random();
        // Without a key, the envelope is built under an unrelated key that the session does not
        // hold.
        const Bytes env = c.envelope(c.holds_key ? key_of(s.session, kPersona) : other);
        // Arguments: persona, envelope, key version and profile version that the caller claims for
        // it.
        auto got = persona::open_profile(s.session, kPersona, env, c.cp_version, c.profile_version);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_TRUE(got->ct_eq(profile_json("self"))) << c.name;
            // Reading raises nothing.
            EXPECT_EQ(watermark(s.session, kPersona, Counter::ProfileVersion), 3u) << c.name;
        }
    }
}

// The session holds key version 3 while the request names version 2. Version 2 is not below the
// CpVersion watermark, so this is GrantContext rather than Rollback, for reading and for preparing
// an update alike.
TEST(OpenProfile, TheKeyVersionBelowTheSessionsIsAContextError) {
    // The session already holds key 3; the watermark is still at 2.
    auto s = Unlocked{};
    hold_key(s.session, kPersona, 3, Role::Owner);
    s.session.apply_watermark({2, persona_object(kPersona), Counter::CpVersion});
    // Sealed at profile version 1; no ProfileVersion watermark is set, so version 1 is not a
    // rollback.
    const Bytes env = seal_profile(key_of(s.session, kPersona), kPersona, 2, 1, profile_json("self"));
    EXPECT_EQ(persona::open_profile(s.session, kPersona, env, 2, 1).error(), VaultError::GrantContext);
    UpdateFixture f(Role::Owner, "self");
    // Moves the fixture's key to version 3 while `current` still claims version 2.
    ASSERT_TRUE(f.s.session.replace_cp(kPersona, 3, Key32::random()));
    EXPECT_EQ(PreparedProfileUpdate::new_(f.s.session, kPersona, f.current, 2, 3, profile_json("self"), 4).error(),
              VaultError::GrantContext);
}

// The display name passed in must not appear in the streamed text; operator<< prints the same text
// as debug().
TEST(PersonaDebug, ShowsNoKeyOrProfile) {
    auto s = Unlocked{};
    auto p = PreparedPersonaCreate::new_(s.session, kFamily, profile_json("connected", "SECRETNAME"), kNow).value();
    std::ostringstream os;
    // Only the kind name is written, never the key or profile contents.
    os << p;
    EXPECT_EQ(os.str(), "PreparedPersonaCreate(kind=Connected)");
}

}  // namespace
}  // namespace vault_core
