// The local database's stored-value decoders, reached the way a damaged or
// tampered tolvek.db reaches them: the input is a list of raw rows (table,
// then one typed SQLite value per column) written with a second connection,
// after which every reader of LocalDb runs over them. Also the blob-list and
// id-column decoders and the stored rotation reason on their own.
//
// Input: a byte for the direct decoders' share, then rows until the input
// ends. Row: table index, then per column a kind byte and its value (0 NULL,
// 1 integer, 2 blob, 3 text, 4 one of the fixed ids, 5 small integer,
// 6 real). The user column is always the fixed user.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-platform/src/local_cache.hpp"
#include "vault-platform/src/local_db.hpp"

namespace {

using namespace vault_platform;
using vault_fuzz::Bytes;

constexpr std::array<const char*, 14> kTables = {
    "l_local_state", "l_outbox",      "l_outbox_update", "l_user_keys",          "l_peer_keys",
    "l_identity_rotations", "l_family_sync", "l_personas", "l_grants", "l_documents",
    "l_trip_parts", "l_emergency_contacts", "l_family_members", "l_members_sync",
};

enum Kind : std::uint8_t { Null, Int, Blob, Text, FixedId, SmallInt, Real, KindCount };

vault_core::Id id_of(std::uint8_t tag) {
    vault_core::Id id{};
    id.fill(tag);
    id[6] = 0x40 | (tag & 0x0F);
    id[8] = 0x80 | (tag & 0x3F);
    return id;
}

// The user every row belongs to, and the ids the readers ask for.
const vault_core::Id kUser = id_of(0x01);
const std::array<vault_core::Id, 4> kIds = {id_of(0x01), id_of(0x02), id_of(0x03), id_of(0x04)};

struct Db {
    std::filesystem::path dir;
    std::optional<LocalDb> local;
    sqlite3* raw = nullptr;
    std::array<int, kTables.size()> columns{};
};

// One database for the whole run, in a fresh temporary folder.
Db& db() {
    static Db* d = [] {
        auto* out = new Db;
        std::string tmpl = (std::filesystem::temp_directory_path() / "vault-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) vault_fuzz::check_failed("mkdtemp", __FILE__, __LINE__);
        out->dir = tmpl;
        auto local = LocalDb::open_dir(out->dir);
        if (!local) vault_fuzz::check_failed("open_dir", __FILE__, __LINE__);
        out->local.emplace(std::move(*local));
        if (sqlite3_open((out->dir / "tolvek.db").c_str(), &out->raw) != SQLITE_OK) {
            vault_fuzz::check_failed("sqlite3_open", __FILE__, __LINE__);
        }
        sqlite3_busy_timeout(out->raw, 5000);
        // Rows are rewritten for every input: no need to reach the disk.
        sqlite3_exec(out->raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        for (std::size_t t = 0; t < kTables.size(); ++t) {
            sqlite3_stmt* st = nullptr;
            const std::string sql = std::string("SELECT * FROM ") + kTables[t];
            sqlite3_prepare_v2(out->raw, sql.c_str(), -1, &st, nullptr);
            out->columns[t] = sqlite3_column_count(st);
            sqlite3_finalize(st);
        }
        std::atexit([] {
            sqlite3_close(db().raw);
            db().local.reset();
            std::error_code ec;
            std::filesystem::remove_all(db().dir, ec);
        });
        return out;
    }();
    return *d;
}

void exec(const char* sql) {
    if (sqlite3_exec(db().raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        vault_fuzz::check_failed(sql, __FILE__, __LINE__);
    }
}

void clear_tables() {
    exec("BEGIN");
    for (const char* t : kTables) exec((std::string("DELETE FROM ") + t).c_str());
    exec("COMMIT");
}

// Binds one typed value read from the input to parameter `index`.
void bind_value(sqlite3_stmt* st, int index, vault_fuzz::Input& in) {
    switch (in.byte() % KindCount) {
        case Null:
            sqlite3_bind_null(st, index);
            break;
        case Int: {
            std::uint64_t v = 0;
            for (std::uint8_t b : in.take(8)) v = v << 8 | b;
            sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(v));
            break;
        }
        case Blob: {
            const auto b = in.take(in.byte());
            sqlite3_bind_blob(st, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
        }
        case Text: {
            const auto b = in.take(in.byte());
            sqlite3_bind_text(st, index, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()),
                              SQLITE_TRANSIENT);
            break;
        }
        case FixedId: {
            const auto& id = kIds[in.byte() % kIds.size()];
            sqlite3_bind_blob(st, index, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
            break;
        }
        case SmallInt:
            sqlite3_bind_int64(st, index, static_cast<std::int8_t>(in.byte()));
            break;
        default: {
            std::uint64_t v = 0;
            for (std::uint8_t b : in.take(8)) v = v << 8 | b;
            double d;
            std::memcpy(&d, &v, sizeof d);
            sqlite3_bind_double(st, index, d);
            break;
        }
    }
}

void insert_rows(vault_fuzz::Input& in) {
    for (int rows = 0; rows < 32 && !in.rest().empty(); ++rows) {
        const std::size_t t = in.byte() % kTables.size();
        const int n = db().columns[t];
        std::string sql = std::string("INSERT OR REPLACE INTO ") + kTables[t] + " VALUES (?";
        for (int i = 1; i < n; ++i) sql += ",?";
        sql += ")";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db().raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            vault_fuzz::check_failed("prepare insert", __FILE__, __LINE__);
        }
        // Column 1 is user_id in every table.
        sqlite3_bind_blob(st, 1, kUser.data(), static_cast<int>(kUser.size()), SQLITE_TRANSIENT);
        for (int i = 2; i <= n; ++i) bind_value(st, i, in);
        (void)sqlite3_step(st);  // a NOT NULL column may refuse the row
        sqlite3_finalize(st);
    }
}

// Keys and signatures come back whatever their length, but the ids always
// decode, and to the subject that was asked for.
void owned_by(const CachedPeer& peer, const vault_core::Id& subject) {
    auto owner = uuid::parse(peer.keys.user_id);
    FUZZ_CHECK(owner && *owner == subject);
    for (const auto& rotation : peer.rotations) {
        auto of = uuid::parse(rotation.user_id);
        FUZZ_CHECK(of && *of == subject);
    }
}

// Every reader, over every fixed id.
void read_everything() {
    LocalDb& local = *db().local;
    for (std::uint8_t kind : {1, 5, 6, 8}) {
        for (const auto& device : kIds) (void)local.load(kUser, device, kind);
    }
    (void)local.device_of(kUser);
    (void)local.outbox_list(kUser, std::nullopt);
    (void)local.update_list(kUser, std::nullopt);
    (void)local.outbox_live_files(std::nullopt, std::nullopt);
    (void)local.cache_memberships(kUser);
    for (const auto& id : kIds) {
        (void)local.outbox_list(kUser, id);
        (void)local.update_list(kUser, id);
        (void)local.outbox_live_files(id, std::nullopt);
        (void)local.outbox_live_files(id, OutboxOp{kUser, OutboxOp::Table::Update});
        (void)local.cache_family(kUser, id);
        auto peer = local.cache_keys(kUser, id);
        if (peer && *peer) owned_by(**peer, id);
    }
    auto identity = local.cache_identity(kUser);
    if (identity && *identity) owned_by((*identity)->second, kUser);
}

void direct_decoders(std::span<const std::uint8_t> bytes) {
    // A list whose length is not a whole number of entries is refused; a
    // whole one reads back to the same bytes.
    const auto blobs = local_db::blobs_from_bytes(bytes);
    FUZZ_CHECK(blobs.has_value() == (bytes.size() % 24 == 0));
    if (blobs) {
        FUZZ_CHECK(blobs->size() == bytes.size() / 24);
        const Bytes again = local_db::blobs_to_bytes(*blobs);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }

    auto id = local_db::uuid_col(bytes);
    FUZZ_CHECK(id.has_value() == (bytes.size() == 16));

    std::int64_t stored = 0;
    for (std::uint8_t b : bytes.first(std::min<std::size_t>(8, bytes.size()))) stored = stored << 8 | b;
    auto reason = local_cache::reason_from_db(stored);
    FUZZ_CHECK(reason.has_value() == (stored >= 0 && stored <= 255));
    if (reason) {
        FUZZ_CHECK(local_cache::reason_from_db(local_cache::reason_to_db(*reason)) == reason);
    }
}

// Turns the rows the stores wrote into this target's row form.
std::vector<Bytes> dump_rows() {
    std::vector<Bytes> out;
    for (std::size_t t = 0; t < kTables.size(); ++t) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db().raw, (std::string("SELECT * FROM ") + kTables[t]).c_str(), -1, &st, nullptr);
        Bytes rows{0};
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back(static_cast<std::uint8_t>(t));
            for (int c = 1; c < sqlite3_column_count(st); ++c) {
                switch (sqlite3_column_type(st, c)) {
                    case SQLITE_NULL:
                        rows.push_back(Null);
                        break;
                    case SQLITE_INTEGER: {
                        rows.push_back(Int);
                        const auto v = static_cast<std::uint64_t>(sqlite3_column_int64(st, c));
                        for (int s = 56; s >= 0; s -= 8) rows.push_back(static_cast<std::uint8_t>(v >> s));
                        break;
                    }
                    default: {
                        const bool text = sqlite3_column_type(st, c) == SQLITE_TEXT;
                        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
                        const int n = std::min(sqlite3_column_bytes(st, c), 255);
                        rows.push_back(text ? Text : Blob);
                        rows.push_back(static_cast<std::uint8_t>(n));
                        if (n > 0) rows.insert(rows.end(), p, p + n);
                        break;
                    }
                }
            }
        }
        sqlite3_finalize(st);
        if (rows.size() > 1) out.push_back(std::move(rows));
    }
    return out;
}

std::string text(const vault_core::Id& id) { return uuid::format(id); }

std::vector<Bytes> seeds() {
    LocalDb& local = *db().local;
    clear_tables();
    const auto ok = [](const PStatus& st) { FUZZ_CHECK(st.has_value()); };

    ok(local.write(kUser, kIds[1], std::vector<LocalStateItem>{{1, Bytes(60, 1)}, {6, Bytes(50, 6)}},
                   WriteVerb::InsertOrReplace));
    ok(local.outbox_put(kUser, OutboxRow{kIds[2], kIds[3], kIds[1], 1, Bytes(78, 3), Bytes(47, 4),
                                         {{kIds[2], 46}, {kIds[3], 1046}}, 1700000000}));
    ok(local.update_put(kUser, UpdateRow{kIds[3], kIds[2], kIds[3], kIds[1], 2, 3, 4, 5, Bytes(78, 3), Bytes(47, 4),
                                         {{kIds[2], 46}}, {kIds[2]}, 1700000000}));

    const PublicKeysRow keys{text(kIds[2]), 2, Bytes(32, 2), Bytes(32, 0x42), 1700000000, Bytes(64, 0x82), 1, 1};
    const RotationRow rotation{text(kIds[2]), 1, 2, Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4),
                               RotationReasonOut::Compromise, 1700000000, Bytes(64, 5), Bytes(64, 6)};
    ok(local.cache_put_keys(kUser, kIds[2], CachedPeer{keys, {rotation}}));
    PublicKeysRow own = keys;
    own.user_id = text(kUser);
    ok(local.cache_put_identity(kUser, OwnKeysRow{kIds[1], Bytes(110, 7), 2, 1}, CachedPeer{own, {}}));

    CachedFamily f;
    f.family_id = text(kIds[3]);
    f.personas.push_back(CachedPersona{text(kIds[2]), text(kIds[3]), text(kUser), 1, 1, Bytes(47, 9)});
    f.grants.push_back(GrantRow{text(kIds[3]), text(kIds[2]), text(kIds[1]), text(kUser), Bytes(32, 1), Bytes(32, 2),
                                RoleOut::Manager, 1, 77, Bytes(143, 1), Bytes(64, 3)});
    CachedDocument d{};
    d.document_id = text(kIds[1]);
    d.persona_id = text(kIds[2]);
    d.family_id = text(kIds[3]);
    d.created_at = "2026-01-01T00:00:00Z";
    d.state = CachedDocState::Trashed;
    d.cp_version = d.dek_version = d.header_version = 1;
    d.header_ct = Bytes(47, 1);
    d.blobs = {DocBlob{text(kIds[2]), 46}};
    f.documents.push_back(d);
    CachedTripPart tp{};
    tp.trip_part_id = text(kIds[0]);
    tp.persona_id = text(kIds[2]);
    tp.family_id = text(kIds[3]);
    tp.cp_version = tp.dek_version = tp.part_version = 1;
    f.trip_parts.push_back(tp);
    CachedEmergencyContact c{};
    c.id = text(kIds[0]);
    c.family_id = text(kIds[3]);
    c.owner_user_id = text(kUser);
    c.contact_user_id = text(kIds[2]);
    c.level = "full";
    c.state = "requested";
    c.requested_at = "2026-01-02T00:00:00Z";
    f.emergency_contacts.push_back(c);
    ok(local.cache_put_family(kUser, f));
    ok(local.cache_put_memberships(kUser, std::vector<CachedMembership>{{text(kIds[3]), "admin", "2025-01-01"}}));

    auto rows = dump_rows();
    Bytes all{0};
    for (const auto& r : rows) all.insert(all.end(), r.begin() + 1, r.end());
    rows.push_back(std::move(all));
    clear_tables();
    return rows;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    direct_decoders(in.take(in.byte() % 64));
    clear_tables();
    insert_rows(in);
    read_everything();
    return 0;
}
