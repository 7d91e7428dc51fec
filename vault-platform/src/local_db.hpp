#pragma once
// The core's one database, tolvek.db in the data directory: this device's
// sealed local state, the outbox and the offline cache, every row scoped by
// the local user's id. One connection behind one mutex; every SQLite failure
// is "E_FS_WRITE" "local_state sqlite".

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/core_mutex.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/local_cache.hpp"
#include "vault-platform/src/outbox.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

class PlatformStore;

namespace local_db {

// "E_FS_WRITE" "local_state sqlite"; the SQLite code itself is dropped.
PlatformError fs(int sqlite_rc = SQLITE_ERROR);

// Wall-clock seconds since 1970 (0 before 1970).
std::uint64_t now();

// An id column: only a blob of exactly 16 bytes.
PResult<vault_core::Id> uuid_col(std::span<const std::uint8_t> value);

// Blob lists: 24-byte items, the blob id then the size as u64 big-endian.
// A stored length that is not a whole number of items is a database error.
Bytes blobs_to_bytes(const BlobList& blobs);
PResult<BlobList> blobs_from_bytes(std::span<const std::uint8_t> bytes);

// One prepared statement, finalized on release. Bind failures are kept and
// reported by the next step.
class Stmt {
public:
    static PResult<Stmt> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    void bind_id(int index, const vault_core::Id& id);
    void bind_opt_id(int index, const std::optional<vault_core::Id>& id);
    void bind_blob(int index, std::span<const std::uint8_t> bytes);
    void bind_int(int index, std::int64_t value);
    void bind_text(int index, std::string_view text);
    void bind_null(int index);

    // True when a row is ready, false when the statement is done.
    PResult<bool> step();
    // Runs to completion, ignoring rows.
    PStatus run();

    PResult<std::int64_t> col_i64(int col) const;
    PResult<std::uint32_t> col_u32(int col) const;
    PResult<Bytes> col_blob(int col) const;
    PResult<vault_core::Id> col_id(int col) const;
    PResult<std::optional<vault_core::Id>> col_opt_id(int col) const;
    PResult<std::string> col_text(int col) const;
    PResult<std::optional<std::string>> col_opt_text(int col) const;

private:
    explicit Stmt(sqlite3_stmt* s) : stmt_(s) {}
    void note(int rc);

    sqlite3_stmt* stmt_ = nullptr;
    int bind_rc_ = SQLITE_OK;
};

// Steps `st` to its end, reading each row with `read` into `out`; the first
// failure of a step or of a row stops it.
template <typename Row, typename Reader>
PStatus collect(Stmt& st, Reader read, std::vector<Row>& out) {
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto row = read(st);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

}  // namespace local_db

// How a write of local-state rows treats an existing row. Fixed in code: the
// statement text is never built from a caller's string.
enum class WriteVerb : std::uint8_t {
    InsertOrReplace,  // "INSERT OR REPLACE": the new envelope wins
    InsertOrIgnore,   // "INSERT OR IGNORE": an existing row keeps its value
};

// One sealed local-state envelope and its kind (1 pins, 5 pending
// invitations, 6 watermarks, 8 pending persona grants).
struct LocalStateItem {
    std::uint8_t kind = 0;
    Bytes envelope;
};

class LocalDb {
public:
    // Opens (creating if missing) `data_dir`/tolvek.db and runs the schema.
    static PResult<LocalDb> open_dir(const std::filesystem::path& data_dir);

    LocalDb(LocalDb&&) noexcept;
    LocalDb& operator=(LocalDb&&) noexcept;
    ~LocalDb();

    // Local-state rows of (user, device): one transaction, one time stamp.
    PStatus write(const vault_core::Id& user, const vault_core::Id& device, std::span<const LocalStateItem> items,
                  WriteVerb verb);
    PStatus put_all(const vault_core::Id& user, const vault_core::Id& device, std::span<const LocalStateItem> items);
    PResult<std::optional<Bytes>> load(const vault_core::Id& user, const vault_core::Id& device, std::uint8_t kind);
    // The local state after the user's account key was replaced, in one
    // transaction. While the staged copy of that change is still there (rows
    // of every kind of `staged_kinds` for (user, device), which `staged_ok`
    // accepts, in that order), every local-state row of the user (every
    // device, every kind, the staged copy included: all sealed under the
    // replaced key) is deleted, then `items` are written for (user, device):
    // true. Otherwise the change was written already, and rows written since
    // stay: of `items`, only kinds (user, device) lacks are added: false.
    PResult<bool> replace_user_state(const vault_core::Id& user, const vault_core::Id& device,
                                     std::span<const LocalStateItem> items, std::span<const std::uint8_t> staged_kinds,
                                     const std::function<bool(std::span<const Bytes>)>& staged_ok);
    PStatus delete_kind(const vault_core::Id& user, const vault_core::Id& device, std::uint8_t kind);
    // The device of the user's newest kind-1 row.
    PResult<std::optional<vault_core::Id>> device_of(const vault_core::Id& user);
    // Every row of the user in all fourteen tables, in one transaction.
    PStatus delete_user(const vault_core::Id& user);
    // Moves local state that older installations kept in the secure store
    // into l_local_state. Calls the store without holding the mutex.
    PStatus migrate_legacy(PlatformStore& store, const vault_core::Id& user, const vault_core::Id& device);

    // Outbox (outbox.cpp).
    PStatus outbox_put(const vault_core::Id& user, const OutboxRow& row);
    PResult<std::vector<OutboxRow>> outbox_list(const vault_core::Id& user, const std::optional<vault_core::Id>& op_id);
    PStatus outbox_delete(const vault_core::Id& user, const vault_core::Id& op_id);
    PStatus update_put(const vault_core::Id& user, const UpdateRow& row);
    PResult<std::vector<UpdateRow>> update_list(const vault_core::Id& user,
                                                const std::optional<vault_core::Id>& document_id);
    PStatus update_delete(const vault_core::Id& user, const vault_core::Id& document_id);
    // The blob files that pending operations still name in the outbox
    // folders, which the users of this installation share: per document, the
    // blobs of every user's pending creation of it and the uploads of every
    // user's pending change of it. `document` narrows the answer to one
    // document; `except` leaves out one operation's own row.
    PResult<std::map<vault_core::Id, std::set<vault_core::Id>>> outbox_live_files(
        const std::optional<vault_core::Id>& document, const std::optional<OutboxOp>& except);

    // Offline cache of families and memberships (local_family.cpp). Stores
    // validate before taking the mutex, then replace the snapshot in one
    // transaction; a refused store leaves the previous snapshot as it was.
    PResult<std::optional<CachedFamilySnapshot>> cache_family(const vault_core::Id& user,
                                                              const vault_core::Id& family_id);
    PStatus cache_put_family(const vault_core::Id& user, const CachedFamily& family);
    PResult<std::optional<std::vector<CachedMembership>>> cache_memberships(const vault_core::Id& user);
    PStatus cache_put_memberships(const vault_core::Id& user, std::span<const CachedMembership> memberships);

    // Offline cache of public keys and the own identity (local_cache.cpp).
    PResult<std::optional<CachedPeer>> cache_keys(const vault_core::Id& user, const vault_core::Id& peer);
    PStatus cache_put_keys(const vault_core::Id& user, const vault_core::Id& peer, const CachedPeer& value);
    // The own row and the own keys and chain, read under two separate locks.
    PResult<std::optional<std::pair<OwnKeysRow, CachedPeer>>> cache_identity(const vault_core::Id& user);
    PStatus cache_put_identity(const vault_core::Id& user, const OwnKeysRow& row, const CachedPeer& own);

    // Whether the calling thread holds the connection's mutex.
    bool held_by_this_thread() const { return conn_ && conn_->mu.held_by_this_thread(); }

private:
    struct Conn {
        CoreMutex mu;
        sqlite3* db = nullptr;
        ~Conn();
    };
    explicit LocalDb(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

    // Runs `body` under the mutex as one statement sequence without an
    // explicit transaction. Both forms first roll back a transaction that a
    // failed ROLLBACK left open, and fail when that fails again.
    PStatus locked(const std::function<PStatus(sqlite3*)>& body);
    // Runs `body` under the mutex between "BEGIN DEFERRED" and "COMMIT";
    // any failure rolls back and becomes the database error.
    PStatus transaction(const std::function<PStatus(sqlite3*)>& body);

    std::unique_ptr<Conn> conn_;
};

}  // namespace vault_platform
