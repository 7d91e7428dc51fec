// The first-device enrolment: the identity's keys are made in memory, the
// recovery code is shown and confirmed, DK goes to the secure store before
// the backend hears of the device, and CC and the first local state are
// written once the backend accepted the account. Each step can be repeated
// after a failure; the bootstrap table is locked only around its own
// accesses, never across a host call, so every re-lock looks the handle up
// again.

#include <utility>

#include "vault-core/src/identity_bootstrap.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/recovery_screen.hpp"
#include "vault-platform/src/secure.hpp"

namespace vault_platform {

namespace {

constexpr std::string_view kUnknownBootstrap = "bootstrap handle inválido";
constexpr std::string_view kNotConfirmed = "CR no confirmada";

std::unexpected<PlatformError> unknown_bootstrap() { return platform_fail(VaultError::Session, kUnknownBootstrap); }

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

PublicKeysRow public_keys_row(const vault_core::PublicKeysRecord& r) {
    const auto& p = r.payload;
    return PublicKeysRow{uuid::format(p.user_id), p.bundle_version,   bytes_of(p.ik_pub),  bytes_of(p.sk_pub),
                         p.keys_created_at,       bytes_of(r.keys_sig), r.format_version, r.params_version};
}

// The table's answer for a handle: the closure's result, or the unknown
// handle error when the entry is gone.
template <class T>
PResult<T> found(std::optional<PResult<T>> r) {
    if (!r) return unknown_bootstrap();
    return std::move(*r);
}

}  // namespace

namespace api {

// Returns a pointer into the variant, so it is valid only inside the same table closure and only
// until `state` is assigned again; every caller uses it there.
PResult<BootstrapEntry::Preparing*> BootstrapEntry::preparing() {
    if (auto* p = std::get_if<Preparing>(&state)) return p;
    if (std::holds_alternative<Consumed>(state)) {
        return platform_fail(VaultError::Internal, "bootstrap consumido por un commit fallido");
    }
    return platform_fail(VaultError::Arg, "el bootstrap ya está comprometido");
}

// A second call after a successful commit returns success without running the core commit again,
// which lets `bootstrap_commit` be retried after a failure of the CC store or the local database
// write.
PStatus BootstrapEntry::advance_to_committed() {
    if (std::holds_alternative<Committed>(state)) return {};
    auto* p = std::get_if<Preparing>(&state);
    if (p == nullptr) return platform_fail(VaultError::Arg, kNotConfirmed);  // consumed: the confirmation was used up
    // DK is checked before the confirmation. `bootstrap_payload` sets `dk_stored` only after it
    // found a proof, so an entry with DK stored is normally also confirmed.
    if (!p->dk_stored) return platform_fail(VaultError::Arg, "bootstrap_payload no ejecutado (DK sin persistir)");
    if (!p->confirmed) return platform_fail(VaultError::Arg, kNotConfirmed);

    // The proof is copied and the prepared keys are moved out before `state` is assigned.
    // Assigning `Consumed` destroys the `Preparing` alternative, so `p` dangles from then on.
    const vault_core::recovery::RecoveryConfirmed confirmed = *p->confirmed;
    vault_core::PreparedIdentityBootstrap prepared = std::move(p->prepared);
    // The entry is recorded as consumed, with the DK flag set because the check above passed,
    // before the core commit runs. If that commit fails, `preparing()` then reports the Internal
    // error, and a cancel still finds the user whose DK it must delete.
    state = Consumed{prepared.user_id(), true};
    auto session = std::move(prepared).commit(confirmed);
    if (!session) return std::unexpected(PlatformError::from(session.error()));
    // `cc_stored` starts false: CC is written later by `bootstrap_commit`, outside the lock.
    state = Committed{std::move(*session), false};
    return {};
}

// Only `Preparing` and `Consumed` can name an owner. A `Committed` entry yields none, so a cancel
// after the commit leaves the stored DK in place.
std::optional<vault_core::Id> BootstrapEntry::stored_dk_owner() const {
    if (const auto* p = std::get_if<Preparing>(&state); p != nullptr && p->dk_stored) return p->prepared.user_id();
    if (const auto* c = std::get_if<Consumed>(&state); c != nullptr && c->dk_stored) return c->user_id;
    return std::nullopt;
}

}  // namespace api

using api::BootstrapEntry;

// Nothing is persisted here: the keys live only in the table entry, so dropping the entry leaves
// no trace in the store or the database.
PResult<BootstrapBegun> VaultPlatform::bootstrap_begin(std::string_view user_id, std::uint64_t now) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    auto prepared = from_core(vault_core::PreparedIdentityBootstrap::create(*user, now));
    if (!prepared) return std::unexpected(prepared.error());

    BootstrapBegun out{0,
                       std::string(user_id),
                       uuid::format(prepared->device_id()),
                       vault_core::PreparedIdentityBootstrap::kBundleVersion,
                       vault_core::PreparedIdentityBootstrap::kCrVersion,
                       public_keys_row(prepared->public_keys())};
    // The handle is drawn only after the core `create` succeeded, so a failed begin uses no
    // handle. The 0 above is only a placeholder until this assignment.
    out.bootstrap = registry_.next_handle();
    bootstraps_.put(out.bootstrap, BootstrapEntry{BootstrapEntry::Preparing{std::move(*prepared), std::nullopt, false}});
    return out;
}

// The visual text is copied into a `SecureText` under the table lock, and the host screen is
// called only after the lock is released. The entry is not changed, so the call can be repeated.
PStatus VaultPlatform::bootstrap_show_recovery(Handle bootstrap, NativeRecoveryScreen& screen) {
    auto text = found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<SecureText> {
        auto p = e.preparing();
        if (!p) return std::unexpected(p.error());
        auto visual = (*p)->prepared.recovery_key().handoff_visual();
        if (!visual) return std::unexpected(PlatformError::from(visual.error()));
        auto s = visual->as_str();
        if (!s) return std::unexpected(PlatformError::from(s.error()));
        return SecureText::from_text(*s);
    }));
    if (!text) return std::unexpected(text.error());
    return screen.show(text->view());
}

// Three steps: the challenge positions are read under the lock, the host asks for the symbols with
// no lock held, and the answer is checked under a fresh lookup of the handle.
PResult<RecoveryConfirmOutcome> VaultPlatform::bootstrap_confirm_recovery(Handle bootstrap,
                                                                          NativeRecoveryScreen& screen) {
    auto positions = found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<std::vector<std::uint32_t>> {
        auto p = e.preparing();
        if (!p) return std::unexpected(p.error());
        return api::screen_positions((*p)->prepared.recovery_key().challenge());
    }));
    if (!positions) return std::unexpected(positions.error());

    auto typed = screen.ask_symbols(std::move(*positions));
    if (!typed) return std::unexpected(typed.error());
    const SecureText answer = std::move(*typed);  // wiped when this scope ends

    // The entry may have been cancelled or changed while the screen was up.
    return found(bootstraps_.with(bootstrap, [&answer](BootstrapEntry& e) -> PResult<RecoveryConfirmOutcome> {
        auto p = e.preparing();
        if (!p) return std::unexpected(p.error());
        auto outcome = (*p)->prepared.recovery_key().confirm(answer.view());
        if (!outcome) return std::unexpected(PlatformError::from(outcome.error()));
        // Only a successful outcome writes the proof. A wrong answer leaves any earlier proof in
        // place and is reported through the returned outcome, not as an error.
        if (const auto* proof = outcome->confirmed()) (*p)->confirmed = *proof;
        return api::outcome_out(*outcome);
    }));
}

// The payload and a copy of DK's secret are staged under the lock. The store call happens outside
// it and only while the entry still says DK is unstored, so repeated calls return the same payload
// without storing DK again.
PResult<BootstrapPayloadOut> VaultPlatform::bootstrap_payload(Handle bootstrap) {
    struct Staged {
        vault_core::BootstrapPayload payload;
        vault_core::Id user_id;
        SecureBuf dk;
        bool dk_stored;
    };
    auto staged = found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<Staged> {
        auto p = e.preparing();
        if (!p) return std::unexpected(p.error());
        // The payload is built from the confirmation proof, so it cannot be produced before a
        // successful confirmation.
        if (!(*p)->confirmed) return platform_fail(VaultError::Arg, kNotConfirmed);
        const auto& prepared = (*p)->prepared;
        auto payload = from_core(prepared.payload(*(*p)->confirmed));
        if (!payload) return std::unexpected(payload.error());
        return Staged{std::move(*payload), prepared.user_id(), SecureBuf::from_key32(prepared.dk().secret_key()),
                      (*p)->dk_stored};
    }));
    if (!staged) return std::unexpected(staged.error());

    if (!staged->dk_stored) {
        // The device key reaches the store before the backend hears of the device.
        if (auto r = StoreOps(*store_).store_dk(staged->user_id, std::move(staged->dk)); !r) {
            return std::unexpected(r.error());
        }
        // The result is not passed through `found`, so an empty optional here means the entry
        // vanished during the store call. Whichever state the entry is in gets the flag, so a
        // later cancel finds the owner through `stored_dk_owner`.
        auto marked = bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<bool> {
            if (auto* p = std::get_if<BootstrapEntry::Preparing>(&e.state)) p->dk_stored = true;
            if (auto* c = std::get_if<BootstrapEntry::Consumed>(&e.state)) c->dk_stored = true;
            return true;
        });
        if (!marked) {
            // Cancelled while the key was being stored: the cancel saw no key
            // to delete, and this identity will never exist.
            (void)store_->delete_dk(uuid::format(staged->user_id));
            return unknown_bootstrap();
        }
    }

    const auto& p = staged->payload;
    return BootstrapPayloadOut{uuid::format(p.device_id), bytes_of(p.device_pk), bytes_of(p.ik_pub),
                               bytes_of(p.sk_pub),        bytes_of(p.keys_sig),  p.keys_created_at,
                               p.private_bundle,          p.wrap_cr,             p.format_version,
                               p.params_version};
}

// Each step can be retried: advance the entry, seal the local state and copy CC, store CC once,
// write the local rows, then take the entry and open the session. Until the final take, a failure
// leaves the entry `Committed`, so the next call resumes at the step that failed.
PResult<SessionOpened> VaultPlatform::bootstrap_commit(Handle bootstrap) {
    auto advanced =
        found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PStatus { return e.advance_to_committed(); }));
    if (!advanced) return std::unexpected(advanced.error());

    struct Staged {
        api::SealedLocalState sealed;
        SecureBuf cc;
        bool cc_stored;
    };
    auto staged = found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<Staged> {
        auto* c = std::get_if<BootstrapEntry::Committed>(&e.state);
        // The advance just succeeded, and no code moves an entry out of `Committed`. So once the
        // entry is found, it is in that state.
        if (c == nullptr) vault_core::invariant_failure("bootstrap left the committed state");
        auto sealed = api::seal_local_state(c->session);
        if (!sealed) return std::unexpected(sealed.error());
        return Staged{std::move(*sealed), SecureBuf::from_key32(c->session.cc()), c->cc_stored};
    }));
    if (!staged) return std::unexpected(staged.error());
    // The user is copied out first because `staged->cc` is moved into the store below.
    const vault_core::Id user = staged->sealed.user_id;

    if (!staged->cc_stored) {
        if (auto r = StoreOps(*store_).store_cc(user, std::move(staged->cc)); !r) return std::unexpected(r.error());
        auto marked = found(bootstraps_.with(bootstrap, [](BootstrapEntry& e) -> PResult<bool> {
            std::get<BootstrapEntry::Committed>(e.state).cc_stored = true;
            return true;
        }));
        if (!marked) return std::unexpected(marked.error());
    }

    // `InsertOrReplace` lets a retried commit rewrite the same rows instead of failing on the rows
    // an earlier attempt wrote.
    if (auto r = db_.write(user, staged->sealed.device_id, staged->sealed.items, WriteVerb::InsertOrReplace); !r) {
        return std::unexpected(r.error());
    }

    auto entry = bootstraps_.take(bootstrap);
    // If a cancel took the entry during the store or database call, CC and the local state are
    // already written, yet the unknown handle error is returned.
    if (!entry) return unknown_bootstrap();
    return open_session(std::move(std::get<BootstrapEntry::Committed>(entry->state).session));
}

// An unknown or already-taken handle counts as success, so a cancel can be repeated.
PStatus VaultPlatform::bootstrap_cancel(Handle bootstrap) {
    std::optional<vault_core::Id> dk_owner;
    {
        auto entry = bootstraps_.take(bootstrap);
        if (!entry) return {};
        dk_owner = entry->stored_dk_owner();
    }  // the entry's secrets are wiped here, before the host is called
    // The store's error reaches the caller. The entry is already gone, so a repeated cancel
    // returns success without trying the delete again.
    if (dk_owner) return store_->delete_dk(uuid::format(*dk_owner));
    return {};
}

}  // namespace vault_platform
