/*
 * Sets up a brand-new account identity in two steps. `create` generates the account key CC, the
 * identity pairs, a pending recovery key, a device pair and a random device id. From these it
 * derives the signed public-keys record, the sealed private bundle and the recovery wrap.
 * `payload` hands out only public or sealed material for upload. `commit` then consumes the
 * prepared object into a session with empty pins and watermarks. Both later steps first require a
 * confirmation that matches the pending recovery key, else E_ARG.
 */
#include "vault-core/src/identity_bootstrap.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/src/watermarks.hpp"

namespace vault_core {

PreparedIdentityBootstrap::PreparedIdentityBootstrap(Key32 cc, BoxKeyPair ik, SignKeyPair sk,
                                                     recovery::PendingRecoveryKey recovery_key, BoxKeyPair dk,
                                                     const Id& user_id, const Id& device_id,
                                                     PublicKeysRecord public_keys,
                                                     std::vector<std::uint8_t> private_bundle,
                                                     std::vector<std::uint8_t> wrap_cr)
    : cc_(std::move(cc)),
      ik_(std::move(ik)),
      sk_(std::move(sk)),
      recovery_key_(std::move(recovery_key)),
      dk_(std::move(dk)),
      user_id_(user_id),
      device_id_(device_id),
      public_keys_(public_keys),
      private_bundle_(std::move(private_bundle)),
      wrap_cr_(std::move(wrap_cr)) {}

Result<PreparedIdentityBootstrap> PreparedIdentityBootstrap::create(IdView user_id, std::uint64_t now) {
    Id user{};
    // Copies as many bytes as the view holds into the fixed-size id.
    std::copy(user_id.begin(), user_id.end(), user.begin());

    Key32 cc = Key32::random();
    BoxKeyPair ik = BoxKeyPair::generate();
    SignKeyPair sk = SignKeyPair::generate();
    auto recovery_key = recovery::PendingRecoveryKey::generate(kCrVersion);
    BoxKeyPair dk = BoxKeyPair::generate();
    // The device id is random and independent of the user id.
    const Id device_id = crypto::random::uuid_v4();

    // `now` becomes `keys_created_at`; the record, the bundle and the session all use the same
    // `kBundleVersion`.
    auto public_keys = PublicKeysRecord::sign(user, kBundleVersion, ik.public_key(), sk, now);
    if (!public_keys) return fail(public_keys.error());
    auto bundle = identity::private_bundle(cc, user, kBundleVersion, ik, sk);
    if (!bundle) return fail(bundle.error());
    // The recovery key wraps CC for this user, so the account key can later be recovered without
    // IK or SK.
    auto wrap_cr = recovery_key.wrap(cc, user);
    if (!wrap_cr) return fail(wrap_cr.error());

    return PreparedIdentityBootstrap(std::move(cc), std::move(ik), std::move(sk), std::move(recovery_key),
                                     std::move(dk), user, device_id, *public_keys, std::move(*bundle),
                                     std::move(*wrap_cr));
}

Result<BootstrapPayload> PreparedIdentityBootstrap::payload(const recovery::RecoveryConfirmed& confirmed) const {
    // The match is checked before any field is copied, so an unconfirmed bootstrap exposes
    // nothing.
    if (!confirmed.matches(recovery_key_)) return fail(VaultError::Arg);
    return BootstrapPayload{
        .device_id = device_id_,
        .device_pk = dk_.public_key(),
        .ik_pub = public_keys_.payload.ik_pub,
        .sk_pub = public_keys_.payload.sk_pub,
        .keys_sig = public_keys_.keys_sig,
        .keys_created_at = public_keys_.payload.keys_created_at,
        .private_bundle = private_bundle_,
        .wrap_cr = wrap_cr_,
        .format_version = PublicKeysRecord::kFormatVersion,
        .params_version = PublicKeysRecord::kParamsVersion,
    };
}

Result<CoreSession> PreparedIdentityBootstrap::commit(const recovery::RecoveryConfirmed& confirmed) && {
    // Taken over first, so that every path below ends with the secrets wiped.
    PreparedIdentityBootstrap self = std::move(*this);
    if (!confirmed.matches(self.recovery_key_)) return fail(VaultError::Arg);
    // The record is checked again, with its own error codes, before a session is built on it.
    auto verified = self.public_keys_.verify(self.user_id_);
    if (!verified) return fail(verified.error());
    // The verified identity and creation time come from the record just checked; pins and
    // watermarks start empty.
    return CoreSession::open(TofuPins{}, std::move(self.cc_), std::move(self.ik_), std::move(self.sk_), self.user_id_,
                             self.device_id_, Watermarks{}, kBundleVersion, kCrVersion, *verified,
                             self.public_keys_.payload.keys_created_at);
}

std::string PreparedIdentityBootstrap::debug() const {
    // Fixed text naming only the two versions, so streaming the object writes no key material.
    return "PreparedIdentityBootstrap(bundle_version=1, cr_version=1)";
}

std::ostream& operator<<(std::ostream& os, const PreparedIdentityBootstrap& b) { return os << b.debug(); }

}  // namespace vault_core
