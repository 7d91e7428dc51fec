// The recovery key at work: unlocking a device with the typed recovery code,
// and replacing the recovery key of an open session as a two-phase change.

#include <utility>

#include "vault-core/src/derive.hpp"
#include "vault-core/src/recovery/regenerate.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/recovery_screen.hpp"
#include "vault-platform/src/secure.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

PResult<SessionOpened> VaultPlatform::recovery_unlock(const RecoveryUnlockRequest& req, NativeRecoveryScreen& screen) {
    auto user = uuid::parse(req.user_id);
    if (!user) return std::unexpected(user.error());
    auto device = uuid::parse(req.device_id);
    if (!device) return std::unexpected(device.error());
    auto own_keys = to_core(req.own_keys);
    if (!own_keys) return std::unexpected(own_keys.error());
    auto own_rotations = to_core_chain(req.own_rotations);
    if (!own_rotations) return std::unexpected(own_rotations.error());
    if (auto r = settle_key_deletes(*user); !r) return std::unexpected(r.error());
    // Read before the store or the screen is asked anything else: a logout
    // or wipe of the user that starts from now on voids this unlock, whose
    // key and state would otherwise outlive the wipe.
    const UserGeneration user_generation = registry_.user_generation(*user);

    // This device's pins and watermarks survive the recovery: they are
    // opened under the recovered key and written back below.
    auto pins = load_local(*user, *device, vault_core::TofuPins::kLocalStateKind);
    if (!pins) return std::unexpected(pins.error());
    auto marks = load_local(*user, *device, vault_core::Watermarks::kLocalStateKind);
    if (!marks) return std::unexpected(marks.error());

    auto typed = screen.read();
    if (!typed) return std::unexpected(typed.error());
    bool finish_key_change = false;
    auto session = [&]() -> PResult<vault_core::CoreSession> {
        const SecureText code = std::move(*typed);  // wiped before the screen is dismissed
        vault_core::recovery::RecoveryUnlockInput input{code.view(), req.wrap_cr, req.private_bundle,
                                                        std::move(*own_keys), *user, *device, vault_core::Watermarks{},
                                                        req.now, req.cr_version, req.bundle_version};
        // The recovered key may be the new key of a key-replacing commit that
        // died before its write: then the staged copy is what opens. A code
        // that gives no key fails below with its own error.
        if (auto cc = vault_core::recovery::cc_from_cr(input)) {
            const vault_core::Key32 k_local = vault_core::derive::k_local(*cc);
            auto chosen = choose_local_state(*user, *device, k_local, std::move(*pins), std::move(*marks));
            if (!chosen) return std::unexpected(chosen.error());
            *pins = std::move(chosen->pins);
            *marks = std::move(chosen->watermarks);
            finish_key_change = chosen->staged;
        }
        return from_core(vault_core::recovery::recovery_unlock_with_local_state(
            std::move(input),
            vault_core::recovery::StoredLocalState{std::move(*own_rotations), std::move(*pins), std::move(*marks)}));
    }();
    screen.dismiss();
    if (!session) return std::unexpected(session.error());

    // A wipe that began during the screen read must not find the recovered
    // key stored or the state written back after it. Finishing a key change,
    // the key is the one the change stored (this call stores it again), so
    // the same change written meanwhile by another unlock does not matter.
    const UserGeneration unchanged = finish_key_change ? user_generation.any_key() : user_generation;
    const auto user_closed = [&] { return registry_detail::fail(registry_detail::kUserClosed); };
    const auto key_store = registry_.begin_key_store(*user, unchanged);
    if (!key_store) return user_closed();
    // A wipe that began while the store took the key wins.
    auto stored = store_key(*key_store, SecureBuf::from_key32(session->cc()));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return user_closed();
    if (finish_key_change) return open_finishing(std::move(*session), unchanged);
    auto sealed = api::seal_local_state(*session);
    if (!sealed) return std::unexpected(sealed.error());
    auto written = registry_.run_if_user_current(*user, user_generation, [&] {
        return db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace);
    });
    if (!written) return user_closed();
    if (!*written) return std::unexpected(written->error());
    return open_session(std::move(*session), user_generation);
}

PResult<RecoveryRegeneratePrepared> VaultPlatform::recovery_prepare_regenerate(Handle session,
                                                                               NativeRecoveryScreen& screen) {
    // The screen runs without any lock: the preparation is refused below if
    // the session changed meanwhile.
    auto generation = registry_.generation(session);
    if (!generation) return std::unexpected(generation.error());
    auto prepared = registry_.read(session, [](const vault_core::CoreSession& s) {
        return from_core(vault_core::recovery::PreparedRecoveryRegenerate::create(s));
    });
    if (!prepared) return std::unexpected(prepared.error());

    auto confirmed = api::recovery::show_and_confirm(prepared->pending(), screen);
    if (!confirmed) return std::unexpected(confirmed.error());
    auto ready = std::move(*prepared).ready(*confirmed);
    if (!ready) return std::unexpected(PlatformError::from(ready.error().error));

    RecoveryRegeneratePrepared out{0, ready->new_cr_version(), Bytes(ready->wrap().begin(), ready->wrap().end())};
    auto handle = registry_.prepare(session, *generation, [&](vault_core::CoreSession&) -> PResult<PreparedOp> {
        return PreparedOp(PreparedKind::RecoveryRegenerate, std::move(*ready));
    });
    if (!handle) return std::unexpected(handle.error());
    out.prepared = *handle;
    return out;
}

}  // namespace vault_platform
