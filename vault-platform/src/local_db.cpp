#include "vault-platform/src/local_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>

#include "vault-platform/src/schema.hpp"
#include "vault-platform/src/store.hpp"

namespace vault_platform {
namespace local_db {

PlatformError fs(int /*sqlite_rc*/) { return PlatformError(VaultError::FsWrite, "local_state sqlite"); }

std::uint64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

PResult<vault_core::Id> uuid_col(std::span<const std::uint8_t> value) {
    vault_core::Id id{};
    if (value.size() != id.size()) return std::unexpected(fs());
    std::copy(value.begin(), value.end(), id.begin());
    return id;
}

Bytes blobs_to_bytes(const BlobList& blobs) {
    Bytes out;
    out.reserve(blobs.size() * 24);
    for (const auto& b : blobs) {
        out.insert(out.end(), b.blob_id.begin(), b.blob_id.end());
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(b.size >> shift));
        }
    }
    return out;
}

PResult<BlobList> blobs_from_bytes(std::span<const std::uint8_t> bytes) {
    // A length that is not a whole number of items is a damaged row: cutting
    // it would drop a blob of the document without a word.
    if (bytes.size() % 24 != 0) return std::unexpected(fs());
    BlobList out;
    out.reserve(bytes.size() / 24);
    for (std::size_t off = 0; off < bytes.size(); off += 24) {
        BlobRef b;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(off), 16, b.blob_id.begin());
        for (std::size_t i = 0; i < 8; ++i) b.size = b.size << 8 | bytes[off + 16 + i];
        out.push_back(b);
    }
    return out;
}

PResult<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK || s == nullptr) {
        sqlite3_finalize(s);
        return std::unexpected(fs(rc));
    }
    return Stmt(s);
}

Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_), bind_rc_(other.bind_rc_) { other.stmt_ = nullptr; }

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::note(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Stmt::bind_id(int index, const vault_core::Id& id) {
    note(sqlite3_bind_blob(stmt_, index, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT));
}

void Stmt::bind_opt_id(int index, const std::optional<vault_core::Id>& id) {
    if (id) {
        bind_id(index, *id);
    } else {
        bind_null(index);
    }
}

void Stmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A null pointer would bind NULL; an empty value is an empty blob.
    if (bytes.empty()) {
        note(sqlite3_bind_zeroblob(stmt_, index, 0));
        return;
    }
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        note(SQLITE_TOOBIG);
        return;
    }
    note(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

void Stmt::bind_int(int index, std::int64_t value) { note(sqlite3_bind_int64(stmt_, index, value)); }

void Stmt::bind_text(int index, std::string_view text) {
    note(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Stmt::bind_null(int index) { note(sqlite3_bind_null(stmt_, index)); }

PResult<bool> Stmt::step() {
    if (bind_rc_ != SQLITE_OK) return std::unexpected(fs(bind_rc_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(fs(rc));
}

PStatus Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

PResult<std::int64_t> Stmt::col_i64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(fs());
    return sqlite3_column_int64(stmt_, col);
}

PResult<std::uint32_t> Stmt::col_u32(int col) const {
    auto v = col_i64(col);
    if (!v) return std::unexpected(v.error());
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(fs());
    return static_cast<std::uint32_t>(*v);
}

PResult<Bytes> Stmt::col_blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::unexpected(fs());
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr || n <= 0) return Bytes{};
    return Bytes(p, p + n);
}

PResult<vault_core::Id> Stmt::col_id(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return std::unexpected(fs());
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr) return std::unexpected(fs());
    return uuid_col(std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)));
}

PResult<std::optional<vault_core::Id>> Stmt::col_opt_id(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<vault_core::Id>{};
    auto id = col_id(col);
    if (!id) return std::unexpected(id.error());
    return std::optional<vault_core::Id>{*id};
}

PResult<std::string> Stmt::col_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(fs());
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr) return std::string();
    return std::string(p, static_cast<std::size_t>(n));
}

PResult<std::optional<std::string>> Stmt::col_opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = col_text(col);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
}

}  // namespace local_db

namespace {

using local_db::fs;
using local_db::Stmt;

constexpr const char* kDbFile = "tolvek.db";

// Deletion order of a user wipe.
constexpr std::array<const char*, 14> kUserTables = {
    "l_local_state", "l_outbox",   "l_outbox_update", "l_user_keys",          "l_peer_keys",
    "l_identity_rotations", "l_family_sync", "l_personas", "l_grants", "l_documents",
    "l_trip_parts", "l_emergency_contacts", "l_family_members", "l_members_sync",
};

// A file: URI for `path`. Every byte outside the unreserved set and "/" is
// percent-escaped, so "?", "#" and "%" in a folder name stay part of the path
// instead of starting URI parameters.
std::string file_uri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Takes group and other bits (and any special bits) away from an existing
// database file. Never through a link: a link is left for SQLite to resolve
// as it always has. A missing file is fine.
bool make_private(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~mode_t{0600}) != 0) ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// Switches the connection to write-ahead logging and checks that it took:
// SQLite answers with the mode in force, and a file system without shared
// memory keeps the old one. Readers must never wait on the writer, so the
// database refuses to open without it.
PStatus enable_wal(sqlite3* db) {
    auto st = Stmt::prepare(db, "PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(fs());
    auto mode = st->col_text(0);
    if (!mode) return std::unexpected(mode.error());
    std::string lower = *mode;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "wal") return std::unexpected(fs());
    return st->run();
}

// A transaction left open by a failed ROLLBACK would swallow every later
// statement of the connection (nothing would ever commit them): roll it back
// before anything else runs, and refuse to run while that fails.
PStatus settle(sqlite3* db) {
    if (sqlite3_get_autocommit(db)) return {};
    const int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK || !sqlite3_get_autocommit(db)) return std::unexpected(fs(rc));
    return {};
}

const char* verb_text(WriteVerb verb) {
    switch (verb) {
        case WriteVerb::InsertOrReplace:
            return "INSERT OR REPLACE";
        case WriteVerb::InsertOrIgnore:
            return "INSERT OR IGNORE";
    }
    vault_core::invariant_failure("WriteVerb: unknown case");
}

}  // namespace

LocalDb::Conn::~Conn() {
    if (db == nullptr) return;
    if (sqlite3_close(db) == SQLITE_OK) return;
    // Only a statement left unfinalized keeps a connection from closing:
    // finalize what is left and close again; the deferred close is the last
    // resort, so the file is released once nothing uses it.
    while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
    if (sqlite3_close(db) != SQLITE_OK) sqlite3_close_v2(db);
}

LocalDb::LocalDb(LocalDb&&) noexcept = default;
LocalDb& LocalDb::operator=(LocalDb&&) noexcept = default;
LocalDb::~LocalDb() = default;

PResult<LocalDb> LocalDb::open_dir(const std::filesystem::path& data_dir) {
    std::error_code ec;
    auto file = std::filesystem::absolute(data_dir / kDbFile, ec);
    if (ec) return std::unexpected(fs());
    // The database holds the user's sealed state and cache: create it for the
    // owner only, and take group and other bits away from a file that an
    // older run or another tool left wider. SQLite gives its -wal and -shm
    // files the database's mode, and existing ones are tightened too.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        return std::unexpected(fs());
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (!make_private(file.native() + suffix)) return std::unexpected(fs());
    }

    auto conn = std::make_unique<Conn>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file_uri(file).c_str(), &conn->db, flags, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(fs(rc));
    if (sqlite3_extended_result_codes(conn->db, 1) != SQLITE_OK) return std::unexpected(fs());
    if (sqlite3_busy_timeout(conn->db, 5000) != SQLITE_OK) return std::unexpected(fs());
    if (auto r = enable_wal(conn->db); !r) return std::unexpected(r.error());
    rc = sqlite3_exec(conn->db, std::string(local_db::kSchema).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(fs(rc));
    return LocalDb(std::move(conn));
}

PStatus LocalDb::locked(const std::function<PStatus(sqlite3*)>& body) {
    std::lock_guard lock(conn_->mu);
    if (auto r = settle(conn_->db); !r) return r;
    return body(conn_->db);
}

PStatus LocalDb::transaction(const std::function<PStatus(sqlite3*)>& body) {
    std::lock_guard lock(conn_->mu);
    sqlite3* db = conn_->db;
    if (auto r = settle(db); !r) return r;
    if (int rc = sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        (void)settle(db);  // the operation fails either way; a leftover is retried by the next one
        return std::unexpected(fs(rc));
    }
    PStatus result = body(db);
    if (result) {
        if (int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
            result = std::unexpected(fs(rc));
        }
    }
    if (!result) (void)settle(db);
    return result;
}

namespace {

// Writes each item as one row of the device's local state, with `verb`
// ("INSERT", "INSERT OR REPLACE", ...), inside the caller's transaction.
PStatus insert_items(sqlite3* db, std::string_view verb, const vault_core::Id& user, const vault_core::Id& device,
                     std::span<const LocalStateItem> items) {
    const std::string sql = std::string(verb) +
                            " INTO l_local_state (user_id, device_id, kind, envelope, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)";
    const auto stamp = static_cast<std::int64_t>(local_db::now());
    for (const auto& item : items) {
        auto st = Stmt::prepare(db, sql);
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, device);
        st->bind_int(3, item.kind);
        st->bind_blob(4, item.envelope);
        st->bind_int(5, stamp);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// The envelope of (user, device, kind), if any, inside the caller's lock or
// transaction.
PResult<std::optional<Bytes>> select_envelope(sqlite3* db, const vault_core::Id& user, const vault_core::Id& device,
                                              std::uint8_t kind) {
    auto st = Stmt::prepare(db, "SELECT envelope FROM l_local_state WHERE user_id=?1 AND device_id=?2 AND kind=?3");
    if (!st) return std::unexpected(st.error());
    st->bind_id(1, user);
    st->bind_id(2, device);
    st->bind_int(3, kind);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Bytes>();
    auto env = st->col_blob(0);
    if (!env) return std::unexpected(env.error());
    return std::optional<Bytes>(std::move(*env));
}

}  // namespace

PStatus LocalDb::write(const vault_core::Id& user, const vault_core::Id& device, std::span<const LocalStateItem> items,
                       WriteVerb verb) {
    return transaction([&](sqlite3* db) -> PStatus { return insert_items(db, verb_text(verb), user, device, items); });
}

PResult<bool> LocalDb::replace_user_state(const vault_core::Id& user, const vault_core::Id& device,
                                          std::span<const LocalStateItem> items, std::span<const std::uint8_t> staged_kinds,
                                          const std::function<bool(std::span<const Bytes>)>& staged_ok) {
    bool replaced = false;
    auto r = transaction([&](sqlite3* db) -> PStatus {
        std::vector<Bytes> staged;
        for (const std::uint8_t kind : staged_kinds) {
            auto env = select_envelope(db, user, device, kind);
            if (!env) return std::unexpected(env.error());
            if (!*env) break;
            staged.push_back(std::move(**env));
        }
        if (staged.size() != staged_kinds.size() || !staged_ok(staged)) {
            // Written already (the copy goes with that write): what is there
            // is newer than this state, only a missing kind is added.
            return insert_items(db, "INSERT OR IGNORE", user, device, items);
        }
        auto gone = Stmt::prepare(db, "DELETE FROM l_local_state WHERE user_id=?1");
        if (!gone) return std::unexpected(gone.error());
        gone->bind_id(1, user);
        if (auto d = gone->run(); !d) return d;
        replaced = true;
        return insert_items(db, "INSERT", user, device, items);
    });
    if (!r) return std::unexpected(r.error());
    return replaced;
}

PStatus LocalDb::put_all(const vault_core::Id& user, const vault_core::Id& device,
                         std::span<const LocalStateItem> items) {
    return write(user, device, items, WriteVerb::InsertOrReplace);
}

PResult<std::optional<Bytes>> LocalDb::load(const vault_core::Id& user, const vault_core::Id& device,
                                            std::uint8_t kind) {
    std::optional<Bytes> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto env = select_envelope(db, user, device, kind);
        if (!env) return std::unexpected(env.error());
        out = std::move(*env);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

PStatus LocalDb::delete_kind(const vault_core::Id& user, const vault_core::Id& device, std::uint8_t kind) {
    return locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db, "DELETE FROM l_local_state WHERE user_id=?1 AND device_id=?2 AND kind=?3");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, device);
        st->bind_int(3, kind);
        return st->run();
    });
}

PResult<std::optional<vault_core::Id>> LocalDb::device_of(const vault_core::Id& user) {
    std::optional<vault_core::Id> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(
            db, "SELECT device_id FROM l_local_state WHERE user_id=?1 AND kind=1 ORDER BY updated_at DESC LIMIT 1");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        // A stored value of another length is no device, not a failure.
        if (auto id = st->col_id(0)) out = *id;
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

PStatus LocalDb::delete_user(const vault_core::Id& user) {
    return transaction([&](sqlite3* db) -> PStatus {
        for (const char* table : kUserTables) {
            auto st = Stmt::prepare(db, std::string("DELETE FROM ") + table + " WHERE user_id=?1");
            if (!st) return std::unexpected(st.error());
            st->bind_id(1, user);
            if (auto r = st->run(); !r) return r;
        }
        return {};
    });
}

PStatus LocalDb::migrate_legacy(PlatformStore& store, const vault_core::Id& user, const vault_core::Id& device) {
    const std::string user_text = uuid::format(user);
    std::vector<LocalStateItem> found;
    for (std::uint8_t kind = 1; kind <= 7; ++kind) {
        auto bytes = store.load_local_state(user_text, kind);
        if (!bytes) return std::unexpected(bytes.error());
        if (*bytes) found.push_back(LocalStateItem{kind, std::move(**bytes)});
    }
    if (found.empty()) return {};
    if (auto r = write(user, device, found, WriteVerb::InsertOrIgnore); !r) return r;
    for (const auto& item : found) {
        auto row = load(user, device, item.kind);
        if (!row) return std::unexpected(row.error());
        if (!*row) return platform_fail(VaultError::FsWrite, "migración local_state");
        if (auto r = store.delete_local_state(user_text, item.kind); !r) return r;
    }
    return {};
}

}  // namespace vault_platform
