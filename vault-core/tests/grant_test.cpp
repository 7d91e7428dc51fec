/*
 * Tests the creation and acceptance of persona grants: one user seals a persona key to a pinned
 * grantee, signs the record, and the grantee's session checks and stores it. A shared World builds
 * identities, rotation records and a granting session once; each test opens fresh grantee sessions
 * from it so that acceptance state never leaks between cases. Acceptance runs in two steps:
 * prepare_grant checks everything without touching the session, and commit on the prepared result
 * then stores the key, pin and watermarks. The tests cover the fields and sealing of a new grant,
 * its signature checked by Python's Ed25519, the order of refusals, the commit step and debug
 * text.
 */
#include "vault-core/src/grant.hpp"

#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"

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
using vault_test::from_hex;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::open_session;
using vault_test::TestIdentity;
using vault_test::to_hex;

// Grant time 9000 lies before the rotation time 9500, and both lie before the acceptance time
// 10000; the rotation rows depend on this ordering.
constexpr std::uint64_t kNow = 10'000;
constexpr std::uint64_t kGrantedAt = 9'000;
constexpr std::uint64_t kRotatedAt = 9'500;
// Persona key version 3; the watermark rows raise the floor to 4 to force a rollback refusal.
constexpr std::uint32_t kCpVersion = 3;
constexpr std::uint32_t kProfileVersion = 2;

const vault_test::Id kAlice = make_id(0x10);
const vault_test::Id kBob = make_id(0x20);
const vault_test::Id kCarol = make_id(0x30);
const vault_test::Id kPersona = make_id(0x70);
const vault_test::Id kFamily = make_id(0xF0);

// Re-signs a grant after a test has changed its fields, so the signature check passes and a later
// check is reached; value() assumes the changed grant still encodes.
Bytes signature_of(const GrantRecord& grant, const SignKeyPair& sk) {
    const auto sig = envelope::signed_::sign_message(grant.encode().value(), sk);
    return Bytes(sig.begin(), sig.end());
}

// Alice holds persona P (key version 3, profile version 2) and grants it to
// Bob as manager; Bob's session accepts. Alice's later keys, Bob's later
// keys and Carol stand in for everyone else.
struct World {
    // Version 2 keys for Alice and Bob serve as the keys after a rotation; the rotation records
    // link Alice's version 1 keys to version 2 at kRotatedAt.
    TestIdentity alice = make_identity(kAlice, 1);
    TestIdentity alice2 = make_identity(kAlice, 2);
    TestIdentity bob = make_identity(kBob, 1);
    TestIdentity bob2 = make_identity(kBob, 2);
    TestIdentity carol = make_identity(kCarol, 1);
    RotationRecord alice_compromise = vault_test::rotation(alice, alice2, RotationReason::Compromise, kRotatedAt);
    RotationRecord alice_routine = vault_test::rotation(alice, alice2, RotationReason::Routine, kRotatedAt);
    CoreSession alice_session = open_session(alice);
    // Alice's session receives persona P as owner with key version 3; the grant's sealed key and
    // the profile ciphertext are both made under persona.cp.
    vault_test::TestPersona persona =
        vault_test::give_persona(alice_session, kPersona, kFamily, Role::Owner, kCpVersion);

    // Alice must have pinned Bob before create_grant will seal a key to him; it refuses a grantee
    // it has never observed.
    World() { EXPECT_TRUE(alice_session.pins().observe_peer(bob.verified, {}, kNow).has_value()); }

    // Each call creates and signs a new manager grant at kGrantedAt and pairs it with a persona
    // row matching the grant's key version, plus Alice's version 1 keys record. Since the grant is
    // for a peer, the granter record is needed, and no rotations are supplied.
    GrantAcceptRequest request() const {
        auto created = alice_session.create_grant(bob.verified, kPersona, Role::Manager, kGrantedAt).value();
        return GrantAcceptRequest{
            .grant = created.grant,
            .sig = Bytes(created.sig.begin(), created.sig.end()),
            .persona = {kPersona, kFamily, kCpVersion, kProfileVersion, profile(persona.cp)},
            .granter = alice.record,
            .granter_rotations = {},
            .now = kNow,
        };
    }

    // The profile ciphertext is bound to the persona, key version 3 and profile version 2, so a
    // change to any of these, or to the key, stops it opening.
    Bytes profile(const Key32& cp, std::string_view json = vault_test::profile_json()) const {
        return vault_test::seal_profile(cp, kPersona, kCpVersion, kProfileVersion, json);
    }
};

// Built once on first use and shared by every test; tests read from it and open their own sessions
// instead of changing it.
World& world() {
    static World w;
    return w;
}

TEST(Grant, CreateBuildsASignedSealedRecordForThePinnedGrantee) {
    World& w = world();
    auto created = w.alice_session.create_grant(w.bob.verified, kPersona, Role::Viewer, 4242);
    ASSERT_TRUE(created.has_value()) << created.error();
    const GrantRecord& g = created->grant;
    EXPECT_EQ(g.family_id, kFamily);
    EXPECT_EQ(g.persona_id, kPersona);
    EXPECT_EQ(g.granter_user_id, kAlice);
    EXPECT_EQ(g.grantee_user_id, kBob);
    EXPECT_EQ(g.grantee_ik_pub, w.bob.ik.public_key());
    EXPECT_EQ(g.grantee_sk_pub, w.bob.sk.public_key());
    EXPECT_EQ(g.role, Role::Viewer);
    EXPECT_EQ(g.cp_version, kCpVersion);
    EXPECT_EQ(g.granted_at, 4242u);

    // Only Bob's key opens the persona key, and only in this context.
    const envelope::sealed::CpGrantContext context{kPersona, kBob, kCpVersion, Role::Viewer};
    // The context binds persona, grantee, key version and role; a different value in any of them,
    // or another private key as with Carol below, makes opening fail.
    auto cp = envelope::sealed::open_cp_grant(g.cp_grant, w.bob.ik, context);
    ASSERT_TRUE(cp.has_value()) << cp.error();
    EXPECT_TRUE(cp->ct_eq(w.persona.cp.span()));
    EXPECT_FALSE(envelope::sealed::open_cp_grant(g.cp_grant, w.carol.ik, context).has_value());

    auto envelope = created->envelope();
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    auto parsed = envelope::signed_::parse_record(*envelope, GrantRecord::kType);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(GrantRecord::decode(parsed->payload).value(), g);
    // The envelope's payload decodes back to the same record, and the trailer verifies under
    // Alice's signing key.
    EXPECT_TRUE(envelope::signed_::verify_signature(parsed->payload, parsed->trailer, w.alice.sk.public_key()).has_value());
}

TEST(Grant, CreateRefusals) {
    World& w = world();
    // A second session for Alice that has pinned Carol and then a newly made identity for Bob's
    // user id, so Bob's real keys do not match its pin.
    CoreSession impostor_pinned = open_session(w.alice);
    ASSERT_TRUE(impostor_pinned.pins().observe_peer(w.carol.verified, {}, kNow).has_value());
    vault_test::give_persona(impostor_pinned, kPersona, kFamily);
    // Bob's user id, pinned with Carol's keys.
    TestIdentity fake_bob = make_identity(kBob, 1);
    ASSERT_TRUE(impostor_pinned.pins().observe_peer(fake_bob.verified, {}, kNow).has_value());

    struct Row {
        const char* name;
        const CoreSession* granter;
        const VerifiedIdentity* grantee;
        vault_test::Id persona_id;
        VaultError want;
    };
    // GrantMissing: Alice holds no key for persona 0x71. PeerUnverified: her main session never
    // observed Carol, and the impostor session's pin for Bob does not match Bob's real keys.
    const Row rows[] = {
        {"no key for the persona", &w.alice_session, &w.bob.verified, make_id(0x71), VaultError::GrantMissing},
        {"grantee never observed", &w.alice_session, &w.carol.verified, kPersona, VaultError::PeerUnverified},
        {"grantee pinned with other keys", &impostor_pinned, &w.bob.verified, kPersona, VaultError::PeerUnverified},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = r.granter->create_grant(*r.grantee, r.persona_id, Role::Viewer, kNow);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), r.want);
    }

    // The free function is called directly, because it accepts a grant time of 0, which it refuses
    // with Arg.
    auto zero = grant::create(w.alice.sk, kAlice, w.alice_session.pins(), w.bob.verified, kFamily, kPersona,
                              Role::Viewer, 0, w.persona.cp, kNow);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), VaultError::Arg);
}

// The signed bytes rebuilt field by field in Python from the record's
// layout, the envelope split by hand, and the signature checked by
// python3-cryptography's Ed25519.
constexpr const char* kEd25519Interop = R"PY(
import sys, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.exceptions import InvalidSignature
v = dict(line.split('=', 1) for line in sys.stdin.read().split())
h = lambda k: bytes.fromhex(v[k])
domain = b'tk1/sig/grant'
payload = (struct.pack('>H', len(domain)) + domain + b'\x01' + h('family') + h('persona') + h('granter') +
           h('grantee') + h('ik') + h('sk') + bytes([int(v['role'])]) + struct.pack('>I', int(v['cp_version'])) +
           struct.pack('>Q', int(v['granted_at'])) + struct.pack('>I', len(h('cp_grant'))) + h('cp_grant'))
env = h('env')
print('envelope_layout=%d' % (env == b'TKLT\x01\x10' + struct.pack('>I', len(payload)) + payload + env[-64:]))
print('length=%d' % len(env))
key = Ed25519PublicKey.from_public_bytes(h('signer'))
def verdict(message, sig):
    try:
        key.verify(sig, message)
        return 1
    except InvalidSignature:
        return 0
print('signature=%d' % verdict(payload, env[-64:]))
print('signature_over_other_role=%d' % verdict(payload[:-160] + b'\x03' + payload[-159:], env[-64:]))
)PY";

// The Python process gets field values as hex, one key=value per line, and prints its verdicts in
// the same form for parse_lines.
TEST(Grant, EnvelopeSignatureVerifiesWithAnIndependentEd25519) {
    World& w = world();
    auto created = w.alice_session.create_grant(w.bob.verified, kPersona, Role::Manager, 1'700'000'123).value();
    const GrantRecord& g = created.grant;
    std::ostringstream in;
    in << "env=" << to_hex(created.envelope().value()) << "\nsigner=" << to_hex(w.alice.sk.public_key())
       << "\nfamily=" << to_hex(g.family_id) << "\npersona=" << to_hex(g.persona_id)
       << "\ngranter=" << to_hex(g.granter_user_id) << "\ngrantee=" << to_hex(g.grantee_user_id)
       << "\nik=" << to_hex(g.grantee_ik_pub) << "\nsk=" << to_hex(g.grantee_sk_pub)
       << "\nrole=" << static_cast<int>(g.role) << "\ncp_version=" << g.cp_version << "\ngranted_at=" << g.granted_at
       << "\ncp_grant=" << to_hex(g.cp_grant) << "\n";
    const auto out = vault_test::parse_lines(vault_test::run_python(kEd25519Interop, in.str()));
    EXPECT_EQ(out.at("envelope_layout"), "1");
    // 10 header and length bytes, 16 header bytes of the payload, 4 ids,
    // 2 keys, role, version, time, 4 + 143 for the sealed key, signature.
    EXPECT_EQ(out.at("length"), std::to_string(10 + 16 + 64 + 64 + 1 + 4 + 8 + 4 + 143 + 64));
    EXPECT_EQ(out.at("signature"), "1");
    // The same signature must not verify once the role byte becomes 3 instead of Manager's 2, so
    // the role is covered by the signature.
    EXPECT_EQ(out.at("signature_over_other_role"), "0");
}

// One row per check of an acceptance, in the order they run. Where it is
// cheap a row also breaks a later check, so that the code proves which one
// ran first.
TEST(Grant, AcceptanceChecksRunInOrder) {
    World& w = world();
    using Mutate = std::function<void(GrantAcceptRequest&)>;
    using Setup = std::function<void(CoreSession&)>;
    // Re-signing after a change keeps the signature valid, so the row reaches the check it aims at
    // rather than failing on GrantSig.
    const auto resign = [](GrantAcceptRequest& r, const SignKeyPair& sk) { r.sig = signature_of(r.grant, sk); };
    const auto by_alice = [&](Mutate m) {
        // m is copied into the returned closure, but w is captured by reference and must outlive
        // the rows, which it does as the static World.
        return [&w, m, resign](GrantAcceptRequest& r) {
            m(r);
            resign(r, w.alice.sk);
        };
    };
    // Bob's device already trusts Alice's first keys.
    const Setup pinned_alice = [&](CoreSession& s) {
        ASSERT_TRUE(s.pins().observe_peer(w.alice.verified, {}, 1).has_value());
    };
    // Offers Alice's version 2 keys with the compromise rotation from version 1, dating the grant
    // and signing it with the given key.
    const auto after_compromise = [&](std::uint64_t granted_at, const SignKeyPair& signer) {
        // signer is captured by reference; both callers pass keys held in the static World.
        return [&w, granted_at, &signer, resign](GrantAcceptRequest& r) {
            r.granter = w.alice2.record;
            r.granter_rotations = {w.alice_compromise};
            r.grant.granted_at = granted_at;
            resign(r, signer);
        };
    };
    const Key32 other_cp = Key32::random();

    struct Row {
        const char* name;
        Mutate mutate;
        Setup setup;
        VaultError want;
    };
    // Changing the grantee to Carol in the watermark rows would produce GrantNotForMe if that
    // check ran first, so Rollback proves the watermarks are checked before it.
    const Row rows[] = {
        {"persona key version below its watermark",
         [&](GrantAcceptRequest& r) { r.grant.grantee_user_id = kCarol; },
         [&](CoreSession& s) {
             // Floor 4 against the persona row's key version 3.
             s.apply_watermark({kCpVersion + 1, {WatermarkKind::Persona, kPersona}, Counter::CpVersion});
         },
         VaultError::Rollback},
        {"persona profile version below its watermark",
         [&](GrantAcceptRequest& r) { r.grant.grantee_user_id = kCarol; },
         [&](CoreSession& s) {
             // Floor 3 against profile version 2.
             s.apply_watermark({kProfileVersion + 1, {WatermarkKind::Persona, kPersona}, Counter::ProfileVersion});
         },
         VaultError::Rollback},
        {"granter's keys below their watermark",
         [&](GrantAcceptRequest& r) { r.grant.grantee_user_id = kCarol; },
         [&](CoreSession& s) {
             // Floor 2 against Alice's keys record, which is version 1.
             s.apply_watermark({2, {WatermarkKind::User, kAlice}, Counter::BundleVersion});
         },
         VaultError::Rollback},
        {"grant for another user", [&](GrantAcceptRequest& r) { r.grant.grantee_user_id = kCarol; }, {},
         VaultError::GrantNotForMe},
        {"record that does not encode",
         [&](GrantAcceptRequest& r) {
             // One byte short of the sealed key, so the record no longer encodes; removing the
             // granter, which would give Arg, shows that encoding is checked first.
             r.grant.cp_grant.pop_back();
             r.granter.reset();
         },
         {}, VaultError::EnvLength},
        {"own grant dated 301 s ahead, before its bad signature",
         [&](GrantAcceptRequest& r) {
             // With Bob as granter the grant counts as his own, so no granter keys are needed and
             // his own key verifies it.
             r.grant.granter_user_id = kBob;
             // 301 s ahead is beyond the allowed skew: SigFuture comes ahead of the three-byte
             // signature's GrantSig.
             r.grant.granted_at = kNow + 301;
             r.sig = {1, 2, 3};
         },
         {}, VaultError::SigFuture},
        {"own grant dated 300 s ahead, signed by someone else",
         [&](GrantAcceptRequest& r) {
             r.grant.granter_user_id = kBob;
             // Exactly 300 s ahead passes the time check, so the check that fails is the signature
             // check against Bob's key.
             r.grant.granted_at = kNow + 300;
             resign(r, w.alice.sk);
         },
         {}, VaultError::GrantSig},
        {"own grant with a short signature",
         [&](GrantAcceptRequest& r) {
             r.grant.granter_user_id = kBob;
             resign(r, w.bob.sk);
             // A 63-byte signature is refused as GrantSig rather than as an argument error.
             r.sig.pop_back();
         },
         {}, VaultError::GrantSig},
        {"peer grant without the granter's keys", [&](GrantAcceptRequest& r) { r.granter.reset(); }, {},
         VaultError::Arg},
        {"granter's keys of another user", [&](GrantAcceptRequest& r) { r.granter = w.carol.record; }, {},
         VaultError::IdContext},
        {"granter's keys with a broken self-signature",
         [&](GrantAcceptRequest& r) { r.granter->keys_sig[0] ^= 1; }, {}, VaultError::IdSelfsig},
        {"granter pinned with other keys and no chain", {},
         [&](CoreSession& s) {
             // A new identity for Alice's user id, pinned without a rotation chain to the keys
             // sent with the grant.
             ASSERT_TRUE(s.pins().observe_peer(make_identity(kAlice, 1).verified, {}, 1).has_value());
         },
         VaultError::PeerKeyChanged},
        {"granted at the compromise of the granter's keys", after_compromise(kRotatedAt, w.alice2.sk),
         pinned_alice, VaultError::PeerUnverified},
        {"granted before the compromise with the revoked key", after_compromise(kGrantedAt, w.alice.sk),
         pinned_alice, VaultError::SigRevokedKey},
        {"peer grant signed by someone else", [&](GrantAcceptRequest& r) { resign(r, w.carol.sk); }, {},
         VaultError::GrantSig},
        {"peer grant with a short signature", [&](GrantAcceptRequest& r) { r.sig.resize(63); }, {},
         VaultError::GrantSig},
        {"peer grant dated 301 s ahead", by_alice([](GrantAcceptRequest& r) { r.grant.granted_at = kNow + 301; }),
         {}, VaultError::SigFuture},
        {"grant made for the user's previous keys",
         by_alice([](GrantAcceptRequest& r) { r.persona.family_id = kCarol; }),
         [&](CoreSession& s) {
             ASSERT_TRUE(s.adopt_identity(vault_test::clone(w.bob2.ik), vault_test::clone(w.bob2.sk), 2,
                                          w.bob2.verified, std::nullopt, kNow)
                             .has_value());
         },
         VaultError::GrantStaleKeys},
        {"persona row of another family",
         [&](GrantAcceptRequest& r) {
             // The raised key version would give GrantOldCp; GrantContext shows that the family is
             // compared before the versions.
             r.persona.family_id = kCarol;
             r.persona.cp_version = kCpVersion + 1;
         },
         {}, VaultError::GrantContext},
        {"grant for another persona", by_alice([](GrantAcceptRequest& r) { r.grant.persona_id = make_id(0x71); }),
         {}, VaultError::GrantContext},
        {"grant older than the persona's key", [&](GrantAcceptRequest& r) { r.persona.cp_version = kCpVersion + 1; },
         {}, VaultError::GrantOldCp},
        {"grant newer than the persona's key", [&](GrantAcceptRequest& r) { r.persona.cp_version = kCpVersion - 1; },
         {}, VaultError::GrantContext},
        {"sealed key for someone else",
         by_alice([&](GrantAcceptRequest& r) {
             // Sealed to Carol's key, so Bob cannot open it; the profile under another key would
             // give ProfileAead, so GrantContext shows unsealing runs first.
             r.grant.cp_grant =
                 envelope::sealed::seal_cp_grant(w.carol.ik.public_key(), {kPersona, kBob, kCpVersion, Role::Manager},
                                       w.persona.cp)
                     .value();
             r.persona.profile_ct = w.profile(other_cp);
         }),
         {}, VaultError::GrantContext},
        {"sealed key for another role", by_alice([](GrantAcceptRequest& r) { r.grant.role = Role::Owner; }), {},
         VaultError::GrantContext},
        {"profile under another key", [&](GrantAcceptRequest& r) { r.persona.profile_ct = w.profile(other_cp); },
         {}, VaultError::ProfileAead},
        {"profile of another version", [&](GrantAcceptRequest& r) { r.persona.profile_version = kProfileVersion + 1; },
         {}, VaultError::ProfileAead},
        {"profile that is not a profile",
         [&](GrantAcceptRequest& r) { r.persona.profile_ct = w.profile(w.persona.cp, R"({"kind":"self"})"); }, {},
         VaultError::ProfileSchema},
    };

    // Built once, so every row starts from the same signed grant; each row changes a copy.
    const GrantAcceptRequest base = w.request();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh session per row keeps setups and any partial state from affecting later rows.
        CoreSession bob = open_session(w.bob);
        if (row.setup) row.setup(bob);
        GrantAcceptRequest request = base;
        if (row.mutate) row.mutate(request);
        // Copied before the call, so the comparison below sees any pin the refused call might add.
        const std::vector<Pin> pins_before(bob.pins().pins().begin(), bob.pins().pins().end());

        auto got = bob.prepare_grant(request);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), row.want);
        // Nothing of a refused grant stays behind, a first-seen granter's
        // pin included.
        EXPECT_TRUE(std::ranges::equal(bob.pins().pins(), pins_before));
        EXPECT_TRUE(bob.cps().empty());

        // The same holds for the acceptance itself, which works on a copy.
        TofuPins pins = bob.pins();
        EXPECT_FALSE(grant::accept(bob.ik(), bob.sk(), bob.user_id(), pins, request).has_value());
        EXPECT_TRUE(std::ranges::equal(pins.pins(), pins_before));
    }

    // The base request itself passes every check.
    CoreSession bob = open_session(w.bob);
    // Confirms that each refusal comes from its row's change and not from the base request.
    EXPECT_TRUE(bob.prepare_grant(base).has_value());
}

TEST(Grant, AcceptedGrantEntersTheSessionOnlyAtCommit) {
    World& w = world();
    CoreSession bob = open_session(w.bob);
    const GrantAcceptRequest request = w.request();

    // Preparing reports persona, family, version and role, but stores no key, pin or watermark.
    auto prepared = bob.prepare_grant(request);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->persona_id(), kPersona);
    EXPECT_EQ(prepared->family_id(), kFamily);
    EXPECT_EQ(prepared->cp_version(), kCpVersion);
    EXPECT_EQ(prepared->role(), Role::Manager);
    EXPECT_FALSE(bob.has_cp(kPersona));
    EXPECT_FALSE(bob.pins().get(kAlice).has_value());
    EXPECT_FALSE(bob.watermarks().get({WatermarkKind::Persona, kPersona}, Counter::CpVersion).has_value());

    // commit consumes the prepared result and only then stores the key, Alice's trust-on-first-use
    // pin and the watermarks: key version 3, profile version 2 and Alice's keys version 1.
    ASSERT_TRUE(std::move(*prepared).commit(bob).has_value());
    const SessionCp* entry = bob.cp_entry(kPersona);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->cp.ct_eq(w.persona.cp.span()));
    EXPECT_EQ(entry->family_id, kFamily);
    EXPECT_EQ(entry->cp_version, kCpVersion);
    EXPECT_EQ(entry->role, Role::Manager);
    const auto alice_pin = bob.pins().get(kAlice);
    ASSERT_TRUE(alice_pin.has_value());
    EXPECT_EQ(alice_pin->fingerprint, w.alice.verified.fingerprint);
    EXPECT_EQ(alice_pin->source, PinSource::Tofu);
    EXPECT_EQ(bob.watermarks().get({WatermarkKind::Persona, kPersona}, Counter::CpVersion), kCpVersion);
    EXPECT_EQ(bob.watermarks().get({WatermarkKind::Persona, kPersona}, Counter::ProfileVersion), kProfileVersion);
    EXPECT_EQ(bob.watermarks().get({WatermarkKind::User, kAlice}, Counter::BundleVersion), 1u);
}

TEST(Grant, AcceptsOwnGrantsAndGrantsMadeBeforeARoutineRotation) {
    World& w = world();
    // Bob grants the persona to himself (as a rotation re-grants it).
    CoreSession granter = open_session(w.bob);
    const vault_test::TestPersona own = vault_test::give_persona(granter, kPersona, kFamily, Role::Owner, kCpVersion);
    auto own_grant = granter.create_grant(w.bob.verified, kPersona, Role::Owner, kNow + 300).value();
    GrantAcceptRequest own_request{
        .grant = own_grant.grant,
        .sig = Bytes(own_grant.sig.begin(), own_grant.sig.end()),
        .persona = {kPersona, kFamily, kCpVersion, kProfileVersion, w.profile(own.cp)},
        .granter = std::nullopt,
        .granter_rotations = {},
        .now = kNow,
    };

    // Alice's grant from before her routine rotation still holds.
    GrantAcceptRequest rotated = w.request();
    // A grant dated 9000 is accepted with Alice's version 2 record and a routine rotation at 9500;
    // unlike the compromise row above, the old key still counts for grants made before the
    // rotation.
    rotated.granter = w.alice2.record;
    rotated.granter_rotations = {w.alice_routine};

    // An own grant sent with a keys record nobody checks: a forged version
    // in it must not raise the own watermark, or the next unlock would fail.
    GrantAcceptRequest own_with_forged_keys = own_request;
    // Version 4000000000, Carol's key and a newly generated signing key under Bob's user id; Bob's
    // own watermark must stay at 1 after the commit.
    own_with_forged_keys.granter =
        PublicKeysRecord::sign(kBob, 4'000'000'000u, w.carol.ik.public_key(), SignKeyPair::generate(), 1).value();

    for (const GrantAcceptRequest* request : {&own_request, &rotated, &own_with_forged_keys}) {
        CoreSession bob = open_session(w.bob);
        // Every request runs in a new session that has pinned Alice's version 1 keys.
        ASSERT_TRUE(bob.pins().observe_peer(w.alice.verified, {}, 1).has_value());
        auto prepared = bob.prepare_grant(*request);
        ASSERT_TRUE(prepared.has_value()) << prepared.error();
        ASSERT_TRUE(std::move(*prepared).commit(bob).has_value());
        EXPECT_TRUE(bob.has_cp(kPersona));
        EXPECT_EQ(bob.watermarks().get({WatermarkKind::User, kBob}, Counter::BundleVersion), 1u);
    }
}

TEST(Grant, CommitAfterAnIdentityRotationIsRefused) {
    World& w = world();
    CoreSession bob = open_session(w.bob);
    auto prepared = bob.prepare_grant(w.request());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // The identity is changed between prepare and commit, so the prepared grant was checked
    // against keys the session no longer has.
    ASSERT_TRUE(bob.adopt_identity(vault_test::clone(w.bob2.ik), vault_test::clone(w.bob2.sk), 2, w.bob2.verified,
                                   std::nullopt, kNow)
                    .has_value());
    const std::vector<Pin> pins_before(bob.pins().pins().begin(), bob.pins().pins().end());

    auto committed = std::move(*prepared).commit(bob);
    ASSERT_FALSE(committed.has_value());
    // A commit that is refused stores neither the key nor any pin.
    EXPECT_EQ(committed.error(), VaultError::Session);
    EXPECT_FALSE(bob.has_cp(kPersona));
    EXPECT_TRUE(std::ranges::equal(bob.pins().pins(), pins_before));
}

TEST(Grant, DebugTextsShowNoKeyBytes) {
    World& w = world();
    CoreSession bob = open_session(w.bob);
    auto prepared = bob.prepare_grant(w.request()).value();
    std::ostringstream text;
    // Only the key version appears; the persona key itself is left out of the text.
    text << prepared;
    EXPECT_EQ(text.str(), "PreparedGrantAcceptance(cp_version=3)");

    // grant::accept is called on a copy of the pins; its result shows role and key version, and
    // carries the decoded profile and its version.
    TofuPins pins = bob.pins();
    auto accepted = grant::accept(w.bob.ik, w.bob.sk, kBob, pins, w.request()).value();
    std::ostringstream accepted_text;
    accepted_text << accepted;
    EXPECT_EQ(accepted_text.str(), "GrantAccepted(role=" + std::string(role_name(Role::Manager)) + ", cp_version=3)");
    EXPECT_EQ(accepted.profile.kind, profile::ProfileKind::SelfProfile);
    EXPECT_EQ(accepted.profile_version, kProfileVersion);
}

}  // namespace
}  // namespace vault_core
