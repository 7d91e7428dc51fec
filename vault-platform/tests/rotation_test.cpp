// Persona key rotation on the core object: what was under the old key opens
// under the new one after the commit and only then, holders kept get the new
// key and revoked ones do not, and a refused rotation leaves the pins and
// generation it promised and no prepared entry. Every party runs its own core
// object over its own database.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/src/types.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/persona_content.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_test::error_of;
using vault_test::Holder;
using vault_test::keys_row;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::must;
using vault_test::TestAccount;
using vault_test::TestDocument;
using vault_test::upper;
using vault_test::VaultDevice;

// kNow stamps the persona's creation, the shares and the trip parts. kRotatedAt is the rotation
// request's now, and the rotation echoes it back as rotated_at and as each new grant's granted_at.
constexpr std::uint64_t kNow = 60'000;
constexpr std::uint64_t kRotatedAt = 61'000;
// Expected when a session already has a prepared operation waiting for commit or abort. The
// second-rotation test checks that this refusal comes before any pins are observed.
const PlatformError kRefusedMutation("E_SESSION",
                                     "mutación rechazada: hay una operación preparada pendiente en esta sesión");

// Errors raised inside the core carry "vault-core" as detail. Platform argument checks carry their
// own detail instead, such as "uuid: formato" or "keys", so comparing whole errors shows which
// layer refused.
PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

// Canonical text form of a user id. Inputs given in upper() case must come back in this form, as
// the revoked-list and document-id checks show.
std::string text(const TestAccount& a) { return uuid::format(a.identity.user_id); }

// Each test gets fresh accounts, alice's unlocked session and a committed "self" persona. Members
// initialise in declaration order, so session and family must stay above persona, because
// create_persona reads both.
class PersonaRotation : public ::testing::Test {
protected:
    TestAccount alice = make_account(make_id(0xA1));
    TestAccount bob = make_account(make_id(0xB1));
    TestAccount carol = make_account(make_id(0xC1));
    TestAccount dave = make_account(make_id(0xDA));
    VaultDevice device{make_id(0xD1)};
    Handle session = device.unlock(alice);
    const std::string family = uuid::format(make_id(0xF1));
    PersonaPrepared persona = create_persona("self");
    const std::string contact_id = uuid::format(make_id(0xE1));

    // Prepares and commits at once. A freshly created persona therefore sits at key version 1 and
    // profile version 1, which is what request() describes.
    PersonaPrepared create_persona(std::string_view kind) {
        auto p = must(device.platform->persona_prepare_create(session, family, vault_test::profile_json(kind), kNow));
        must(device.platform->prepared_commit(session, p.prepared));
        return p;
    }

    // The persona as it stands: alice keeps her own grant, bob his.
    PersonaRotationIn request(const PersonaPrepared& p) const {
        // cp_version 1 names the key the session holds now. Alice's own grant carries no keys
        // (nullopt) because the rotating user's grant is built from the session identity. Bob's
        // grant needs his signed keys row.
        PersonaRotationIn r;
        r.persona_id = p.persona_id;
        r.cp_version = 1;
        r.profile_ct = p.profile_ct;
        r.profile_version = 1;
        r.has_owner = true;
        r.keep = {KeepGrantIn{text(alice), RoleOut::Owner, std::nullopt, {}},
                  KeepGrantIn{text(bob), RoleOut::Viewer, keys_row(bob.identity.record), {}}};
        // Only exact lower-case modes are accepted: "Standard" and "reinforced " are refused.
        r.mode = "standard";
        r.now = kRotatedAt;
        return r;
    }
    // Shorthand for the fixture's own "self" persona.
    PersonaRotationIn request() const { return request(persona); }

    // An emergency regrant at old key version 1 for a contact's keys. The id argument is the
    // contact id, not the user id. Changing the role to Owner or the version to 2 makes the
    // rotation refuse it.
    RotEmergencyIn emergency_of(const TestAccount& contact, std::string id) const {
        return RotEmergencyIn{std::move(id), text(contact), RoleOut::Viewer, 1, keys_row(contact.identity.record), {}};
    }

    // Seals a part under whatever key the session holds, so the returned cp_version shows which
    // generation is current. After a commit it reports 2.
    TripPartRowIn trip_part(const std::string& id) {
        const auto s = must(device.platform->trip_part_seal(session, persona.persona_id, id,
                                                            vault_test::trip_part_json(persona.persona_id)));
        return TripPartRowIn{id,         persona.persona_id, s.cp_version, s.dek_version, s.part_version,
                             s.dek_wrap, s.part_ct};
    }

    // True once the session's pin set holds the peer's user id. A rotation adds pins for the keys
    // it observes in kept grants and emergency regrants.
    bool pinned(const TestAccount& peer) const {
        return device.session_pins(session).get(peer.identity.user_id).has_value();
    }
};

TEST_F(PersonaRotation, RewrappedKeysOpenTheSamePlaintextOnlyAfterTheCommit) {
    // Two documents and a trip part sealed under key version 1, with distinct seeds so their
    // plaintexts differ.
    const TestDocument doc1 = vault_test::seal_document(device, session, uuid::parse(persona.persona_id).value(), 0x40);
    const TestDocument doc2 = vault_test::seal_document(device, session, uuid::parse(persona.persona_id).value(), 0x50);
    const TripPartRowIn part = trip_part(uuid::format(make_id(0x60)));

    auto req = request();
    // Ids are passed in upper case to show the output lists them in canonical form.
    for (const TestDocument* d : {&doc1, &doc2}) {
        req.documents.push_back(
            RotDocIn{upper(uuid::format(d->row.document_id)), d->row.dek_version, d->row.cp_version, d->row.dek_wrap});
    }
    req.trip_parts.push_back(RotTripPartIn{part.trip_part_id, part.dek_version, part.cp_version, part.dek_wrap});
    const auto out = must(device.platform->persona_prepare_rotation(session, req));

    EXPECT_EQ(out.persona_id, persona.persona_id);
    EXPECT_EQ(out.old_cp_version, 1u);
    EXPECT_EQ(out.new_cp_version, 2u);
    // Three wraps come back in input order, each tagged with its document or trip-part id. Callers
    // match them by position, as the lines below do.
    ASSERT_EQ(out.dek_wraps.size(), 3u) << "the documents in their order, then the trip part";
    EXPECT_EQ(out.dek_wraps[0].document_id, uuid::format(doc1.row.document_id));
    EXPECT_EQ(out.dek_wraps[1].document_id, uuid::format(doc2.row.document_id));
    EXPECT_EQ(out.dek_wraps[2].document_id, part.trip_part_id);
    // dek_version stays 1: the data keys themselves are kept and only their wraps move to key
    // version 2. That is why the ciphertext is reused unchanged below.
    for (const auto& w : out.dek_wraps) {
        EXPECT_EQ(w.dek_version, 1u);
        EXPECT_EQ(w.cp_version, 2u);
    }

    // Takes the document by value and swaps in only the new wrap and key version, keeping the
    // ciphertext.
    auto rewrapped = [&](TestDocument d, const RotDekWrapOut& w) {
        d.row.cp_version = w.cp_version;
        d.row.dek_wrap = w.dek_wrap;
        return d;
    };
    const TestDocument new1 = rewrapped(doc1, out.dek_wraps[0]);
    const TestDocument new2 = rewrapped(doc2, out.dek_wraps[1]);
    TripPartRowIn new_part = part;
    new_part.cp_version = out.dek_wraps[2].cp_version;
    new_part.dek_wrap = out.dek_wraps[2].dek_wrap;

    // Until the commit the session holds the old key only.
    EXPECT_EQ(error_of(vault_test::open_document(device, session, new1)), core_error("E_DEK_WRAP_VERSION"));
    // Preparing alone leaves the session on key 1, so the old wrap still opens.
    EXPECT_EQ(must(vault_test::open_document(device, session, doc1)), doc1.plaintext);
    // The commit is what swaps the session to key version 2.
    must(device.platform->prepared_commit(session, out.prepared));

    EXPECT_EQ(must(vault_test::open_document(device, session, new1)), doc1.plaintext);
    EXPECT_EQ(must(vault_test::open_document(device, session, new2)), doc2.plaintext);
    EXPECT_EQ(std::string(must(device.platform->trip_part_open(session, new_part)).view()),
              vault_test::trip_part_json(persona.persona_id));
    // After the commit the old wraps fail, because the session no longer holds key version 1.
    for (const TestDocument* old : {&doc1, &doc2}) {
        EXPECT_EQ(error_of(vault_test::open_document(device, session, *old)), core_error("E_DEK_WRAP_VERSION"));
    }
    EXPECT_EQ(error_of(device.platform->trip_part_open(session, part)), core_error("E_DEK_WRAP_VERSION"));
    // The profile is re-encrypted too. It opens only with the new ciphertext, key version 2 and
    // the returned profile version.
    EXPECT_EQ(std::string(must(device.platform->persona_open_profile(session, persona.persona_id, out.profile_ct, 2,
                                                                     out.profile_version))
                              .view()),
              vault_test::profile_json("self"));

    // New parts are sealed under the new key.
    EXPECT_EQ(trip_part(uuid::format(make_id(0x61))).cp_version, 2u);
}

TEST_F(PersonaRotation, KeptHoldersAndEmergencyContactsGetTheNewKeyAndTheRevokedDoNot) {
    // Every party has its own device and database. Carol gets a viewer share that the rotation
    // revokes, and dave gets an emergency grant.
    VaultDevice bob_device(make_id(0xD2));
    VaultDevice carol_device(make_id(0xD3));
    VaultDevice dave_device(make_id(0xD4));
    const Holder owner{device, session, alice};
    const Holder b{bob_device, bob_device.unlock(bob), bob};
    const Holder c{carol_device, carol_device.unlock(carol), carol};
    const Handle dave_session = dave_device.unlock(dave);
    vault_test::share_persona(owner, b, persona, RoleOut::Viewer, kNow);
    vault_test::share_persona(owner, c, persona, RoleOut::Viewer, kNow);
    must(device.platform->emergency_prepare_grants(session, keys_row(dave.identity.record), {}, {persona.persona_id},
                                                   "read", kNow));
    const TripPartRowIn part = trip_part(uuid::format(make_id(0x60)));

    auto req = request();
    // Kept grants are swapped to show the output order depends only on the grantee id.
    req.keep = {req.keep[1], req.keep[0]};  // the order given plays no part
    const std::string zed = uuid::format(make_id(0xFE));
    // Revokes an id that never held a grant alongside carol's id in upper case. Both show up in
    // the output, sorted and lower-cased.
    req.revoked_user_ids = {zed, upper(text(carol))};
    req.trip_parts.push_back(RotTripPartIn{part.trip_part_id, part.dek_version, part.cp_version, part.dek_wrap});
    req.emergency_regrants = {emergency_of(dave, upper(contact_id))};
    const auto out = must(device.platform->persona_prepare_rotation(session, req));

    EXPECT_EQ(out.revoked_user_ids, (std::vector<std::string>{text(carol), zed})) << "ascending, lower case";
    // Only the kept grants are reissued: alice and bob.
    ASSERT_EQ(out.grants.size(), 2u) << "no grant for a revoked user";
    EXPECT_EQ(out.grants[0].grantee_user_id, text(alice)) << "ascending by grantee";
    EXPECT_EQ(out.grants[1].grantee_user_id, text(bob));
    std::vector<Bytes> records;
    for (const auto& g : out.grants) {
        EXPECT_EQ(g.persona_id, persona.persona_id);
        EXPECT_EQ(g.granter_user_id, text(alice));
        EXPECT_EQ(g.cp_version, 2u);
        EXPECT_EQ(g.granted_at, kRotatedAt);
        // Round-tripping through the core encoding yields each grant's record bytes, the same
        // bytes its signature covers.
        records.push_back(must(from_core(must(to_core(g)).encode())));
    }
    EXPECT_EQ(out.grants[0].role, RoleOut::Owner);
    EXPECT_EQ(out.grants[0].grantee_sk_pub,
              Bytes(alice.identity.verified.sk_pub.begin(), alice.identity.verified.sk_pub.end()))
        << "the rotating user's own grant goes to the session's identity";
    // The hash the backend checks is over exactly the grants returned.
    std::vector<vault_core::hashes::GrantSetGrant> set;
    // Pairs each record with its 64-byte signature in returned order, since the set hash depends
    // on that order.
    for (std::size_t i = 0; i < records.size(); ++i) {
        set.push_back({records[i], std::span<const std::uint8_t, 64>(out.grants[i].sig.data(), 64)});
    }
    // Hashed over the persona id, new key version 2 and the returned grants. It must equal
    // grant_set_hash byte for byte.
    const auto hash =
        must(from_core(vault_core::hashes::grant_set_hash(uuid::parse(persona.persona_id).value(), 2, set)));
    EXPECT_EQ(out.grant_set_hash, Bytes(hash.begin(), hash.end()));
    EXPECT_EQ(out.rotation_sig.size(), 64u);
    EXPECT_EQ(out.rotated_at, kRotatedAt);
    EXPECT_EQ(out.mode, "standard");
    // Standard mode on a persona with an owner sets no pending set rekey. The reinforced,
    // ownerless case in the permission test sets it.
    EXPECT_FALSE(out.set_rekey_pending);
    ASSERT_EQ(out.emergency_regrants.size(), 1u);
    const auto& regrant = out.emergency_regrants[0];
    EXPECT_EQ(regrant.contact_id, contact_id);
    EXPECT_EQ(regrant.cp_grant.size(), 143u);

    // The pins observed while preparing reach alice's stored pins only through this commit.
    must(device.platform->prepared_commit(session, out.prepared));
    const auto stored = device.stored_pins(alice);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->get(dave.identity.user_id).has_value()) << "the observed pins are written with the commit";

    // No documents were listed, so the trip part's wrap is the only one and sits at index 0.
    TripPartRowIn new_part = part;
    new_part.cp_version = 2;
    new_part.dek_wrap = out.dek_wraps[0].dek_wrap;
    // The persona row as the backend holds it after rotation: key version 2, new profile version
    // and ciphertext.
    const PersonaRowIn new_row{persona.persona_id, family, 2, out.profile_version, out.profile_ct};

    // Bob accepts his new grant and reads the part under the new key.
    const auto accepted = must(bob_device.platform->grant_prepare_accept(
        b.session, out.grants[1], new_row, keys_row(alice.identity.record), {}, kRotatedAt));
    // Bob's session now holds key version 2, so the re-wrapped part opens.
    must(bob_device.platform->prepared_commit(b.session, accepted.prepared));
    EXPECT_TRUE(bob_device.platform->trip_part_open(b.session, new_part).has_value());

    // So does the emergency contact, with the grant made for it.
    const GrantRow dormant{family,
                           persona.persona_id,
                           text(alice),
                           text(dave),
                           regrant.grantee_ik_pub,
                           regrant.grantee_sk_pub,
                           RoleOut::Viewer,
                           2,
                           regrant.granted_at,
                           regrant.cp_grant,
                           regrant.sig};
    const auto contact = must(dave_device.platform->grant_prepare_accept(
        dave_session, dormant, new_row, keys_row(alice.identity.record), {}, kRotatedAt));
    // Once committed, dave's session opens the re-wrapped part like any kept holder.
    must(dave_device.platform->prepared_commit(dave_session, contact.prepared));
    EXPECT_TRUE(dave_device.platform->trip_part_open(dave_session, new_part).has_value());

    // Carol keeps only the old key, which opens nothing re-wrapped, and no
    // grant of the new one names her.
    EXPECT_EQ(error_of(carol_device.platform->trip_part_open(c.session, new_part)), core_error("E_DEK_WRAP_VERSION"));
    // Bob's signed grant with only the grantee renamed to carol must not be accepted by carol.
    GrantRow stolen = out.grants[1];
    stolen.grantee_user_id = text(carol);
    EXPECT_FALSE(carol_device.platform
                     ->grant_prepare_accept(c.session, stolen, new_row, keys_row(alice.identity.record), {}, kRotatedAt)
                     .has_value());
}

TEST_F(PersonaRotation, ARefusedRotationKeepsThePinsAndTheGenerationButNoPreparedEntry) {
    // A document and a trip part give the document and part cases an entry at index 0 to change.
    const TestDocument doc = vault_test::seal_document(device, session, uuid::parse(persona.persona_id).value(), 0x40);
    const TripPartRowIn part = trip_part(uuid::format(make_id(0x60)));
    const RotDocIn doc_in{uuid::format(doc.row.document_id), doc.row.dek_version, doc.row.cp_version, doc.row.dek_wrap};
    const RotTripPartIn part_in{part.trip_part_id, part.dek_version, part.cp_version, part.dek_wrap};
    // Capture-free lambdas convert to plain function pointers, which lets every case share one
    // struct type.
    const struct {
        const char* name;
        void (*change)(PersonaRotationIn&);
        PlatformError error;
    } cases[] = {
        {"the backend holds a newer key", [](PersonaRotationIn& r) { r.cp_version = 2; }, core_error("E_ROTATE_STALE")},
        {"a document listed twice", [](PersonaRotationIn& r) { r.documents.push_back(r.documents[0]); },
         core_error("E_ROTATE_STALE")},
        {"a trip part of another key version", [](PersonaRotationIn& r) { r.trip_parts[0].cp_version = 2; },
         core_error("E_ROTATE_STALE")},
        {"an emergency grant of another key version",
         [](PersonaRotationIn& r) { r.emergency_regrants[0].cp_version = 2; }, core_error("E_ROTATE_STALE")},
        {"a revoked user kept", [](PersonaRotationIn& r) { r.revoked_user_ids = {r.keep[1].grantee_user_id}; },
         core_error("E_ARG")},
        {"the same user revoked twice",
         [](PersonaRotationIn& r) {
             r.revoked_user_ids = {uuid::format(make_id(0xC1)), uuid::format(make_id(0xC1))};
         },
         core_error("E_ARG")},
        {"an emergency contact as owner", [](PersonaRotationIn& r) { r.emergency_regrants[0].role = RoleOut::Owner; },
         core_error("E_ARG")},
        {"a kept grant of another user without keys",
         [](PersonaRotationIn& r) {
             // Only the rotating user's own grant may omit keys. Another user's kept grant without
             // keys is refused with "keys".
             r.keep.push_back(KeepGrantIn{uuid::format(make_id(0xC1)), RoleOut::Viewer, {}, {}});
         },
         PlatformError("E_ARG", "keys")},
        {"a kept grant without keys whose id does not parse",
         [](PersonaRotationIn& r) {
             // With an unparsable id, the uuid error is reported rather than the missing keys.
             // Like every case here, it comes after the pins are observed.
             r.keep.push_back(KeepGrantIn{"x", RoleOut::Viewer, {}, {}});
         },
         PlatformError("E_ARG", "uuid: formato")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base request is rebuilt each time, because every change mutates it and several index
        // element 0.
        auto req = request();
        req.documents = {doc_in};
        req.trip_parts = {part_in};
        req.emergency_regrants = {emergency_of(dave, contact_id)};
        c.change(req);
        // Each refused attempt must advance the session generation by exactly one, showing the
        // observed pins were applied even though no prepared entry remains.
        const auto generation = device.generation(session);
        EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(session, req)), c.error);
        EXPECT_EQ(device.registry().prepared_len(), 0u);
        EXPECT_EQ(device.generation(session), generation + 1) << "the pins were observed first";
        EXPECT_TRUE(pinned(bob));
        EXPECT_TRUE(pinned(dave));
    }
    // Nothing changed under the persona: the next rotation goes through.
    must(device.platform->persona_prepare_rotation(session, request()));
}

TEST_F(PersonaRotation, ArgumentsAreRefusedBeforeThePinsAreTouched) {
    // An offset handle the registry is not expected to know, used to show argument checks run
    // before the session is looked up.
    const Handle unknown = session + 1000;
    auto forged = keys_row(dave.identity.record);
    forged.user_id = text(carol);  // dave's keys named as carol's
    const struct {
        const char* name;
        void (*change)(PersonaRotationIn&);
        PlatformError error;
    } cases[] = {
        {"persona id", [](PersonaRotationIn& r) { r.persona_id = "x"; }, PlatformError("E_ARG", "uuid: formato")},
        {"mode with a capital", [](PersonaRotationIn& r) { r.mode = "Standard"; }, PlatformError("E_ARG", "mode")},
        {"mode with a blank", [](PersonaRotationIn& r) { r.mode = "reinforced "; }, PlatformError("E_ARG", "mode")},
        {"revoked id", [](PersonaRotationIn& r) { r.revoked_user_ids = {"x"}; },
         PlatformError("E_ARG", "uuid: formato")},
        {"document id",
         [](PersonaRotationIn& r) {
             r.documents = {RotDocIn{"x", 1, 1, {}}};
         },
         PlatformError("E_ARG", "uuid: formato")},
        {"trip part id",
         [](PersonaRotationIn& r) {
             r.trip_parts = {RotTripPartIn{"x", 1, 1, {}}};
         },
         PlatformError("E_ARG", "uuid: formato")},
        {"short contact key", [](PersonaRotationIn& r) { r.emergency_regrants[0].keys.ik_pub.pop_back(); },
         PlatformError("E_ARG", "ik_pub: 32 bytes")},
        {"contact keys of another user",
         [](PersonaRotationIn& r) { r.emergency_regrants[0].grantee_user_id = uuid::format(make_id(0xC1)); },
         core_error("E_ID_CONTEXT")},
        {"contact id", [](PersonaRotationIn& r) { r.emergency_regrants[0].contact_id = "x"; },
         PlatformError("E_ARG", "uuid: formato")},
        {"one contact twice, other grantees",
         [](PersonaRotationIn& r) {
             // One contact id with two different grantees is refused, and the detail names
             // contact_id.
             auto again = r.emergency_regrants[0];
             again.grantee_user_id = r.keep[1].grantee_user_id;
             again.keys = *r.keep[1].keys;
             r.emergency_regrants.push_back(again);
         },
         PlatformError("E_ROTATE_STALE", "contact_id")},
        {"kept keys forged", [](PersonaRotationIn& r) { r.keep[1].keys->keys_sig[3] ^= 1; },
         core_error("E_ID_SELFSIG")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = request();
        req.emergency_regrants = {emergency_of(dave, contact_id)};
        c.change(req);
        // The same error for an unknown handle and for the live session shows these checks never
        // reach the session.
        EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(unknown, req)), c.error);
        EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(session, req)), c.error);
    }
    // Unlike refusals after observation, none of these argument refusals pinned anyone.
    EXPECT_FALSE(pinned(bob));
    EXPECT_FALSE(pinned(dave));
    // A valid request with an unknown handle only now reaches the session check.
    EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(unknown, request())),
              PlatformError("E_SESSION", "session handle inválido"));
}

TEST_F(PersonaRotation, OnlyAnOwnerOrTheManagerOfAPersonaWithoutOwnerMayRotate) {
    // Alice manages this dependent persona rather than owning it.
    const PersonaPrepared dependent = create_persona("dependent");  // alice manages it
    auto req = request(dependent);
    req.keep[0].role = RoleOut::Manager;
    // A manager may not rotate while the request says the persona has an owner.
    EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(session, req)), core_error("E_PERM"));
    req.has_owner = false;
    req.mode = "reinforced";
    // Without an owner the manager may rotate. Reinforced mode sets the pending set rekey. No
    // documents or emergency regrants were listed, so both output lists are empty.
    const auto out = must(device.platform->persona_prepare_rotation(session, req));
    EXPECT_EQ(out.mode, "reinforced");
    EXPECT_TRUE(out.set_rekey_pending);
    EXPECT_TRUE(out.dek_wraps.empty());
    EXPECT_TRUE(out.emergency_regrants.empty());
    // Aborted so the fixture persona's tests below start with no prepared entry.
    must(device.platform->prepared_abort(session, out.prepared));

    VaultDevice bob_device(make_id(0xD2));
    const Holder b{bob_device, bob_device.unlock(bob), bob};
    vault_test::share_persona({device, session, alice}, b, persona, RoleOut::Viewer, kNow);
    // From bob's session his own grant omits keys, while alice's grant must now carry hers.
    auto as_bob = request();
    as_bob.keep = {KeepGrantIn{text(alice), RoleOut::Owner, keys_row(alice.identity.record), {}},
                   KeepGrantIn{text(bob), RoleOut::Viewer, std::nullopt, {}}};
    // A viewer is refused, and the refusal leaves no prepared entry on bob's device.
    EXPECT_EQ(error_of(bob_device.platform->persona_prepare_rotation(b.session, as_bob)), core_error("E_PERM"));
    EXPECT_EQ(bob_device.registry().prepared_len(), 0u);
}

TEST_F(PersonaRotation, ASecondRotationWaitsForTheFirstAndAnAbortKeepsThePins) {
    auto req = request();
    req.emergency_regrants = {emergency_of(dave, contact_id)};
    const auto first = must(device.platform->persona_prepare_rotation(session, req));
    const auto generation = device.generation(session);
    // Refused because the first rotation is still pending. The generation does not move, so no
    // pins were observed this time.
    EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(session, request())), kRefusedMutation);
    EXPECT_EQ(device.generation(session), generation);

    // Aborting drops the prepared rotation but keeps the pins it observed.
    must(device.platform->prepared_abort(session, first.prepared));
    EXPECT_TRUE(pinned(bob));
    EXPECT_TRUE(pinned(dave));
    // The session still holds the old key: the same request prepares again.
    const auto again = must(device.platform->persona_prepare_rotation(session, req));
    // Each prepare draws a new key, so the profile ciphertext differs between attempts.
    EXPECT_NE(again.profile_ct, first.profile_ct) << "a fresh key each time";
    must(device.platform->prepared_commit(session, again.prepared));

    // Once committed, the old key version is history.
    EXPECT_EQ(error_of(device.platform->persona_prepare_rotation(session, req)), core_error("E_ROLLBACK"));
    EXPECT_EQ(device.registry().prepared_len(), 0u);
}

}  // namespace
}  // namespace vault_platform
