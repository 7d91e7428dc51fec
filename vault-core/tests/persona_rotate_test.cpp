/*
 * Tests persona key rotation. PreparedPersonaRotation::new_ checks a rotation request against the
 * rotating user's session: the held key, the watermarks, the pinned peers and the role. It then
 * builds a new key, a re-encrypted profile, re-wrapped DEKs, signed grants and a signed CpRotation
 * record, all without changing the session. commit installs the new key and raises the watermarks.
 * Before commit, trip::rekey_trip_parts and persona_rotate::regrant_emergency use the prepared
 * rotation to rewrap trip parts and reissue emergency grants under the new key. Each test builds
 * its own Fixture, and the expected error codes also fix the order in which the checks run.
 */
#include "vault-core/src/persona_rotate.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
using vault_test::TestIdentity;

// kUser is the rotating user. Its id is the lowest of the fixture's users, which the grant-order
// test relies on.
const Id kUser = make_id(0x10), kFamily = make_id(0xF0), kPersona = make_id(0x70);
// Session open time; pins are observed at this time too.
constexpr std::uint64_t kNow = 1'700'000'000;

// The user's identity unlocked on this device; opening pins its own keys.
struct Unlocked {
    // Identity version 1 of kUser. The tests show that make_identity with another version gives
    // keys that do not match a pin of version 1.
    vault_test::TestIdentity identity = vault_test::make_identity(kUser, 1);
    CoreSession session = vault_test::open_session(identity, {.now = kNow});
};
// Passes the profile schema check; the test that seals "{}" instead gets ProfileSchema.
const Bytes kProfile = bytes_of(R"({"schema_version":1,"kind":"dependent","display_name":"Leo"})");
// The session holds key version 4 and profile version 2, so a rotation produces key 5 and profile
// 3.
constexpr std::uint32_t kCp = 4, kProfileVersion = 2;
// Rotation time, a minute after session open; it becomes rotated_at and the granted_at of every
// grant the rotation makes.
constexpr std::uint64_t kLater = kNow + 60;

// The watermark slot for this persona, under which both the CpVersion and ProfileVersion counters
// are kept.
WatermarkObject persona_object() { return {WatermarkKind::Persona, kPersona}; }

// The associated data binds document, persona, key version and DEK version. A wrap made with any
// of them different fails to open under the values the request claims, which the stale-document
// cases rely on.
Bytes wrap(const Key32& cp, const Id& item, std::uint32_t cp_version, std::uint32_t dek_version, const Bytes& dek) {
    return envelope::aead::seal(cp, dek, Aad::DekWrap{item, kPersona, cp_version, dek_version}).value();
}

// The rotating user's session holding kPersona's key at version 4 (profile
// version 2, both watermarks there), three pinned peers, and a request to
// rotate with no documents, keeping only the rotating user as owner.
struct Fixture {
    Unlocked s = Unlocked{};
    TestIdentity b = vault_test::make_identity(make_id(0x20), 1);
    TestIdentity c = vault_test::make_identity(make_id(0x30), 1);
    TestIdentity d = vault_test::make_identity(make_id(0x40), 1);
    PersonaRotationRequest request;

    // role is the session's role for kPersona; the Permission test varies it, and every other test
    // uses Owner.
    explicit Fixture(Role role = Role::Owner) {
        // Installs key version 4 with a random key. The two watermarks then record versions 4 and
        // 2 as seen, so a request below them reads as a rollback.
        s.session.put_cp(kPersona, kFamily, role, kCp, Key32::random());
        s.session.apply_watermark({kCp, persona_object(), Counter::CpVersion});
        s.session.apply_watermark({kProfileVersion, persona_object(), Counter::ProfileVersion});
        // Pins b, c and d at their version-1 keys; kept and emergency grantees must match these
        // pins.
        for (const auto* peer : {&b, &c, &d}) {
            EXPECT_TRUE(s.session.pins().observe_peer(peer->verified, {}, kNow));
        }
        // profile_ct is sealed under the current key with versions 4 and 2, matching the request's
        // cp_version and profile_version, so prepare can open and check it.
        request = PersonaRotationRequest{
            .persona_id = kPersona,
            .cp_version = kCp,
            .profile_version = kProfileVersion,
            .profile_ct = envelope::aead::seal(cp(), kProfile, Aad::Profile{kPersona, kCp, kProfileVersion}).value(),
            .has_owner = true,
            .keep = {{s.identity.verified, Role::Owner}},
            .revoked_user_ids = {},
            .documents = {},
            .mode = RotationMode::Standard,
            .now = kLater,
        };
    }

    // Reads the key from the session each time, so after commit or replace_cp it returns the new
    // key.
    const Key32& cp() const { return s.session.cp_entry(kPersona)->cp; }

    // A document of the persona under the current key with a fresh DEK.
    RotDoc document(std::uint8_t first, std::uint32_t dek_version, Bytes* dek_out = nullptr) {
        // A fresh random key's 32 bytes are used as the document's DEK, and dek_out receives a
        // copy for later comparison.
        const Key32 fresh = Key32::random();
        const Bytes dek(fresh.span().begin(), fresh.span().end());
        if (dek_out) *dek_out = dek;
        // The wrap is made under the current key with kCp and the given DEK version, so it matches
        // the RotDoc fields until a case changes one.
        return RotDoc{make_id(first), dek_version, kCp, wrap(cp(), make_id(first), kCp, dek_version, dek)};
    }

    // Takes the session by const reference; commit is the step that changes it.
    Result<PreparedPersonaRotation> prepare() const { return PreparedPersonaRotation::new_(s.session, request); }
};

Bytes key_bytes(const Key32& k) { return Bytes(k.span().begin(), k.span().end()); }

TEST(PersonaRotation, TheSmallestRotationCommits) {
    Fixture f;
    // Copies the old key so the test can show that commit installs a different one.
    const Key32 old_cp = Key32::from_slice(f.cp().span()).value();
    auto r = f.prepare();
    ASSERT_TRUE(r) << r.error();
    // The debug text holds the new version and no key bytes.
    EXPECT_EQ(r->debug(), "PreparedPersonaRotation(new_cp_version=5)");
    EXPECT_EQ(r->old_cp_version(), 4u);
    EXPECT_EQ(r->new_cp_version(), 5u);
    EXPECT_EQ(r->new_profile_version(), 3u);
    EXPECT_TRUE(r->dek_wraps().empty());
    ASSERT_EQ(r->grants().size(), 1u);
    // Standard mode does not ask for rekeying; only Reinforced does.
    EXPECT_FALSE(r->set_rekey_pending());
    // Nothing changed in the session yet.
    EXPECT_EQ(f.s.session.cp_entry(kPersona)->cp_version, 4u);

    // The signed record, as the backend checks it.
    auto message = r->rotation_message();
    ASSERT_TRUE(message) << message.error();
    // The record is signed with the rotating user's signing key, and the signature checks against
    // the encoded message exactly as produced.
    EXPECT_TRUE(envelope::signed_::verify_signature(*message, r->rotation_sig(), f.s.identity.sk.public_key()));
    const CpRotation rec = CpRotation::decode(*message).value();
    EXPECT_EQ(rec.family_id, kFamily);
    EXPECT_EQ(rec.persona_id, kPersona);
    EXPECT_EQ(rec.rotated_by, kUser);
    EXPECT_EQ(rec.old_cp_version, 4u);
    EXPECT_EQ(rec.new_cp_version, 5u);
    EXPECT_EQ(rec.mode, RotationMode::Standard);
    EXPECT_TRUE(rec.revoked_user_ids.empty());
    // The record's grant_set_hash is the same value prepare exposes, so the backend can compare it
    // with the grants it stores.
    EXPECT_EQ(rec.grant_set_hash, r->grant_set_hash());
    EXPECT_EQ(rec.rotated_at, kLater);

    // The payload carries the same values and no key.
    const PersonaRotationPayload pay = r->payload();
    EXPECT_EQ(pay.rotation_sig, r->rotation_sig());
    EXPECT_EQ(pay.grant_set_hash, r->grant_set_hash());
    EXPECT_EQ(pay.profile_ct, r->profile_ct());
    EXPECT_EQ(pay.new_profile_version, 3u);
    EXPECT_EQ(pay.rotated_at, kLater);

    // Copied out because commit takes the prepared rotation by rvalue.
    const GrantCreated grant = r->grants()[0];
    const Bytes profile_ct = r->profile_ct();
    // commit is what moves the session to key 5 and raises both watermarks.
    ASSERT_TRUE(std::move(*r).commit(f.s.session));
    const SessionCp* entry = f.s.session.cp_entry(kPersona);
    EXPECT_EQ(entry->cp_version, 5u);
    EXPECT_EQ(entry->role, Role::Owner);
    EXPECT_EQ(entry->family_id, kFamily);
    // ct_eq compares the bytes of the old and new keys.
    EXPECT_FALSE(entry->cp.ct_eq(old_cp.span()));
    EXPECT_EQ(f.s.session.watermarks().get(persona_object(), Counter::CpVersion), 5u);
    EXPECT_EQ(f.s.session.watermarks().get(persona_object(), Counter::ProfileVersion), 3u);

    // The profile moved to the new key and versions; the own grant carries
    // the new key.
    auto opened = envelope::aead::open(profile_ct, entry->cp, Aad::Profile{kPersona, 5, 3});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->ct_eq(kProfile));
    // The sealed key in the own grant opens with the user's ik under the context persona, user,
    // version 5 and Owner, and it equals the key commit installed.
    auto sealed_cp = envelope::sealed::open_cp_grant(grant.grant.cp_grant, f.s.identity.ik, {kPersona, kUser, 5, Role::Owner});
    ASSERT_TRUE(sealed_cp) << sealed_cp.error();
    EXPECT_TRUE(sealed_cp->ct_eq(entry->cp.span()));
    EXPECT_EQ(grant.grant.granted_at, kLater);
}

// The keep list is tried in all 24 orders; grants and hash must come out the same each time.
TEST(PersonaRotation, GrantsAndTheirHashFollowTheGranteesNotTheInputOrder) {
    Fixture f;
    std::vector<GrantKeep> keep = {{f.s.identity.verified, Role::Owner},
                                   {f.b.verified, Role::Manager},
                                   {f.c.verified, Role::Viewer},
                                   {f.d.verified, Role::Viewer}};
    // Every order of the four, keep[0] being the lowest id.
    std::vector<std::size_t> order = {0, 1, 2, 3};
    // Sorting first makes next_permutation start from the smallest order and so visit every
    // permutation once.
    std::ranges::sort(order);
    do {
        std::vector<GrantKeep> given;
        for (std::size_t i : order) given.push_back(keep[i]);
        f.request.keep = given;
        auto r = f.prepare();
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->grants().size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Ascending grantees, each with its own role.
            EXPECT_EQ(r->grants()[i].grant.grantee_user_id, keep[i].grantee.user_id);
            EXPECT_EQ(r->grants()[i].grant.role, keep[i].role);
            EXPECT_EQ(r->grants()[i].grant.cp_version, 5u);
        }
        // The hash as the backend recomputes it from the stored grants,
        // which it reads in grantee order.
        std::vector<Bytes> records;
        // The hash input is each grant's encoded record with its signature, taken in grantee order
        // for persona kPersona and version 5.
        for (const auto& g : r->grants()) records.push_back(g.grant.encode().value());
        std::vector<hashes::GrantSetGrant> stored;
        for (std::size_t i = 0; i < 4; ++i) stored.push_back({records[i], r->grants()[i].sig});
        auto expected = hashes::grant_set_hash(kPersona, 5, stored);
        ASSERT_TRUE(expected) << expected.error();
        EXPECT_EQ(r->grant_set_hash(), *expected);
    } while (std::ranges::next_permutation(order).found);
}

TEST(PersonaRotation, KeepAndRevokedRules) {
    Fixture f;
    const VerifiedIdentity& me = f.s.identity.verified;
    const VerifiedIdentity& b = f.b.verified;
    const VerifiedIdentity& c = f.c.verified;
    struct Case {
        std::string name;
        std::vector<GrantKeep> keep;
        std::vector<Id> revoked;
        std::optional<VaultError> error;  // none: prepares
    };
    // keep must include the rotating user, name each grantee once and hold at most one Owner.
    // Revoked ids must be strictly ascending, not kept and not the rotating user. Keeping no owner
    // at all is allowed.
    const std::vector<Case> cases = {
        {"only the rotating user", {{me, Role::Owner}}, {}, std::nullopt},
        {"no owner kept", {{me, Role::Manager}, {b, Role::Viewer}}, {}, std::nullopt},
        {"revoked ascending", {{me, Role::Owner}}, {make_id(0x50), make_id(0x60)}, std::nullopt},
        {"rotating user missing", {{b, Role::Owner}}, {}, VaultError::Arg},
        {"grantee twice", {{me, Role::Owner}, {b, Role::Viewer}, {b, Role::Manager}}, {}, VaultError::Arg},
        {"kept and revoked", {{me, Role::Owner}, {c, Role::Viewer}}, {make_id(0x30)}, VaultError::Arg},
        {"revoked descending", {{me, Role::Owner}}, {make_id(0x60), make_id(0x50)}, VaultError::Arg},
        {"revoked twice", {{me, Role::Owner}}, {make_id(0x50), make_id(0x50)}, VaultError::Arg},
        {"two owners", {{me, Role::Owner}, {b, Role::Owner}}, {}, VaultError::Arg},
        {"the rotating user revoked", {{me, Role::Owner}}, {kUser}, VaultError::Arg},
    };
    for (const auto& c : cases) {
        f.request.keep = c.keep;
        f.request.revoked_user_ids = c.revoked;
        auto got = f.prepare();
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            // On success the record's revoked list equals the request's exactly.
            EXPECT_EQ(got->record().revoked_user_ids, c.revoked) << c.name;
        }
    }
}

// Owner may always rotate, Manager only when has_owner is false, and Viewer never; a denied
// rotation fails with Perm.
TEST(PersonaRotation, Permission) {
    struct Case {
        Role role;
        bool has_owner;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {Role::Owner, true, true},     {Role::Owner, false, true},    {Role::Manager, false, true},
        {Role::Manager, true, false},  {Role::Viewer, false, false},  {Role::Viewer, true, false},
    };
    for (const auto& c : cases) {
        Fixture f(c.role);
        f.request.has_owner = c.has_owner;
        // Every case keeps the rotating user as Manager, so the keep rules pass the same way and
        // only the role and has_owner vary.
        f.request.keep = {{f.s.identity.verified, Role::Manager}};
        auto got = f.prepare();
        const std::string name = std::string(role_name(c.role)) + (c.has_owner ? " with owner" : " without owner");
        if (c.allowed) {
            EXPECT_TRUE(got) << name << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << name;
            EXPECT_EQ(got.error(), VaultError::Perm) << name;
        }
    }
    // Permission is decided before the keep list is looked at.
    Fixture f(Role::Viewer);
    // An empty keep list would fail with Arg, but a Viewer is refused with Perm first.
    f.request.keep = {};
    EXPECT_EQ(f.prepare().error(), VaultError::Perm);
}

TEST(PersonaRotation, StaleRowsAndVersions) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> change;
        VaultError error;
    };
    // Each case changes one thing in a valid fixture, so the error named is the first check that
    // fails for it.
    const std::vector<Case> cases = {
        {"no key", [](Fixture& f) { f.request.persona_id = make_id(0x71); }, VaultError::GrantMissing},
        {"backend holds a newer key", [](Fixture& f) { f.request.cp_version = 5; }, VaultError::RotateStale},
        // Below the watermark is a rollback before it is stale.
        {"key below watermark", [](Fixture& f) { f.request.cp_version = 3; }, VaultError::Rollback},
        {"profile below watermark", [](Fixture& f) { f.request.profile_version = 1; }, VaultError::Rollback},
        // Staleness comes before permission and the keep rules.
        {"stale before keep rules",
         [](Fixture& f) {
             // The request says the backend is at version 5 while the session holds 4, so the
             // rotation would start from an old key.
             f.request.cp_version = 5;
             f.request.keep = {};
         },
         VaultError::RotateStale},
        {"document of another key version",
         [](Fixture& f) {
             // A document claiming key version 3 while the rotation starts from 4.
             RotDoc d = f.document(0x81, 1);
             d.cp_version = 3;
             f.request.documents = {d};
         },
         VaultError::RotateStale},
        {"document listed twice",
         [](Fixture& f) {
             // The same document twice counts as stale input, even with a valid document between
             // the two.
             RotDoc d = f.document(0x81, 1);
             f.request.documents = {d, f.document(0x82, 1), d};
         },
         VaultError::RotateStale},
        {"wrap under another key",
         [](Fixture& f) {
             RotDoc d = f.document(0x81, 1);
             // The wrap does not open under the current key, and this is reported as RotateStale
             // rather than an AEAD error.
             d.dek_wrap = wrap(Key32::random(), d.document_id, kCp, 1, Bytes(32, 7));
             // A valid document comes first, so the check covers every document, not only the
             // first.
             f.request.documents = {f.document(0x80, 1), d};
         },
         VaultError::RotateStale},
        {"wrap of another DEK version",
         [](Fixture& f) {
             RotDoc d = f.document(0x81, 1);
             // The wrap was made for DEK version 1, so claiming 2 changes the associated data and
             // opening fails.
             d.dek_version = 2;
             f.request.documents = {d};
         },
         VaultError::RotateStale},
        {"wrap of another document",
         [](Fixture& f) {
             RotDoc d = f.document(0x81, 1);
             // The wrap was made for document 0x81, so naming 0x83 changes the associated data and
             // opening fails.
             d.document_id = make_id(0x83);
             f.request.documents = {d};
         },
         VaultError::RotateStale},
        {"profile under another version",
         [](Fixture& f) {
             // Sealed for profile version 3 while the request says 2, so the profile fails to
             // open: ProfileAead.
             f.request.profile_ct = envelope::aead::seal(f.cp(), kProfile, Aad::Profile{kPersona, kCp, 3}).value();
         },
         VaultError::ProfileAead},
        {"profile not valid",
         [](Fixture& f) {
             // Correct key and versions, but "{}" fails the profile schema.
             f.request.profile_ct = envelope::aead::seal(f.cp(), bytes_of("{}"), Aad::Profile{kPersona, kCp, 2}).value();
         },
         VaultError::ProfileSchema},
        {"kept grantee not pinned",
         [](Fixture& f) {
             // A grantee this session never observed has no pin.
             const TestIdentity stranger = vault_test::make_identity(make_id(0x90), 1);
             f.request.keep.push_back({stranger.verified, Role::Viewer});
         },
         VaultError::PeerUnverified},
        {"kept grantee with other keys than pinned",
         [](Fixture& f) {
             // Same user id as b but identity version 2, whose keys differ from the pinned
             // version-1 keys.
             const TestIdentity newer = vault_test::make_identity(make_id(0x20), 2);
             f.request.keep.push_back({newer.verified, Role::Viewer});
         },
         VaultError::PeerUnverified},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.change(f);
        auto got = f.prepare();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

// A version already at the uint32 maximum cannot be incremented; prepare refuses with Arg.
TEST(PersonaRotation, TheLastVersionsCannotGrow) {
    const std::uint32_t max = 4294967295u;
    {
        Fixture f;
        // Replaces the version-4 entry with a maximum-version key; the profile is resealed under
        // that key, which f.cp() now returns, so only the version overflow remains to fail.
        f.s.session.put_cp(kPersona, kFamily, Role::Owner, max, Key32::random());
        f.request.cp_version = max;
        f.request.profile_ct = envelope::aead::seal(f.cp(), kProfile, Aad::Profile{kPersona, max, kProfileVersion}).value();
        EXPECT_EQ(f.prepare().error(), VaultError::Arg);
    }
    {
        Fixture f;
        // The key stays at 4, and only the profile version is at the maximum.
        f.request.profile_version = max;
        EXPECT_EQ(f.prepare().error(), VaultError::Arg);
    }
}

// The documents are given as 0x83, 0x81, 0x82 with DEK versions 7, 1 and 2. The wraps keep that
// order and each DEK version, and only the key version moves to 5.
TEST(PersonaRotation, DekWrapsMoveToTheNewKeyInInputOrder) {
    Fixture f;
    Bytes dek_a, dek_b, dek_c;
    f.request.documents = {f.document(0x83, 7, &dek_a), f.document(0x81, 1, &dek_b), f.document(0x82, 2, &dek_c)};
    auto r = f.prepare();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->dek_wraps().size(), 3u);
    // Copied out before commit consumes r.
    const std::vector<RotDekWrap> wraps(r->dek_wraps().begin(), r->dek_wraps().end());
    ASSERT_TRUE(std::move(*r).commit(f.s.session));
    const Key32& new_cp = f.cp();

    const std::vector<std::pair<std::uint32_t, const Bytes*>> expected = {{7, &dek_a}, {1, &dek_b}, {2, &dek_c}};
    for (std::size_t i = 0; i < wraps.size(); ++i) {
        const RotDekWrap& w = wraps[i];
        EXPECT_EQ(w.document_id, f.request.documents[i].document_id);
        EXPECT_EQ(w.dek_version, expected[i].first);
        EXPECT_EQ(w.cp_version, 5u);
        auto dek = envelope::aead::open(w.dek_wrap, new_cp, Aad::DekWrap{w.document_id, kPersona, 5, w.dek_version});
        ASSERT_TRUE(dek) << dek.error();
        EXPECT_TRUE(dek->ct_eq(*expected[i].second));
        // Versions 4 and 6 fail, so each new wrap is bound to key version 5.
        for (std::uint32_t other : {4u, 6u}) {
            EXPECT_EQ(envelope::aead::open(w.dek_wrap, new_cp, Aad::DekWrap{w.document_id, kPersona, other, w.dek_version}).error(),
                      VaultError::AeadAuth);
        }
    }
}

// Reinforced mode sets set_rekey_pending in both the prepared result and its payload, and the
// signed record carries the mode either way.
TEST(PersonaRotation, ReinforcedModeAsksForRekeying) {
    for (RotationMode mode : {RotationMode::Standard, RotationMode::Reinforced}) {
        Fixture f;
        f.request.mode = mode;
        auto r = f.prepare();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->set_rekey_pending(), mode == RotationMode::Reinforced);
        EXPECT_EQ(r->payload().set_rekey_pending, mode == RotationMode::Reinforced);
        EXPECT_EQ(CpRotation::decode(r->rotation_message().value()).value().mode, mode);
    }
}

TEST(PersonaRotation, CommitRefusesAKeyThatChangedMeanwhile) {
    {
        // Another rotation (an accepted grant of key 5) came first.
        Fixture f;
        auto r = f.prepare().value();
        // Moves the session to version 5 between prepare and commit. commit no longer finds the
        // key version 4 it was prepared from, returns GrantContext, and leaves the key and the
        // profile watermark as they were.
        ASSERT_TRUE(f.s.session.replace_cp(kPersona, 5, Key32::random()));
        const Bytes in_place = key_bytes(f.cp());
        EXPECT_EQ(std::move(r).commit(f.s.session).error(), VaultError::GrantContext);
        EXPECT_EQ(f.s.session.cp_entry(kPersona)->cp_version, 5u);
        EXPECT_TRUE(f.cp().ct_eq(in_place));
        EXPECT_EQ(f.s.session.watermarks().get(persona_object(), Counter::ProfileVersion), kProfileVersion);
    }
    {
        // The device already saw a later profile of the persona.
        Fixture f;
        auto r = f.prepare().value();
        const Bytes old_key = key_bytes(f.cp());
        // Profile watermark 9 is above the prepared profile version 3. commit refuses with
        // Rollback before changing anything, so the key and the CpVersion watermark stay at 4.
        f.s.session.apply_watermark({9, persona_object(), Counter::ProfileVersion});
        EXPECT_EQ(std::move(r).commit(f.s.session).error(), VaultError::Rollback);
        EXPECT_EQ(f.s.session.cp_entry(kPersona)->cp_version, 4u);
        EXPECT_TRUE(f.cp().ct_eq(old_key));
        EXPECT_EQ(f.s.session.watermarks().get(persona_object(), Counter::CpVersion), 4u);
    }
}

TEST(TripRekey, TripPartsMoveToTheNewKeyInInputOrder) {
    Fixture f;
    auto r = f.prepare().value();
    const Bytes dek1(32, 0x31), dek2(32, 0x32);
    const std::vector<RotTripPart> parts = {
        {make_id(0xB2), wrap(f.cp(), make_id(0xB2), kCp, 3, dek1), 3, kCp},
        {make_id(0xB1), wrap(f.cp(), make_id(0xB1), kCp, 1, dek2), 1, kCp},
    };
    // Runs before commit, while the session still holds key 4, which opens the input wraps. The
    // rewrapped parts come out in input order, B2 then B1.
    auto out = trip::rekey_trip_parts(f.s.session, r, parts);
    ASSERT_TRUE(out) << out.error();
    // An empty list of parts gives an empty result, not an error.
    EXPECT_TRUE(trip::rekey_trip_parts(f.s.session, r, {}).value().empty());
    ASSERT_TRUE(std::move(r).commit(f.s.session));
    ASSERT_EQ(out->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const RotTripDekWrap& w = (*out)[i];
        EXPECT_EQ(w.trip_part_id, parts[i].trip_part_id);
        EXPECT_EQ(w.dek_version, parts[i].dek_version);
        EXPECT_EQ(w.cp_version, 5u);
        // After commit f.cp() is the new key, and each wrap opens under it with version 5 in the
        // associated data.
        auto dek = envelope::aead::open(w.dek_wrap, f.cp(), Aad::DekWrap{w.trip_part_id, kPersona, 5, w.dek_version});
        ASSERT_TRUE(dek) << dek.error();
        EXPECT_TRUE(dek->ct_eq(i == 0 ? dek1 : dek2));
    }
}

TEST(TripRekey, Refusals) {
    struct Case {
        std::string name;
        std::function<std::vector<RotTripPart>(Fixture&)> parts;
        std::function<void(Fixture&)> before;  // a change of the session after the prepare
        VaultError error;
    };
    // Each part's DEK is 32 bytes filled with the id's first byte, wrapped under the current key
    // at versions 4 and 1.
    auto part = [](Fixture& f, std::uint8_t first) {
        return RotTripPart{make_id(first), wrap(f.cp(), make_id(first), kCp, 1, Bytes(32, first)), 1, kCp};
    };
    const std::vector<Case> cases = {
        {"part of another key version",
         [&](Fixture& f) {
             auto p = part(f, 0xB1);
             p.cp_version = 3;
             return std::vector{p};
         },
         nullptr, VaultError::RotateStale},
        {"part twice", [&](Fixture& f) { return std::vector{part(f, 0xB1), part(f, 0xB2), part(f, 0xB1)}; }, nullptr,
         VaultError::RotateStale},
        {"wrap that does not open",
         [&](Fixture& f) {
             auto p = part(f, 0xB1);
             // Flipping the last byte makes the wrap fail authentication, which is reported as
             // RotateStale.
             p.dek_wrap.back() ^= 1;
             return std::vector{part(f, 0xB0), p};
         },
         nullptr, VaultError::RotateStale},
        {"session rotated meanwhile", [&](Fixture& f) { return std::vector{part(f, 0xB1)}; },
         [](Fixture& f) { ASSERT_TRUE(f.s.session.replace_cp(kPersona, 5, Key32::random())); },
         VaultError::GrantContext},
        {"session without the key", [&](Fixture& f) { return std::vector{part(f, 0xB1)}; },
         [](Fixture& f) { f.s = Unlocked{}; }, VaultError::GrantMissing},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.prepare().value();
        const auto parts = c.parts(f);
        // before runs after prepare and after the parts were wrapped under the old key, so only
        // rekey_trip_parts sees the changed session.
        if (c.before) c.before(f);
        auto got = trip::rekey_trip_parts(f.s.session, r, parts);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(EmergencyRegrant, ReissuesUnderTheNewKeyInInputOrder) {
    Fixture f;
    auto r = f.prepare().value();
    // Given c before b; the output keeps this order rather than sorting by grantee.
    const std::vector<RotEmergencyGrant> grants = {{f.c.verified, kCp, Role::Viewer}, {f.b.verified, kCp, Role::Manager}};
    // The grant time passed here is used as granted_at, separately from the rotation's own time.
    auto out = persona_rotate::regrant_emergency(f.s.session, r, grants, kLater + 5);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(std::move(r).commit(f.s.session));
    ASSERT_EQ(out->size(), 2u);
    const TestIdentity* holders[] = {&f.c, &f.b};
    for (std::size_t i = 0; i < 2; ++i) {
        const GrantRecord& g = (*out)[i].grant;
        EXPECT_EQ(g.grantee_user_id, grants[i].grantee.user_id);
        EXPECT_EQ(g.role, grants[i].role);
        EXPECT_EQ(g.cp_version, 5u);
        EXPECT_EQ(g.family_id, kFamily);
        EXPECT_EQ(g.granted_at, kLater + 5);
        // Each reissued grant is signed by the rotating user.
        EXPECT_TRUE(envelope::signed_::verify_signature(g.encode().value(), (*out)[i].sig, f.s.identity.sk.public_key()));
        // The sealed key opens with that holder's ik under persona, grantee, version 5 and role,
        // and it equals the committed key.
        auto cp = envelope::sealed::open_cp_grant(g.cp_grant, holders[i]->ik, {kPersona, g.grantee_user_id, 5, g.role});
        ASSERT_TRUE(cp) << cp.error();
        EXPECT_TRUE(cp->ct_eq(f.cp().span()));
    }
}

TEST(EmergencyRegrant, Refusals) {
    struct Case {
        std::string name;
        std::function<std::vector<RotEmergencyGrant>(Fixture&)> grants;
        VaultError error;
    };
    // An Owner grant or one to the rotating user is refused with Arg. A key version other than the
    // prepared old one, or a repeated contact, is refused with RotateStale before the role is
    // looked at. An unpinned contact is refused with PeerUnverified.
    const std::vector<Case> cases = {
        {"owner", [](Fixture& f) { return std::vector<RotEmergencyGrant>{{f.b.verified, kCp, Role::Owner}}; },
         VaultError::Arg},
        {"the rotating user",
         [](Fixture& f) { return std::vector<RotEmergencyGrant>{{f.s.identity.verified, kCp, Role::Viewer}}; },
         VaultError::Arg},
        {"another key version",
         [](Fixture& f) { return std::vector<RotEmergencyGrant>{{f.b.verified, 3, Role::Viewer}}; },
         VaultError::RotateStale},
        // The version and the repeat are checked before the role.
        {"another key version, owner",
         [](Fixture& f) { return std::vector<RotEmergencyGrant>{{f.b.verified, 5, Role::Owner}}; },
         VaultError::RotateStale},
        {"contact twice",
         [](Fixture& f) {
             return std::vector<RotEmergencyGrant>{{f.b.verified, kCp, Role::Viewer}, {f.b.verified, kCp, Role::Owner}};
         },
         VaultError::RotateStale},
        // Every grant is checked before any is made.
        {"unpinned contact before an owner",
         [](Fixture& f) {
             // The stranger comes first, but the Owner grant after it makes the result Arg, so the
             // role rules run over the whole list before any pin is checked.
             const TestIdentity stranger = vault_test::make_identity(make_id(0x90), 1);
             return std::vector<RotEmergencyGrant>{{stranger.verified, kCp, Role::Viewer},
                                                   {f.b.verified, kCp, Role::Owner}};
         },
         VaultError::Arg},
        {"unpinned contact",
         [](Fixture&) {
             const TestIdentity stranger = vault_test::make_identity(make_id(0x90), 1);
             return std::vector<RotEmergencyGrant>{{stranger.verified, kCp, Role::Viewer}};
         },
         VaultError::PeerUnverified},
    };
    // Each case prepares afresh, so no refused call can affect the next case.
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.prepare().value();
        auto got = persona_rotate::regrant_emergency(f.s.session, r, c.grants(f), kLater);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    Fixture f;
    auto r = f.prepare().value();
    // With the session rotated after prepare, even an empty list is refused with GrantContext, so
    // the session is checked before the grants.
    ASSERT_TRUE(f.s.session.replace_cp(kPersona, 5, Key32::random()));
    EXPECT_EQ(persona_rotate::regrant_emergency(f.s.session, r, {}, kLater).error(), VaultError::GrantContext);
}

}  // namespace
}  // namespace vault_core
