// Device registration and authorization. The new device (N) registers a
// device key DK and a secret nonce n_n, reveals n_n once the authorizing
// device (A) has published its own nonce, and shows the pairing code; A's
// user types that code into A, which seals the account key to DK and signs
// the authorization; N checks it and keeps what it opened in memory until the
// activation commit (api/activation.cpp).
//
// The pending-device blob in the secure store is N's only state that
// survives a restart between these steps:
//   bytes  0..32  DK secret key (X25519)
//   bytes 32..64  n_n
//   bytes 64..96  DK public key

#include <algorithm>
#include <utility>
#include <vector>

#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/device_ids.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using api::bytes_of;

constexpr std::size_t kBlobSize = 96;
constexpr std::size_t kNonceAt = 32;
constexpr std::size_t kPublicAt = 64;

constexpr std::string_view kAuthorizeReason = "Autorizar nuevo dispositivo";

}  // namespace

PResult<vault_core::PendingDeviceRegistration> VaultPlatform::restore_pending(const vault_core::Id& user,
                                                                              const vault_core::Id& device) {
    auto loaded = StoreOps(*store_).load_pending(user, device);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return platform_fail(VaultError::DevauthNotFound, "sin pending device local");
    const SecureBuf blob = std::move(**loaded);  // wiped when this function returns
    loaded->reset();
    if (blob.size() != kBlobSize) return platform_fail(VaultError::Arg, "pending device: longitud");

    auto dk_sk = blob.slice_to_secret(0, kNonceAt);
    if (!dk_sk) return std::unexpected(dk_sk.error());
    auto n_n = blob.slice_to_secret(kNonceAt, kPublicAt);
    if (!n_n) return std::unexpected(n_n.error());
    std::array<std::uint8_t, 32> dk_pk{};
    std::ranges::copy(blob.bytes().subspan(kPublicAt), dk_pk.begin());
    return from_core(vault_core::PendingDeviceRegistration::handoff_restore(user, device, dk_pk, std::move(*dk_sk),
                                                                            std::move(*n_n)));
}

void VaultPlatform::stage_accepted(const vault_core::Id& device, api::AcceptedDevice entry) {
    accepted_devices_.put(device, std::move(entry));
}

PResult<DeviceRegistration> VaultPlatform::device_register_begin(std::string_view user_id) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    auto registration = vault_core::PendingDeviceRegistration::begin(*user);
    if (!registration) return std::unexpected(PlatformError::from(registration.error()));

    SecureBuf blob;
    blob.append(registration->dk().secret_key().span());
    blob.append(registration->n_n().span());
    blob.append(registration->dk_pk());
    // The store must hold the blob before the row exists anywhere: it is the
    // only copy of DK and n_n from now on.
    if (auto r = StoreOps(*store_).store_pending(*user, registration->device_id(), std::move(blob)); !r) {
        return std::unexpected(r.error());
    }
    return DeviceRegistration{std::string(user_id), uuid::format(registration->device_id()),
                              bytes_of(registration->dk_pk()), bytes_of(registration->commit())};
}

PResult<DeviceRevealOut> VaultPlatform::device_register_reveal(std::string_view user_id, std::string_view device_id,
                                                               std::span<const std::uint8_t> n_a) {
    auto ids = api::parse_device_ids(user_id, device_id);
    if (!ids) return std::unexpected(ids.error());
    auto registration = restore_pending(ids->user, ids->device);
    if (!registration) return std::unexpected(registration.error());
    auto nonce = types::arr32(n_a, "n_a");
    if (!nonce) return std::unexpected(nonce.error());
    auto revealed = registration->reveal(*nonce);
    if (!revealed) return std::unexpected(PlatformError::from(revealed.error()));
    return DeviceRevealOut{bytes_of(revealed->n_n), std::string(revealed->code.text())};
}

PResult<DeviceAuthorizationOut> VaultPlatform::device_authorize(Handle session, const PendingDeviceRow& row,
                                                                std::string_view typed_code, std::uint64_t issued_at,
                                                                std::uint64_t now) {
    // An unknown session fails before the user is asked anything.
    if (auto known = registry_.read(session, [](const vault_core::CoreSession&) -> PStatus { return {}; }); !known) {
        return std::unexpected(known.error());
    }
    // Outside every lock: the host shows its authentication prompt here. The
    // code is checked only after it, and the number of attempts is the
    // caller's to limit.
    if (auto r = store_->authenticate(kAuthorizeReason); !r) return std::unexpected(r.error());

    vault_core::PendingDeviceRow core_row{};
    VAULT_TRY_SET(core_row.user_id, uuid::parse(row.user_id));
    VAULT_TRY_SET(core_row.device_id, uuid::parse(row.device_id));
    VAULT_TRY_SET(core_row.device_pk, types::arr32(row.device_pk, "device_pk"));
    VAULT_TRY_SET(core_row.commit, types::arr32(row.commit, "commit"));
    VAULT_TRY_SET(core_row.n_n, types::arr32(row.n_n, "n_n"));
    VAULT_TRY_SET(core_row.n_a, types::arr32(row.n_a, "n_a"));
    core_row.expires_at = row.expires_at;

    return registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<DeviceAuthorizationOut> {
        auto record = vault_core::device::authorize_device(s, core_row, typed_code, issued_at, now);
        if (!record) return std::unexpected(PlatformError::from(record.error()));
        const auto& p = record->payload;
        return DeviceAuthorizationOut{uuid::format(p.authorizing_device_id),
                                      bytes_of(p.n_n),
                                      bytes_of(p.n_a),
                                      p.issued_at,
                                      p.expires_at,
                                      p.cc_device_wrap,
                                      bytes_of(record->sig)};
    });
}

PResult<DeviceAccepted> VaultPlatform::device_accept_authorization(const DeviceAcceptRequest& req) {
    auto ids = api::parse_device_ids(req.user_id, req.device_id);
    if (!ids) return std::unexpected(ids.error());
    auto registration = restore_pending(ids->user, ids->device);
    if (!registration) return std::unexpected(registration.error());

    auto n_a = types::arr32(req.n_a, "n_a");
    if (!n_a) return std::unexpected(n_a.error());
    auto authorizer = uuid::parse(req.authorizing_device_id);
    if (!authorizer) return std::unexpected(authorizer.error());
    // The signed record is rebuilt with this device's own n_n.
    auto revealed = registration->reveal(*n_a);
    if (!revealed) return std::unexpected(PlatformError::from(revealed.error()));

    auto sig = types::arr64(req.sig, "sig");
    if (!sig) return std::unexpected(sig.error());
    auto own_keys = to_core(req.own_keys);
    if (!own_keys) return std::unexpected(own_keys.error());
    std::vector<vault_core::Id> active;
    active.reserve(req.active_device_ids.size());
    for (const auto& text : req.active_device_ids) {
        auto id = uuid::parse(text);
        if (!id) return std::unexpected(id.error());
        active.push_back(*id);
    }

    const vault_core::DeviceAuthorizationRecord authorization{
        .payload = {.user_id = registration->user_id(),
                    .device_id = registration->device_id(),
                    .device_pk = registration->dk_pk(),
                    .authorizing_device_id = *authorizer,
                    .n_n = revealed->n_n,
                    .n_a = *n_a,
                    .issued_at = req.issued_at,
                    .expires_at = req.expires_at,
                    .cc_device_wrap = req.cc_device_wrap},
        .sig = *sig,
    };
    vault_core::TofuPins pins;
    auto accepted = vault_core::device::accept(
        vault_core::AcceptanceInput{.registration = *registration,
                                    .n_a = *n_a,
                                    .authorization = authorization,
                                    .own_keys = std::move(*own_keys),
                                    .private_bundle = req.private_bundle,
                                    .bundle_version = req.bundle_version,
                                    .active_device_ids = active,
                                    .now = req.now},
        pins);
    if (!accepted) return std::unexpected(PlatformError::from(accepted.error()));

    stage_accepted(ids->device, api::AcceptedDevice{std::move(accepted->cc), std::move(accepted->identity),
                                                    std::move(pins), accepted->bundle_version, ids->user});
    return DeviceAccepted{req.user_id, req.device_id, req.bundle_version};
}

PStatus VaultPlatform::device_forget_pending(std::string_view user_id, std::string_view device_id) {
    auto ids = api::parse_device_ids(user_id, device_id);
    if (!ids) return std::unexpected(ids.error());
    return StoreOps(*store_).delete_pending(ids->user, ids->device);
}

}  // namespace vault_platform
