/*
 * Tests the pending-persona list and the reconcile decision. The list holds the current user's
 * persona creations, sorted by persona id. It is encoded as a canonical message and sealed as
 * local state under a device key, and decode checks every entry field by field against the reading
 * user. The helpers build entries the way a creation would. list_of goes through with(), so it
 * sorts and deduplicates. raw_payload skips those checks so that decode can be fed malformed
 * lists. reconcile compares one pending entry with the persona and grant the backend holds and
 * picks the next action.
 */
#include "vault-core/src/pending_personas.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vault_core::pending_personas {
namespace {

using vault_test::Bytes;
using vault_test::make_id;

// kUser creates every entry by default, kOther is the wrong user in the binding and decode checks,
// kDevice is the sealing device and kFamily is the family of every entry and grant.
const Id kUser = make_id(0x55), kOther = make_id(0x56), kDevice = make_id(0x66), kFamily = make_id(0xF0);

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// An entry as a persona creation of `user` makes it; the envelopes are
// stand-ins of the right sizes (the list never opens them).
PendingPersonaEntry entry(std::uint8_t persona_first, const Id& user = kUser, std::uint8_t fill = 0x11) {
    // The grant names the same persona as the entry, so the one-time encoding of persona id in
    // encode stays consistent.
    const Id persona = make_id(persona_first);
    PendingPersonaEntry e{};
    e.persona_id = persona;
    e.family_id = kFamily;
    e.created_by = user;
    // All three versions are 1; the decode table shows that 2 in any of them is refused with Arg.
    e.cp_version = 1;
    e.profile_version = 1;
    e.format_version = 1;
    e.profile_ct = filled(120, fill);
    // The grant repeats the entry's family, persona and cp_version. encode writes those fields
    // once, so a grant naming other values is refused there.
    GrantRecord& g = e.grant.grant;
    g.family_id = kFamily;
    g.persona_id = persona;
    // Granter and grantee both equal the creator; decode refuses an entry where either one is not
    // the user it is decoding for.
    g.granter_user_id = user;
    g.grantee_user_id = user;
    g.grantee_ik_pub.fill(0x21);
    g.grantee_sk_pub.fill(0x22);
    // Owner decodes and so does Manager, but a Viewer grant is refused with Arg.
    g.role = Role::Owner;
    g.cp_version = 1;
    g.granted_at = 1'700'000'000;
    // A grant envelope of 143 bytes decodes; the table shows 142 is refused.
    g.cp_grant = filled(143, 0x44);
    e.grant.sig.fill(0x55);
    return e;
}

// Each entry goes through with(), so the result is ascending by persona id with one entry per
// persona, whatever order the vector had.
PendingPersonaGrants list_of(std::vector<PendingPersonaEntry> entries) {
    PendingPersonaGrants list;
    for (auto& e : entries) list = std::move(list).with(std::move(e));
    return list;
}

// Persona ids in stored order, so a whole list's shape can be checked in one assertion.
std::vector<Id> ids(const PendingPersonaGrants& list) {
    std::vector<Id> out;
    for (const auto& e : list.entries()) out.push_back(e.persona_id);
    return out;
}

// A payload written field by field, without the writer's order and count
// checks, so that malformed lists can be built.
Bytes raw_payload(const std::vector<PendingPersonaEntry>& entries, std::uint8_t version = 1,
                  std::string_view domain = kDomain) {
    // Starts the message with the given domain and version, which decode checks first
    // (CanonDomain, CanonVersion). It then writes a 16-bit count and each entry's own encoding,
    // with none of the sort, duplicate, empty or field checks that encode applies.
    auto enc = canon::Encoder::message(domain, version);
    enc.u16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) e.encode_into(enc);
    return enc.finish().value();
}

TEST(PendingPersonaGrants, SealsAndOpensTheExactEntries) {
    // Inserted out of order and with different fills, so the checks below cover both sorting and
    // that each entry keeps its own bytes through seal and open.
    auto list = list_of({entry(0x30), entry(0x10, kUser, 0x77)});
    const Key32 k_local = Key32::random();
    auto env = list.seal(k_local, kUser, kDevice);
    ASSERT_TRUE(env) << env.error();
    // Byte 5 of the sealed envelope is its type; the list is sealed as local state.
    EXPECT_EQ((*env)[5], envelope::kTypeLocalState);

    auto opened = PendingPersonaGrants::open(*env, k_local, kUser, kDevice);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->entries().size(), 2u);
    // Opening gives the entries back sorted, so the 0x10 entry added second now comes first.
    EXPECT_EQ(opened->entries()[0], entry(0x10, kUser, 0x77));
    EXPECT_EQ(opened->entries()[1], entry(0x30));

    // One entry is 377 bytes plus its profile envelope.
    auto payload = list_of({entry(0x10)}).encode();
    ASSERT_TRUE(payload);
    // The message header is 2 + the domain length + 1 bytes. The 2-byte count follows, then 377
    // fixed bytes and the 120-byte profile envelope, so a domain of n bytes gives n + 502 in all.
    const std::size_t header = 2 + kDomain.size() + 1;
    EXPECT_EQ(payload->size(), header + 2 + 377 + 120);
}

// The seal binds user id, device id and key. A wrong value for any of them makes open fail
// authentication instead of returning the list.
TEST(PendingPersonaGrants, OpeningIsBoundToUserDeviceKeyAndKind) {
    auto list = list_of({entry(0x10)});
    const Key32 k_local = Key32::random();
    const Bytes env = list.seal(k_local, kUser, kDevice).value();

    EXPECT_EQ(PendingPersonaGrants::open(env, k_local, kOther, kDevice).error(), VaultError::AeadAuth);
    EXPECT_EQ(PendingPersonaGrants::open(env, k_local, kUser, kOther).error(), VaultError::AeadAuth);
    EXPECT_EQ(PendingPersonaGrants::open(env, Key32::random(), kUser, kDevice).error(), VaultError::AeadAuth);

    // The same payload sealed as another local-state kind does not open.
    const Bytes payload = list.encode().value();
    // Same key, user and device, but kind 6 in the associated data, which is not the kind open
    // expects, so authentication fails.
    const Bytes kind6 = envelope::aead::seal(k_local, payload, Aad::LocalState{kUser, kDevice, 6}).value();
    EXPECT_EQ(PendingPersonaGrants::open(kind6, k_local, kUser, kDevice).error(), VaultError::AeadAuth);

    // A list stored for user A read as user B's is refused as a whole.
    EXPECT_EQ(PendingPersonaGrants::decode(payload, kOther).error(), VaultError::Arg);
}

// with() keeps ascending persona order and, for a persona already present, replaces that entry in
// place instead of adding a second.
TEST(PendingPersonaGrants, WithInsertsInOrderAndReplacesTheSamePersona) {
    auto list = list_of({entry(0x10), entry(0x30)});
    list = std::move(list).with(entry(0x20));
    EXPECT_EQ(ids(list), (std::vector<Id>{make_id(0x10), make_id(0x20), make_id(0x30)}));

    // A second entry for 0x10 replaces the first, at the same place.
    list = std::move(list).with(entry(0x10, kUser, 0x99));
    ASSERT_EQ(ids(list), (std::vector<Id>{make_id(0x10), make_id(0x20), make_id(0x30)}));
    // The 0x99 fill shows the new entry's bytes replaced the old ones, not only that the id
    // stayed.
    EXPECT_EQ(list.entries()[0].profile_ct, filled(120, 0x99));

    // Ids compare as unsigned bytes: 0xF0 goes last.
    list = std::move(list).with(entry(0xF0));
    // Signed byte order would put 0xF0 before 0x10; it sorts after 0x30 instead.
    EXPECT_EQ(ids(list).back(), make_id(0xF0));
}

// without() drops only the matching persona and changes nothing for an id that is not in the list.
TEST(PendingPersonaGrants, WithoutRemovesOnlyThatPersona) {
    auto list = list_of({entry(0x10), entry(0x20)});
    list = std::move(list).without(make_id(0x99));
    EXPECT_EQ(ids(list), (std::vector<Id>{make_id(0x10), make_id(0x20)}));
    list = std::move(list).without(make_id(0x10));
    EXPECT_EQ(ids(list), (std::vector<Id>{make_id(0x20)}));
    list = std::move(list).without(make_id(0x20));
    EXPECT_TRUE(list.empty());
    // The empty list is never stored.
    EXPECT_EQ(list.encode().error(), VaultError::Arg);
    // seal reports the same Arg as encode for the emptied list, even with a fresh key.
    EXPECT_EQ(list.seal(Key32::random(), kUser, kDevice).error(), VaultError::Arg);
}

TEST(PendingPersonaGrants, EncodeRefusesAGrantThatCannotBeStoredOnce) {
    // The grant's family, persona and key version are written once, from
    // the entry; a grant that names others would come back changed.
    const std::vector<std::function<void(GrantRecord&)>> breaks = {
        [](GrantRecord& g) { g.family_id = make_id(0x01); },
        [](GrantRecord& g) { g.persona_id = make_id(0x02); },
        [](GrantRecord& g) { g.cp_version = 2; },
    };
    // Each case breaks one repeated field of an otherwise valid entry. list_of still accepts it,
    // and only encode refuses it.
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        auto e = entry(0x10);
        breaks[i](e.grant.grant);
        EXPECT_EQ(list_of({std::move(e)}).encode().error(), VaultError::Arg) << "case " << i;
    }
}

// decode(payload, user) checks framing, order and every entry's fields against the given user. A
// case with no error must decode; a case with an error must fail with exactly that code.
TEST(PendingPersonaGrants, DecodeRefusesWhatNoCreationMakes) {
    struct Case {
        std::string name;
        std::function<Bytes()> payload;
        std::optional<VaultError> error;  // none: decodes
    };
    // Each call of the returned generator builds a fresh valid entry, applies one change and
    // writes it with raw_payload, so every case differs from a valid list in a single field.
    auto with_entry = [](std::function<void(PendingPersonaEntry&)> change) {
        return [change] {
            auto e = entry(0x10);
            change(e);
            return raw_payload({e});
        };
    };
    // Boundary pairs: profile envelopes of 47 and 16430 bytes decode, while 46 and 16431 are
    // refused.
    const std::vector<Case> cases = {
        {"smallest profile envelope", with_entry([](auto& e) { e.profile_ct = filled(47, 1); }), std::nullopt},
        {"largest profile envelope", with_entry([](auto& e) { e.profile_ct = filled(16430, 1); }), std::nullopt},
        {"manager grant", with_entry([](auto& e) { e.grant.grant.role = Role::Manager; }), std::nullopt},
        {"profile envelope too short", with_entry([](auto& e) { e.profile_ct = filled(46, 1); }), VaultError::Arg},
        {"profile envelope too long", with_entry([](auto& e) { e.profile_ct = filled(16431, 1); }), VaultError::Arg},
        {"grant envelope of 142", with_entry([](auto& e) { e.grant.grant.cp_grant = filled(142, 1); }),
         VaultError::Arg},
        {"viewer grant", with_entry([](auto& e) { e.grant.grant.role = Role::Viewer; }), VaultError::Arg},
        {"cp version 2", with_entry([](auto& e) { e.cp_version = 2; }), VaultError::Arg},
        {"profile version 2", with_entry([](auto& e) { e.profile_version = 2; }), VaultError::Arg},
        {"format version 2", with_entry([](auto& e) { e.format_version = 2; }), VaultError::Arg},
        {"another creator", with_entry([](auto& e) { e.created_by = kOther; }), VaultError::Arg},
        {"another granter", with_entry([](auto& e) { e.grant.grant.granter_user_id = kOther; }), VaultError::Arg},
        {"another grantee", with_entry([](auto& e) { e.grant.grant.grantee_user_id = kOther; }), VaultError::Arg},
        {"role byte 4",
         [] {
             // Writing 4 into the role byte gives a value outside the role enum, which decode
             // reports as CanonEnum rather than the Arg of a disallowed role.
             Bytes p = raw_payload({entry(0x10)});
             // The role byte sits 64 + 4 + 143 + 8 + 1 bytes before the end.
             p[p.size() - 64 - 4 - 143 - 8 - 1] = 4;
             return p;
         },
         VaultError::CanonEnum},
        {"same persona twice", [] { return raw_payload({entry(0x10), entry(0x10)}); }, VaultError::CanonOrder},
        {"descending", [] { return raw_payload({entry(0x20), entry(0x10)}); }, VaultError::CanonOrder},
        // The order is checked while reading, before the per-entry rules.
        {"descending viewer",
         [] {
             // The second entry would break the Viewer rule, but the pair 0x20 then 0x10 is out of
             // order, and that is found first.
             auto e = entry(0x10);
             e.grant.grant.role = Role::Viewer;
             return raw_payload({entry(0x20), e});
         },
         VaultError::CanonOrder},
        {"empty list", [] { return raw_payload({}); }, VaultError::Arg},
        {"trailing byte",
         [] {
             // One extra byte after a complete list.
             Bytes p = raw_payload({entry(0x10)});
             p.push_back(0);
             return p;
         },
         VaultError::CanonTrailing},
        {"cut in the signature",
         [] {
             // Dropping the last byte cuts into the final signature.
             Bytes p = raw_payload({entry(0x10)});
             p.pop_back();
             return p;
         },
         VaultError::CanonTruncated},
        {"count without entries",
         [] {
             // An empty list ends with its count. Making that count nonzero claims entries that
             // are not there, giving CanonTruncated instead of the empty-list Arg.
             Bytes p = raw_payload({});
             p.back() = 2;
             return p;
         },
         VaultError::CanonTruncated},
        {"other domain", [] { return raw_payload({entry(0x10)}, 1, "tk1/local/tofu-pins"); }, VaultError::CanonDomain},
        {"version 2", [] { return raw_payload({entry(0x10)}, 2); }, VaultError::CanonVersion},
    };
    // Every case decodes as kUser, so the entry's own creator, granter and grantee match unless a
    // case changes them.
    for (const auto& c : cases) {
        auto got = PendingPersonaGrants::decode(c.payload(), kUser);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        }
    }
}

// reconcile(entry, remote persona, remote grant) needs exact matches. Any differing field in the
// persona or the grant gives Conflict. A matching persona marked deleting gives Wait, and so does
// a matching grant with no persona. Nothing remote gives InsertPersona, a matching persona alone
// gives InsertGrant, and both matching gives Accept.
TEST(PendingPersonaReconcile, DecisionTable) {
    const auto e = entry(0x10);
    auto persona = [&](bool deleting) {
        // A remote persona built from the entry's own fields, so it matches unless a case changes
        // it.
        return RemotePersona{e.persona_id, e.family_id, e.created_by, e.cp_version,
                             e.profile_version, e.format_version, e.profile_ct, deleting};
    };
    auto other_persona = [&](std::function<void(RemotePersona&)> change) {
        RemotePersona r = persona(false);
        change(r);
        return r;
    };
    // The entry's own signed grant, which matches until other_grant changes it.
    const GrantCreated grant = e.grant;
    auto other_grant = [&](std::function<void(GrantCreated&)> change) {
        GrantCreated g = grant;
        change(g);
        return g;
    };
    // Flips one bit inside the profile envelope, so the persona differs only in its ciphertext.
    auto ct_byte = [](RemotePersona& r) { r.profile_ct[60] ^= 1; };

    using enum PendingPersonaAction;
    struct Case {
        std::string name;
        std::optional<RemotePersona> persona;
        std::optional<GrantCreated> grant;
        PendingPersonaAction action;
    };
    const std::vector<Case> cases = {
        {"nothing remote", std::nullopt, std::nullopt, InsertPersona},
        {"persona only", persona(false), std::nullopt, InsertGrant},
        {"persona only, deleting", persona(true), std::nullopt, Wait},
        {"other persona bytes", other_persona(ct_byte), std::nullopt, Conflict},
        {"other family", other_persona([](auto& r) { r.family_id = make_id(1); }), std::nullopt, Conflict},
        {"other creator", other_persona([](auto& r) { r.created_by = kOther; }), std::nullopt, Conflict},
        {"other profile version", other_persona([](auto& r) { r.profile_version = 2; }), std::nullopt, Conflict},
        {"other format version", other_persona([](auto& r) { r.format_version = 2; }), std::nullopt, Conflict},
        {"other persona, deleting",
         other_persona([&](auto& r) {
             ct_byte(r);
             r.deleting = true;
         }),
         std::nullopt, Conflict},
        {"grant only", std::nullopt, grant, Wait},
        {"other grant only", std::nullopt, other_grant([](auto& g) { g.sig[0] ^= 1; }), Conflict},
        {"both", persona(false), grant, Accept},
        {"both, deleting", persona(true), grant, Wait},
        {"persona, grant with another signature", persona(false), other_grant([](auto& g) { g.sig[63] ^= 1; }),
         Conflict},
        {"persona, grant with another role", persona(false),
         other_grant([](auto& g) { g.grant.role = Role::Manager; }), Conflict},
        {"persona, grant at another time", persona(false), other_grant([](auto& g) { g.grant.granted_at += 1; }),
         Conflict},
        {"persona, grant with other sealed key", persona(false),
         other_grant([](auto& g) { g.grant.cp_grant[142] ^= 1; }), Conflict},
        {"persona, grant with other grantee keys", persona(false),
         other_grant([](auto& g) { g.grant.grantee_ik_pub[0] ^= 1; }), Conflict},
        {"persona, grant for another key version", persona(false),
         other_grant([](auto& g) { g.grant.cp_version = 2; }), Conflict},
        {"deleting persona, other grant", persona(true), other_grant([](auto& g) { g.sig[0] ^= 1; }), Conflict},
        {"other persona, the grant", other_persona(ct_byte), grant, Conflict},
    };
    // Each case is labelled by name, so a failure shows which row of the table broke.
    for (const auto& c : cases) {
        EXPECT_EQ(reconcile(e, c.persona, c.grant), c.action) << c.name;
    }
}

}  // namespace
}  // namespace vault_core::pending_personas
