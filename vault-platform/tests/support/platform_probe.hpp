#pragma once
// Reaches inside a core object for tests: the registry (to prepare two-phase
// operations as the operation families do), the database, the in-process
// tables, the internal session opening, and whether the calling thread holds
// any core mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/fake_store.hpp"

namespace vault_test {

struct PlatformProbe {
    using VaultPlatform = vault_platform::VaultPlatform;

    static vault_platform::Registry& registry(VaultPlatform& p) { return p.registry_; }
    static vault_platform::LocalDb& db(VaultPlatform& p) { return p.db_; }
    static vault_platform::SessionOpened open_session(VaultPlatform& p, vault_core::CoreSession s) {
        return p.open_session(std::move(s));
    }
    // A prepared operation replacing the account key, registered as the
    // compromise rotation does: the session's state staged under `new_k_local`.
    static vault_platform::PResult<vault_platform::Handle> prepare_key_change(VaultPlatform& p,
                                                                             vault_platform::Handle session,
                                                                             const vault_core::Key32& new_k_local,
                                                                             vault_platform::PreparedOp op) {
        return p.prepare_key_change(session, std::nullopt, new_k_local, std::move(op));
    }
    // Sessions holding an account key the store does not have yet.
    static std::size_t cc_write_pending(const VaultPlatform& p) { return p.registry_.unstored_keys(); }
    static auto& accepted_devices(VaultPlatform& p) { return p.accepted_devices_; }
    static auto& pending_recoveries(VaultPlatform& p) { return p.pending_recoveries_; }
    static auto& bootstraps(VaultPlatform& p) { return p.bootstraps_; }
    static std::size_t opened_links(const VaultPlatform& p) { return p.opened_links_.size(); }

    // The clock the pending document lists measure ages with.
    static void set_document_clock(VaultPlatform& p, std::function<std::uint64_t()> clock) {
        p.doc_clock_ = std::move(clock);
    }

    // The pauses where concurrent callers meet (see `VaultPlatform::Pauses`).
    static auto& pauses(VaultPlatform& p) { return p.pauses_; }
    // Whether the calling thread holds the document's outbox lock.
    static bool outbox_held(const VaultPlatform& p, const vault_core::Id& document) {
        return p.outbox_locks_.held_by_this_thread(document);
    }

    // Whether the calling thread holds the registry, database or any table
    // mutex of `p`, or any outbox lock (counted with every core mutex).
    static bool holds_core_mutex(const VaultPlatform& p) {
        return vault_platform::CoreMutex::held_on_this_thread() != 0 || p.registry_.held_by_this_thread() ||
               p.db_.held_by_this_thread() ||
               p.pending_recoveries_.held_by_this_thread() ||
               p.accepted_devices_.held_by_this_thread() || p.opened_links_.held_by_this_thread() ||
               p.bootstraps_.held_by_this_thread();
    }
};

// The interface row of a public-keys record and of a rotation.
vault_platform::PublicKeysRow keys_row(const vault_core::PublicKeysRecord& r);
vault_platform::RotationRow rotation_row(const vault_core::RotationRecord& r);

// What the host passes to unlock `account` on `device`.
vault_platform::UnlockRequest unlock_request(const TestAccount& account, const Id& device,
                                             std::uint64_t now = kUnlockNow);

// Installs a check on every store call: the caller must hold no core mutex
// of `platform`. The platform must outlive the store's use.
void forbid_store_calls_under_core_locks(FakeStore& store, const vault_platform::VaultPlatform& platform);

}  // namespace vault_test
