/*
 * Converts between interface rows (text ids, byte vectors, out-enums) and vault-core records:
 * to_core parses and length-checks each field, and from_core formats records back into rows. Round
 * trips of a real identity and rotation confirm the rebuilt records are equal and their signatures
 * still verify. Refusal tables spoil one or two fields of a good row and show that the first bad
 * field in declaration order decides the E_ARG detail. Ids are accepted in any case and always
 * come out in lower case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vault-core/tests/support/identities.hpp"
#include "vault-platform/src/types.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {
namespace {

// Mixed-case hex, so every row built from it also tests that to_core accepts upper-case digits.
const std::string kUserText = "0123ABCD-4567-89ef-0123-456789abcdef";

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// The fields are user id, bundle version 7, two 32-byte keys, a creation time, a 64-byte
// signature, then format and params version 1. The bytes are filler, so this row serves only
// parsing and length checks, never verification.
PublicKeysRow keys_row() {
    return PublicKeysRow{kUserText, 7, filled(32, 1), filled(32, 2), 1'700'000'000, filled(64, 3), 1, 1};
}

// Old bundle version 3 and new bundle version 4, four 32-byte keys, reason Compromise, time 99 and
// two 64-byte signatures, all filler bytes.
RotationRow rotation_row() {
    return RotationRow{kUserText,     3, 4, filled(32, 1), filled(32, 2), filled(32, 3), filled(32, 4),
                       RotationReasonOut::Compromise, 99, filled(64, 5), filled(64, 6)};
}

// The four ids start with bytes 0x11, 0x22, 0x33 and 0x44, so each parsed id can be checked by its
// first byte. The role is Viewer, cp_version 5, granted_at 1234, a 143-byte cp_grant and an empty
// sig.
GrantRow grant_row() {
    return GrantRow{"11111111-1111-1111-1111-111111111111",
                    "22222222-2222-2222-2222-222222222222",
                    "33333333-3333-3333-3333-333333333333",
                    "44444444-4444-4444-4444-444444444444",
                    filled(32, 8),
                    filled(32, 9),
                    RoleOut::Viewer,
                    5,
                    1234,
                    filled(143, 0xAA),
                    {}};
}

// A row from the interface as the host would pass it for a real identity.
PublicKeysRow row_of(const vault_core::PublicKeysRecord& r) {
    // Each array is copied into Bytes in the row's field order, and the id goes through
    // uuid::format, so it is lower case.
    const auto& p = r.payload;
    return PublicKeysRow{uuid::format(p.user_id), p.bundle_version, Bytes(p.ik_pub.begin(), p.ik_pub.end()),
                         Bytes(p.sk_pub.begin(), p.sk_pub.end()), p.keys_created_at,
                         Bytes(r.keys_sig.begin(), r.keys_sig.end()), r.format_version, r.params_version};
}

TEST(Conversions, KeysOfARealIdentityStillVerifyAfterTheRoundTrip) {
    const auto id = vault_test::make_identity(vault_test::make_id(0x5A), 3);
    // The rebuilt record must equal the original exactly, and its signature must still verify for
    // the user.
    auto rec = to_core(row_of(id.record));
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(*rec, id.record);
    auto verified = rec->verify(id.user_id);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(*verified, id.verified);

    const auto next = vault_test::make_identity(id.user_id, 4);
    // A compromise rotation from bundle 1 to bundle 4 at time 5000, copied field by field into the
    // interface row.
    const auto rot = vault_test::rotation(id, next, vault_core::RotationReason::Compromise, 5000);
    const auto& p = rot.payload;
    RotationRow row{uuid::format(p.user_id),
                    p.old_bundle_version,
                    p.new_bundle_version,
                    Bytes(p.old_ik_pub.begin(), p.old_ik_pub.end()),
                    Bytes(p.old_sk_pub.begin(), p.old_sk_pub.end()),
                    Bytes(p.new_ik_pub.begin(), p.new_ik_pub.end()),
                    Bytes(p.new_sk_pub.begin(), p.new_sk_pub.end()),
                    RotationReasonOut::Compromise,
                    p.rotated_at,
                    Bytes(rot.sig_old.begin(), rot.sig_old.end()),
                    Bytes(rot.sig_new.begin(), rot.sig_new.end())};
    auto back = to_core(row);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, rot);
    // Equality alone would pass for a wrong field order in both rows, so verify() checks the
    // signatures over the rebuilt payload.
    EXPECT_TRUE(back->verify().has_value());
}

TEST(Conversions, GrantFieldsAndCodes) {
    auto g = to_core(grant_row());
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->family_id[0], 0x11);
    EXPECT_EQ(g->persona_id[0], 0x22);
    EXPECT_EQ(g->granter_user_id[0], 0x33);
    EXPECT_EQ(g->grantee_user_id[0], 0x44);
    EXPECT_EQ(g->grantee_ik_pub[0], 8);
    EXPECT_EQ(g->grantee_sk_pub[0], 9);
    EXPECT_EQ(g->role, vault_core::Role::Viewer);
    // The core's Viewer value is 3.
    EXPECT_EQ(static_cast<int>(g->role), 3);
    EXPECT_EQ(g->cp_version, 5u);
    EXPECT_EQ(g->granted_at, 1234u);
    EXPECT_EQ(g->cp_grant, filled(143, 0xAA));

    auto owner = grant_row();
    owner.role = RoleOut::Owner;
    owner.cp_grant = {};  // any length is copied
    // A 3-byte sig is accepted too, so to_core does not check the grant signature's length.
    owner.sig = Bytes(3, 1);
    auto o = to_core(owner);
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->role, vault_core::Role::Owner);
    EXPECT_TRUE(o->cp_grant.empty());

    auto routine = rotation_row();
    routine.reason = RotationReasonOut::Routine;
    // Each reason maps to its core counterpart.
    EXPECT_EQ(to_core(routine)->payload.reason, vault_core::RotationReason::Routine);
    EXPECT_EQ(to_core(rotation_row())->payload.reason, vault_core::RotationReason::Compromise);
}

// A named spoiling of a good row and the detail expected in the resulting E_ARG error.
template <class Row>
struct BadCase {
    const char* name;
    std::function<void(Row&)> spoil;
    const char* detail;
};

// Each case spoils a fresh copy of `good`, so spoilings never add up. A failed ASSERT_FALSE
// returns from this function and skips the remaining cases.
template <class Row>
void expect_refusals(const Row& good, const std::vector<BadCase<Row>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Row row = good;
        c.spoil(row);
        auto r = to_core(row);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_ARG", c.detail));
    }
}

// Cases that spoil two fields show check order. "bad hex before short key" breaks the id and
// ik_pub yet expects the uuid error, so the id is checked before the keys, and the keys before the
// signature.
TEST(Conversions, KeysRowRefusalsInFieldOrder) {
    using R = PublicKeysRow;
    expect_refusals<R>(keys_row(), {
        {"short id", [](R& r) { r.user_id.pop_back(); }, "uuid: formato"},
        {"bad hex before short key", [](R& r) { r.user_id[0] = 'g'; r.ik_pub.pop_back(); }, "uuid: hex"},
        {"ik 31", [](R& r) { r.ik_pub.pop_back(); }, "ik_pub: 32 bytes"},
        {"ik 33 before bad sig", [](R& r) { r.ik_pub.push_back(0); r.keys_sig.clear(); }, "ik_pub: 32 bytes"},
        {"sk empty", [](R& r) { r.sk_pub.clear(); }, "sk_pub: 32 bytes"},
        {"sig 32", [](R& r) { r.keys_sig.resize(32); }, "keys_sig: 64 bytes"},
    });
}

// A 33-byte old_ik_pub and a 10-byte sig_new together give the old_ik_pub error, so all four keys
// are checked before either signature.
TEST(Conversions, RotationRowRefusalsInFieldOrder) {
    using R = RotationRow;
    expect_refusals<R>(rotation_row(), {
        {"id", [](R& r) { r.user_id = ""; }, "uuid: formato"},
        {"old ik 33 and sig_new 10", [](R& r) { r.old_ik_pub.push_back(0); r.sig_new.resize(10); }, "old_ik_pub: 32 bytes"},
        {"old sk", [](R& r) { r.old_sk_pub.pop_back(); }, "old_sk_pub: 32 bytes"},
        {"new ik", [](R& r) { r.new_ik_pub.pop_back(); }, "new_ik_pub: 32 bytes"},
        {"new sk before sig_old", [](R& r) { r.new_sk_pub.pop_back(); r.sig_old.clear(); }, "new_sk_pub: 32 bytes"},
        {"sig old", [](R& r) { r.sig_old.push_back(0); }, "sig_old: 64 bytes"},
        {"sig new", [](R& r) { r.sig_new.pop_back(); }, "sig_new: 64 bytes"},
    });
}

// A dash where a hex digit belongs is reported as a hex error, while a wrong length is a format
// error; the grantee id is checked before its keys.
TEST(Conversions, GrantRowRefusalsInFieldOrder) {
    using R = GrantRow;
    expect_refusals<R>(grant_row(), {
        {"family", [](R& r) { r.family_id = "x"; }, "uuid: formato"},
        {"persona", [](R& r) { r.persona_id[3] = 'z'; }, "uuid: hex"},
        {"granter", [](R& r) { r.granter_user_id.pop_back(); }, "uuid: formato"},
        {"grantee before keys", [](R& r) { r.grantee_user_id[0] = '-'; r.grantee_ik_pub.clear(); }, "uuid: hex"},
        {"ik", [](R& r) { r.grantee_ik_pub.pop_back(); }, "grantee_ik_pub: 32 bytes"},
        {"sk", [](R& r) { r.grantee_sk_pub.push_back(1); }, "grantee_sk_pub: 32 bytes"},
    });
}

// Format version 255 is the largest that converts; 256 is refused below with the "format_version"
// detail. The row has cp_version 2, profile_version 3, a 50-byte profile and deleting set.
RemotePersonaIn remote_row() {
    return RemotePersonaIn{"11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222",
                           "33333333-3333-3333-3333-333333333333", 2, 3, 255, filled(50, 7), true};
}

TEST(Conversions, RemotePersonaRefusalsInFieldOrder) {
    auto r = to_core(remote_row());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->persona_id[0], 0x11);
    EXPECT_EQ(r->created_by[0], 0x33);
    EXPECT_EQ(r->format_version, 255);
    EXPECT_EQ(r->cp_version, 2u);
    EXPECT_EQ(r->profile_version, 3u);
    EXPECT_EQ(r->profile_ct, filled(50, 7));
    EXPECT_TRUE(r->deleting);

    using R = RemotePersonaIn;
    // A bad family id together with version 256 gives the uuid error, so ids are checked before
    // the format version.
    expect_refusals<R>(remote_row(), {
        {"persona", [](R& r) { r.persona_id = ""; }, "uuid: formato"},
        {"family before version", [](R& r) { r.family_id[0] = 'x'; r.format_version = 256; }, "uuid: hex"},
        {"creator", [](R& r) { r.created_by.pop_back(); }, "uuid: formato"},
        {"version 256", [](R& r) { r.format_version = 256; }, "format_version"},
    });
}

TEST(Conversions, OutOfTheCoreIdsAreLowerCase) {
    const auto id = vault_test::make_identity(vault_test::make_id(0xAB), 2);
    const PublicKeysRow row = from_core(id.record);
    EXPECT_EQ(row.user_id, uuid::format(id.user_id));
    // The id's first byte is 0xAB, so its text starts "ab" in lower case.
    EXPECT_EQ(row.user_id.substr(0, 2), "ab");
    auto back = to_core(row);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id.record);

    // An upper-case id in, a lower-case id out; the roles map by case index.
    GrantRow upper = grant_row();
    // An upper-case family id goes in, and from_core below gives it back in lower case.
    upper.family_id = "ABCDEF00-1111-1111-1111-111111111111";
    upper.role = RoleOut::Owner;
    const auto rec = to_core(upper);
    ASSERT_TRUE(rec.has_value());
    const Bytes sig = filled(64, 0x5C);
    // The record carries no signature, so from_core takes the sig to put in the row as a separate
    // argument.
    const GrantRow out = from_core(*rec, sig);
    EXPECT_EQ(out.family_id, "abcdef00-1111-1111-1111-111111111111");
    EXPECT_EQ(out.role, RoleOut::Owner);
    EXPECT_EQ(out.sig, sig);
    // Apart from the id's case and the passed sig, the row comes back unchanged field for field.
    GrantRow want = upper;
    want.family_id = out.family_id;
    want.sig = sig;
    EXPECT_EQ(out, want);
    // role_from_core and role_to_core undo each other for all three core roles.
    for (auto role : {vault_core::Role::Owner, vault_core::Role::Manager, vault_core::Role::Viewer}) {
        EXPECT_EQ(types::role_to_core(types::role_from_core(role)), role);
    }
}

TEST(Conversions, PendingPersonaEntryWidensItsFormatVersion) {
    auto rec = to_core(grant_row());
    ASSERT_TRUE(rec.has_value());
    // Three ids, three version counters, a 47-byte profile, and a GrantCreated built from the
    // parsed grant row.
    vault_core::pending_personas::PendingPersonaEntry entry{
        vault_test::make_id(0x21), vault_test::make_id(0x22), vault_test::make_id(0x23), 1, 1, 1, filled(47, 4),
        vault_core::GrantCreated{*rec, {}}};
    // The sig is filled with 0x66 so the check below shows the out grant carries this entry's sig.
    entry.grant.sig.fill(0x66);
    const PendingPersonaOut out = from_core(entry);
    EXPECT_EQ(out.persona_id, uuid::format(entry.persona_id));
    EXPECT_EQ(out.family_id, uuid::format(entry.family_id));
    EXPECT_EQ(out.created_by, uuid::format(entry.created_by));
    // Converted from the entry's narrower field and compared as an unsigned value.
    EXPECT_EQ(out.format_version, 1u);
    EXPECT_EQ(out.profile_ct, filled(47, 4));
    EXPECT_EQ(out.grant, from_core(*rec, entry.grant.sig));
}

}  // namespace
}  // namespace vault_platform
