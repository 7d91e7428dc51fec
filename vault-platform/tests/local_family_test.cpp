/*
 * Tests the per-user family cache in LocalDb. cache_put_family stores a whole family snapshot of
 * personas, grants, documents, trip parts and emergency contacts across the l_ tables, along with
 * a sync time, and cache_family reads it back; cache_put_memberships and cache_memberships do the
 * same for a user's list of families. full_family builds a snapshot that sets every field. The
 * tests check round trips, the stored encodings, whole-snapshot replacement, the refusal of
 * lowered version counters, validation before any write, rollback on database failure and the
 * decoding of tampered rows. A refused store is checked by comparing a full sqlite_dump of the
 * file taken before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vault-platform/src/local_db.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::id_n;
using vault_test::upper;
using vault_test::SideDb;
using vault_test::sqlite_cli;
using vault_test::sqlite_dump;
using vault_test::TempDir;

// The largest uint64, used to check that values above the signed 64-bit range survive storage.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Text form of id_n(n), as the snapshot's string id fields hold it.
std::string idt(std::uint8_t n) { return uuid::format(id_n(n)); }
const vault_core::Id kUser = id_n(0x11);
const vault_core::Id kOther = id_n(0x22);
const vault_core::Id kFam = id_n(0xF1);
const vault_core::Id kFam2 = id_n(0xF2);

// A family with every field set to something distinct: optional values both
// present and absent, unsigned 64-bit values above the signed range, and
// lists whose order differs from their id order.
CachedFamily full_family(const vault_core::Id& user = kUser, const vault_core::Id& family = kFam) {
    const std::string u = uuid::format(user);
    const std::string f = uuid::format(family);
    CachedFamily fam;
    fam.family_id = f;
    // Persona 0x32 is listed before 0x31, so list order differs from id order; 0x32 has a creator
    // and 0x31 has none.
    fam.personas = {
        {idt(0x32), f, u, 3, 5, Bytes{0x08, 0x32}},
        {idt(0x31), f, std::nullopt, 1, 1, Bytes{0x08, 0x31, 0x00}},
    };
    // granted_at is kU64Max for the 0x32 grant and 0 for the 0x31 grant; the second grant also has
    // an empty cp_grant.
    fam.grants = {
        {f, idt(0x32), idt(0x33), u, Bytes(32, 0xA2), Bytes(32, 0xB2), RoleOut::Manager, 3, kU64Max,
         Bytes(143, 0xC2), Bytes(64, 0xD2)},
        {f, idt(0x31), idt(0x33), u, Bytes(32, 0xA1), Bytes(32, 0xB1), RoleOut::Owner, 1, 0, Bytes{}, Bytes{0x01}},
    };
    // Document 0x42 has row_version kU64Max and two blobs listed out of id order, with sizes
    // kU64Max and 46; 0x41 has an empty blob list.
    fam.documents = {
        {idt(0x42), idt(0x32), f, CachedDocState::PurgeDue, "2024-01-02T03:04:05Z", kU64Max, true, false, 3, 4, 6,
         Bytes(78, 0x03), Bytes{0x01, 0x42}, {{idt(0x52), kU64Max}, {idt(0x51), 46}}},
        {idt(0x41), idt(0x31), f, CachedDocState::Trashed, "", 0, false, true, 1, 1, 1, Bytes{0x03}, Bytes{0x01},
         {}},
    };
    // The first trip part's row_version is 1<<63, just above the signed range; the second has an
    // empty part_ct.
    fam.trip_parts = {
        {idt(0x62), idt(0x32), f, CachedDocState::Active, "2024-05-01", "2024-05-02", 1ULL << 63, true, true, 3, 2,
         7, Bytes(78, 0x13), Bytes{0x14, 0x62}},
        {idt(0x61), idt(0x31), f, CachedDocState::Trashed, "c", "u", 9, false, false, 1, 1, 1, Bytes{0x13},
         Bytes{}},
    };
    // One contact has all four optional times absent and zeros; the other sets them all, with
    // wait_days at the 32-bit maximum and row_version at kU64Max.
    fam.emergency_contacts = {
        {idt(0x72), f, u, idt(0x22), "read", false, 0, "dormant", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, 0, "2024-01-01", "2024-01-02"},
        {idt(0x71), f, idt(0x22), u, "full", true, 4294967295u, "released", "r1", "r2", "r3", "r4", kU64Max,
         "2023-12-31", "2024-06-30"},
    };
    return fam;
}

// Opens LocalDb on dir or throws with the error text, so a failed open stops the test at once.
LocalDb open(const TempDir& dir) {
    auto db = LocalDb::open_dir(dir.path());
    if (!db) throw std::runtime_error("open_dir: " + db.error().to_string());
    return std::move(*db);
}

// `text` repeated `n` times.
std::string rep(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// kRollback is returned when a store would lower a version counter, kDbError when SQLite fails or
// stored values cannot be decoded.
const PlatformError kRollback("E_ROLLBACK", "copia local más nueva");
const PlatformError kDbError("E_FS_WRITE", "local_state sqlite");

// Some ids are stored in upper case. cache_family must return them lower-cased, with grants sorted
// by persona id and a sync time between before and after. The SQL queries then pin the on-disk
// encodings.
TEST(FamilyCache, RoundTripKeepsEveryFieldAndListOrder) {
    TempDir dir;
    auto db = open(dir);
    // Before any store, cache_family succeeds but holds no snapshot.
    ASSERT_FALSE(*db.cache_family(kUser, kFam));

    // Ids given in upper case come back in lower case.
    CachedFamily in = full_family();
    in.family_id = upper(in.family_id);
    in.personas[0].persona_id = upper(in.personas[0].persona_id);
    in.personas[0].family_id = upper(in.personas[0].family_id);
    in.personas[0].created_by = upper(*in.personas[0].created_by);
    in.grants[0].granter_user_id = upper(in.grants[0].granter_user_id);
    in.documents[0].blobs[0].blob_id = upper(in.documents[0].blobs[0].blob_id);
    in.emergency_contacts[1].owner_user_id = upper(in.emergency_contacts[1].owner_user_id);

    const auto before = local_db::now();
    ASSERT_TRUE(db.cache_put_family(kUser, in));
    const auto after = local_db::now();

    auto got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    CachedFamily expected = full_family();
    // Grants come back sorted by persona id, the other lists as stored.
    std::swap(expected.grants[0], expected.grants[1]);
    EXPECT_EQ((*got)->family, expected);
    EXPECT_GE((*got)->synced_at, before);
    EXPECT_LE((*got)->synced_at, after);

    // The stored forms: numbered roles and states, 64-bit values as signed
    // integers, booleans as 0/1, NULL for absent values, blob lists as id and
    // big-endian size.
    const auto file = dir / "tolvek.db";
    // In persona order: 0x31 is Owner, stored as 0 with granted_at 0; 0x32 is Manager, stored as 1
    // with granted_at kU64Max, which reads as -1.
    EXPECT_EQ(sqlite_cli(file, "SELECT role, granted_at FROM l_grants ORDER BY persona_id;"), "0|0\n1|-1\n");
    // ord is the list position: 0x32, listed first, gets ord 0 and keeps its creator; 0x31 gets
    // ord 1 and a NULL creator.
    EXPECT_EQ(sqlite_cli(file, "SELECT ord, created_by IS NULL FROM l_personas ORDER BY ord;"), "0|0\n1|1\n");
    // Document 0x42 at ord 0 stores PurgeDue as 2, kU64Max as -1 and its flags as 1 and 0. Its
    // blobs are two 24-byte entries, the second with size 46 shown as 2E. Document 0x41's empty
    // list shows as nothing after the last bar.
    EXPECT_EQ(sqlite_cli(file, "SELECT ord, state, row_version, dek_rotate_required, rekey_pending, hex(blobs) "
                               "FROM l_documents ORDER BY ord;"),
              "0|2|-1|1|0|" + rep("52", 16) + rep("FF", 8) + rep("51", 16) + "000000000000002E\n1|1|0|0|1|\n");
    // 1<<63 stored as a signed integer is the smallest 64-bit value; Active is stored as 0 and
    // Trashed as 1.
    EXPECT_EQ(sqlite_cli(file, "SELECT ord, state, row_version FROM l_trip_parts ORDER BY ord;"),
              "0|0|-9223372036854775808\n1|1|9\n");
    // wait_days 4294967295 stays positive, while row_version kU64Max reads as -1.
    EXPECT_EQ(sqlite_cli(file, "SELECT ord, family_admin, wait_days, requested_at IS NULL, row_version "
                               "FROM l_emergency_contacts ORDER BY ord;"),
              "0|0|0|1|0\n1|1|4294967295|0|-1\n");
}

// cache_family answers only for a (user, family) pair that was stored. When kOther stores kFam,
// its personas and grants are kept apart from kUser's copy.
TEST(FamilyCache, SnapshotsAreKeyedByUserAndFamily) {
    TempDir dir;
    auto db = open(dir);
    ASSERT_TRUE(db.cache_put_family(kUser, full_family(kUser, kFam)));

    // Rows of another family exist, but that family was never stored.
    EXPECT_FALSE(*db.cache_family(kUser, kFam2));
    EXPECT_FALSE(*db.cache_family(kOther, kFam));

    // A second user of the device stores the same family with its own grants.
    CachedFamily theirs = full_family(kOther, kFam);
    // theirs has only one persona, so the two users' copies can be told apart.
    theirs.personas.pop_back();
    ASSERT_TRUE(db.cache_put_family(kOther, theirs));
    auto mine = db.cache_family(kUser, kFam);
    auto other = db.cache_family(kOther, kFam);
    ASSERT_TRUE(mine && *mine && other && *other);
    EXPECT_EQ((*mine)->family.personas.size(), 2u);
    EXPECT_EQ((*other)->family.personas.size(), 1u);
    EXPECT_EQ((*other)->family.grants[0].grantee_user_id, uuid::format(kOther));
    EXPECT_EQ((*mine)->family.grants[0].grantee_user_id, uuid::format(kUser));
}

// A second store of the same family replaces its rows: objects left out are deleted, and ord is
// renumbered from the new list order. Another family is stored first and its synced_at is pinned
// to 5, to show that replacement touches only kFam.
TEST(FamilyCache, StoreReplacesTheWholeSnapshot) {
    TempDir dir;
    auto db = open(dir);
    SideDb side(dir / "tolvek.db");
    ASSERT_TRUE(db.cache_put_family(kUser, full_family()));
    CachedFamily second_family;
    second_family.family_id = uuid::format(kFam2);
    second_family.personas = {{idt(0x35), uuid::format(kFam2), std::nullopt, 1, 1, Bytes{0x08}}};
    ASSERT_TRUE(db.cache_put_family(kUser, second_family));
    // Sets synced_at to 5 for both stored families; the later kFam store must write a newer time,
    // while kFam2 keeps 5.
    side.exec("UPDATE l_family_sync SET synced_at=5");

    // Only a reordered subset: the others are gone, positions renumbered.
    CachedFamily next = full_family();
    next.personas = {next.personas[1]};
    next.documents = {next.documents[1], next.documents[0]};
    next.trip_parts.clear();
    ASSERT_TRUE(db.cache_put_family(kUser, next));
    auto got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got && *got);
    // cache_family returns grants sorted by persona id, so the expected list is swapped to match.
    std::swap(next.grants[0], next.grants[1]);
    EXPECT_EQ((*got)->family, next);
    EXPECT_GT((*got)->synced_at, 5u);

    // Five empty lists empty the family and still record the store.
    CachedFamily empty;
    empty.family_id = uuid::format(kFam);
    ASSERT_TRUE(db.cache_put_family(kUser, empty));
    got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->family, empty);
    // Counts rows by family_id through SideDb, so leftover rows that cache_family might not return
    // would still show.
    for (const char* table : {"l_personas", "l_grants", "l_documents", "l_trip_parts", "l_emergency_contacts"}) {
        EXPECT_EQ(side.scalar(std::string("SELECT count(*) FROM ") + table + " WHERE family_id=?1", {kFam}), 0)
            << table;
    }
    // The other family's snapshot is untouched.
    auto second = db.cache_family(kUser, kFam2);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->synced_at, 5u);
    EXPECT_EQ((*second)->family, second_family);
}

// Two personas share one id in a single list. The later one's fields win and its list position,
// ord 1, is kept, so a repeated key overwrites instead of failing.
TEST(FamilyCache, RepeatedIdInOneListKeepsTheLaterRow) {
    TempDir dir;
    auto db = open(dir);
    CachedFamily fam = full_family();
    fam.personas[1].persona_id = fam.personas[0].persona_id;
    ASSERT_TRUE(db.cache_put_family(kUser, fam));
    auto got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((*got)->family.personas.size(), 1u);
    EXPECT_EQ((*got)->family.personas[0], fam.personas[1]);
    EXPECT_EQ(sqlite_cli(dir / "tolvek.db", "SELECT ord FROM l_personas;"), "1\n");
}

// Each case stores `base`, then tries `next`; a refused store must leave the
// file exactly as it was.
struct RollbackCase {
    const char* name;
    std::function<void(CachedFamily&)> next;
    // True when the store must fail with kRollback and leave the file byte-for-byte unchanged.
    bool refused;
};

// Each case stores full_family in a fresh file, applies one change and stores again. A version
// counter may stay the same or rise against the stored row but not fall. One falling counter
// refuses the whole store even when another rises, while row_version and dropping an object are
// not checked.
TEST(FamilyCache, VersionCountersNeverGoBack) {
    // Stored: persona 0x32 (cp 3, profile 5), grant of 0x32 (cp 3),
    // document 0x42 (dek 4, header 6), trip part 0x62 (dek 2, part 7).
    const std::vector<RollbackCase> cases = {
        {"same snapshot again", [](CachedFamily&) {}, false},
        {"persona profile lower", [](CachedFamily& f) { f.personas[0].profile_version = 4; }, true},
        {"persona cp higher, profile lower",
         [](CachedFamily& f) {
             f.personas[0].cp_version = 4;
             f.personas[0].profile_version = 4;
         },
         true},
        {"persona both higher",
         [](CachedFamily& f) {
             f.personas[0].cp_version = 4;
             f.personas[0].profile_version = 6;
             f.grants[0].cp_version = 4;
         },
         false},
        {"grant cp lower", [](CachedFamily& f) { f.grants[0].cp_version = 2; }, true},
        {"document header lower", [](CachedFamily& f) { f.documents[0].header_version = 5; }, true},
        {"document dek lower, header higher",
         [](CachedFamily& f) {
             f.documents[0].dek_version = 3;
             f.documents[0].header_version = 7;
         },
         true},
        {"trip part version lower", [](CachedFamily& f) { f.trip_parts[0].part_version = 6; }, true},
        {"trip part dek lower", [](CachedFamily& f) { f.trip_parts[0].dek_version = 1; }, true},
        {"trip part and persona both lower",
         [](CachedFamily& f) {
             f.trip_parts[0].part_version = 1;
             f.personas[0].cp_version = 1;
         },
         true},
        {"row_version is not a counter", [](CachedFamily& f) { f.documents[0].row_version = 0; }, false},
        {"object dropped from the list", [](CachedFamily& f) { f.documents.erase(f.documents.begin()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        ASSERT_TRUE(db.cache_put_family(kUser, full_family()));
        const auto file = dir / "tolvek.db";
        const std::string before = sqlite_dump(file);
        CachedFamily next = full_family();
        c.next(next);
        auto r = db.cache_put_family(kUser, next);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), kRollback);
            // The dump must match exactly, so the refusal comes before anything is written or is
            // fully rolled back.
            EXPECT_EQ(sqlite_dump(file), before);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

// Storing cp_version 4294967295 and then 1 is refused, and the stored value reads back unchanged,
// so counters are compared as unsigned 32-bit values.
TEST(FamilyCache, CountersAreUnsignedThirtyTwoBit) {
    TempDir dir;
    auto db = open(dir);
    CachedFamily fam = full_family();
    fam.personas[0].cp_version = 4294967295u;
    fam.grants[0].cp_version = 4294967295u;
    ASSERT_TRUE(db.cache_put_family(kUser, fam));
    fam.personas[0].cp_version = 1;
    auto r = db.cache_put_family(kUser, fam);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRollback);
    auto got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->family.personas[0].cp_version, 4294967295u);
}

// Persona 0x32 is stored under kFam, then listed by kFam2. Its counters are checked against the
// row kFam stored, and once accepted the persona moves, leaving kFam with only 0x31 and its grant.
TEST(FamilyCache, ObjectMovesToTheFamilyThatStoredItLast) {
    TempDir dir;
    auto db = open(dir);
    ASSERT_TRUE(db.cache_put_family(kUser, full_family(kUser, kFam)));

    // Family B lists persona 0x32 (and its grant) with older counters than
    // family A's copy: refused against A's row.
    CachedFamily b = full_family(kUser, kFam2);
    b.documents.clear();
    b.trip_parts.clear();
    b.emergency_contacts.clear();
    b.personas = {b.personas[0]};
    b.grants = {b.grants[0]};
    // Grant cp 2 is below the stored 3 and is refused; raised to 3, it is equal and accepted.
    b.grants[0].cp_version = 2;
    auto r = db.cache_put_family(kUser, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRollback);

    b.grants[0].cp_version = 3;
    ASSERT_TRUE(db.cache_put_family(kUser, b));
    auto a_snap = db.cache_family(kUser, kFam);
    auto b_snap = db.cache_family(kUser, kFam2);
    ASSERT_TRUE(a_snap && *a_snap && b_snap && *b_snap);
    ASSERT_EQ((*a_snap)->family.personas.size(), 1u);
    EXPECT_EQ((*a_snap)->family.personas[0].persona_id, idt(0x31));
    ASSERT_EQ((*a_snap)->family.grants.size(), 1u);
    EXPECT_EQ((*a_snap)->family.grants[0].persona_id, idt(0x31));
    EXPECT_EQ((*b_snap)->family.personas, b.personas);
    EXPECT_EQ((*b_snap)->family.grants, b.grants);
}

struct InvalidCase {
    const char* name;
    std::function<void(CachedFamily&)> mutate;
    // Code and detail of the expected PlatformError.
    const char* code;
    const char* detail;
};

// Each case breaks one field of an otherwise valid snapshot. The store must fail with the given
// error and leave the dump unchanged. Cases with two faults show the order of checks: personas
// before grants, and a granter id before key lengths.
TEST(FamilyCache, InvalidSnapshotIsRefusedBeforeAnyWrite) {
    const std::string other = idt(0x22);
    const std::string stranger = idt(0x99);
    // Right length and dashes but a g where a hex digit goes, so it fails as uuid: hex rather than
    // as a format error.
    const std::string bad_hex = "0123456g-0000-0000-0000-000000000000";
    const std::vector<InvalidCase> cases = {
        {"family id", [](CachedFamily& f) { f.family_id = "nope"; }, "E_ARG", "uuid: formato"},
        {"persona of another family", [](CachedFamily& f) { f.personas[1].family_id = idt(0xF2); }, "E_ARG",
         "fila de otra familia"},
        {"persona creator", [&](CachedFamily& f) { f.personas[0].created_by = bad_hex; }, "E_ARG", "uuid: hex"},
        {"persona id", [](CachedFamily& f) { f.personas[1].persona_id = ""; }, "E_ARG", "uuid: formato"},
        {"grant of another family", [](CachedFamily& f) { f.grants[1].family_id = idt(0xF2); }, "E_ARG",
         "fila de otra familia"},
        {"grant of another user", [&](CachedFamily& f) { f.grants[0].grantee_user_id = other; }, "E_ARG",
         "grant de otro usuario"},
        {"grant identity key short", [](CachedFamily& f) { f.grants[0].grantee_ik_pub.pop_back(); }, "E_ARG",
         "grantee_ik_pub: 32 bytes"},
        {"grant signing key long", [](CachedFamily& f) { f.grants[0].grantee_sk_pub.push_back(0); }, "E_ARG",
         "grantee_sk_pub: 32 bytes"},
        {"grant granter before key length",
         [&](CachedFamily& f) {
             f.grants[0].granter_user_id = bad_hex;
             f.grants[0].grantee_ik_pub.clear();
         },
         "E_ARG", "uuid: hex"},
        {"document of another family", [](CachedFamily& f) { f.documents[1].family_id = idt(0xF2); }, "E_ARG",
         "fila de otra familia"},
        {"document blob id", [](CachedFamily& f) { f.documents[0].blobs[1].blob_id = "x"; }, "E_ARG",
         "uuid: formato"},
        {"trip part of another family", [](CachedFamily& f) { f.trip_parts[0].family_id = idt(0xF2); }, "E_ARG",
         "fila de otra familia"},
        {"trip part persona", [&](CachedFamily& f) { f.trip_parts[1].persona_id = bad_hex; }, "E_ARG", "uuid: hex"},
        {"contact of another family", [](CachedFamily& f) { f.emergency_contacts[0].family_id = idt(0xF2); },
         "E_ARG", "fila de otra familia"},
        {"contact between strangers", [&](CachedFamily& f) { f.emergency_contacts[1].contact_user_id = stranger; },
         "E_ARG", "contacto de emergencia ajeno"},
        {"contact level capitalised", [](CachedFamily& f) { f.emergency_contacts[0].level = "Read"; }, "E_ARG",
         "nivel de emergencia"},
        {"contact state unknown", [](CachedFamily& f) { f.emergency_contacts[1].state = "pending"; }, "E_ARG",
         "estado de emergencia"},
        {"last contact id", [&](CachedFamily& f) { f.emergency_contacts[1].id = bad_hex; }, "E_ARG", "uuid: hex"},
        {"personas are checked before grants",
         [&](CachedFamily& f) {
             f.grants[0].grantee_user_id = other;
             f.personas[1].family_id = idt(0xF2);
         },
         "E_ARG", "fila de otra familia"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        // Something stored already, so that a partial write would show.
        CachedFamily first = full_family();
        first.personas.pop_back();
        ASSERT_TRUE(db.cache_put_family(kUser, first));
        const auto file = dir / "tolvek.db";
        const std::string before = sqlite_dump(file);

        CachedFamily next = full_family();
        c.mutate(next);
        auto r = db.cache_put_family(kUser, next);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError(c.code, c.detail));
        EXPECT_EQ(sqlite_dump(file), before);
    }
}

TEST(FamilyCache, DatabaseFailureMidStoreKeepsThePreviousSnapshot) {
    TempDir dir;
    auto db = open(dir);
    SideDb side(dir / "tolvek.db");
    ASSERT_TRUE(db.cache_put_family(kUser, full_family()));
    // The last insert of the store fails, after the deletes and the other
    // inserts have run.
    side.exec("CREATE TRIGGER refuse BEFORE INSERT ON l_emergency_contacts WHEN NEW.ord=1 "
              "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const auto file = dir / "tolvek.db";
    const std::string before = sqlite_dump(file);
    CachedFamily next = full_family();
    next.personas.pop_back();
    // Dropping 0x31 and raising 0x32's profile to 9 pass the counter rule, so the failure comes
    // from SQLite and must be kDbError, with the dump unchanged.
    next.personas[0].profile_version = 9;
    auto r = db.cache_put_family(kUser, next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDbError);
    EXPECT_EQ(sqlite_dump(file), before);
}

struct DecodeCase {
    const char* name;
    const char* tamper;  // SQL run on the stored snapshot
    std::function<void(const CachedFamily&)> check;  // null: the read fails
};

// Each case stores full_family, tampers with the rows through SideDb and reads back. Unknown role
// and state numbers decode to Viewer and Active, and any nonzero flag decodes to true. Values that
// do not fit their type, ids of the wrong length and damaged blob lists fail the whole read with
// kDbError.
TEST(FamilyCache, StoredValuesDecodeOrFailAsDatabaseErrors) {
    const std::vector<DecodeCase> cases = {
        {"role 7 reads as viewer", "UPDATE l_grants SET role=7",
         [](const CachedFamily& f) {
             for (const auto& g : f.grants) EXPECT_EQ(g.role, RoleOut::Viewer);
         }},
        {"role 1 reads as manager", "UPDATE l_grants SET role=1",
         [](const CachedFamily& f) { EXPECT_EQ(f.grants[0].role, RoleOut::Manager); }},
        {"state 9 reads as active", "UPDATE l_documents SET state=9",
         [](const CachedFamily& f) {
             for (const auto& d : f.documents) EXPECT_EQ(d.state, CachedDocState::Active);
         }},
        {"any nonzero flag is true", "UPDATE l_trip_parts SET rekey_pending=5",
         [](const CachedFamily& f) { EXPECT_TRUE(f.trip_parts[1].rekey_pending); }},
        {"blob list with a partial item", "UPDATE l_documents SET blobs=CAST(blobs || x'0102' AS BLOB) WHERE ord=0",
         nullptr},
        {"role above a byte", "UPDATE l_grants SET role=256", nullptr},
        {"negative state", "UPDATE l_trip_parts SET state=-1", nullptr},
        {"id of 15 bytes", "UPDATE l_personas SET persona_id=x'000102030405060708090a0b0c0d0e' WHERE ord=1",
         nullptr},
        {"counter above 32 bits", "UPDATE l_documents SET cp_version=4294967296 WHERE ord=1", nullptr},
        {"negative counter", "UPDATE l_emergency_contacts SET wait_days=-1", nullptr},
        {"creator of 17 bytes", "UPDATE l_personas SET created_by=x'00' || persona_id WHERE ord=0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        SideDb side(dir / "tolvek.db");
        ASSERT_TRUE(db.cache_put_family(kUser, full_family()));
        side.exec(c.tamper);
        auto got = db.cache_family(kUser, kFam);
        if (c.check) {
            ASSERT_TRUE(got && *got);
            c.check((*got)->family);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), kDbError);
        }
    }
}

// A negative synced_at is clamped to 0 instead of failing the read.
TEST(FamilyCache, NegativeSyncTimeReadsAsZero) {
    TempDir dir;
    auto db = open(dir);
    SideDb side(dir / "tolvek.db");
    ASSERT_TRUE(db.cache_put_family(kUser, full_family()));
    side.exec("UPDATE l_family_sync SET synced_at=-5");
    auto got = db.cache_family(kUser, kFam);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->synced_at, 0u);
}

// Before any store, cache_memberships gives no list. After storing an empty list it gives an empty
// one, and another user stays unstored.
TEST(Memberships, NeverStoredDiffersFromStoredEmpty) {
    TempDir dir;
    auto db = open(dir);
    auto none = db.cache_memberships(kUser);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(db.cache_put_memberships(kUser, {}));
    auto empty = db.cache_memberships(kUser);
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
    EXPECT_FALSE(*db.cache_memberships(kOther));
}

// The first list comes back in the given order with its upper-case id lower-cased. The second
// store replaces the list whole, and its two rows for 0xF2 collapse to the later one.
TEST(Memberships, ListComesBackInStoredOrderAndIsReplacedWhole) {
    TempDir dir;
    auto db = open(dir);
    const std::vector<CachedMembership> first = {
        {upper(idt(0xF3)), "member", "2024-03-01"}, {idt(0xF1), "admin", "2023-01-01"}, {idt(0xF2), "member", ""}};
    ASSERT_TRUE(db.cache_put_memberships(kUser, first));
    auto got = db.cache_memberships(kUser);
    ASSERT_TRUE(got && *got);
    std::vector<CachedMembership> expected = first;
    expected[0].family_id = idt(0xF3);
    EXPECT_EQ(**got, expected);

    const std::vector<CachedMembership> second = {{idt(0xF2), "admin", "x"}, {idt(0xF2), "member", "y"}};
    ASSERT_TRUE(db.cache_put_memberships(kUser, second));
    got = db.cache_memberships(kUser);
    ASSERT_TRUE(got && *got);
    // The repeated family keeps its later row.
    EXPECT_EQ(**got, (std::vector<CachedMembership>{second[1]}));
}

// Each case adds one bad membership after a good one, and the store must fail with E_ARG and leave
// the file unchanged. admin and member pass, while capitalised forms, an empty role and owner are
// refused, and the role is checked before the family id.
TEST(Memberships, RefusedListLeavesThePreviousOne) {
    struct Case {
        const char* name;
        CachedMembership bad;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"role in capitals", {idt(0xF4), "ADMIN", ""}, "rol de familia"},
        {"role capitalised", {idt(0xF4), "Member", ""}, "rol de familia"},
        {"empty role", {idt(0xF4), "", ""}, "rol de familia"},
        {"role checked before id", {"bad", "owner", ""}, "rol de familia"},
        {"family id", {"bad", "member", ""}, "uuid: formato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        ASSERT_TRUE(db.cache_put_memberships(kUser, std::vector<CachedMembership>{{idt(0xF1), "admin", "t"}}));
        const auto file = dir / "tolvek.db";
        const std::string before = sqlite_dump(file);
        // The bad entry comes second, so a store that wrote rows one by one would already have
        // written the good one.
        const std::vector<CachedMembership> next = {{idt(0xF2), "member", "u"}, c.bad};
        auto r = db.cache_put_memberships(kUser, next);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_ARG", c.detail));
        EXPECT_EQ(sqlite_dump(file), before);
    }
}

}  // namespace
}  // namespace vault_platform
