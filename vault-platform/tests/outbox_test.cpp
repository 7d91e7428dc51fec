/*
 * Tests the per-user pending-change tables of the local database. Creation rows live in l_outbox,
 * keyed by op id; update rows live in l_outbox_update, one per document. Each test gets a fresh
 * database in a temporary directory. Some steps open a second sqlite connection on the same file
 * to read packed columns or rewrite stored values. The tests check listing order by created_at,
 * first-put-wins versus replace-per-document, the byte lengths of list columns, and that a
 * malformed stored row fails the whole listing.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "vault-platform/src/local_db.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::id_n;
using vault_test::TempDir;

// Two users, so the tests can show that list and delete only ever see the caller's rows.
const vault_core::Id kUser = id_n(0x11);
const vault_core::Id kOther = id_n(0x22);

// Builds a creation row with two blobs whose op id and last body byte come from op. The header is
// a separate argument so that a repeated put with the same op shows which copy was kept.
// created_at is 0 here, but put stores its own timestamp.
OutboxRow creation(std::uint8_t op, Bytes header) {
    return OutboxRow{id_n(op), id_n(0xF0), id_n(0xE0), 3, Bytes{0xD0, op}, std::move(header),
                     BlobList{{id_n(0xB0), 46}, {id_n(0xB1), 1000}}, 0};
}

// The document id and the following id are derived from doc. The update carries three blobs, and
// the caller chooses the uploads and created_at so that tests control both list content and order.
UpdateRow update(std::uint8_t doc, std::int64_t created_at, std::vector<vault_core::Id> uploads) {
    return UpdateRow{id_n(doc),
                     id_n(static_cast<std::uint8_t>(doc + 1)),
                     id_n(0xF0),
                     id_n(0xE0),
                     4,
                     5,
                     6,
                     -7,  // a signed backend row version round-trips
                     Bytes{0xD1},
                     Bytes{0xC1, doc},
                     BlobList{{id_n(0xB0), 46}, {id_n(0xB1), 47}, {id_n(0xB2), 48}},
                     std::move(uploads),
                     created_at};
}

// Reads one value with a separate connection.
std::string side_hex(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
}

class Outbox : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared before db, so its path exists when db is initialized from it.
    LocalDb db = std::move(*LocalDb::open_dir(dir.path()));
};

TEST_F(Outbox, CreationsListOldestFirstPerUserAndFirstPutWins) {
    ASSERT_TRUE(db.outbox_put(kUser, creation(1, Bytes{0x01})));
    ASSERT_TRUE(db.outbox_put(kUser, creation(2, Bytes{0x02})));
    ASSERT_TRUE(db.outbox_put(kOther, creation(3, Bytes{0x03})));
    // Older rows must come first whatever the insertion order.
    sqlite3* side = nullptr;
    // A separate read-write connection backdates op 2 to 50. That makes it older than op 1 even
    // though it was inserted later, so the order must come from the stored created_at.
    ASSERT_EQ(sqlite3_open_v2((dir / "tolvek.db").c_str(), &side, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(side, "UPDATE l_outbox SET created_at=50 WHERE op_id=x'02020202020202020202020202020202'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(side);

    // Same op id again with another header: the first row stays.
    ASSERT_TRUE(db.outbox_put(kUser, creation(1, Bytes{0xFF})));

    // nullopt lists every row of the user; passing an op id narrows the list to that single op.
    auto all = db.outbox_list(kUser, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].op_id, id_n(2));
    EXPECT_EQ((*all)[0].created_at, 50);
    EXPECT_EQ((*all)[1].op_id, id_n(1));
    auto expected = creation(1, Bytes{0x01});
    // Everything except created_at must match the first put, since put assigns the timestamp
    // itself.
    expected.created_at = (*all)[1].created_at;
    EXPECT_EQ((*all)[1], expected);
    EXPECT_GE((*all)[1].created_at, static_cast<std::int64_t>(local_db::now()) - 5);

    auto one = db.outbox_list(kUser, id_n(1));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].header_ct, Bytes{0x01});
    EXPECT_TRUE(db.outbox_list(kUser, id_n(3))->empty());  // another user's op

    // Deleting an op id that does not exist still succeeds.
    ASSERT_TRUE(db.outbox_delete(kUser, id_n(9)));  // no such row: nothing changes
    EXPECT_EQ(db.outbox_list(kUser, std::nullopt)->size(), 2u);
    ASSERT_TRUE(db.outbox_delete(kUser, id_n(1)));
    EXPECT_EQ(db.outbox_list(kUser, std::nullopt)->size(), 1u);
    EXPECT_EQ(db.outbox_list(kOther, std::nullopt)->size(), 1u);
}

TEST_F(Outbox, UpdatesStoreBlobAndUploadListsAndReplacePerDocument) {
    // Worked lengths: the three blob items pack into 72 bytes, 24 each, and one upload id takes 16
    // bytes.
    ASSERT_TRUE(db.update_put(kUser, update(0x40, 20, {id_n(0xB1)})));
    EXPECT_EQ(side_hex(dir / "tolvek.db", "SELECT length(blobs) || '/' || length(uploads) FROM l_outbox_update"),
              "72/16");

    // An empty upload list is stored as a zero-length blob, not as NULL.
    ASSERT_TRUE(db.update_put(kUser, update(0x50, 10, {})));
    EXPECT_EQ(side_hex(dir / "tolvek.db",
                       "SELECT typeof(uploads) || '/' || length(uploads) FROM l_outbox_update "
                       "WHERE document_id=x'50505050505050505050505050505050'"),
              "blob/0");

    // The list is ordered by created_at, so document 0x50 (10) comes before 0x40 (20) even though
    // it was put second.
    auto all = db.update_list(kUser, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], update(0x50, 10, {}));
    EXPECT_EQ((*all)[1], update(0x40, 20, {id_n(0xB1)}));

    // A second pending update of the same document replaces the first.
    auto newer = update(0x40, 30, {id_n(0xB0), id_n(0xB2)});
    // A new header_version and created_at 30 mean that equality with the listed row proves every
    // field was replaced.
    newer.header_version = 9;
    ASSERT_TRUE(db.update_put(kUser, newer));
    auto doc = db.update_list(kUser, id_n(0x40));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), 1u);
    EXPECT_EQ((*doc)[0], newer);
    EXPECT_TRUE(db.update_list(kOther, std::nullopt)->empty());

    ASSERT_TRUE(db.update_delete(kUser, id_n(0x40)));
    // A second delete of the same document succeeds too.
    ASSERT_TRUE(db.update_delete(kUser, id_n(0x40)));
    EXPECT_EQ(db.update_list(kUser, std::nullopt)->size(), 1u);
}

TEST_F(Outbox, BadStoredRowFailsTheListing) {
    ASSERT_TRUE(db.update_put(kUser, update(0x40, 20, {})));
    // A trailing partial id in uploads is ignored; a short id column is not.
    sqlite3* side = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "tolvek.db").c_str(), &side, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // 18 bytes of uploads hold one whole 16-byte id plus 2 leftover bytes, which decode to just
    // that first id.
    ASSERT_EQ(sqlite3_exec(side, "UPDATE l_outbox_update SET uploads=x'B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1EEEE'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto ok = db.update_list(kUser, std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].uploads, std::vector<vault_core::Id>{id_n(0xB1)});

    // A 2-byte op_id cannot be an id, so the whole listing fails with E_FS_WRITE rather than
    // skipping the row.
    ASSERT_EQ(sqlite3_exec(side, "UPDATE l_outbox_update SET op_id=x'0102'", nullptr, nullptr, nullptr), SQLITE_OK);
    auto bad = db.update_list(kUser, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));

    // A blob list cut inside an item would lose a blob of the document.
    ASSERT_TRUE(db.outbox_put(kUser, creation(0x41, Bytes{1})));
    // The creation's two blobs take 48 bytes. Keeping only 40 ends inside the second 24-byte item,
    // so the listing fails instead of returning one blob.
    ASSERT_EQ(sqlite3_exec(side, "UPDATE l_outbox SET blobs=substr(blobs, 1, 40)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(side);
    auto cut = db.outbox_list(kUser, std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
}

}  // namespace
}  // namespace vault_platform
