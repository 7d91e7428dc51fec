#pragma once
// `VaultPlatform`, the core object: the one object the host creates and
// calls for every vault operation. It owns the registry of open sessions and
// prepared two-phase operations, the local database, the blob folders of its
// data directory and the in-process tables of pending work, and it holds the
// host's secure store for its whole life.
//
// Locks: the registry mutex, the database mutex and one mutex per table. The
// registry mutex may be held while the database mutex is taken, never the
// reverse; a table mutex is held only for the table access itself. No call
// on the secure store runs while any of them is held: each operation gathers
// what it needs under its locks, releases them, calls the store, and locks
// again.
//
// The operation families (api/*.cpp) are further methods of this class.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/invitation.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/api/tables.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/local_cache.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/registry.hpp"
#include "vault-platform/src/store.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_test {
struct PlatformProbe;
}

namespace vault_platform {

using Registry = BasicRegistry<vault_core::CoreSession>;
using PreparedOp = Registry::PreparedOp;

namespace api {

// A session's peer pins (kind 1) and watermarks (kind 6), sealed under its
// K_local for its user and device, in that order.
struct SealedLocalState {
    uuid::Id user_id{};
    uuid::Id device_id{};
    std::vector<LocalStateItem> items;
};
PResult<SealedLocalState> seal_local_state(const vault_core::CoreSession& session);

// The public facts of an open session under `handle`.
SessionOpened session_opened(Handle handle, const vault_core::CoreSession& session);

}  // namespace api

class VaultPlatform {
public:
    // Opens (creating if missing) the local database in `data_dir`; makes no
    // call on the store. Fails with "E_FS_WRITE" "local_state sqlite", and the
    // store reference is released.
    static PResult<std::shared_ptr<VaultPlatform>> create(std::shared_ptr<PlatformStore> store,
                                                          std::string data_dir);

    VaultPlatform(const VaultPlatform&) = delete;
    VaultPlatform& operator=(const VaultPlatform&) = delete;
    // Drops the registry (every session's keys wiped), then the store
    // reference, the database connection, the data directory and the tables.
    ~VaultPlatform() = default;

    // ---- sessions ----------------------------------------------------------

    // Reads the account key from the secure store (the host shows `reason`
    // while the user authenticates), opens this device's local state and the
    // private bundle, and registers a new session. Writes nothing but what
    // the legacy migration moves.
    PResult<SessionOpened> session_unlock(const UnlockRequest& req, std::string_view reason);
    // Writes a committed change that is not persisted yet (storing its new
    // account key first when it replaced it), closes the session, writes its
    // pins and watermarks and clears the host's temporary files.
    PStatus session_lock(Handle session);
    // Closes the session and every other open session of its user, then
    // wipes the user from this device.
    PStatus session_logout(Handle session);
    // `Unlocked` with an open session, else whether the store has the user's
    // account key. Never asks the user to authenticate.
    PResult<SessionState> session_state(std::string_view user_id);
    PResult<SessionOpened> session_info(Handle session);
    // The device of the user's newest local state when the store has the
    // user's account key.
    PResult<std::optional<std::string>> trusted_device(std::string_view user_id);
    // Closes every open session of the user and wipes the user.
    PStatus wipe_local(std::string_view user_id);

    // ---- two-phase changes --------------------------------------------------

    // Applies the prepared operation, stores a replaced account key, then
    // writes the new local state. After a failure of the last two steps the
    // change stays applied and the same call repeats only those steps.
    PStatus prepared_commit(Handle session, Handle prepared);
    PStatus prepared_abort(Handle session, Handle prepared);

    // ---- offline cache (api/cache.cpp) ---------------------------------------
    // The session is resolved to its user before any id text is parsed.

    PResult<std::optional<CachedFamilySnapshot>> cache_family(Handle session, std::string_view family_id);
    PResult<std::optional<std::vector<CachedMembership>>> cache_memberships(Handle session);
    PStatus cache_store_family(Handle session, CachedFamily family);
    PStatus cache_store_memberships(Handle session, std::vector<CachedMembership> memberships);
    PResult<std::optional<CachedPeer>> cache_peer(Handle session, std::string_view peer_user_id);
    PStatus cache_store_peer(Handle session, CachedPeer peer);
    // Needs no session and no authentication: the host reads it before an
    // unlock without network.
    PResult<std::optional<CachedIdentity>> cache_identity(std::string_view user_id);
    // The identity must have been saved with the session's own device.
    PStatus cache_store_identity(Handle session, CachedIdentity identity);

private:
    friend struct vault_test::PlatformProbe;

    VaultPlatform(std::shared_ptr<PlatformStore> store, LocalDb db, std::string data_dir);

    // ---- steps shared with the operation families ----------------------------

    // The legacy migration, then the local-state row of (user, device, kind).
    PResult<std::optional<Bytes>> load_local(const uuid::Id& user, const uuid::Id& device, std::uint8_t kind);
    // Registers an opened session.
    SessionOpened open_session(vault_core::CoreSession session);
    // Registers a session opened after a host call, unless a logout or wipe
    // of its user started since `user_generation` was read (before that
    // call; `Registry::user_generation`) or still runs.
    PResult<SessionOpened> open_session(vault_core::CoreSession session, std::uint64_t user_generation);
    // Seals the session's local state and writes it in one transaction, both
    // under the registry lock (only while `prepared` is its unpersisted
    // commit, so a wipe cannot come in between), then clears the session's
    // commit marks.
    PStatus persist_committed(Handle session, Handle prepared);
    // The local wipe of one user.
    PStatus wipe(const uuid::Id& user);

    // What is left of a commit once the core change is applied: the new
    // account key to the store (when the commit replaced it), then the
    // durable write.
    PStatus finish_commit(Handle session, Handle prepared);
    // Closes every open session of the user, refusing unlocks of the user
    // meanwhile, then wipes the user.
    PStatus close_and_wipe(const uuid::Id& user);
    // The session's user id, copied under the registry lock.
    PResult<uuid::Id> session_user(Handle session) const;

    // Destroyed in reverse order of declaration: the registry first, then
    // the store reference, the database, the data directory and the tables.
    // (Commits whose new account key the store does not have yet are marked
    // in the registry itself, by the commit.)
    api::GuardedMap<Handle, api::PendingRecovery> pending_recoveries_;
    api::GuardedMap<uuid::Id, api::AcceptedDevice> accepted_devices_;
    api::GuardedMap<uuid::Id, vault_core::invitation::OpenedInvitation> opened_links_;
    api::GuardedMap<Handle, api::BootstrapEntry> bootstraps_;
    std::filesystem::path data_dir_;
    LocalDb db_;
    std::shared_ptr<PlatformStore> store_;
    Registry registry_;
};

}  // namespace vault_platform
