/*
 * Opens an identity from CC and shows two ways of getting CC. `open_with_cc` verifies the stored
 * public-keys record, decrypts the private bundle under CC, and checks the own pin against
 * rotations, then hands everything to `CoreSession::open`. The recovery paths first rebuild CC
 * through `cc_from_cr` from the typed code and the CC recovery wrap. One recovery path starts with
 * empty pins. The other decrypts the device's stored pins and watermarks under K_local, derived
 * from the recovered CC, so that earlier trust and rollback maxima carry over.
 */
#include "vault-core/src/recovery/unlock.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/recovery/key.hpp"

#include <utility>

namespace vault_core::recovery {

// A `cr_version` of 0 is refused first, before any key material is touched.
Result<CoreSession> open_with_cc(UnlockInput input) {
    // `input` is owned here: every return releases its CC, pins and
    // watermarks, and wipes the secrets among them.
    if (input.cr_version == 0) return fail(VaultError::IdNoWrap);

    // Verification is bound to `user_id`, so a record of another user fails here.
    const auto own_keys = input.own_keys.verify(input.user_id);
    if (!own_keys) return fail(own_keys.error());
    if (own_keys->bundle_version != input.bundle_version) return fail(VaultError::IdContext);

    // The decrypted bundle lives only inside this lambda and is released when the lambda returns.
    // Only the opened key pairs leave it.
    auto keys = [&]() -> Result<identity::IdentityKeys> {
        auto bundle =
            envelope::aead::open(input.private_bundle, input.cc, Aad::PrivateBundle{input.user_id, input.bundle_version});
        // The stored CC no longer opens the identity: it was replaced
        // elsewhere, which the user must learn as a key change.
        if (!bundle && bundle.error() == VaultError::AeadAuth) return fail(VaultError::SelfKeyChanged);
        if (!bundle) return fail(bundle.error());
        // The private key pairs must match the verified public keys, so a bundle that opens under
        // CC but holds other keys is still refused.
        return identity::open_identity(bundle->span(), own_keys->ik_pub, own_keys->sk_pub);
    }();
    if (!keys) return fail(keys.error());

    // Only an existing own pin is checked against the rotations. Without one, `CoreSession::open`
    // pins the verified keys as new.
    if (!input.pins.empty() && input.pins.get(input.user_id)) {
        const auto moved = input.pins.observe_self(*own_keys, input.own_rotations, input.now);
        if (!moved) return fail(moved.error());
    }

    return CoreSession::open(std::move(input.pins), std::move(input.cc), std::move(keys->ik), std::move(keys->sk),
                             input.user_id, input.device_id, std::move(input.watermarks), input.bundle_version,
                             input.cr_version, *own_keys, input.now);
}

// The normal unlock and the recovery paths share one opening, so they apply the same checks.
Result<CoreSession> unlock(UnlockInput input) { return open_with_cc(std::move(input)); }

Result<Key32> cc_from_cr(const RecoveryUnlockInput& input) {
    // An empty wrap is refused before the code is parsed, so no typed secret is processed for
    // nothing.
    if (input.wrap_cr.empty()) return fail(VaultError::CrNoWrap);
    const auto cr = RecoveryKey::parse(input.code);
    if (!cr) return fail(cr.error());
    // K_rec depends on both the code and the user id, so the same code yields a different key for
    // another user.
    const auto k_rec = cr->k_rec(input.user_id);
    if (!k_rec) return fail(k_rec.error());
    auto cc = key::unwrap_cc(input.wrap_cr, *k_rec, input.user_id, input.cr_version);
    // A wrong code, or a wrap of another user or version, fails to
    // authenticate; to the user that is one case.
    if (!cc && cc.error() == VaultError::AeadAuth) return fail(VaultError::CrMismatch);
    // Errors other than a failed authentication, such as "E_ARG" for a plaintext of the wrong
    // length, pass through unchanged.
    return cc;
}

// Empty pins mean `CoreSession::open` pins the verified own keys as new at `now`, and the
// own-rotation check is skipped.
Result<CoreSession> recovery_unlock(RecoveryUnlockInput input) {
    auto cc = cc_from_cr(input);
    if (!cc) return fail(cc.error());
    return open_with_cc(UnlockInput{
        .pins = TofuPins{},
        .cc = std::move(*cc),
        .private_bundle = std::move(input.private_bundle),
        .own_keys = std::move(input.own_keys),
        .own_rotations = {},
        .user_id = input.user_id,
        .device_id = input.device_id,
        .watermarks = std::move(input.watermarks),
        .now = input.now,
        .bundle_version = input.bundle_version,
        .cr_version = input.cr_version,
    });
}

// The stored envelopes can only be opened after CC is recovered, because K_local is derived from
// it.
Result<CoreSession> recovery_unlock_with_local_state(RecoveryUnlockInput input, StoredLocalState stored) {
    auto cc = cc_from_cr(input);
    if (!cc) return fail(cc.error());

    // K_local lives only while the stored envelopes are opened.
    auto local = [&]() -> Result<std::pair<TofuPins, Watermarks>> {
        // The same derivation `CoreSession::open` uses, so envelopes sealed by an earlier session
        // on this device open here.
        const Key32 k_local = derive::k_local(*cc);
        TofuPins pins;
        // A missing pins envelope leaves `pins` empty, which is the same as a device without local
        // state.
        if (stored.pins) {
            auto opened = TofuPins::open(k_local, *stored.pins, input.user_id, input.device_id);
            if (!opened) return fail(opened.error());
            pins = std::move(*opened);
        }
        // Without stored watermarks, the caller's watermarks are used as given.
        if (!stored.watermarks) return std::pair{std::move(pins), std::move(input.watermarks)};
        auto watermarks = Watermarks::open(k_local, *stored.watermarks, input.user_id, input.device_id);
        if (!watermarks) return fail(watermarks.error());
        return std::pair{std::move(pins), std::move(*watermarks)};
    }();
    if (!local) return fail(local.error());

    // The stored own rotations are passed on, so the restored own pin can be checked against any
    // key rotations since it was set.
    return open_with_cc(UnlockInput{
        .pins = std::move(local->first),
        .cc = std::move(*cc),
        .private_bundle = std::move(input.private_bundle),
        .own_keys = std::move(input.own_keys),
        .own_rotations = std::move(stored.own_rotations),
        .user_id = input.user_id,
        .device_id = input.device_id,
        .watermarks = std::move(local->second),
        .now = input.now,
        .bundle_version = input.bundle_version,
        .cr_version = input.cr_version,
    });
}

}  // namespace vault_core::recovery
