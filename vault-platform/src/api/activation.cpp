// Device and recovery activation: a new device becomes trusted in two steps.
// The first (an accepted authorization, api/device.cpp, or the recovery code
// read here) yields the account key CC in memory only, in one of the core
// object's two tables; the second, once the backend lists the device as
// active, takes the entry out and makes it durable in this order: CC, DK,
// the local state, then the deletion of the pending-device blob. A failure
// stops there and leaves the earlier writes; the entry is gone, and the
// caller repeats the first step (the pending blob is still there) and commits
// again.
//
// Each table's mutex is taken alone, only to put or take one entry; no
// secure-store call, screen call, database write or registry operation runs
// under it.

#include <algorithm>
#include <utility>
#include <vector>

#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/device_ids.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using api::bytes_of;

std::unexpected<PlatformError> not_prepared() {
    return platform_fail(VaultError::DevauthNotFound, "sin activación preparada en este proceso");
}

// The signature of a signed record this process has just made.
PResult<Bytes> signature_of(std::span<const std::uint8_t> record, std::uint8_t type) {
    auto parsed = vault_core::envelope::signed_::parse_record(record, type);
    if (!parsed) return std::unexpected(PlatformError::from(parsed.error()));
    return bytes_of(parsed->trailer);
}

}  // namespace

PResult<DeviceAccepted> VaultPlatform::device_commit_activation(std::string_view user_id,
                                                                std::string_view device_id) {
    auto ids = api::parse_device_ids(user_id, device_id);
    if (!ids) return std::unexpected(ids.error());
    const auto& [user, device] = *ids;

    // Consumed here whatever follows; an entry of another user is lost too.
    std::optional<api::AcceptedDevice> entry = accepted_devices_.take(device);
    if (!entry || entry->user_id != user) return not_prepared();

    auto registration = restore_pending(user, device);
    if (!registration) return std::unexpected(registration.error());

    StoreOps store(*store_);
    if (auto r = store.store_cc(user, SecureBuf::from_key32(entry->cc)); !r) return std::unexpected(r.error());
    if (auto r = store.store_dk(user, SecureBuf::from_key32(registration->dk().secret_key())); !r) {
        return std::unexpected(r.error());
    }

    auto pins = [&] {
        const vault_core::Key32 k_local = vault_core::derive::k_local(entry->cc);
        return entry->pins.seal(k_local, user, device);
    }();
    if (!pins) return std::unexpected(PlatformError::from(pins.error()));
    // Only the pins: the watermarks start empty on a new device.
    const std::vector<LocalStateItem> items{{vault_core::TofuPins::kLocalStateKind, std::move(*pins)}};
    if (auto r = db_.write(user, device, items, WriteVerb::InsertOrReplace); !r) return std::unexpected(r.error());

    // Last: until here a failed commit can be redone from the blob.
    if (auto r = store.delete_pending(user, device); !r) return std::unexpected(r.error());
    return DeviceAccepted{std::string(user_id), std::string(device_id), entry->bundle_version};
}

PResult<DeviceRecoveryPrepared> VaultPlatform::recovery_prepare_activation(const RecoveryActivationRequest& req,
                                                                           NativeRecoveryScreen& screen) {
    auto ids = api::parse_device_ids(req.user_id, req.device_id);
    if (!ids) return std::unexpected(ids.error());
    const auto& [user, device] = *ids;

    std::array<std::uint8_t, 32> device_pk{};
    {
        // The restored secrets are not needed before the commit: they are
        // wiped when this scope ends.
        auto registration = restore_pending(user, device);
        if (!registration) return std::unexpected(registration.error());
        if (!std::ranges::equal(req.device_pk, registration->dk_pk())) {
            return platform_fail(VaultError::DevauthContext, "device_pk distinta del pending device");
        }
        device_pk = registration->dk_pk();
    }

    auto auth_session = uuid::parse(req.auth_session_id);
    if (!auth_session) return std::unexpected(auth_session.error());
    auto challenge = types::arr32(req.activation_challenge, "activation_challenge");
    if (!challenge) return std::unexpected(challenge.error());
    auto own_keys = to_core(req.own_keys);
    if (!own_keys) return std::unexpected(own_keys.error());

    // Outside every lock: the user types or scans the code.
    auto typed = screen.read();
    if (!typed) return std::unexpected(typed.error());
    auto session = [&] {
        const SecureText code = std::move(*typed);  // wiped before the screen is dismissed
        return vault_core::recovery::recovery_unlock(vault_core::recovery::RecoveryUnlockInput{
            .code = code.view(),
            .wrap_cr = req.wrap_cr,
            .private_bundle = req.private_bundle,
            .own_keys = std::move(*own_keys),
            .user_id = user,
            .device_id = device,
            .watermarks = vault_core::Watermarks{},
            .now = req.now,
            .cr_version = req.cr_version,
            .bundle_version = req.bundle_version,
        });
    }();
    screen.dismiss();
    if (!session) return std::unexpected(PlatformError::from(session.error()));

    auto record = session->sign_device_recovery(device_pk, *challenge, *auth_session, req.expires_at, req.now);
    if (!record) return std::unexpected(PlatformError::from(record.error()));
    auto sig = signature_of(*record, vault_core::DeviceRecovery::kType);
    if (!sig) return std::unexpected(sig.error());

    DeviceRecoveryPrepared out{0,       std::move(*record), std::move(*sig), req.now, session->bundle_version(),
                               session->cr_version()};
    out.prepared = registry_.next_handle();
    pending_recoveries_.put(out.prepared, api::PendingRecovery{std::move(*session), user, device});
    return out;
}

PResult<SessionOpened> VaultPlatform::recovery_commit_activation(Handle prepared) {
    // Consumed here whatever follows; on a failure below the session is
    // dropped with its keys.
    std::optional<api::PendingRecovery> entry = pending_recoveries_.take(prepared);
    if (!entry) return not_prepared();

    auto registration = restore_pending(entry->user_id, entry->device_id);
    if (!registration) return std::unexpected(registration.error());

    StoreOps store(*store_);
    if (auto r = store.store_cc(entry->user_id, SecureBuf::from_key32(entry->session.cc())); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = store.store_dk(entry->user_id, SecureBuf::from_key32(registration->dk().secret_key())); !r) {
        return std::unexpected(r.error());
    }

    auto sealed = api::seal_local_state(entry->session);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto r = db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace); !r) {
        return std::unexpected(r.error());
    }

    if (auto r = store.delete_pending(entry->user_id, entry->device_id); !r) return std::unexpected(r.error());
    return open_session(std::move(entry->session));
}

void VaultPlatform::recovery_abort_activation(Handle prepared) {
    // The taken entry, session and keys, is dropped after the table's mutex
    // is released.
    (void)pending_recoveries_.take(prepared);
}

PResult<DeviceSessionRebindSigned> VaultPlatform::device_session_rebind_sign(Handle session,
                                                                             const DeviceSessionRebindRequest& req) {
    auto device = uuid::parse(req.device_id);
    if (!device) return std::unexpected(device.error());
    auto device_pk = types::arr32(req.device_pk, "device_pk");
    if (!device_pk) return std::unexpected(device_pk.error());
    auto old_auth = uuid::parse(req.old_auth_session_id);
    if (!old_auth) return std::unexpected(old_auth.error());
    auto new_auth = uuid::parse(req.new_auth_session_id);
    if (!new_auth) return std::unexpected(new_auth.error());
    auto challenge = types::arr32(req.rebind_challenge, "rebind_challenge");
    if (!challenge) return std::unexpected(challenge.error());

    struct Signed {
        Bytes record;
        std::uint32_t bundle_version;
    };
    auto signed_record = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<Signed> {
        if (s.device_id() != *device) {
            return platform_fail(VaultError::DevauthContext, "device_id distinto del de la sesión");
        }
        auto record = s.sign_device_session_rebind(*device_pk, *challenge, *old_auth, *new_auth, req.expires_at,
                                                   req.now);
        if (!record) return std::unexpected(PlatformError::from(record.error()));
        return Signed{std::move(*record), s.bundle_version()};
    });
    if (!signed_record) return std::unexpected(signed_record.error());

    auto sig = signature_of(signed_record->record, vault_core::DeviceSessionRebind::kType);
    if (!sig) return std::unexpected(sig.error());
    return DeviceSessionRebindSigned{std::move(signed_record->record), std::move(*sig), req.now,
                                     signed_record->bundle_version};
}

}  // namespace vault_platform
