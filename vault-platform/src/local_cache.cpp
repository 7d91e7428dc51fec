#include "vault-platform/src/local_cache.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/local_family.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using local_db::Stmt;
using local_family::col_u64;
using local_family::id_text;

// The shape checks of a keys row and of a rotation are their conversions
// into the core's records; only the parsed user id is kept.
PResult<vault_core::Id> keys_shape(const PublicKeysRow& keys) {
    auto rec = to_core(keys);
    if (!rec) return std::unexpected(rec.error());
    return rec->payload.user_id;
}

PResult<vault_core::Id> rotation_shape(const RotationRow& rot) {
    auto rec = to_core(rot);
    if (!rec) return std::unexpected(rec.error());
    return rec->payload.user_id;
}

PResult<std::uint8_t> col_u8(const Stmt& st, int col) {
    auto v = st.col_i64(col);
    if (!v) return std::unexpected(v.error());
    if (*v < 0 || *v > 255) return std::unexpected(local_db::fs());
    return static_cast<std::uint8_t>(*v);
}

PResult<PublicKeysRow> read_keys(const Stmt& st) {
    PublicKeysRow k;
    VAULT_TRY_SET(k.user_id, id_text(st, 0));
    VAULT_TRY_SET(k.bundle_version, st.col_u32(1));
    VAULT_TRY_SET(k.ik_pub, st.col_blob(2));
    VAULT_TRY_SET(k.sk_pub, st.col_blob(3));
    VAULT_TRY_SET(k.keys_created_at, col_u64(st, 4));
    VAULT_TRY_SET(k.keys_sig, st.col_blob(5));
    VAULT_TRY_SET(k.format_version, col_u8(st, 6));
    VAULT_TRY_SET(k.params_version, col_u8(st, 7));
    return k;
}

PResult<RotationRow> read_rotation(const Stmt& st) {
    RotationRow r;
    VAULT_TRY_SET(r.user_id, id_text(st, 0));
    VAULT_TRY_SET(r.old_bundle_version, st.col_u32(1));
    VAULT_TRY_SET(r.new_bundle_version, st.col_u32(2));
    VAULT_TRY_SET(r.old_ik_pub, st.col_blob(3));
    VAULT_TRY_SET(r.old_sk_pub, st.col_blob(4));
    VAULT_TRY_SET(r.new_ik_pub, st.col_blob(5));
    VAULT_TRY_SET(r.new_sk_pub, st.col_blob(6));
    std::int64_t reason = 0;
    VAULT_TRY_SET(reason, st.col_i64(7));
    VAULT_TRY_SET(r.reason, local_cache::reason_from_db(reason));
    VAULT_TRY_SET(r.rotated_at, col_u64(st, 8));
    VAULT_TRY_SET(r.sig_old, st.col_blob(9));
    VAULT_TRY_SET(r.sig_new, st.col_blob(10));
    return r;
}

PResult<OwnKeysRow> read_own_row(const Stmt& st) {
    OwnKeysRow row;
    VAULT_TRY_SET(row.device_id, st.col_id(0));
    VAULT_TRY_SET(row.private_bundle, st.col_blob(1));
    VAULT_TRY_SET(row.bundle_version, st.col_u32(2));
    VAULT_TRY_SET(row.cr_version, st.col_u32(3));
    return row;
}


// The keys row and chain of (user, subject) on an open connection.
PResult<std::optional<CachedPeer>> read_peer(sqlite3* db, const vault_core::Id& user, const vault_core::Id& subject) {
    auto st = Stmt::prepare(db,
                            "SELECT peer_user_id, bundle_version, ik_pub, sk_pub, keys_created_at, keys_sig, "
                            "format_version, params_version FROM l_peer_keys WHERE user_id=?1 AND peer_user_id=?2");
    if (!st) return std::unexpected(st.error());
    st->bind_id(1, user);
    st->bind_id(2, subject);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<CachedPeer>{};
    CachedPeer peer;
    auto keys = read_keys(*st);
    if (!keys) return std::unexpected(keys.error());
    peer.keys = std::move(*keys);

    auto chain = Stmt::prepare(db,
                               "SELECT subject_user_id, old_bundle_version, new_bundle_version, old_ik_pub, "
                               "old_sk_pub, new_ik_pub, new_sk_pub, reason, rotated_at, sig_old, sig_new "
                               "FROM l_identity_rotations WHERE user_id=?1 AND subject_user_id=?2 "
                               "ORDER BY old_bundle_version");
    if (!chain) return std::unexpected(chain.error());
    chain->bind_id(1, user);
    chain->bind_id(2, subject);
    for (;;) {
        auto more = chain->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto rot = read_rotation(*chain);
        if (!rot) return std::unexpected(rot.error());
        peer.rotations.push_back(std::move(*rot));
    }
    return std::optional<CachedPeer>{std::move(peer)};
}

}  // namespace

namespace local_cache {

PlatformError rollback() { return PlatformError(VaultError::Rollback, "copia local más nueva"); }

std::int64_t reason_to_db(RotationReasonOut reason) {
    switch (reason) {
        case RotationReasonOut::Routine:
            return 0;
        case RotationReasonOut::Compromise:
            return 1;
    }
    vault_core::invariant_failure("RotationReasonOut: unknown case");
}

PResult<RotationReasonOut> reason_from_db(std::int64_t stored) {
    if (stored < 0 || stored > 255) return std::unexpected(local_db::fs());
    return stored == 1 ? RotationReasonOut::Compromise : RotationReasonOut::Routine;
}

PStatus validate(const vault_core::Id& expected, const CachedPeer& value) {
    auto owner = uuid::parse(value.keys.user_id);
    if (!owner) return std::unexpected(owner.error());
    if (*owner != expected) return platform_fail(VaultError::Arg, "claves de otro usuario");
    if (auto k = keys_shape(value.keys); !k) return std::unexpected(k.error());
    for (const auto& rot : value.rotations) {
        auto subject = rotation_shape(rot);
        if (!subject) return std::unexpected(subject.error());
        if (*subject != expected) return platform_fail(VaultError::Arg, "rotación de otro usuario");
    }
    return {};
}

PStatus put_keys(sqlite3* db, const vault_core::Id& user, const vault_core::Id& subject, const CachedPeer& value) {
    {
        auto st = Stmt::prepare(db, "SELECT bundle_version FROM l_peer_keys WHERE user_id=?1 AND peer_user_id=?2");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, subject);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto stored = st->col_u32(0);
            if (!stored) return std::unexpected(stored.error());
            if (*stored > value.keys.bundle_version) return std::unexpected(rollback());
        }
    }
    {
        const auto& k = value.keys;
        auto st = Stmt::prepare(db,
                                "INSERT OR REPLACE INTO l_peer_keys (user_id, peer_user_id, bundle_version, ik_pub, "
                                "sk_pub, keys_created_at, keys_sig, format_version, params_version, updated_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, subject);
        st->bind_int(3, k.bundle_version);
        st->bind_blob(4, k.ik_pub);
        st->bind_blob(5, k.sk_pub);
        st->bind_int(6, local_family::u64_to_db(k.keys_created_at));
        st->bind_blob(7, k.keys_sig);
        st->bind_int(8, k.format_version);
        st->bind_int(9, k.params_version);
        st->bind_int(10, local_family::u64_to_db(local_db::now()));
        if (auto r = st->run(); !r) return r;
    }
    {
        auto st = Stmt::prepare(db, "DELETE FROM l_identity_rotations WHERE user_id=?1 AND subject_user_id=?2");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, subject);
        if (auto r = st->run(); !r) return r;
    }
    for (const auto& rot : value.rotations) {
        auto st = Stmt::prepare(db,
                                "INSERT OR REPLACE INTO l_identity_rotations (user_id, subject_user_id, "
                                "old_bundle_version, new_bundle_version, old_ik_pub, old_sk_pub, new_ik_pub, "
                                "new_sk_pub, reason, rotated_at, sig_old, sig_new) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                "?7, ?8, ?9, ?10, ?11, ?12)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, subject);
        st->bind_int(3, rot.old_bundle_version);
        st->bind_int(4, rot.new_bundle_version);
        st->bind_blob(5, rot.old_ik_pub);
        st->bind_blob(6, rot.old_sk_pub);
        st->bind_blob(7, rot.new_ik_pub);
        st->bind_blob(8, rot.new_sk_pub);
        st->bind_int(9, reason_to_db(rot.reason));
        st->bind_int(10, local_family::u64_to_db(rot.rotated_at));
        st->bind_blob(11, rot.sig_old);
        st->bind_blob(12, rot.sig_new);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

}  // namespace local_cache

PStatus LocalDb::cache_put_keys(const vault_core::Id& user, const vault_core::Id& peer, const CachedPeer& value) {
    if (auto r = local_cache::validate(peer, value); !r) return r;
    return transaction([&](sqlite3* db) { return local_cache::put_keys(db, user, peer, value); });
}

PResult<std::optional<CachedPeer>> LocalDb::cache_keys(const vault_core::Id& user, const vault_core::Id& peer) {
    std::optional<CachedPeer> out;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto got = read_peer(db, user, peer);
        if (!got) return std::unexpected(got.error());
        out = std::move(*got);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

PStatus LocalDb::cache_put_identity(const vault_core::Id& user, const OwnKeysRow& row, const CachedPeer& own) {
    if (auto r = local_cache::validate(user, own); !r) return r;
    if (own.keys.bundle_version != row.bundle_version) return platform_fail(VaultError::Arg, "bundle_version distinto");
    return transaction([&](sqlite3* db) -> PStatus {
        {
            auto st = Stmt::prepare(db, "SELECT bundle_version, cr_version FROM l_user_keys WHERE user_id=?1");
            if (!st) return std::unexpected(st.error());
            st->bind_id(1, user);
            auto found = st->step();
            if (!found) return std::unexpected(found.error());
            if (*found) {
                auto bundle = st->col_u32(0);
                if (!bundle) return std::unexpected(bundle.error());
                auto cr = st->col_u32(1);
                if (!cr) return std::unexpected(cr.error());
                // Compared as a pair: the bundle first, the recovery key only
                // when the bundles are equal.
                if (std::tuple(*bundle, *cr) > std::tuple(row.bundle_version, row.cr_version)) {
                    return std::unexpected(local_cache::rollback());
                }
            }
        }
        auto st = Stmt::prepare(db,
                                "INSERT OR REPLACE INTO l_user_keys (user_id, device_id, bundle_version, cr_version, "
                                "private_bundle, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        st->bind_id(2, row.device_id);
        st->bind_int(3, row.bundle_version);
        st->bind_int(4, row.cr_version);
        st->bind_blob(5, row.private_bundle);
        st->bind_int(6, local_family::u64_to_db(local_db::now()));
        if (auto r = st->run(); !r) return r;
        return local_cache::put_keys(db, user, user, own);
    });
}

PResult<std::optional<std::pair<OwnKeysRow, CachedPeer>>> LocalDb::cache_identity(const vault_core::Id& user) {
    std::optional<OwnKeysRow> own_row;
    auto r = locked([&](sqlite3* db) -> PStatus {
        auto st = Stmt::prepare(db,
                                "SELECT device_id, private_bundle, bundle_version, cr_version FROM l_user_keys "
                                "WHERE user_id=?1");
        if (!st) return std::unexpected(st.error());
        st->bind_id(1, user);
        auto found = st->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return {};
        auto row = read_own_row(*st);
        if (!row) return std::unexpected(row.error());
        own_row = std::move(*row);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (!own_row) return std::optional<std::pair<OwnKeysRow, CachedPeer>>{};
    auto keys = cache_keys(user, user);
    if (!keys) return std::unexpected(keys.error());
    if (!*keys) return std::optional<std::pair<OwnKeysRow, CachedPeer>>{};
    return std::optional<std::pair<OwnKeysRow, CachedPeer>>{std::pair{std::move(*own_row), std::move(**keys)}};
}

}  // namespace vault_platform
