/*
 * Tests LocalDb, which keeps a SQLite database named tolvek.db in a data directory. The tests
 * cover its exact schema and WAL mode, its file modes, how it treats the folder path, and the
 * local-state calls write, load, delete_kind and device_of. They also cover whole-user deletion,
 * waiting on a busy lock, the blob-list byte encoding and moving legacy local-state entries out of
 * a Store. Most tests open LocalDb on a fresh TempDir. They then read or tamper with the same file
 * through a second connection (SideDb) or the sqlite command line (sqlite_cli), so the checks do
 * not depend on the library's own reads. Every SQLite failure comes back as the one error
 * E_FS_WRITE with detail "local_state sqlite", which many tests compare against.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/store.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::id_n;
namespace stdfs = std::filesystem;
using vault_test::Bytes;
using vault_test::FakeStore;
using vault_test::StoreOp;
using vault_test::SideDb;
using vault_test::sqlite_cli;
using vault_test::TempDir;

// Fixed ids for two users and two devices, so tests can check that rows are kept apart by user and
// by device.
const vault_core::Id kUser = id_n(0x11);
const vault_core::Id kOther = id_n(0x22);
const vault_core::Id kDevA = id_n(0xA1);
const vault_core::Id kDevB = id_n(0xB2);

// Opens LocalDb on dir or throws with the error text, so a test that cannot open stops at once
// instead of going on with an empty result.
LocalDb open(const stdfs::path& dir) {
    auto db = LocalDb::open_dir(dir);
    if (!db) throw std::runtime_error("open_dir: " + db.error().to_string());
    return std::move(*db);
}

struct Col {
    const char* name;
    const char* type;
    int notnull;
    int pk;  // position in the primary key, 0 when not part of it
};
// One expected table with its columns in declaration order, which the schema test compares in
// column-id order.
struct Table {
    const char* name;
    std::vector<Col> cols;
};

// The schema written out independently of the library's text.
const std::vector<Table> kSchema = {
    {"l_local_state",
     {{"user_id", "BLOB", 1, 1}, {"device_id", "BLOB", 1, 2}, {"kind", "INTEGER", 1, 3}, {"envelope", "BLOB", 1, 0},
      {"updated_at", "INTEGER", 1, 0}}},
    {"l_outbox",
     {{"user_id", "BLOB", 1, 1}, {"op_id", "BLOB", 1, 2}, {"family_id", "BLOB", 1, 0}, {"persona_id", "BLOB", 1, 0},
      {"cp_version", "INTEGER", 1, 0}, {"dek_wrap", "BLOB", 1, 0}, {"header_ct", "BLOB", 1, 0},
      {"blobs", "BLOB", 1, 0}, {"created_at", "INTEGER", 1, 0}}},
    {"l_outbox_update",
     {{"user_id", "BLOB", 1, 1}, {"document_id", "BLOB", 1, 2}, {"op_id", "BLOB", 1, 0},
      {"family_id", "BLOB", 1, 0}, {"persona_id", "BLOB", 1, 0}, {"cp_version", "INTEGER", 1, 0},
      {"dek_version", "INTEGER", 1, 0}, {"header_version", "INTEGER", 1, 0}, {"row_version", "INTEGER", 1, 0},
      {"dek_wrap", "BLOB", 1, 0}, {"header_ct", "BLOB", 1, 0}, {"blobs", "BLOB", 1, 0}, {"uploads", "BLOB", 1, 0},
      {"created_at", "INTEGER", 1, 0}}},
    {"l_user_keys",
     {{"user_id", "BLOB", 1, 1}, {"device_id", "BLOB", 1, 0}, {"bundle_version", "INTEGER", 1, 0},
      {"cr_version", "INTEGER", 1, 0}, {"private_bundle", "BLOB", 1, 0}, {"updated_at", "INTEGER", 1, 0}}},
    {"l_peer_keys",
     {{"user_id", "BLOB", 1, 1}, {"peer_user_id", "BLOB", 1, 2}, {"bundle_version", "INTEGER", 1, 0},
      {"ik_pub", "BLOB", 1, 0}, {"sk_pub", "BLOB", 1, 0}, {"keys_created_at", "INTEGER", 1, 0},
      {"keys_sig", "BLOB", 1, 0}, {"format_version", "INTEGER", 1, 0}, {"params_version", "INTEGER", 1, 0},
      {"updated_at", "INTEGER", 1, 0}}},
    {"l_identity_rotations",
     {{"user_id", "BLOB", 1, 1}, {"subject_user_id", "BLOB", 1, 2}, {"old_bundle_version", "INTEGER", 1, 3},
      {"new_bundle_version", "INTEGER", 1, 0}, {"old_ik_pub", "BLOB", 1, 0}, {"old_sk_pub", "BLOB", 1, 0},
      {"new_ik_pub", "BLOB", 1, 0}, {"new_sk_pub", "BLOB", 1, 0}, {"reason", "INTEGER", 1, 0},
      {"rotated_at", "INTEGER", 1, 0}, {"sig_old", "BLOB", 1, 0}, {"sig_new", "BLOB", 1, 0}}},
    {"l_family_sync", {{"user_id", "BLOB", 1, 1}, {"family_id", "BLOB", 1, 2}, {"synced_at", "INTEGER", 1, 0}}},
    {"l_personas",
     {{"user_id", "BLOB", 1, 1}, {"persona_id", "BLOB", 1, 2}, {"family_id", "BLOB", 1, 0}, {"ord", "INTEGER", 1, 0},
      {"created_by", "BLOB", 0, 0}, {"cp_version", "INTEGER", 1, 0}, {"profile_version", "INTEGER", 1, 0},
      {"profile_ct", "BLOB", 1, 0}}},
    {"l_grants",
     {{"user_id", "BLOB", 1, 1}, {"persona_id", "BLOB", 1, 2}, {"family_id", "BLOB", 1, 0},
      {"granter_user_id", "BLOB", 1, 0}, {"grantee_ik_pub", "BLOB", 1, 0}, {"grantee_sk_pub", "BLOB", 1, 0},
      {"role", "INTEGER", 1, 0}, {"cp_version", "INTEGER", 1, 0}, {"granted_at", "INTEGER", 1, 0},
      {"cp_grant", "BLOB", 1, 0}, {"sig", "BLOB", 1, 0}}},
    {"l_documents",
     {{"user_id", "BLOB", 1, 1}, {"document_id", "BLOB", 1, 2}, {"persona_id", "BLOB", 1, 0},
      {"family_id", "BLOB", 1, 0}, {"ord", "INTEGER", 1, 0}, {"state", "INTEGER", 1, 0}, {"created_at", "TEXT", 1, 0},
      {"row_version", "INTEGER", 1, 0}, {"dek_rotate_required", "INTEGER", 1, 0}, {"rekey_pending", "INTEGER", 1, 0},
      {"cp_version", "INTEGER", 1, 0}, {"dek_version", "INTEGER", 1, 0}, {"header_version", "INTEGER", 1, 0},
      {"dek_wrap", "BLOB", 1, 0}, {"header_ct", "BLOB", 1, 0}, {"blobs", "BLOB", 1, 0}}},
    {"l_trip_parts",
     {{"user_id", "BLOB", 1, 1}, {"trip_part_id", "BLOB", 1, 2}, {"persona_id", "BLOB", 1, 0},
      {"family_id", "BLOB", 1, 0}, {"ord", "INTEGER", 1, 0}, {"state", "INTEGER", 1, 0}, {"created_at", "TEXT", 1, 0},
      {"updated_at", "TEXT", 1, 0}, {"row_version", "INTEGER", 1, 0}, {"dek_rotate_required", "INTEGER", 1, 0},
      {"rekey_pending", "INTEGER", 1, 0}, {"cp_version", "INTEGER", 1, 0}, {"dek_version", "INTEGER", 1, 0},
      {"part_version", "INTEGER", 1, 0}, {"dek_wrap", "BLOB", 1, 0}, {"part_ct", "BLOB", 1, 0}}},
    {"l_emergency_contacts",
     {{"user_id", "BLOB", 1, 1}, {"contact_id", "BLOB", 1, 2}, {"family_id", "BLOB", 1, 0}, {"ord", "INTEGER", 1, 0},
      {"owner_user_id", "BLOB", 1, 0}, {"contact_user_id", "BLOB", 1, 0}, {"level", "TEXT", 1, 0},
      {"family_admin", "INTEGER", 1, 0}, {"wait_days", "INTEGER", 1, 0}, {"state", "TEXT", 1, 0},
      {"requested_at", "TEXT", 0, 0}, {"release_at", "TEXT", 0, 0}, {"released_at", "TEXT", 0, 0},
      {"rejected_at", "TEXT", 0, 0}, {"row_version", "INTEGER", 1, 0}, {"created_at", "TEXT", 1, 0},
      {"updated_at", "TEXT", 1, 0}}},
    {"l_family_members",
     {{"user_id", "BLOB", 1, 1}, {"family_id", "BLOB", 1, 2}, {"ord", "INTEGER", 1, 0}, {"role", "TEXT", 1, 0},
      {"joined_at", "TEXT", 1, 0}}},
    {"l_members_sync", {{"user_id", "BLOB", 1, 1}, {"synced_at", "INTEGER", 1, 0}}},
};

TEST(LocalDbSchema, FileHoldsTheFourteenTablesInWalMode) {
    TempDir dir;
    auto db = open(dir.path());
    const auto file = dir / "tolvek.db";

    std::string expected_cols;
    std::string expected_tables;
    std::set<std::string> names;
    // The set sorts the names so the expected text matches the query's ORDER BY name; each line
    // ends in 1 because every table must be WITHOUT ROWID.
    for (const auto& t : kSchema) names.insert(t.name);
    for (const auto& name : names) expected_tables += name + "|1\n";  // wr = WITHOUT ROWID
    for (const auto& t : kSchema) {
        for (const auto& c : t.cols) {
            expected_cols += std::string(t.name) + "|" + c.name + "|" + c.type + "|" + std::to_string(c.notnull) +
                             "|" + std::to_string(c.pk) + "\n";
        }
    }
    // Maps each table name to its index in kSchema, so the column query returns tables in
    // kSchema's order rather than sqlite_schema's; for example l_local_state sorts as 0 and
    // l_members_sync as 13.
    std::string order_case = "CASE m.name";
    for (std::size_t i = 0; i < kSchema.size(); ++i) {
        order_case += " WHEN '" + std::string(kSchema[i].name) + "' THEN " + std::to_string(i);
    }
    order_case += " END";

    // WAL is a persistent setting stored in the file, so the CLI's own fresh connection reports
    // wal only if open_dir switched the file to it.
    EXPECT_EQ(sqlite_cli(file, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(sqlite_cli(file, "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND name NOT LIKE 'sqlite%' "
                        "ORDER BY name;"),
              expected_tables);
    EXPECT_EQ(sqlite_cli(file, "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_schema m, "
                        "pragma_table_info(m.name) p WHERE m.type='table' ORDER BY " +
                            order_case + ", p.cid;"),
              expected_cols);
    // No index, trigger or view, and no DEFAULT, CHECK or REFERENCES clause.
    EXPECT_EQ(sqlite_cli(file, "SELECT count(*) FROM sqlite_schema WHERE type != 'table';"), "0\n");
    // LIKE matches ASCII case-insensitively, so lower-case forms of these words in the stored
    // CREATE text also count.
    EXPECT_EQ(sqlite_cli(file, "SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%DEFAULT%' OR sql LIKE '%CHECK%' "
                        "OR sql LIKE '%REFERENCES%';"),
              "0\n");
}

// open_dir does not create a missing directory: it fails with the database error and the folder
// stays absent. A row written by one instance is then read by a second instance opened after the
// first is gone, and the file still has exactly fourteen schema objects. So reopening neither
// loses data nor adds tables.
TEST(LocalDbOpen, MissingDirectoryFailsAndReopenKeepsRows) {
    TempDir dir;
    auto missing = LocalDb::open_dir(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    EXPECT_FALSE(stdfs::exists(dir / "nope"));

    {
        auto db = open(dir.path());
        const LocalStateItem item{1, Bytes{1, 2, 3}};
        // std::span(&item, 1) passes a single item to put_all without building a vector.
        ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&item, 1)));
    }
    auto again = open(dir.path());
    auto row = again.load(kUser, kDevA, 1);
    // load returns a result holding an optional: the outer check is for an error, the inner one
    // for whether a row exists.
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ(**row, (Bytes{1, 2, 3}));
    EXPECT_EQ(sqlite_cli(dir / "tolvek.db", "SELECT count(*) FROM sqlite_schema;"), "14\n");
}

// A umask of 022 would leave new files at 0644, so finding 0600 on the database, its -wal and its
// -shm shows that the library sets the modes itself. The files are checked while db is still open,
// because SQLite normally removes the WAL companions when the last connection closes.
TEST(LocalDbOpen, DatabaseFilesAreOwnerOnly) {
    TempDir dir;
    const mode_t old = ::umask(022);
    {
        auto db = open(dir.path());
        const LocalStateItem item{1, Bytes{1}};
        ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&item, 1)));
        for (const char* name : {"tolvek.db", "tolvek.db-wal", "tolvek.db-shm"}) {
            SCOPED_TRACE(name);
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    ::umask(old);
}

// Files left at 0644 by an earlier run, with -wal and -shm held open by SideDb, must be narrowed
// to 0600 when open_dir runs. The mask 07777 also checks that no setuid, setgid or sticky bit
// remains, and the row inserted through SideDb must survive.
TEST(LocalDbOpen, ExistingWideDatabaseAndCompanionsAreTightened) {
    TempDir dir;
    { auto db = open(dir.path()); }
    // Another connection keeps the write-ahead log and its index open, as a
    // crashed run would have left them.
    SideDb side(dir / "tolvek.db");
    // The insert makes the side connection write to the log, so both companion files exist for
    // chmod.
    ASSERT_EQ(side.exec("INSERT INTO l_members_sync VALUES (x'00', 1)"), SQLITE_OK);
    const std::vector<std::string> files = {"tolvek.db", "tolvek.db-wal", "tolvek.db-shm"};
    for (const auto& name : files) ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0) << name;

    auto db = open(dir.path());
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(sqlite_cli(dir / "tolvek.db", "SELECT count(*) FROM l_members_sync;"), "1\n") << "rows are kept";
}

// A file system that cannot share memory between connections keeps the old
// journal mode; SQLite's "unix-none" file layer behaves the same way.
TEST(LocalDbOpen, RefusedWriteAheadLogFailsTheOpen) {
    TempDir dir;
    // The default file layer is saved before the swap, so it can be restored right after open_dir
    // and before any assertion that could end the test early and leave unix-none as the default
    // for later tests.
    sqlite3_vfs* none = sqlite3_vfs_find("unix-none");
    sqlite3_vfs* normal = sqlite3_vfs_find(nullptr);
    ASSERT_NE(none, nullptr);
    // The second argument 1 makes unix-none the default file layer, so the connection that
    // open_dir makes uses it.
    ASSERT_EQ(sqlite3_vfs_register(none, 1), SQLITE_OK);
    auto db = LocalDb::open_dir(dir.path());
    ASSERT_EQ(sqlite3_vfs_register(normal, 1), SQLITE_OK);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    // The same folder opens with the ordinary file layer.
    EXPECT_TRUE(LocalDb::open_dir(dir.path()));
}

// A folder name must not be able to add URI parameters or cut the path.
TEST(LocalDbOpen, DataDirectoryWithUriCharactersIsAPlainPath) {
    // Each name holds characters that mean something in an SQLite URI filename: ? starts
    // parameters, # starts a fragment and % starts an escape; space, + and ; are tried as well.
    // Read as a URI, mode=memory or vfs=unix-none could take effect, or the path could stop at ?
    // or #.
    for (const char* name : {"a?mode=memory", "b#frag", "c?mode=ro&vfs=unix-none", "d%3Fe", "e f+g;h"}) {
        SCOPED_TRACE(name);
        TempDir root;
        const auto dir = root / name;
        stdfs::create_directory(dir);
        {
            auto db = open(dir);
            const LocalStateItem item{6, Bytes{7, 7}};
            ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&item, 1)));
        }
        ASSERT_TRUE(stdfs::exists(dir / "tolvek.db"));
        // The CLI reads the row from dir/tolvek.db itself, so the data reached that file and not
        // an in-memory database.
        EXPECT_EQ(sqlite_cli(dir / "tolvek.db", "SELECT hex(envelope) FROM l_local_state;"), "0707\n");
        // Nothing was created beside the folder (a cut path would land there).
        std::size_t entries = 0;
        // root should hold only the created folder, so one entry means nothing was written next to
        // it.
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(root.path())) ++entries;
        EXPECT_EQ(entries, 1u);
        // Reopening and loading kind 6 shows that the same name leads to the same file a second
        // time.
        auto again = open(dir);
        auto row = again.load(kUser, kDevA, 6);
        ASSERT_TRUE(row && row->has_value());
    }
}

// Runs the local-state table through write with both verbs, load, delete_kind and put_all, using
// SideDb to read and set updated_at directly.
TEST(LocalState, WriteLoadReplaceIgnoreAndDelete) {
    TempDir dir;
    auto db = open(dir.path());
    SideDb side(dir / "tolvek.db");

    const std::vector<LocalStateItem> first = {{1, Bytes{0x01, 0xAA}}, {6, Bytes{0x06, 0xBB}}};
    ASSERT_TRUE(db.write(kUser, kDevA, first, WriteVerb::InsertOrReplace));
    auto six = db.load(kUser, kDevA, 6);
    ASSERT_TRUE(six && six->has_value());
    EXPECT_EQ(**six, (Bytes{0x06, 0xBB}));
    // A kind that was never written gives a successful result holding no value, not an error.
    auto five = db.load(kUser, kDevA, 5);
    ASSERT_TRUE(five);
    EXPECT_FALSE(five->has_value());
    // Scoped by user and device.
    EXPECT_FALSE(db.load(kOther, kDevA, 1)->has_value());
    EXPECT_FALSE(db.load(kUser, kDevB, 1)->has_value());

    // Both rows carry one time stamp taken before the first row.
    EXPECT_EQ(side.scalar("SELECT count(DISTINCT updated_at) FROM l_local_state"), 1);
    // Setting updated_at to 5 marks the rows: a later write that leaves a row alone keeps 5, while
    // one that replaces it sets the current time.
    ASSERT_EQ(side.exec("UPDATE l_local_state SET updated_at=5"), SQLITE_OK);

    const LocalStateItem ignored{1, Bytes{0xFF}};
    // InsertOrIgnore on a key that already exists keeps both the stored envelope and its time
    // stamp.
    ASSERT_TRUE(db.write(kUser, kDevA, std::span(&ignored, 1), WriteVerb::InsertOrIgnore));
    EXPECT_EQ(**db.load(kUser, kDevA, 1), (Bytes{0x01, 0xAA}));
    EXPECT_EQ(side.scalar("SELECT updated_at FROM l_local_state WHERE kind=1"), 5);

    const LocalStateItem replaced{1, Bytes{0x02}};
    ASSERT_TRUE(db.write(kUser, kDevA, std::span(&replaced, 1), WriteVerb::InsertOrReplace));
    EXPECT_EQ(**db.load(kUser, kDevA, 1), (Bytes{0x02}));
    // The replaced row's time must be near the current time; now() minus 5 allows for the clock
    // moving on during the write, and is still far above the earlier 5.
    EXPECT_GE(side.scalar("SELECT updated_at FROM l_local_state WHERE kind=1"),
              static_cast<std::int64_t>(local_db::now()) - 5);

    // An empty list commits an empty transaction.
    ASSERT_TRUE(db.write(kUser, kDevA, {}, WriteVerb::InsertOrReplace));

    // delete_kind removes only the given kind for this user and device; the kind 1 row stays, as
    // the check below shows.
    ASSERT_TRUE(db.delete_kind(kUser, kDevA, 6));
    EXPECT_FALSE(db.load(kUser, kDevA, 6)->has_value());
    ASSERT_TRUE(db.delete_kind(kUser, kDevA, 6));  // no row is no error
    EXPECT_TRUE(db.load(kUser, kDevA, 1)->has_value());

    // An empty envelope is stored as an empty blob, not NULL.
    const LocalStateItem empty{8, Bytes{}};
    ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&empty, 1)));
    auto e = db.load(kUser, kDevA, 8);
    ASSERT_TRUE(e && e->has_value());
    // The row exists and reads back as zero bytes.
    EXPECT_TRUE((*e)->empty());
}

// A trigger added through SideDb aborts the insert of kind 6. write must report the database error
// and leave no kind 1 row either, so all items of one call go in one transaction.
TEST(LocalState, FailedWriteRollsBackEveryRow) {
    TempDir dir;
    auto db = open(dir.path());
    SideDb side(dir / "tolvek.db");
    // The second row is refused by a trigger: the first must not stay.
    ASSERT_EQ(side.exec("CREATE TRIGGER refuse BEFORE INSERT ON l_local_state WHEN NEW.kind=6 "
                        "BEGIN SELECT RAISE(ABORT, 'no'); END;"),
              SQLITE_OK);
    const std::vector<LocalStateItem> items = {{1, Bytes{1}}, {6, Bytes{6}}};
    auto r = db.write(kUser, kDevA, items, WriteVerb::InsertOrReplace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    EXPECT_EQ(side.scalar("SELECT count(*) FROM l_local_state"), 0);
    // The connection is usable again afterwards.
    ASSERT_EQ(side.exec("DROP TRIGGER refuse"), SQLITE_OK);
    ASSERT_TRUE(db.write(kUser, kDevA, items, WriteVerb::InsertOrReplace));
}

// device_of(user) gives the device of the user's kind 1 row with the highest updated_at. A row of
// another user and a kind 6 row with a later time are added, so a query missing either filter
// would return the wrong device.
TEST(LocalState, DeviceOfTakesTheNewestKindOneRow) {
    TempDir dir;
    auto db = open(dir.path());
    SideDb side(dir / "tolvek.db");
    // With no rows, the result is a success holding no device.
    EXPECT_FALSE(db.device_of(kUser)->has_value());

    const std::vector<LocalStateItem> pins = {{1, Bytes{1}}};
    const std::vector<LocalStateItem> marks = {{6, Bytes{6}}};
    ASSERT_TRUE(db.put_all(kUser, kDevA, pins));
    ASSERT_TRUE(db.put_all(kUser, kDevB, pins));
    ASSERT_TRUE(db.put_all(kOther, id_n(0xC3), pins));
    ASSERT_TRUE(db.put_all(kUser, id_n(0xD4), marks));  // not kind 1
    ASSERT_EQ(side.exec("UPDATE l_local_state SET updated_at=100 WHERE device_id=x'A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1'"),
              SQLITE_OK);
    ASSERT_EQ(side.exec("UPDATE l_local_state SET updated_at=200 WHERE device_id=x'B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2'"),
              SQLITE_OK);
    // Kind 6 gets the latest time, 900, so it would win if kind were not filtered; of the kind 1
    // rows, device B at 200 is newest.
    ASSERT_EQ(side.exec("UPDATE l_local_state SET updated_at=900 WHERE kind=6"), SQLITE_OK);
    auto dev = db.device_of(kUser);
    ASSERT_TRUE(dev && dev->has_value());
    EXPECT_EQ(**dev, kDevB);

    // A newest row whose device is not 16 bytes long gives no device.
    ASSERT_EQ(side.exec("INSERT INTO l_local_state VALUES (x'11111111111111111111111111111111', x'0102', 1, x'00', 300)"),
              SQLITE_OK);
    // The 2-byte device row at time 300 is newer than B's at 200, and device_of gives no device
    // rather than falling back to B.
    auto none = db.device_of(kUser);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// Fills every column of a row for `user` in `table`, whatever the table.
void insert_any(sqlite3* db, const Table& table, const vault_core::Id& user, std::uint8_t salt) {
    // Builds INSERT INTO table VALUES (?1, ?2, ...) with one numbered parameter per kSchema
    // column, so the same helper fills any table.
    std::string sql = std::string("INSERT INTO ") + table.name + " VALUES (";
    for (std::size_t i = 0; i < table.cols.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    sql += ")";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    const vault_core::Id other = id_n(salt);
    for (std::size_t i = 0; i < table.cols.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        const std::string type = table.cols[i].type;
        // Column 0 is user_id in every kSchema table and gets the user's 16 bytes. Other BLOB
        // columns get 16 bytes of id_n(salt), INTEGER columns get the salt and TEXT columns get
        // 't'. With salts 1 and 2 the second key column differs, so one user can have two rows.
        if (i == 0) {
            sqlite3_bind_blob(st, at, user.data(), 16, SQLITE_TRANSIENT);
        } else if (type == "BLOB") {
            sqlite3_bind_blob(st, at, other.data(), 16, SQLITE_TRANSIENT);
        } else if (type == "INTEGER") {
            sqlite3_bind_int(st, at, salt);
        } else {
            sqlite3_bind_text(st, at, "t", -1, SQLITE_TRANSIENT);
        }
    }
    // The table name in the message shows which insert failed, for example on a duplicate key.
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << table.name;
    sqlite3_finalize(st);
}

// Each table gets one or two rows for kUser and one for kOther. delete_user must remove all of
// kUser's rows from every table and keep exactly the one kOther row in each.
TEST(LocalDbDeleteUser, RemovesTheUsersRowsFromEveryTableOnly) {
    TempDir dir;
    auto db = open(dir.path());
    SideDb side(dir / "tolvek.db");
    for (const auto& t : kSchema) {
        insert_any(side.raw(), t, kUser, 1);
        // A second row where the key allows one (not for keys on user_id alone).
        if (t.cols[1].pk != 0) insert_any(side.raw(), t, kUser, 2);
        insert_any(side.raw(), t, kOther, 3);
    }
    ASSERT_TRUE(db.delete_user(kUser));
    for (const auto& t : kSchema) {
        SCOPED_TRACE(t.name);
        // scalar binds kUser as ?1 and compares it against the BLOB user_id column.
        EXPECT_EQ(side.scalar(std::string("SELECT count(*) FROM ") + t.name + " WHERE user_id=?1", {kUser}), 0);
        EXPECT_EQ(side.scalar(std::string("SELECT count(*) FROM ") + t.name + " WHERE user_id=?1", {kOther}), 1);
    }
}

// delete_user must run its deletes in one transaction: it returns the database error, and every
// count shows that nothing was removed from any table.
TEST(LocalDbDeleteUser, FailureRollsBackEveryTable) {
    TempDir dir;
    auto db = open(dir.path());
    SideDb side(dir / "tolvek.db");
    for (const auto& t : kSchema) insert_any(side.raw(), t, kUser, 1);
    // The last table refuses: the thirteen before it must keep their rows.
    ASSERT_EQ(side.exec("CREATE TRIGGER refuse BEFORE DELETE ON l_members_sync BEGIN SELECT RAISE(ABORT, 'no'); END;"),
              SQLITE_OK);
    auto r = db.delete_user(kUser);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    for (const auto& t : kSchema) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(side.scalar(std::string("SELECT count(*) FROM ") + t.name), 1);
    }
}

// A second connection takes the write lock with BEGIN IMMEDIATE. In the first block a thread
// commits after 400 ms, and put_all must wait and then succeed. In the second block nobody
// releases the lock, and put_all must fail with the database error after about five seconds.
TEST(LocalDbBusy, WaitsForAnotherWriterThenFailsAfterFiveSeconds) {
    TempDir dir;
    auto db = open(dir.path());
    const LocalStateItem item{1, Bytes{1}};
    {
        // Released after a short while: the write waits and succeeds.
        SideDb side(dir / "tolvek.db");
        ASSERT_EQ(side.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        // Timed from before the other writer's clock starts: this thread may
        // get its next turn only after a while.
        const auto start = std::chrono::steady_clock::now();
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            side.exec("COMMIT");
        });
        auto r = db.put_all(kUser, kDevA, std::span(&item, 1));
        const auto waited = std::chrono::steady_clock::now() - start;
        release.join();
        ASSERT_TRUE(r) << r.error();
        // 300 ms rather than 400 leaves room for timer slack.
        EXPECT_GE(waited, std::chrono::milliseconds(300));
    }
    {
        SideDb side(dir / "tolvek.db");
        ASSERT_EQ(side.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        const auto start = std::chrono::steady_clock::now();
        auto r = db.put_all(kUser, kDevA, std::span(&item, 1));
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
        // At least 4900 ms allows 100 ms of slack on a five-second wait; the 20-second bound
        // catches a wait that never ends.
        EXPECT_GE(waited, std::chrono::milliseconds(4900));
        EXPECT_LT(waited, std::chrono::seconds(20));
        // ROLLBACK frees the lock so the final put_all can go through.
        side.exec("ROLLBACK");
    }
    // Nothing of the failed write is pending: the connection works again.
    ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&item, 1)));
}

TEST(BlobList, EncodingAndWholeItemReading) {
    const BlobList two = {{id_n(1), 1}, {id_n(2), 0x0102030405060708ULL}};
    // blobs_to_bytes writes each entry as its 16-byte id followed by an 8-byte big-endian size.
    // That is 24 bytes per entry, so two entries give 48 bytes with the sizes at offsets 16 and
    // 40.
    const Bytes bytes = local_db::blobs_to_bytes(two);
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(vault_test::to_hex(std::span(bytes).subspan(16, 8)), "0000000000000001");
    EXPECT_EQ(vault_test::to_hex(std::span(bytes).subspan(40, 8)), "0102030405060708");

    struct Case {
        std::size_t len;
        std::optional<std::size_t> items;  // none: a damaged list
    };
    // Each case cuts the encoding or pads it with 0xEE. A length of 48 decodes both entries, 24
    // the first and 0 none. The lengths 50, 47 and 23 are not multiples of 24 and must fail as
    // damaged.
    for (const auto& c : {Case{48, 2}, Case{50, {}}, Case{47, {}}, Case{24, 1}, Case{23, {}}, Case{0, 0}}) {
        SCOPED_TRACE(c.len);
        Bytes in = bytes;
        in.resize(c.len, 0xEE);
        auto list = local_db::blobs_from_bytes(in);
        if (!c.items) {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
            continue;
        }
        ASSERT_TRUE(list) << list.error();
        ASSERT_EQ(list->size(), *c.items);
        for (std::size_t i = 0; i < *c.items; ++i) EXPECT_EQ((*list)[i], two[i]);
    }
}

// uuid_col accepts only a 16-byte value; 0, 15 and 17 bytes fail with the database error.
TEST(LocalDbColumns, UuidColAcceptsOnlySixteenBytes) {
    EXPECT_TRUE(local_db::uuid_col(Bytes(16, 1)));
    for (std::size_t n : {0u, 15u, 17u}) {
        auto r = local_db::uuid_col(Bytes(n, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    }
}

// dir is declared before db so the directory exists when db is opened during member
// initialisation; user_text is the text form the store keys its entries by.
class Migration : public ::testing::Test {
protected:
    TempDir dir;
    LocalDb db = open(dir.path());
    FakeStore store;
    const std::string user_text = uuid::format(kUser);
};

// migrate_legacy loads kinds 1 to 7 from the store, writes the ones found without replacing rows
// already in the database, then deletes the found entries from the store. Kind 1 keeps its 0xDB
// database value, kind 6 is copied and the store ends empty.
TEST_F(Migration, MovesLegacyKindsAndKeepsExistingRows) {
    const LocalStateItem existing{1, Bytes{0xDB}};
    ASSERT_TRUE(db.put_all(kUser, kDevA, std::span(&existing, 1)));
    store.local_state[{user_text, 1}] = Bytes{0x01};
    store.local_state[{user_text, 6}] = Bytes{0x06};

    ASSERT_TRUE(db.migrate_legacy(store, kUser, kDevA));
    EXPECT_EQ(**db.load(kUser, kDevA, 1), Bytes{0xDB});
    EXPECT_EQ(**db.load(kUser, kDevA, 6), Bytes{0x06});
    EXPECT_TRUE(store.local_state.empty());

    // Expected log: seven loads for kinds 1 to 7 in order, then the two deletes in kind order,
    // with no delete before the last load.
    std::vector<StoreOp> expected(7, StoreOp::LoadLocalState);
    expected.push_back(StoreOp::DeleteLocalState);
    expected.push_back(StoreOp::DeleteLocalState);
    EXPECT_EQ(store.ops(), expected);
    const auto calls = store.calls();
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(calls[i].kind, std::optional<std::uint8_t>(i + 1));
        EXPECT_EQ(calls[i].user_id, user_text);
    }
    EXPECT_EQ(calls[7].kind, std::optional<std::uint8_t>(1));
    EXPECT_EQ(calls[8].kind, std::optional<std::uint8_t>(6));

    // Once the store is empty a run costs seven loads and nothing else.
    store.clear_log();
    ASSERT_TRUE(db.migrate_legacy(store, kUser, kDevA));
    EXPECT_EQ(store.ops(), std::vector<StoreOp>(7, StoreOp::LoadLocalState));
}

// A host whose third legacy load (kind 3) fails.
struct ThirdLoadFails : FakeStore {
    // Every load increments loads and only the third returns the keystore error; all others behave
    // as FakeStore.
    int loads = 0;
    PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view user_id,
                                                                       std::uint8_t kind) override {
        if (++loads == 3) return platform_fail("E_KEYSTORE_UNAVAILABLE", "secure store nativo");
        return FakeStore::load_local_state(user_id, kind);
    }
};

// A load that fails part-way stops before any write or delete. Kind 1, already loaded, is not
// written, both store entries remain, no delete is made, and the host's error comes back
// unchanged.
TEST_F(Migration, LoadFailureWritesAndDeletesNothing) {
    ThirdLoadFails host;
    host.local_state[{user_text, 1}] = Bytes{0x01};
    host.local_state[{user_text, 6}] = Bytes{0x06};

    auto r = db.migrate_legacy(host, kUser, kDevA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError("E_KEYSTORE_UNAVAILABLE", "secure store nativo"));
    EXPECT_FALSE(db.load(kUser, kDevA, 1)->has_value());
    EXPECT_EQ(host.local_state.size(), 2u);
    EXPECT_EQ(host.count(StoreOp::DeleteLocalState), 0u);
}

// When the store's deletes fail, the copied rows are already in the database and the store keeps
// its entries. The next run succeeds, empties the store and leaves the database values as they
// were.
TEST_F(Migration, DeleteFailureIsRetriedByTheNextRun) {
    store.local_state[{user_text, 2}] = Bytes{0x02};
    store.local_state[{user_text, 7}] = Bytes{0x07};
    store.fail(StoreOp::DeleteLocalState, PlatformError("E_KEYSTORE_UNAVAILABLE", "secure store nativo"));

    auto r = db.migrate_legacy(store, kUser, kDevA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError("E_KEYSTORE_UNAVAILABLE", "secure store nativo"));
    EXPECT_EQ(**db.load(kUser, kDevA, 2), Bytes{0x02});
    EXPECT_EQ(**db.load(kUser, kDevA, 7), Bytes{0x07});
    EXPECT_EQ(store.local_state.size(), 2u);

    ASSERT_TRUE(db.migrate_legacy(store, kUser, kDevA));
    EXPECT_TRUE(store.local_state.empty());
    EXPECT_EQ(**db.load(kUser, kDevA, 2), Bytes{0x02});
}

}  // namespace
}  // namespace vault_platform
