// The compromise rotation: the whole identity of an open session is replaced
// at once (account key, identity and signing keys, private bundle, recovery
// key), every persona key is granted again to the new identity, and the
// user's other devices are named for revocation. The new recovery code is
// confirmed on the native screen before anything leaves the core; the
// session adopts the new identity only at `prepared_commit`. The device's
// local state is staged under the new key as the change is prepared, so
// that the new recovery code opens it whenever the process stops once the
// backend may have the change.

#include <utility>

#include "vault-core/src/identity_rotate.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/recovery_screen.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The registry's prepared value: the ready rotation, whose follow-up plan
// the caller already has from the preparation.
struct CompromiseCommit {
    vault_core::ReadyCompromiseRotation ready;

    vault_core::Status commit(vault_core::CoreSession& session) && {
        auto plan = std::move(ready).commit(session);
        if (!plan) return std::unexpected(plan.error());
        return {};
    }
};

// The user may rotate a persona's key when owning it, or managing it with
// no owner; otherwise only its holders can be told.
bool may_rotate(const vault_core::SelfGrantExpectation& g) {
    return g.role == vault_core::Role::Owner || (g.role == vault_core::Role::Manager && !g.has_owner);
}

}  // namespace

PResult<CompromisePrepared> VaultPlatform::identity_prepare_compromise(
    Handle session, const std::vector<SelfGrantIn>& self_grants, const std::vector<std::string>& active_device_ids,
    const std::vector<ThirdPartyGrantIn>& third_party, std::uint64_t now, NativeRecoveryScreen& screen) {
    std::vector<vault_core::SelfGrantExpectation> own;
    own.reserve(self_grants.size());
    for (const auto& g : self_grants) {
        auto persona = uuid::parse(g.persona_id);
        if (!persona) return std::unexpected(persona.error());
        own.push_back({*persona, g.cp_version, types::role_to_core(g.role), g.has_owner});
    }
    std::vector<vault_core::Id> devices;
    devices.reserve(active_device_ids.size());
    for (const auto& d : active_device_ids) {
        auto device = uuid::parse(d);
        if (!device) return std::unexpected(device.error());
        devices.push_back(*device);
    }
    std::vector<vault_core::ThirdPartyGrantRef> given;
    given.reserve(third_party.size());
    for (const auto& g : third_party) {
        auto persona = uuid::parse(g.persona_id);
        if (!persona) return std::unexpected(persona.error());
        auto grantee = uuid::parse(g.grantee_user_id);
        if (!grantee) return std::unexpected(grantee.error());
        given.push_back({*persona, *grantee, g.cp_version, types::role_to_core(g.role)});
    }

    // Read before the screen: the preparation is refused if the session
    // changed while the user was at it, and the screen is not shown for a
    // change that another key change of the user already rules out.
    auto generation = registry_.key_change_generation(session);
    if (!generation) return std::unexpected(generation.error());
    auto prepared = registry_.read(session, [&](const vault_core::CoreSession& s) {
        return from_core(vault_core::PreparedCompromiseRotation::compromise(s, own, devices, given, now));
    });
    if (!prepared) return std::unexpected(prepared.error());

    auto confirmed = api::recovery::show_and_confirm(prepared->recovery_key(), screen);
    if (!confirmed) return std::unexpected(confirmed.error());
    auto ready = std::move(*prepared).ready(*confirmed);
    if (!ready) return std::unexpected(PlatformError::from(ready.error().error));

    const vault_core::RotationPayload payload = ready->payload();
    if (!payload.compromise) vault_core::invariant_failure("compromise rotation without its compromise payload");
    CompromisePrepared out;
    out.new_bundle_version = payload.bundle_version;
    out.new_ik_pub = bytes_of(payload.ik_pub);
    out.new_sk_pub = bytes_of(payload.sk_pub);
    out.keys_sig = bytes_of(payload.keys_sig);
    out.keys_created_at = payload.keys_created_at;
    out.private_bundle = payload.private_bundle;
    out.rotated_at = payload.rotated_at;
    out.sig_old = bytes_of(payload.sig_old);
    out.sig_new = bytes_of(payload.sig_new);
    for (const auto& r : payload.regrants) {
        out.regrants.push_back(RegrantOut{uuid::format(r.persona_id), r.cp_version, r.cp_grant, bytes_of(r.sig)});
    }
    out.new_wrap_cr = payload.compromise->wrap_cr;
    out.new_cr_version = payload.compromise->cr_version;
    for (const auto& d : payload.compromise->revoke_device_ids) out.revoke_device_ids.push_back(uuid::format(d));
    for (const auto& g : own) {
        (may_rotate(g) ? out.rotate_personas : out.notify_personas).push_back(uuid::format(g.persona_id));
    }

    const vault_core::Key32 new_k_local = ready->new_k_local();
    auto handle = prepare_key_change(session, *generation, new_k_local,
                                     PreparedOp(PreparedKind::CompromiseRotation, CompromiseCommit{std::move(*ready)}));
    if (!handle) return std::unexpected(handle.error());
    out.prepared = *handle;
    return out;
}

}  // namespace vault_platform
