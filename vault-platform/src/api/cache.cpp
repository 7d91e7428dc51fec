// The offline cache as the core object offers it: each operation resolves
// its session to the local user (before it parses any argument, so a closed
// session wins over a malformed id) and calls the cache queries of LocalDb
// with that user. No host callback is made, and the registry mutex is
// released before the database mutex is taken.

#include <utility>

#include "vault-platform/src/api.hpp"

namespace vault_platform {

namespace {

// Both ids are read in one registry read, so they come from the same session.
struct UserDevice {
    vault_core::Id user;
    vault_core::Id device;
};

}  // namespace

// The session is resolved first: with a closed session, even a malformed `family_id` reports the
// session error.
PResult<std::optional<CachedFamilySnapshot>> VaultPlatform::cache_family(Handle session, std::string_view family_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto family = uuid::parse(family_id);
    if (!family) return std::unexpected(family.error());
    return db_.cache_family(*user, *family);
}

PResult<std::optional<std::vector<CachedMembership>>> VaultPlatform::cache_memberships(Handle session) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    return db_.cache_memberships(*user);
}

PStatus VaultPlatform::cache_store_family(Handle session, CachedFamily family) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    return db_.cache_put_family(*user, family);
}

PStatus VaultPlatform::cache_store_memberships(Handle session, std::vector<CachedMembership> memberships) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    return db_.cache_put_memberships(*user, memberships);
}

// Cached keys are keyed by the local user as well as the peer, so users of the same device never
// read each other's cache entries.
PResult<std::optional<CachedPeer>> VaultPlatform::cache_peer(Handle session, std::string_view peer_user_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto peer = uuid::parse(peer_user_id);
    if (!peer) return std::unexpected(peer.error());
    return db_.cache_keys(*user, *peer);
}

PStatus VaultPlatform::cache_store_peer(Handle session, CachedPeer peer) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    // The row key is taken from the record's own `keys.user_id`, so the key under which a peer is
    // stored cannot differ from the keys it holds.
    auto peer_id = uuid::parse(peer.keys.user_id);
    if (!peer_id) return std::unexpected(peer_id.error());
    return db_.cache_put_keys(*user, *peer_id, peer);
}

// No session is needed, so the cached identity can be read by user id alone. The outer result
// carries a parse or database error; the inner optional is empty when nothing is cached for that
// user.
PResult<std::optional<CachedIdentity>> VaultPlatform::cache_identity(std::string_view user_id) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    auto stored = db_.cache_identity(*user);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<CachedIdentity>();
    // The bindings refer into `stored`, so the bundle, keys and rotations are moved out of it
    // rather than copied.
    auto& [row, own] = **stored;
    return std::optional<CachedIdentity>(CachedIdentity{uuid::format(row.device_id), std::move(row.private_bundle),
                                                        row.bundle_version, row.cr_version, std::move(own.keys),
                                                        std::move(own.rotations)});
}

PStatus VaultPlatform::cache_store_identity(Handle session, CachedIdentity identity) {
    // The device id is needed as well as the user, so the session is read directly instead of
    // through `session_user`.
    auto ids = registry_.read(session, [](const vault_core::CoreSession& s) -> PResult<UserDevice> {
        return UserDevice{s.user_id(), s.device_id()};
    });
    if (!ids) return std::unexpected(ids.error());
    auto device = uuid::parse(identity.device_id);
    if (!device) return std::unexpected(device.error());
    // The identity must belong to this session's device. An identity naming another device, even
    // of the same user, is refused.
    if (*device != ids->device) return platform_fail(VaultError::Arg, "dispositivo de otra sesión");
    const OwnKeysRow row{ids->device, std::move(identity.private_bundle), identity.bundle_version,
                         identity.cr_version};
    const CachedPeer own{std::move(identity.own_keys), std::move(identity.own_rotations)};
    // The user comes from the session, never from the identity passed in.
    return db_.cache_put_identity(ids->user, row, own);
}

}  // namespace vault_platform
