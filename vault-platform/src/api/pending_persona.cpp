// Pending personas: the exact rows of every persona creation, kept sealed in
// this device's local state (kind 8) from its preparation until the web
// application clears it, so that an interrupted creation can be inserted
// again, compared with what the backend holds, and finished.
//
// Every routine here runs inside a registry closure: the registry mutex is
// held while the database mutex is taken, in that order only. The operations
// use `read_local`: while a commit that replaced the account key waits for
// its write, the row is still under the old key and they are refused.

#include <algorithm>
#include <optional>
#include <utility>

#include "vault-platform/src/api.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using vault_core::CoreSession;
using vault_core::pending_personas::PendingPersonaEntry;
using vault_core::pending_personas::PendingPersonaGrants;

constexpr std::uint8_t kKind = vault_core::pending_personas::kLocalStateKind;
constexpr std::string_view kNoEntry = "sin entrada 0x08 para la persona";

// A copy of the persona's entry.
PResult<PendingPersonaEntry> entry_of(const PendingPersonaGrants& list, std::string_view persona_id) {
    auto id = uuid::parse(persona_id);
    if (!id) return std::unexpected(id.error());
    const auto entries = list.entries();
    const auto it = std::ranges::find(entries, *id, &PendingPersonaEntry::persona_id);
    if (it == entries.end()) return platform_fail(VaultError::Arg, kNoEntry);
    return *it;
}

}  // namespace

PResult<PendingPersonaGrants> VaultPlatform::pending_of(const CoreSession& s) {
    auto envelope = db_.load(s.user_id(), s.device_id(), kKind);
    if (!envelope) return std::unexpected(envelope.error());
    if (!*envelope) return PendingPersonaGrants();
    return from_core(PendingPersonaGrants::open(**envelope, s.k_local(), s.user_id(), s.device_id()));
}

PStatus VaultPlatform::store_pending(const CoreSession& s, const PendingPersonaGrants& list) {
    // An empty list is never stored: its row goes.
    if (list.empty()) return db_.delete_kind(s.user_id(), s.device_id(), kKind);
    auto sealed = list.seal(s.k_local(), s.user_id(), s.device_id());
    if (!sealed) return std::unexpected(PlatformError::from(sealed.error()));
    const LocalStateItem item{kKind, std::move(*sealed)};
    return db_.write(s.user_id(), s.device_id(), std::span(&item, 1), WriteVerb::InsertOrReplace);
}

PStatus VaultPlatform::persist_pending_persona(const CoreSession& s, PendingPersonaEntry entry) {
    auto list = pending_of(s);
    if (!list) return std::unexpected(list.error());
    return store_pending(s, std::move(*list).with(std::move(entry)));
}

PResult<std::vector<PendingPersonaOut>> VaultPlatform::persona_pending_list(Handle session) {
    return registry_.read_local(session, [&](const CoreSession& s) -> PResult<std::vector<PendingPersonaOut>> {
        auto list = pending_of(s);
        if (!list) return std::unexpected(list.error());
        std::vector<PendingPersonaOut> out;
        out.reserve(list->entries().size());
        for (const auto& entry : list->entries()) out.push_back(from_core(entry));
        return out;
    });
}

PStatus VaultPlatform::persona_pending_clear(Handle session, std::string_view persona_id) {
    auto id = uuid::parse(persona_id);
    if (!id) return std::unexpected(id.error());
    return registry_.read_local(session, [&](const CoreSession& s) -> PStatus {
        auto list = pending_of(s);
        if (!list) return std::unexpected(list.error());
        // Rewritten even when the persona had no entry.
        return store_pending(s, std::move(*list).without(*id));
    });
}

PResult<PendingPersonaAction> VaultPlatform::persona_pending_reconcile(
    Handle session, std::string_view persona_id, const std::optional<RemotePersonaIn>& remote_persona,
    const std::optional<GrantRow>& remote_grant) {
    std::optional<vault_core::pending_personas::RemotePersona> persona;
    if (remote_persona) VAULT_TRY_SET(persona, to_core(*remote_persona));
    std::optional<vault_core::GrantCreated> grant;
    if (remote_grant) {
        auto record = to_core(*remote_grant);
        if (!record) return std::unexpected(record.error());
        auto sig = types::arr64(remote_grant->sig, "sig");
        if (!sig) return std::unexpected(sig.error());
        grant = vault_core::GrantCreated{std::move(*record), *sig};
    }

    return registry_.read_local(session, [&](const CoreSession& s) -> PResult<PendingPersonaAction> {
        auto list = pending_of(s);
        if (!list) return std::unexpected(list.error());
        auto entry = entry_of(*list, persona_id);
        if (!entry) return std::unexpected(entry.error());
        return types::action_from_core(vault_core::pending_personas::reconcile(*entry, persona, grant));
    });
}

}  // namespace vault_platform
