#include "vault-platform/src/outbox.hpp"

#include "vault-platform/src/local_db.hpp"

namespace vault_platform {
namespace {

using local_db::collect;
using local_db::Stmt;

// Each 16-byte id in list order; a shorter remainder is ignored.
std::vector<vault_core::Id> ids_from_bytes(const Bytes& bytes) {
    std::vector<vault_core::Id> out;
    for (std::size_t off = 0; off + 16 <= bytes.size(); off += 16) {
        vault_core::Id id{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(off), 16, id.begin());
        out.push_back(id);
    }
    return out;
}

Bytes ids_to_bytes(const std::vector<vault_core::Id>& ids) {
    Bytes out;
    out.reserve(ids.size() * 16);
    for (const auto& id : ids) out.insert(out.end(), id.begin(), id.end());
    return out;
}

PResult<OutboxRow> read_outbox(const Stmt& st) {
    OutboxRow row;
    VAULT_TRY_SET(row.op_id, st.col_id(0));
    VAULT_TRY_SET(row.family_id, st.col_id(1));
    VAULT_TRY_SET(row.persona_id, st.col_id(2));
    VAULT_TRY_SET(row.cp_version, st.col_u32(3));
    VAULT_TRY_SET(row.dek_wrap, st.col_blob(4));
    VAULT_TRY_SET(row.header_ct, st.col_blob(5));
    Bytes blobs;
    VAULT_TRY_SET(blobs, st.col_blob(6));
    VAULT_TRY_SET(row.blobs, local_db::blobs_from_bytes(blobs));
    VAULT_TRY_SET(row.created_at, st.col_i64(7));
    return row;
}

PResult<UpdateRow> read_update(const Stmt& st) {
    UpdateRow row;
    VAULT_TRY_SET(row.document_id, st.col_id(0));
    VAULT_TRY_SET(row.op_id, st.col_id(1));
    VAULT_TRY_SET(row.family_id, st.col_id(2));
    VAULT_TRY_SET(row.persona_id, st.col_id(3));
    VAULT_TRY_SET(row.cp_version, st.col_u32(4));
    VAULT_TRY_SET(row.dek_version, st.col_u32(5));
    VAULT_TRY_SET(row.header_version, st.col_u32(6));
    VAULT_TRY_SET(row.row_version, st.col_i64(7));
    VAULT_TRY_SET(row.dek_wrap, st.col_blob(8));
    VAULT_TRY_SET(row.header_ct, st.col_blob(9));
    Bytes blobs;
    VAULT_TRY_SET(blobs, st.col_blob(10));
    VAULT_TRY_SET(row.blobs, local_db::blobs_from_bytes(blobs));
    Bytes uploads;
    VAULT_TRY_SET(uploads, st.col_blob(11));
    row.uploads = ids_from_bytes(uploads);
    VAULT_TRY_SET(row.created_at, st.col_i64(12));
    return row;
}


}  // namespace

PStatus LocalDb::outbox_put(const vault_core::Id& user, const OutboxRow& row) {
    return locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db,
                                "INSERT OR IGNORE INTO l_outbox (user_id, op_id, family_id, persona_id, cp_version, "
                                "dek_wrap, header_ct, blobs, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, row.op_id);
        st->bind_id(3, row.family_id);
        st->bind_id(4, row.persona_id);
        st->bind_int(5, row.cp_version);
        st->bind_blob(6, row.dek_wrap);
        st->bind_blob(7, row.header_ct);
        st->bind_blob(8, local_db::blobs_to_bytes(row.blobs));
        st->bind_int(9, static_cast<std::int64_t>(local_db::now()));
        return st->run();
    });
}

PResult<std::vector<OutboxRow>> LocalDb::outbox_list(const vault_core::Id& user,
                                                     const std::optional<vault_core::Id>& op_id) {
    std::vector<OutboxRow> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db,
                                "SELECT op_id, family_id, persona_id, cp_version, dek_wrap, header_ct, blobs, created_at "
                                "FROM l_outbox WHERE user_id=?1 AND (?2 IS NULL OR op_id=?2) ORDER BY created_at");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_opt_id(2, op_id);
        return collect(*st, read_outbox, out);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

PStatus LocalDb::outbox_delete(const vault_core::Id& user, const vault_core::Id& op_id) {
    return locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db, "DELETE FROM l_outbox WHERE user_id=?1 AND op_id=?2");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, op_id);
        return st->run();
    });
}

PStatus LocalDb::update_put(const vault_core::Id& user, const UpdateRow& row) {
    return locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(
            db,
            "INSERT OR REPLACE INTO l_outbox_update (user_id, document_id, op_id, family_id, persona_id, cp_version, "
            "dek_version, header_version, row_version, dek_wrap, header_ct, blobs, uploads, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, row.document_id);
        st->bind_id(3, row.op_id);
        st->bind_id(4, row.family_id);
        st->bind_id(5, row.persona_id);
        st->bind_int(6, row.cp_version);
        st->bind_int(7, row.dek_version);
        st->bind_int(8, row.header_version);
        st->bind_int(9, row.row_version);
        st->bind_blob(10, row.dek_wrap);
        st->bind_blob(11, row.header_ct);
        st->bind_blob(12, local_db::blobs_to_bytes(row.blobs));
        st->bind_blob(13, ids_to_bytes(row.uploads));
        st->bind_int(14, row.created_at);
        return st->run();
    });
}

PResult<std::vector<UpdateRow>> LocalDb::update_list(const vault_core::Id& user,
                                                     const std::optional<vault_core::Id>& document_id) {
    std::vector<UpdateRow> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db,
                                "SELECT document_id, op_id, family_id, persona_id, cp_version, dek_version, "
                                "header_version, row_version, dek_wrap, header_ct, blobs, uploads, created_at "
                                "FROM l_outbox_update WHERE user_id=?1 AND (?2 IS NULL OR document_id=?2) "
                                "ORDER BY created_at");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_opt_id(2, document_id);
        return collect(*st, read_update, out);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

PStatus LocalDb::update_delete(const vault_core::Id& user, const vault_core::Id& document_id) {
    return locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db, "DELETE FROM l_outbox_update WHERE user_id=?1 AND document_id=?2");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, document_id);
        return st->run();
    });
}

PResult<std::map<vault_core::Id, std::set<vault_core::Id>>> LocalDb::outbox_live_files(
    const std::optional<vault_core::Id>& document, const std::optional<OutboxOp>& except) {
    std::map<vault_core::Id, std::set<vault_core::Id>> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        struct Query {
            OutboxOp::Table table;
            const char* sql;
        };
        // A creation names every blob of its document; a change only the
        // uploads it sealed here (its other blobs are already on the backend).
        for (const Query q : {Query{OutboxOp::Table::Creation,
                                    "SELECT user_id, op_id, blobs FROM l_outbox WHERE ?1 IS NULL OR op_id=?1"},
                              Query{OutboxOp::Table::Update,
                                    "SELECT user_id, document_id, uploads FROM l_outbox_update "
                                    "WHERE ?1 IS NULL OR document_id=?1"}}) {
            auto st = Stmt::prepare(db, q.sql);
            if (!st) return std::unexpected(st.error());
            st->bind_opt_id(1, document);
            for (;;) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto user = st->col_id(0);
                if (!user) return std::unexpected(user.error());
                auto doc = st->col_id(1);
                if (!doc) return std::unexpected(doc.error());
                auto names = st->col_blob(2);
                if (!names) return std::unexpected(names.error());
                if (except && except->table == q.table && except->user == *user) continue;
                auto& files = out[*doc];
                if (q.table == OutboxOp::Table::Creation) {
                    auto blobs = local_db::blobs_from_bytes(*names);
                    if (!blobs) return std::unexpected(blobs.error());
                    for (const auto& b : *blobs) files.insert(b.blob_id);
                } else {
                    for (const auto& id : ids_from_bytes(*names)) files.insert(id);
                }
            }
        }
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace vault_platform
