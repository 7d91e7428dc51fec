// Personas, grants and fingerprints on the core object: each operation runs
// on real sessions over a real database, and every peer key it trusts is the
// one the user pinned or verified.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_core::Pin;
using vault_core::PinSource;
using vault_test::error_of;
using vault_test::Id;
using vault_test::keys_row;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::must;
using vault_test::TestAccount;
using vault_test::TestIdentity;
using vault_test::upper;
using vault_test::VaultDevice;

// One fixed clock value is passed as `now` to every call, so the timestamps in grants and pins can
// be compared exactly; later steps use offsets such as kNow + 5 to show which call wrote a field.
constexpr std::uint64_t kNow = 60'000;
// The exact error, code and message both, that mutating calls return while a prepared operation is
// still open on the session; comparisons use PlatformError equality, so any change to the text
// breaks them.
const PlatformError kRefusedMutation("E_SESSION",
                                     "mutación rechazada: hay una operación preparada pendiente en esta sesión");
// The error a second prepare returns while the first is neither committed nor aborted; this is a
// different message from kRefusedMutation, so the two cases can be told apart.
const PlatformError kAlreadyPending("E_SESSION",
                                    "ya hay una operación preparada pendiente en esta sesión (commit o abort primero)");

// Errors that come from the core carry only their code, with "vault-core" as the message, so a
// test can match them by code alone.
PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

// Copies the secure text into a plain string so EXPECT_EQ can compare it and print it on failure.
std::string json_of(const SecureText& t) { return std::string(t.view()); }

// The fingerprint's display form computed by hashlib's BLAKE2b from the
// bytes of the canonical message, with its own base-32 writer.
std::vector<std::string> python_fingerprints(const std::vector<const TestIdentity*>& ids) {
    // The script builds its message as a two-byte big-endian domain length, the domain, one 0x01
    // byte, then user id, ik and sk bytes. It takes the first 25 digest bytes (200 bits) as one
    // integer and reads 40 five-bit symbols from the top: shift 195 for k=0, down to 0 for k=39.
    // It prints them as eight groups of five.
    static const std::string kScript = R"(
import hashlib, sys
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
domain = b"tk1/hash/fingerprint"
for line in sys.stdin.read().split():
    uid, ik, sk = (bytes.fromhex(p) for p in line.split(":"))
    msg = len(domain).to_bytes(2, "big") + domain + b"\x01" + uid + ik + sk
    prefix = int.from_bytes(hashlib.blake2b(msg, digest_size=32).digest()[:25], "big")
    symbols = "".join(alphabet[(prefix >> (195 - 5 * k)) & 31] for k in range(40))
    print(" ".join(symbols[i:i + 5] for i in range(0, 40, 5)))
)";
    // Each identity becomes one stdin line of three hex fields joined by ':', which the script
    // splits back into bytes; stdin order is the order of the output lines.
    std::ostringstream in;
    for (const auto* id : ids) {
        in << vault_test::to_hex(id->user_id) << ':' << vault_test::to_hex(id->verified.ik_pub) << ':'
           << vault_test::to_hex(id->verified.sk_pub) << '\n';
    }
    std::istringstream out(vault_test::run_python(kScript, in.str()));
    std::vector<std::string> lines;
    // One output line per identity, in input order, so the result can be indexed like `ids`.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

// Alice is unlocked on device D1 before each test; Bob exists only as an account whose public keys
// are handed in as rows; `family` is a fixed family id.
class Personas : public ::testing::Test {
protected:
    TestAccount alice = make_account(make_id(0xA1));
    TestAccount bob = make_account(make_id(0xB1));
    VaultDevice device{make_id(0xD1)};
    Handle session = device.unlock(alice);
    const Id family = make_id(0xF1);
    const std::string family_text = uuid::format(family);

    // A persona of `kind` created and committed by the session.
    PersonaPrepared create_persona(std::string_view kind = "self") {
        // Prepare and commit must come in this order: a prepared creation left open would make
        // later mutations fail with kRefusedMutation.
        auto created =
            must(device.platform->persona_prepare_create(session, family_text, vault_test::profile_json(kind), kNow));
        must(device.platform->prepared_commit(session, created.prepared));
        return created;
    }

    // A lookup shared by both the session's pins and the pins decoded from disk.
    static std::optional<Pin> pin_of(const vault_core::TofuPins& pins, const Id& user) { return pins.get(user); }
};

// Carol is made with bundle version 3, so the check covers a peer whose keys are not a first
// version. expected[0] is Alice's and expected[1] is Carol's, following the vector order.
TEST_F(Personas, FingerprintsMatchAnIndependentBlake2b) {
    const TestIdentity carol = make_identity(make_id(0xC1), 3);
    const auto expected = python_fingerprints({&alice.identity, &carol});
    ASSERT_EQ(expected.size(), 2u);

    const std::string own = must(device.platform->own_fingerprint(session));
    EXPECT_EQ(own, expected[0]);
    // Eight groups of five symbols plus seven single spaces make 47 characters; the loop then
    // requires a space at exactly positions 5, 11, 17, …, 41.
    ASSERT_EQ(own.size(), 47u);
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i] == ' ', i % 6 == 5) << "position " << i;
    EXPECT_EQ(must(device.platform->peer_fingerprint(keys_row(carol.record))), expected[1]);
}

TEST_F(Personas, PeerFingerprintChecksTheSelfSignature) {
    auto row = keys_row(bob.identity.record);
    // Flipping the low bit of the first signature byte must make the fingerprint call refuse the
    // row instead of fingerprinting unsigned keys.
    row.keys_sig[0] ^= 1;
    EXPECT_EQ(error_of(device.platform->peer_fingerprint(row)), core_error("E_ID_SELFSIG"));
    row = keys_row(bob.identity.record);
    // A malformed user id is caught by the UUID parser, which reports E_ARG with its own message,
    // not the core's.
    row.user_id = "not-an-id";
    EXPECT_EQ(error_of(device.platform->peer_fingerprint(row)), PlatformError("E_ARG", "uuid: formato"));
}

TEST_F(Personas, PeerVerifyOobAcceptsWhatPeopleTypeAndPinsOnDiskAtOnce) {
    const std::string shown = must(device.platform->peer_fingerprint(keys_row(bob.identity.record)));
    std::string lower = shown;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare;
    std::string dashed;
    for (char c : shown) {
        if (c != ' ') bare += c;
        dashed += c == ' ' ? '-' : c;
    }
    // Five typings of one fingerprint: as shown, lower-case, without spaces, with dashes, and
    // padded with whitespace. Each must verify and pin.
    for (const std::string& typed : {shown, lower, bare, dashed, "  " + shown + "\n"}) {
        SCOPED_TRACE(typed);
        // The log is cleared first so the `calls().empty()` check below sees only this verify.
        device.store->clear_log();
        must(device.platform->peer_verify_oob(session, keys_row(bob.identity.record), typed, kNow));
        const auto stored = device.stored_pins(alice);
        // The pins are read back from the database, not from the session, so this proves they were
        // written to disk before the call returned.
        ASSERT_TRUE(stored.has_value()) << "the pins were not written before the call returned";
        const std::optional<Pin> pin = pin_of(*stored, bob.identity.user_id);
        ASSERT_TRUE(pin.has_value());
        EXPECT_EQ(pin->fingerprint, bob.identity.verified.fingerprint);
        EXPECT_EQ(pin->source, PinSource::Oob);
        EXPECT_TRUE(pin->verified);
        EXPECT_TRUE(device.store->calls().empty()) << "no host call is needed";
    }
}

TEST_F(Personas, PeerVerifyOobRefusesOtherTextsAndChangesNothing) {
    // The fingerprint with its spaces removed, giving the 40 raw symbols that the cases below cut,
    // extend or alter.
    const std::string bare = [&] {
        std::string s;
        for (char c : must(device.platform->peer_fingerprint(keys_row(bob.identity.record)))) {
            if (c != ' ') s += c;
        }
        return s;
    }();
    // A genuine fingerprint of a different identity, so the mismatch case is well formed and fails
    // only on comparison.
    const TestIdentity carol = make_identity(make_id(0xC1), 1);
    const struct {
        const char* name;
        std::string typed;
        PlatformError error;
    } cases[] = {
        {"39 symbols", bare.substr(0, 39), core_error("E_ARG")},
        {"41 symbols", bare + "0", core_error("E_ARG")},
        {"a U", "U" + bare.substr(1), core_error("E_ARG")},
        {"another identity's fingerprint", must(device.platform->peer_fingerprint(keys_row(carol.record))),
         core_error("E_OOB_MISMATCH")},
    };
    // Taken once, before any case: a refused verify must not bump the generation, create the pins
    // row, or pin Bob in the session.
    const auto generation = device.generation(session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(device.platform->peer_verify_oob(session, keys_row(bob.identity.record), c.typed, kNow)),
                  c.error);
        EXPECT_EQ(device.generation(session), generation);
        EXPECT_FALSE(device.row(alice, vault_core::TofuPins::kLocalStateKind).has_value());
        EXPECT_FALSE(pin_of(device.session_pins(session), bob.identity.user_id).has_value());
    }
}

TEST_F(Personas, PeerVerifyOobReplacesAPinOfOtherKeys) {
    // Observing Bob's first keys pins them by trust on first use, so the verify below has to
    // replace an existing pin and not create one.
    must(device.platform->peer_observe(session, keys_row(bob.identity.record), {}, kNow));
    // New keys with no chain from the pinned ones: only the typed
    // fingerprint can vouch for them.
    const TestIdentity bob_new = make_identity(bob.identity.user_id, 2);
    const std::string shown = must(device.platform->peer_fingerprint(keys_row(bob_new.record)));
    must(device.platform->peer_verify_oob(session, keys_row(bob_new.record), shown, kNow + 5));
    const std::optional<Pin> pin = pin_of(*device.stored_pins(alice), bob.identity.user_id);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->fingerprint, bob_new.verified.fingerprint);
    // The replaced pin takes its version and time from the new bundle and from the verifying call
    // (kNow + 5), not from the old pin.
    EXPECT_EQ(pin->bundle_version, 2u);
    EXPECT_EQ(pin->pinned_at, kNow + 5);
    EXPECT_EQ(pin->source, PinSource::Oob);
}

TEST_F(Personas, GrantCreatePinsAFirstSeenGranteeAndSignsTheGrant) {
    const auto persona = create_persona();
    const auto generation = device.generation(session);
    // The persona id is passed upper-case, while the grant returns the canonical text equal to
    // persona.persona_id.
    const auto grant = must(device.platform->grant_create(session, upper(persona.persona_id),
                                                          keys_row(bob.identity.record), {}, RoleOut::Viewer, kNow));
    EXPECT_EQ(grant.family_id, family_text);
    EXPECT_EQ(grant.persona_id, persona.persona_id);
    EXPECT_EQ(grant.granter_user_id, uuid::format(alice.identity.user_id));
    EXPECT_EQ(grant.grantee_user_id, uuid::format(bob.identity.user_id));
    EXPECT_EQ(grant.grantee_ik_pub, Bytes(bob.identity.verified.ik_pub.begin(), bob.identity.verified.ik_pub.end()));
    EXPECT_EQ(grant.role, RoleOut::Viewer);
    EXPECT_EQ(grant.cp_version, 1u);
    EXPECT_EQ(grant.granted_at, kNow);
    EXPECT_EQ(grant.cp_grant.size(), 143u);
    EXPECT_EQ(grant.sig.size(), 64u);
    // A successful grant bumps the session generation by exactly one.
    EXPECT_EQ(device.generation(session), generation + 1);

    // Trust on first use: pinned in the session, not yet on disk.
    const std::optional<Pin> pin = pin_of(device.session_pins(session), bob.identity.user_id);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->source, PinSource::Tofu);
    EXPECT_FALSE(pin_of(*device.stored_pins(alice), bob.identity.user_id).has_value());
}

// Persona 0xEE was never created, so the grant fails after the grantee was already looked up and
// pinned.
TEST_F(Personas, GrantCreateThatFailsAfterPinningKeepsThePinInTheSessionOnly) {
    const Id unknown_persona = make_id(0xEE);
    const auto generation = device.generation(session);
    EXPECT_EQ(error_of(device.platform->grant_create(session, uuid::format(unknown_persona),
                                                     keys_row(bob.identity.record), {}, RoleOut::Viewer, kNow)),
              core_error("E_GRANT_MISSING"));
    // The failure leaves the generation unchanged, yet the session keeps the pin.
    EXPECT_EQ(device.generation(session), generation);
    const std::optional<Pin> pin = pin_of(device.session_pins(session), bob.identity.user_id);
    ASSERT_TRUE(pin.has_value()) << "the first contact stays pinned";
    EXPECT_EQ(pin->source, PinSource::Tofu);
    EXPECT_FALSE(device.row(alice, vault_core::TofuPins::kLocalStateKind).has_value());

    // The next write of the pins carries it.
    must(device.platform->session_lock(session));
    ASSERT_TRUE(pin_of(*device.stored_pins(alice), bob.identity.user_id).has_value());
}

TEST_F(Personas, GrantToACompromisedPeerWaitsForTheTypedFingerprint) {
    const auto persona = create_persona();
    must(device.platform->peer_observe(session, keys_row(bob.identity.record), {}, kNow));
    const TestIdentity bob_new = make_identity(bob.identity.user_id, 2);
    // A compromise rotation from Bob's pinned keys to version 2; a chain of this reason does not
    // let the pin follow it.
    const std::vector<RotationRow> chain{vault_test::rotation_row(
        vault_test::rotation(bob.identity, bob_new, vault_core::RotationReason::Compromise, kNow))};
    const auto new_keys = keys_row(bob_new.record);

    EXPECT_EQ(error_of(device.platform->grant_create(session, persona.persona_id, new_keys, chain, RoleOut::Manager,
                                                     kNow + 1)),
              core_error("E_PEER_UNVERIFIED"));
    // Observing the chain does not move the pin either, and is no error;
    // the pins are written all the same.
    const auto row_before = device.row(alice, vault_core::TofuPins::kLocalStateKind);
    must(device.platform->peer_observe(session, new_keys, chain, kNow + 2));
    // The row must differ from its earlier bytes although the pinned fingerprint stays the old
    // one.
    EXPECT_NE(device.row(alice, vault_core::TofuPins::kLocalStateKind), row_before) << "sealed and written again";
    EXPECT_EQ(pin_of(*device.stored_pins(alice), bob.identity.user_id)->fingerprint, bob.identity.verified.fingerprint);

    const std::string shown = must(device.platform->peer_fingerprint(new_keys));
    // Only after the typed fingerprint is verified does the same grant call succeed, now addressed
    // to the new signing key.
    must(device.platform->peer_verify_oob(session, new_keys, shown, kNow + 3));
    const auto grant =
        must(device.platform->grant_create(session, persona.persona_id, new_keys, chain, RoleOut::Manager, kNow + 4));
    EXPECT_EQ(grant.grantee_sk_pub, Bytes(bob_new.verified.sk_pub.begin(), bob_new.verified.sk_pub.end()));
}

TEST_F(Personas, ChangesAreRefusedWhileAnOperationIsPreparedButReadsWork) {
    const auto persona = create_persona();
    // This second creation stays prepared for the rest of the test; it is aborted at the end.
    const auto pending = must(
        device.platform->persona_prepare_create(session, family_text, vault_test::profile_json("dependent"), kNow));
    EXPECT_EQ(error_of(device.platform->grant_create(session, persona.persona_id, keys_row(bob.identity.record), {},
                                                     RoleOut::Viewer, kNow)),
              kRefusedMutation);
    // The refused grant must not even pin the grantee, unlike the failure in
    // GrantCreateThatFailsAfterPinning….
    EXPECT_FALSE(pin_of(device.session_pins(session), bob.identity.user_id).has_value()) << "nothing pinned";
    EXPECT_EQ(error_of(device.platform->peer_observe(session, keys_row(bob.identity.record), {}, kNow)),
              kRefusedMutation);
    // Row kind 8 holds the pending creations; the refused prepare must leave its bytes unchanged.
    const auto pending_before = device.row(alice, 8);
    EXPECT_EQ(error_of(device.platform->persona_prepare_create(session, family_text, vault_test::profile_json(), kNow)),
              kAlreadyPending);
    EXPECT_EQ(device.row(alice, 8), pending_before) << "a refused creation writes nothing";

    // Reads still succeed while the operation is pending: the own fingerprint and opening a
    // committed profile at versions 1, 1.
    EXPECT_TRUE(device.platform->own_fingerprint(session).has_value());
    EXPECT_EQ(
        json_of(must(device.platform->persona_open_profile(session, persona.persona_id, persona.profile_ct, 1, 1))),
        vault_test::profile_json());
    // Aborting releases the session so the fixture ends with no open operation.
    must(device.platform->prepared_abort(session, pending.prepared));
}

TEST_F(Personas, CreationGivesTheCreatorTheRoleOfTheProfileKind) {
    const struct {
        const char* kind;
        ProfileKindOut out;
        RoleOut role;
    } cases[] = {
        {"self", ProfileKindOut::SelfProfile, RoleOut::Owner},
        {"dependent", ProfileKindOut::Dependent, RoleOut::Manager},
        {"managed_adult", ProfileKindOut::ManagedAdult, RoleOut::Manager},
        {"connected", ProfileKindOut::Connected, RoleOut::Owner},
    };
    const std::string me = uuid::format(alice.identity.user_id);
    // The family id is passed upper-case, while the result returns it in canonical form. In every
    // case the creator grants itself the role shown in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto p = must(device.platform->persona_prepare_create(session, upper(family_text),
                                                                    vault_test::profile_json(c.kind), kNow));
        EXPECT_EQ(p.kind, c.out);
        EXPECT_EQ(p.family_id, family_text);
        EXPECT_EQ(p.cp_version, 1u);
        EXPECT_EQ(p.profile_version, 1u);
        EXPECT_EQ(p.grant.role, c.role);
        EXPECT_EQ(p.grant.persona_id, p.persona_id);
        EXPECT_EQ(p.grant.granter_user_id, me);
        EXPECT_EQ(p.grant.grantee_user_id, me);
        EXPECT_EQ(p.grant.grantee_sk_pub,
                  Bytes(alice.identity.verified.sk_pub.begin(), alice.identity.verified.sk_pub.end()));
        EXPECT_EQ(p.grant.granted_at, kNow);
        // The envelope is the same grant, signed.
        auto parsed = vault_core::envelope::signed_::parse_record(p.grant_envelope, 16);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(Bytes(parsed->trailer.begin(), parsed->trailer.end()), p.grant.sig);
        // Resumable before it returned.
        const auto listed = must(device.platform->persona_pending_list(session));
        EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& e) { return e.persona_id == p.persona_id; }));
        // Each case is aborted, since a still-pending creation would make the next prepare fail
        // with kAlreadyPending.
        must(device.platform->prepared_abort(session, p.prepared));
    }
}

TEST_F(Personas, ProfileUpdateNeedsTheNextVersionAndSealsUnderThePersonaKey) {
    const auto persona = create_persona();
    const std::string next = R"({"schema_version":1,"kind":"self","display_name":"Beatriz"})";
    // Version 3 skips 2 after current version 1, so it is refused as an argument error.
    EXPECT_EQ(error_of(device.platform->persona_prepare_profile_update(session, persona.persona_id, persona.profile_ct,
                                                                       1, 1, next, 3)),
              core_error("E_ARG"));
    // The version is correct, but the kind changes from self to dependent, which the schema check
    // refuses.
    EXPECT_EQ(error_of(device.platform->persona_prepare_profile_update(
                  session, persona.persona_id, persona.profile_ct, 1, 1,
                  R"({"schema_version":1,"kind":"dependent","display_name":"Ana"})", 2)),
              core_error("E_PROFILE_SCHEMA"));

    const auto update = must(device.platform->persona_prepare_profile_update(session, upper(persona.persona_id),
                                                                             persona.profile_ct, 1, 1, next, 2));
    // The response echoes the id text exactly as given, upper-case, and does not canonicalise it.
    EXPECT_EQ(update.persona_id, upper(persona.persona_id)) << "the given text, unchanged";
    EXPECT_EQ(update.new_profile_version, 2u);
    must(device.platform->prepared_commit(session, update.prepared));
    EXPECT_EQ(
        json_of(must(device.platform->persona_open_profile(session, persona.persona_id, update.profile_ct, 1, 2))),
        next);
    // The profile watermark moved: the old version no longer opens.
    EXPECT_EQ(error_of(device.platform->persona_open_profile(session, persona.persona_id, persona.profile_ct, 1, 1)),
              core_error("E_ROLLBACK"));
}

TEST_F(Personas, AGrantReachesTheGranteeThroughItsOwnCoreObject) {
    const auto persona = create_persona("dependent");
    const auto grant = must(device.platform->grant_create(session, persona.persona_id, keys_row(bob.identity.record),
                                                          {}, RoleOut::Viewer, kNow));

    VaultDevice other(make_id(0xD2));
    const Handle bob_session = other.unlock(bob);
    // Bob's device receives the persona and grant with the ids upper-cased, as a host might pass
    // them.
    const PersonaRowIn row{upper(persona.persona_id), persona.family_id, 1, 1, persona.profile_ct};
    GrantRow as_read = grant;
    as_read.persona_id = upper(grant.persona_id);
    // Without the granter's key row, Bob cannot check Alice's signature on the grant, so it is
    // refused.
    EXPECT_EQ(error_of(other.platform->grant_prepare_accept(bob_session, as_read, row, std::nullopt, {}, kNow)),
              core_error("E_ARG"))
        << "a grant of another user needs the granter's keys";
    const auto accepted = must(
        other.platform->grant_prepare_accept(bob_session, as_read, row, keys_row(alice.identity.record), {}, kNow));
    EXPECT_EQ(accepted.persona_id, as_read.persona_id);
    EXPECT_EQ(accepted.role, RoleOut::Viewer);
    EXPECT_EQ(accepted.cp_version, 1u);
    // Accepting only prepares the change; the persona key becomes usable in Bob's session only
    // after the commit.
    EXPECT_EQ(error_of(other.platform->persona_open_profile(bob_session, persona.persona_id, persona.profile_ct, 1, 1)),
              core_error("E_GRANT_MISSING"))
        << "the key enters the session only at the commit";
    must(other.platform->prepared_commit(bob_session, accepted.prepared));
    EXPECT_EQ(
        json_of(must(other.platform->persona_open_profile(bob_session, persona.persona_id, persona.profile_ct, 1, 1))),
        vault_test::profile_json("dependent"));

    // A grant addressed to someone else is refused.
    VaultDevice third(make_id(0xD3));
    const TestAccount carol = make_account(make_id(0xC1));
    const Handle carol_session = third.unlock(carol);
    // Carol is given the original grant, addressed to Bob, and must refuse it as not hers.
    EXPECT_EQ(error_of(third.platform->grant_prepare_accept(carol_session, grant, row, keys_row(alice.identity.record),
                                                            {}, kNow)),
              core_error("E_GRANT_NOT_FOR_ME"));
}

TEST_F(Personas, ArgumentsAreCheckedBeforeTheSession) {
    // A handle no session has: each call must report its argument error before it looks up the
    // session.
    const Handle unknown = session + 1000;
    const PlatformError bad_uuid("E_ARG", "uuid: formato");
    EXPECT_EQ(
        error_of(device.platform->grant_create(unknown, "x", keys_row(bob.identity.record), {}, RoleOut::Viewer, kNow)),
        bad_uuid);
    auto short_key = keys_row(bob.identity.record);
    // An ik_pub one byte short of 32 is reported with its length rule.
    short_key.ik_pub.pop_back();
    EXPECT_EQ(error_of(device.platform->peer_verify_oob(unknown, short_key, "", kNow)),
              PlatformError("E_ARG", "ik_pub: 32 bytes"));
    EXPECT_EQ(error_of(device.platform->persona_prepare_create(unknown, "x", vault_test::profile_json(), kNow)),
              bad_uuid);
    // With a valid UUID and an empty ciphertext there is no argument error, so the unknown handle
    // is the error returned.
    EXPECT_EQ(error_of(device.platform->persona_open_profile(unknown, uuid::format(family), {}, 1, 1)),
              PlatformError("E_SESSION", "session handle inválido"));
}

}  // namespace
}  // namespace vault_platform
