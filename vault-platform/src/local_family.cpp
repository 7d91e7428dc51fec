/*
 * Keeps the offline cache of family snapshots and of the user's family memberships in the local
 * database, every row scoped to the local user's id. A store first checks and parses its input
 * outside the mutex, turning each text id into the In records once so that the later binds use
 * exactly the checked values. Then, in one transaction, refuse_older compares version counters
 * with the stored rows, the family's rows in five tables are deleted and the new ones inserted
 * with their list position in ord, and a sync row is stamped. Reads run under the mutex, return
 * nothing when no sync row exists, and rebuild the lists in stored order through the row readers.
 * The local_family helpers convert enums, ids and counters between the cache types and their
 * column forms.
 */
#include "vault-platform/src/local_family.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "vault-platform/src/document.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {
namespace local_family {

// The error that stops a store when an incoming row carries a lower version counter than the
// cached copy; the transaction then rolls back, so the older snapshot is never applied.
PlatformError rollback() { return PlatformError(VaultError::Rollback, "copia local más nueva"); }

// The argument error for a row whose family id differs from the snapshot's own.
PlatformError other_family() { return PlatformError(VaultError::Arg, "fila de otra familia"); }

// Exact, case-sensitive match of `text` against a fixed list; for example "Full" fails against
// {"read", "full"}. A failure is an argument error carrying `label`, and an empty list refuses
// every text.
PStatus one_of(std::string_view text, std::initializer_list<std::string_view> allowed, std::string_view label) {
    for (auto a : allowed) {
        if (text == a) return {};
    }
    return platform_fail(VaultError::Arg, label);
}

// Reads the two stored counters of one cached object and reports whether either is above the
// incoming value; an object not cached yet is never a step back. Each counter is compared on its
// own: stored (3, 5) against incoming (4, 2) is true because 5 > 2, even though the first counter
// rose. `sql` must select exactly two integer columns and take user and object as ?1 and ?2.
PResult<bool> went_back(sqlite3* db, std::string_view sql, const vault_core::Id& user, const vault_core::Id& object,
                        std::uint32_t first, std::uint32_t second) {
    auto st = local_db::Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    st->bind_id(1, user);
    st->bind_id(2, object);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto stored_first = st->col_u32(0);
    if (!stored_first) return std::unexpected(stored_first.error());
    auto stored_second = st->col_u32(1);
    if (!stored_second) return std::unexpected(stored_second.error());
    return *stored_first > first || *stored_second > second;
}

// A 16-byte id blob column as its formatted text; any other length fails through uuid_col.
PResult<std::string> id_text(const local_db::Stmt& st, int col) {
    auto bytes = st.col_blob(col);
    if (!bytes) return std::unexpected(bytes.error());
    return uuid_str(*bytes);
}

// A stored integer column converted back with u64_from_db, the reading side of the u64_to_db used
// for granted_at, row_version and the sync stamps.
PResult<std::uint64_t> col_u64(const local_db::Stmt& st, int col) {
    auto v = st.col_i64(col);
    if (!v) return std::unexpected(v.error());
    return u64_from_db(*v);
}

PResult<std::string> uuid_str(std::span<const std::uint8_t> column) {
    auto id = local_db::uuid_col(column);
    if (!id) return std::unexpected(id.error());
    return uuid::format(*id);
}

// The stored role code: Owner 0, Manager 1, Viewer 2. The switch names every enumerator, so
// reaching invariant_failure means a value outside them.
std::int64_t role_to_db(RoleOut role) {
    switch (role) {
        case RoleOut::Owner:
            return 0;
        case RoleOut::Manager:
            return 1;
        case RoleOut::Viewer:
            return 2;
    }
    vault_core::invariant_failure("RoleOut: unknown case");
}

// The reverse of role_to_db. A value outside 0..255 is a database error; 0 and 1 give Owner and
// Manager, and every other value in range reads as Viewer, so 2 and 7 both give Viewer.
PResult<RoleOut> role_from_db(std::int64_t stored) {
    if (stored < 0 || stored > 255) return std::unexpected(local_db::fs());
    if (stored == 0) return RoleOut::Owner;
    if (stored == 1) return RoleOut::Manager;
    return RoleOut::Viewer;
}

// The stored state of a document or trip part: Active 0, Trashed 1, PurgeDue 2; an unknown
// enumerator ends in invariant_failure.
std::int64_t state_to_db(CachedDocState state) {
    switch (state) {
        case CachedDocState::Active:
            return 0;
        case CachedDocState::Trashed:
            return 1;
        case CachedDocState::PurgeDue:
            return 2;
    }
    vault_core::invariant_failure("CachedDocState: unknown case");
}

// A value outside 0..255 is a database error; 1 and 2 give Trashed and PurgeDue, and 0 or any
// other value in range, for example 9, reads as Active.
PResult<CachedDocState> state_from_db(std::int64_t stored) {
    if (stored < 0 || stored > 255) return std::unexpected(local_db::fs());
    if (stored == 1) return CachedDocState::Trashed;
    if (stored == 2) return CachedDocState::PurgeDue;
    return CachedDocState::Active;
}

}  // namespace local_family

namespace {

using local_db::collect;
using local_db::Stmt;
namespace lf = local_family;
using lf::col_u64;
using lf::id_text;

// ---- column readers -------------------------------------------------------

PResult<std::optional<std::string>> opt_id_text(const Stmt& st, int col) {
    // An absent id becomes an empty optional rather than an error; a present value must still be a
    // 16-byte id.
    auto id = st.col_opt_id(col);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<std::string>{};
    return std::optional<std::string>{uuid::format(**id)};
}

// Any nonzero integer reads as true; insert_rows stores only 1 or 0.
PResult<bool> col_bool(const Stmt& st, int col) {
    auto v = st.col_i64(col);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

// Range-checked through role_from_db, so a stored value below 0 or above 255 fails the whole row.
PResult<RoleOut> col_role(const Stmt& st, int col) {
    auto v = st.col_i64(col);
    if (!v) return std::unexpected(v.error());
    return lf::role_from_db(*v);
}

PResult<CachedDocState> col_state(const Stmt& st, int col) {
    auto v = st.col_i64(col);
    if (!v) return std::unexpected(v.error());
    return lf::state_from_db(*v);
}

// ---- validation -----------------------------------------------------------

// Each input row with the ids parsed from it, so that the writes bind exactly
// what was checked.
struct PersonaIn {
    // Points into the caller's CachedFamily, so an In record is valid only while that input lives;
    // cache_put_family uses it within the same call.
    const CachedPersona* row;
    vault_core::Id persona_id;
    std::optional<vault_core::Id> created_by;
};
struct GrantIn {
    const GrantRow* row;
    vault_core::Id persona_id;
    vault_core::Id granter;
};
struct DocumentIn {
    const CachedDocument* row;
    vault_core::Id document_id;
    vault_core::Id persona_id;
    BlobList blobs;
};
struct TripPartIn {
    const CachedTripPart* row;
    vault_core::Id trip_part_id;
    vault_core::Id persona_id;
};
struct ContactIn {
    const CachedEmergencyContact* row;
    vault_core::Id id;
    vault_core::Id owner;
    vault_core::Id contact;
};
struct FamilyIn {
    // The snapshot's family id, parsed once; every row is checked against it and every insert
    // binds it as family_id.
    vault_core::Id family{};
    std::vector<PersonaIn> personas;
    std::vector<GrantIn> grants;
    std::vector<DocumentIn> documents;
    std::vector<TripPartIn> trip_parts;
    std::vector<ContactIn> contacts;
};

// A row's own family must be the snapshot's.
PStatus same_family(const std::string& text, const vault_core::Id& family) {
    // A text that does not parse fails with the parse error; a parsed id of another family fails
    // with other_family.
    auto id = uuid::parse(text);
    if (!id) return std::unexpected(id.error());
    if (*id != family) return std::unexpected(lf::other_family());
    return {};
}

// The grant's ids, checked with its conversion into a core grant: the four
// ids, then the grantee's two keys.
struct GrantIds {
    vault_core::Id family;
    vault_core::Id persona;
    vault_core::Id granter;
    vault_core::Id grantee;
};
PResult<GrantIds> grant_shape(const GrantRow& g) {
    // The ids come from the core grant that to_core builds, so a grant whose ids or keys fail that
    // conversion is refused before any of its fields is stored.
    auto rec = to_core(g);
    if (!rec) return std::unexpected(rec.error());
    return GrantIds{rec->family_id, rec->persona_id, rec->granter_user_id, rec->grantee_user_id};
}

// Checks every row of the snapshot before any database access and stops at the first bad one, so a
// refused store changes nothing. Each row must name the snapshot's family. Grants must be granted
// to `user`, because the grants table keeps the grantee only as the user_id key column and
// read_grant returns that column as grantee_user_id. Emergency contacts must involve `user` as
// owner or contact and carry a known level and state.
PResult<FamilyIn> validate_family(const vault_core::Id& user, const CachedFamily& family) {
    FamilyIn in;
    VAULT_TRY_SET(in.family, uuid::parse(family.family_id));
    const vault_core::Id& f = in.family;

    for (const auto& p : family.personas) {
        if (auto r = same_family(p.family_id, f); !r) return std::unexpected(r.error());
        PersonaIn v{&p, {}, {}};
        VAULT_TRY_SET(v.created_by, uuid::parse_opt(p.created_by));
        VAULT_TRY_SET(v.persona_id, uuid::parse(p.persona_id));
        in.personas.push_back(std::move(v));
    }
    for (const auto& g : family.grants) {
        auto ids = grant_shape(g);
        if (!ids) return std::unexpected(ids.error());
        if (ids->family != f) return std::unexpected(lf::other_family());
        if (ids->grantee != user) return platform_fail(VaultError::Arg, "grant de otro usuario");
        in.grants.push_back(GrantIn{&g, ids->persona, ids->granter});
    }
    for (const auto& d : family.documents) {
        if (auto r = same_family(d.family_id, f); !r) return std::unexpected(r.error());
        DocumentIn v{&d, {}, {}, {}};
        // Parses the document's blob list into the BlobList that insert_rows serializes, so a
        // malformed list is refused here rather than during the write.
        VAULT_TRY_SET(v.blobs, document::blobs_in(d.blobs));
        VAULT_TRY_SET(v.document_id, uuid::parse(d.document_id));
        VAULT_TRY_SET(v.persona_id, uuid::parse(d.persona_id));
        in.documents.push_back(std::move(v));
    }
    for (const auto& t : family.trip_parts) {
        if (auto r = same_family(t.family_id, f); !r) return std::unexpected(r.error());
        TripPartIn v{&t, {}, {}};
        VAULT_TRY_SET(v.trip_part_id, uuid::parse(t.trip_part_id));
        VAULT_TRY_SET(v.persona_id, uuid::parse(t.persona_id));
        in.trip_parts.push_back(v);
    }
    for (const auto& c : family.emergency_contacts) {
        if (auto r = same_family(c.family_id, f); !r) return std::unexpected(r.error());
        ContactIn v{&c, {}, {}, {}};
        VAULT_TRY_SET(v.owner, uuid::parse(c.owner_user_id));
        VAULT_TRY_SET(v.contact, uuid::parse(c.contact_user_id));
        if (v.owner != user && v.contact != user) return platform_fail(VaultError::Arg, "contacto de emergencia ajeno");
        if (auto r = lf::one_of(c.level, {"read", "full"}, "nivel de emergencia"); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = lf::one_of(c.state, {"dormant", "requested", "released", "revoked"}, "estado de emergencia");
            !r) {
            return std::unexpected(r.error());
        }
        VAULT_TRY_SET(v.id, uuid::parse(c.id));
        in.contacts.push_back(v);
    }
    return in;
}

// ---- statements -----------------------------------------------------------

constexpr std::string_view kTripPartCounters =
    "SELECT dek_version, part_version FROM l_trip_parts WHERE user_id=?1 AND trip_part_id=?2";
// Counter queries for went_back: each selects the two counters the incoming row is compared with,
// keyed by user and object id.
constexpr std::string_view kPersonaCounters =
    "SELECT cp_version, profile_version FROM l_personas WHERE user_id=?1 AND persona_id=?2";
// Grants have one counter, so the second column is the constant 0 and refuse_older passes 0
// against it; 0 > 0 never holds, so only cp_version decides. The key is the persona id, so a grant
// is compared with the stored grant of the same persona.
constexpr std::string_view kGrantCounters = "SELECT cp_version, 0 FROM l_grants WHERE user_id=?1 AND persona_id=?2";
constexpr std::string_view kDocumentCounters =
    "SELECT dek_version, header_version FROM l_documents WHERE user_id=?1 AND document_id=?2";

// The five tables a family snapshot spans; l_family_sync is not among them and is replaced on its
// own. Only these fixed names are pasted into the DELETE text.
constexpr const char* kFamilyTables[] = {"l_personas", "l_grants", "l_documents", "l_trip_parts",
                                         "l_emergency_contacts"};

// Runs before delete_family_rows in the same transaction, so each incoming trip part, persona,
// grant and document is compared with the copy still stored; deleting first would leave nothing to
// compare. Any counter of a stored copy above the incoming one fails the store with rollback(),
// and transaction() then undoes everything. Emergency contacts have no counters and are not
// checked.
PStatus refuse_older(sqlite3* db, const vault_core::Id& user, const FamilyIn& in) {
    auto check = [&](std::string_view sql, const vault_core::Id& object, std::uint32_t a, std::uint32_t b) -> PStatus {
        auto back = lf::went_back(db, sql, user, object, a, b);
        if (!back) return std::unexpected(back.error());
        if (*back) return std::unexpected(lf::rollback());
        return {};
    };
    for (const auto& t : in.trip_parts) {
        if (auto r = check(kTripPartCounters, t.trip_part_id, t.row->dek_version, t.row->part_version); !r) return r;
    }
    for (const auto& p : in.personas) {
        if (auto r = check(kPersonaCounters, p.persona_id, p.row->cp_version, p.row->profile_version); !r) return r;
    }
    for (const auto& g : in.grants) {
        if (auto r = check(kGrantCounters, g.persona_id, g.row->cp_version, 0); !r) return r;
    }
    for (const auto& d : in.documents) {
        if (auto r = check(kDocumentCounters, d.document_id, d.row->dek_version, d.row->header_version); !r) {
            return r;
        }
    }
    return {};
}

// Removes the user's current rows of this family from all five tables, so rows absent from the new
// snapshot do not survive it; other families and other users are untouched.
PStatus delete_family_rows(sqlite3* db, const vault_core::Id& user, const vault_core::Id& family) {
    for (const char* table : kFamilyTables) {
        auto st = Stmt::prepare(db, std::string("DELETE FROM ") + table + " WHERE user_id=?1 AND family_id=?2");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, family);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// Writes every validated row of the snapshot, binding the ids parsed during validation. Personas,
// documents, trip parts and contacts store their list position n in ord, which the readers sort
// by, so a snapshot comes back in the order it was stored; grants have no ord and come back
// ordered by persona id. Each row prepares its own statement, and the first failure stops the
// whole write.
PStatus insert_rows(sqlite3* db, const vault_core::Id& user, const FamilyIn& in) {
    const vault_core::Id& f = in.family;
    for (std::size_t n = 0; n < in.personas.size(); ++n) {
        const auto& v = in.personas[n];
        auto st = Stmt::prepare(db,
                                "INSERT OR REPLACE INTO l_personas (user_id, persona_id, family_id, ord, created_by, "
                                "cp_version, profile_version, profile_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, v.persona_id);
        st->bind_id(3, f);
        st->bind_int(4, static_cast<std::int64_t>(n));
        st->bind_opt_id(5, v.created_by);
        st->bind_int(6, v.row->cp_version);
        st->bind_int(7, v.row->profile_version);
        st->bind_blob(8, v.row->profile_ct);
        if (auto r = st->run(); !r) return r;
    }
    for (const auto& v : in.grants) {
        auto st = Stmt::prepare(db,
                                "INSERT OR REPLACE INTO l_grants (user_id, persona_id, family_id, granter_user_id, "
                                "grantee_ik_pub, grantee_sk_pub, role, cp_version, granted_at, cp_grant, sig) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, v.persona_id);
        st->bind_id(3, f);
        st->bind_id(4, v.granter);
        st->bind_blob(5, v.row->grantee_ik_pub);
        st->bind_blob(6, v.row->grantee_sk_pub);
        st->bind_int(7, lf::role_to_db(v.row->role));
        st->bind_int(8, v.row->cp_version);
        // A u64 stored through u64_to_db; col_u64 reverses it on read.
        st->bind_int(9, lf::u64_to_db(v.row->granted_at));
        st->bind_blob(10, v.row->cp_grant);
        st->bind_blob(11, v.row->sig);
        if (auto r = st->run(); !r) return r;
    }
    for (std::size_t n = 0; n < in.documents.size(); ++n) {
        const auto& v = in.documents[n];
        const auto& d = *v.row;
        auto st = Stmt::prepare(
            db,
            "INSERT OR REPLACE INTO l_documents (user_id, document_id, persona_id, family_id, ord, state, created_at, "
            "row_version, dek_rotate_required, rekey_pending, cp_version, dek_version, header_version, dek_wrap, "
            "header_ct, blobs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, v.document_id);
        st->bind_id(3, v.persona_id);
        st->bind_id(4, f);
        st->bind_int(5, static_cast<std::int64_t>(n));
        st->bind_int(6, lf::state_to_db(d.state));
        st->bind_text(7, d.created_at);
        st->bind_int(8, lf::u64_to_db(d.row_version));
        st->bind_int(9, d.dek_rotate_required ? 1 : 0);
        st->bind_int(10, d.rekey_pending ? 1 : 0);
        st->bind_int(11, d.cp_version);
        st->bind_int(12, d.dek_version);
        st->bind_int(13, d.header_version);
        st->bind_blob(14, d.dek_wrap);
        st->bind_blob(15, d.header_ct);
        // Each blob becomes a 24-byte item, so a document with three blobs stores a 72-byte value.
        st->bind_blob(16, local_db::blobs_to_bytes(v.blobs));
        if (auto r = st->run(); !r) return r;
    }
    for (std::size_t n = 0; n < in.trip_parts.size(); ++n) {
        const auto& v = in.trip_parts[n];
        const auto& t = *v.row;
        auto st = Stmt::prepare(
            db,
            "INSERT OR REPLACE INTO l_trip_parts (user_id, trip_part_id, persona_id, family_id, ord, state, "
            "created_at, updated_at, row_version, dek_rotate_required, rekey_pending, cp_version, dek_version, "
            "part_version, dek_wrap, part_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
            "?15, ?16)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, v.trip_part_id);
        st->bind_id(3, v.persona_id);
        st->bind_id(4, f);
        st->bind_int(5, static_cast<std::int64_t>(n));
        st->bind_int(6, lf::state_to_db(t.state));
        st->bind_text(7, t.created_at);
        st->bind_text(8, t.updated_at);
        st->bind_int(9, lf::u64_to_db(t.row_version));
        st->bind_int(10, t.dek_rotate_required ? 1 : 0);
        st->bind_int(11, t.rekey_pending ? 1 : 0);
        st->bind_int(12, t.cp_version);
        st->bind_int(13, t.dek_version);
        st->bind_int(14, t.part_version);
        st->bind_blob(15, t.dek_wrap);
        st->bind_blob(16, t.part_ct);
        if (auto r = st->run(); !r) return r;
    }
    for (std::size_t n = 0; n < in.contacts.size(); ++n) {
        const auto& v = in.contacts[n];
        const auto& c = *v.row;
        auto st = Stmt::prepare(
            db,
            "INSERT OR REPLACE INTO l_emergency_contacts (user_id, contact_id, family_id, ord, owner_user_id, "
            "contact_user_id, level, family_admin, wait_days, state, requested_at, release_at, released_at, "
            "rejected_at, row_version, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16, ?17)");
        if (!st) return std::unexpected(st.error());
        // Binds an absent timestamp as NULL, which col_opt_text reads back as an empty optional.
        auto opt_text = [&](int index, const std::optional<std::string>& text) {
            if (text) {
                st->bind_text(index, *text);
            } else {
                st->bind_null(index);
            }
        };
        st->bind_id(1, user);
        st->bind_id(2, v.id);
        st->bind_id(3, f);
        st->bind_int(4, static_cast<std::int64_t>(n));
        st->bind_id(5, v.owner);
        st->bind_id(6, v.contact);
        st->bind_text(7, c.level);
        st->bind_int(8, c.family_admin ? 1 : 0);
        st->bind_int(9, c.wait_days);
        st->bind_text(10, c.state);
        opt_text(11, c.requested_at);
        opt_text(12, c.release_at);
        opt_text(13, c.released_at);
        opt_text(14, c.rejected_at);
        st->bind_int(15, lf::u64_to_db(c.row_version));
        st->bind_text(16, c.created_at);
        st->bind_text(17, c.updated_at);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// ---- row readers ----------------------------------------------------------

PResult<CachedPersona> read_persona(const Stmt& st) {
    // Column order follows the persona SELECT in cache_family: persona_id, family_id, created_by,
    // then the two counters and the ciphertext; changing one side without the other shifts every
    // field.
    CachedPersona p;
    VAULT_TRY_SET(p.persona_id, id_text(st, 0));
    VAULT_TRY_SET(p.family_id, id_text(st, 1));
    VAULT_TRY_SET(p.created_by, opt_id_text(st, 2));
    VAULT_TRY_SET(p.cp_version, st.col_u32(3));
    VAULT_TRY_SET(p.profile_version, st.col_u32(4));
    VAULT_TRY_SET(p.profile_ct, st.col_blob(5));
    return p;
}

// Column 3 is the row's user_id, which becomes grantee_user_id; validate_family only lets grants
// whose grantee is the local user into the table.
PResult<GrantRow> read_grant(const Stmt& st) {
    GrantRow g;
    VAULT_TRY_SET(g.family_id, id_text(st, 0));
    VAULT_TRY_SET(g.persona_id, id_text(st, 1));
    VAULT_TRY_SET(g.granter_user_id, id_text(st, 2));
    VAULT_TRY_SET(g.grantee_user_id, id_text(st, 3));
    VAULT_TRY_SET(g.grantee_ik_pub, st.col_blob(4));
    VAULT_TRY_SET(g.grantee_sk_pub, st.col_blob(5));
    VAULT_TRY_SET(g.role, col_role(st, 6));
    VAULT_TRY_SET(g.cp_version, st.col_u32(7));
    VAULT_TRY_SET(g.granted_at, col_u64(st, 8));
    VAULT_TRY_SET(g.cp_grant, st.col_blob(9));
    VAULT_TRY_SET(g.sig, st.col_blob(10));
    return g;
}

// A stored blob list that is not a whole number of 24-byte items fails here, and through collect
// it fails the whole snapshot read.
PResult<CachedDocument> read_document(const Stmt& st) {
    CachedDocument d;
    VAULT_TRY_SET(d.document_id, id_text(st, 0));
    VAULT_TRY_SET(d.persona_id, id_text(st, 1));
    VAULT_TRY_SET(d.family_id, id_text(st, 2));
    VAULT_TRY_SET(d.state, col_state(st, 3));
    VAULT_TRY_SET(d.created_at, st.col_text(4));
    VAULT_TRY_SET(d.row_version, col_u64(st, 5));
    VAULT_TRY_SET(d.dek_rotate_required, col_bool(st, 6));
    VAULT_TRY_SET(d.rekey_pending, col_bool(st, 7));
    VAULT_TRY_SET(d.cp_version, st.col_u32(8));
    VAULT_TRY_SET(d.dek_version, st.col_u32(9));
    VAULT_TRY_SET(d.header_version, st.col_u32(10));
    VAULT_TRY_SET(d.dek_wrap, st.col_blob(11));
    VAULT_TRY_SET(d.header_ct, st.col_blob(12));
    Bytes blobs;
    VAULT_TRY_SET(blobs, st.col_blob(13));
    BlobList list;
    VAULT_TRY_SET(list, local_db::blobs_from_bytes(blobs));
    d.blobs = document::blobs_out(list);
    return d;
}

// Column order matches the trip-part SELECT in cache_family; the state goes through state_from_db.
PResult<CachedTripPart> read_trip_part(const Stmt& st) {
    CachedTripPart t;
    VAULT_TRY_SET(t.trip_part_id, id_text(st, 0));
    VAULT_TRY_SET(t.persona_id, id_text(st, 1));
    VAULT_TRY_SET(t.family_id, id_text(st, 2));
    VAULT_TRY_SET(t.state, col_state(st, 3));
    VAULT_TRY_SET(t.created_at, st.col_text(4));
    VAULT_TRY_SET(t.updated_at, st.col_text(5));
    VAULT_TRY_SET(t.row_version, col_u64(st, 6));
    VAULT_TRY_SET(t.dek_rotate_required, col_bool(st, 7));
    VAULT_TRY_SET(t.rekey_pending, col_bool(st, 8));
    VAULT_TRY_SET(t.cp_version, st.col_u32(9));
    VAULT_TRY_SET(t.dek_version, st.col_u32(10));
    VAULT_TRY_SET(t.part_version, st.col_u32(11));
    VAULT_TRY_SET(t.dek_wrap, st.col_blob(12));
    VAULT_TRY_SET(t.part_ct, st.col_blob(13));
    return t;
}

// The four timestamps that insert_rows may bind as NULL come back through col_opt_text; level and
// state come back as stored, already limited to their fixed sets when written.
PResult<CachedEmergencyContact> read_contact(const Stmt& st) {
    CachedEmergencyContact c;
    VAULT_TRY_SET(c.id, id_text(st, 0));
    VAULT_TRY_SET(c.family_id, id_text(st, 1));
    VAULT_TRY_SET(c.owner_user_id, id_text(st, 2));
    VAULT_TRY_SET(c.contact_user_id, id_text(st, 3));
    VAULT_TRY_SET(c.level, st.col_text(4));
    VAULT_TRY_SET(c.family_admin, col_bool(st, 5));
    VAULT_TRY_SET(c.wait_days, st.col_u32(6));
    VAULT_TRY_SET(c.state, st.col_text(7));
    VAULT_TRY_SET(c.requested_at, st.col_opt_text(8));
    VAULT_TRY_SET(c.release_at, st.col_opt_text(9));
    VAULT_TRY_SET(c.released_at, st.col_opt_text(10));
    VAULT_TRY_SET(c.rejected_at, st.col_opt_text(11));
    VAULT_TRY_SET(c.row_version, col_u64(st, 12));
    VAULT_TRY_SET(c.created_at, st.col_text(13));
    VAULT_TRY_SET(c.updated_at, st.col_text(14));
    return c;
}

// The role text was limited to "admin" or "member" when stored.
PResult<CachedMembership> read_membership(const Stmt& st) {
    CachedMembership m;
    VAULT_TRY_SET(m.family_id, id_text(st, 0));
    VAULT_TRY_SET(m.role, st.col_text(1));
    VAULT_TRY_SET(m.joined_at, st.col_text(2));
    return m;
}

// Runs `sql` bound to (user, family) and appends every row it reads.
template <typename Row, typename Reader>
PStatus read_list(sqlite3* db, std::string_view sql, const vault_core::Id& user, const vault_core::Id& family,
                  Reader read, std::vector<Row>& out) {
    // Every query passed here takes user as ?1 and family as ?2. Rows are appended to `out`, and a
    // failure leaves the rows read so far in it.
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    st->bind_id(1, user);
    st->bind_id(2, family);
    return collect(*st, read, out);
}

}  // namespace

// Validation runs before transaction() takes the mutex. Inside the transaction, older versions are
// refused, the family's rows are replaced and l_family_sync is stamped with the current time.
PStatus LocalDb::cache_put_family(const vault_core::Id& user, const CachedFamily& family) {
    auto in = validate_family(user, family);
    if (!in) return std::unexpected(in.error());
    return transaction([&](sqlite3* db) -> PStatus {
        if (auto r = refuse_older(db, user, *in); !r) return r;
        if (auto r = delete_family_rows(db, user, in->family); !r) return r;
        if (auto r = insert_rows(db, user, *in); !r) return r;
        // The sync row is what marks the snapshot as present: cache_family answers nothing without
        // it, even for a family whose snapshot has no rows at all.
        auto st = Stmt::prepare(db, "INSERT OR REPLACE INTO l_family_sync (user_id, family_id, synced_at) "
                                    "VALUES (?1, ?2, ?3)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, in->family);
        st->bind_int(3, lf::u64_to_db(local_db::now()));
        return st->run();
    });
}

// Reads under the mutex without an explicit transaction. With no l_family_sync row the answer is
// an empty optional; with one, the five lists are read in stored order. The family id in the
// result is formatted from the argument, not read from a row.
PResult<std::optional<CachedFamilySnapshot>> LocalDb::cache_family(const vault_core::Id& user,
                                                                   const vault_core::Id& family_id) {
    std::optional<CachedFamilySnapshot> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto sync = Stmt::prepare(db, "SELECT synced_at FROM l_family_sync WHERE user_id=?1 AND family_id=?2");
        if (!sync) return std::unexpected(sync.error());
        sync->bind_id(1, user);
        sync->bind_id(2, family_id);
        auto row = sync->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto synced = sync->col_i64(0);
        if (!synced) return std::unexpected(synced.error());

        CachedFamilySnapshot snap;
        // A negative stored stamp reads as 0 instead of failing.
        snap.synced_at = *synced < 0 ? 0 : static_cast<std::uint64_t>(*synced);
        auto& fam = snap.family;
        fam.family_id = uuid::format(family_id);
        if (auto s = read_list(db,
                               "SELECT persona_id, family_id, created_by, cp_version, profile_version, profile_ct "
                               "FROM l_personas WHERE user_id=?1 AND family_id=?2 ORDER BY ord",
                               user, family_id, read_persona, fam.personas);
            !s) {
            return s;
        }
        if (auto s = read_list(db,
                               "SELECT family_id, persona_id, granter_user_id, user_id, grantee_ik_pub, "
                               "grantee_sk_pub, role, cp_version, granted_at, cp_grant, sig FROM l_grants "
                               "WHERE user_id=?1 AND family_id=?2 ORDER BY persona_id",
                               user, family_id, read_grant, fam.grants);
            !s) {
            return s;
        }
        if (auto s = read_list(db,
                               "SELECT document_id, persona_id, family_id, state, created_at, row_version, "
                               "dek_rotate_required, rekey_pending, cp_version, dek_version, header_version, "
                               "dek_wrap, header_ct, blobs FROM l_documents WHERE user_id=?1 AND family_id=?2 "
                               "ORDER BY ord",
                               user, family_id, read_document, fam.documents);
            !s) {
            return s;
        }
        if (auto s = read_list(db,
                               "SELECT trip_part_id, persona_id, family_id, state, created_at, updated_at, "
                               "row_version, dek_rotate_required, rekey_pending, cp_version, dek_version, "
                               "part_version, dek_wrap, part_ct FROM l_trip_parts WHERE user_id=?1 AND family_id=?2 "
                               "ORDER BY ord",
                               user, family_id, read_trip_part, fam.trip_parts);
            !s) {
            return s;
        }
        if (auto s = read_list(db,
                               "SELECT contact_id, family_id, owner_user_id, contact_user_id, level, family_admin, "
                               "wait_days, state, requested_at, release_at, released_at, rejected_at, row_version, "
                               "created_at, updated_at FROM l_emergency_contacts WHERE user_id=?1 AND family_id=?2 "
                               "ORDER BY ord",
                               user, family_id, read_contact, fam.emergency_contacts);
            !s) {
            return s;
        }
        // Only a fully read snapshot is handed out; any row error returns from the lambda first,
        // leaving `out` empty, and that error is what the caller gets.
        out = std::move(snap);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Checks every role and parses every family id before the transaction, keeping the parsed ids in
// `families` at the same index as their membership.
PStatus LocalDb::cache_put_memberships(const vault_core::Id& user, std::span<const CachedMembership> memberships) {
    std::vector<vault_core::Id> families;
    families.reserve(memberships.size());
    for (const auto& m : memberships) {
        if (auto r = lf::one_of(m.role, {"admin", "member"}, "rol de familia"); !r) return r;
        auto id = uuid::parse(m.family_id);
        if (!id) return std::unexpected(id.error());
        families.push_back(*id);
    }
    return transaction([&](sqlite3* db) -> PStatus {
        // The user's whole membership list is replaced: existing rows go first, so a family
        // missing from `memberships` is no longer listed, and an empty list leaves the user with
        // none while still stamping the sync row.
        auto del = Stmt::prepare(db, "DELETE FROM l_family_members WHERE user_id=?1");
        if (!del) return std::unexpected(del.error());
        del->bind_id(1, user);
        if (auto r = del->run(); !r) return r;
        for (std::size_t n = 0; n < memberships.size(); ++n) {
            auto st = Stmt::prepare(db, "INSERT OR REPLACE INTO l_family_members (user_id, family_id, ord, role, "
                                        "joined_at) VALUES (?1, ?2, ?3, ?4, ?5)");
            if (!st) return std::unexpected(st.error());
            st->bind_id(1, user);
            st->bind_id(2, families[n]);
            st->bind_int(3, static_cast<std::int64_t>(n));
            st->bind_text(4, memberships[n].role);
            st->bind_text(5, memberships[n].joined_at);
            if (auto r = st->run(); !r) return r;
        }
        auto sync = Stmt::prepare(db, "INSERT OR REPLACE INTO l_members_sync (user_id, synced_at) VALUES (?1, ?2)");
        if (!sync) return std::unexpected(sync.error());
        sync->bind_id(1, user);
        sync->bind_int(2, lf::u64_to_db(local_db::now()));
        return sync->run();
    });
}

// Tells never synced from synced with no families: without an l_members_sync row the answer is an
// empty optional; with one, it is the stored list in ord order, which may be empty.
PResult<std::optional<std::vector<CachedMembership>>> LocalDb::cache_memberships(const vault_core::Id& user) {
    std::optional<std::vector<CachedMembership>> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto sync = Stmt::prepare(db, "SELECT synced_at FROM l_members_sync WHERE user_id=?1");
        if (!sync) return std::unexpected(sync.error());
        sync->bind_id(1, user);
        auto row = sync->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto st = Stmt::prepare(db,
                                "SELECT family_id, role, joined_at FROM l_family_members WHERE user_id=?1 ORDER BY ord");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        std::vector<CachedMembership> list;
        if (auto s = collect(*st, read_membership, list); !s) return s;
        out = std::move(list);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace vault_platform
