/*
 * Builds and checks the self-signed record that publishes a user's IK and SK public keys, and
 * seals and reopens the 64-byte private bundle that holds their secrets. `PublicKeysRecord::sign`
 * encodes the payload and signs it with SK. `verify` judges that signature before the version, the
 * user and the format bytes, and derives the fingerprint that trust rules compare.
 * `private_bundle` lays IK's secret and SK's seed side by side and seals them under CC, bound to
 * user and version. `open_identity` takes that plaintext once opened and rebuilds both pairs,
 * accepting it only when each pair matches its published public key.
 */
#include "vault-core/src/identity/public_keys.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"

namespace vault_core {

Result<PublicKeysRecord> PublicKeysRecord::sign(IdView user_id, std::uint32_t bundle_version,
                                                std::span<const std::uint8_t, 32> ik_pub, const SignKeyPair& sk,
                                                std::uint64_t keys_created_at) {
    PublicKeysRecord record{};
    std::memcpy(record.payload.user_id.data(), user_id.data(), user_id.size());
    record.payload.bundle_version = bundle_version;
    std::memcpy(record.payload.ik_pub.data(), ik_pub.data(), ik_pub.size());
    // The signing key's own public half goes into the payload, so the record can verify only under
    // the key that signed it.
    record.payload.sk_pub = sk.public_key();
    record.payload.keys_created_at = keys_created_at;
    // The signature covers this canonical encoding, so any later change to a payload field makes
    // `verify` fail with E_ID_SELFSIG.
    auto message = record.payload.encode();
    if (!message) return fail(message.error());
    record.keys_sig = envelope::signed_::sign_message(*message, sk);
    record.format_version = kFormatVersion;
    record.params_version = kParamsVersion;
    return record;
}

Result<VerifiedIdentity> PublicKeysRecord::verify(IdView expected_user_id) const {
    // The signature is judged before any field it covers, so a forged record
    // reads as forged whatever it claims.
    auto message = payload.encode();
    if (!message) return fail(message.error());
    if (!envelope::signed_::verify_signature(*message, keys_sig, payload.sk_pub)) return fail(VaultError::IdSelfsig);
    // Refusing version 0 means every verified identity has a version of at least 1, which is the
    // lowest version a rotation accepts as its starting point.
    if (payload.bundle_version == 0) return fail(VaultError::IdContext);
    if (!std::equal(payload.user_id.begin(), payload.user_id.end(), expected_user_id.begin())) {
        return fail(VaultError::IdContext);
    }
    if (format_version != kFormatVersion) return fail(VaultError::EnvVersion);
    if (params_version != kParamsVersion) return fail(VaultError::ParamsVersion);
    // The fingerprint is computed here from the signed fields and is never read from the record,
    // so it always describes the keys just checked.
    return VerifiedIdentity{
        .ik_pub = payload.ik_pub,
        .sk_pub = payload.sk_pub,
        .fingerprint = hashes::fingerprint(payload.user_id, payload.ik_pub, payload.sk_pub),
        .user_id = payload.user_id,
        .bundle_version = payload.bundle_version,
    };
}

namespace identity {

Result<std::vector<std::uint8_t>> private_bundle(const Key32& cc, IdView user_id, std::uint32_t bundle_version,
                                                 const BoxKeyPair& ik, const SignKeyPair& sk) {
    // `as_array` ends the process for a key holder that is not 32 bytes.
    const auto ik_secret = ik.secret_key().as_array();
    const auto seed = sk.seed().as_array();
    // Layout: bytes 0..31 hold the X25519 secret and bytes 32..63 the Ed25519 seed;
    // `open_identity` splits the bundle at offset 32 in the same order.
    SecretBytes plain = SecretBytes::zeroed(kBundlePlaintextBytes);
    std::memcpy(plain.data(), ik_secret.data(), ik_secret.size());
    std::memcpy(plain.data() + ik_secret.size(), seed.data(), seed.size());
    // Because user id and version are passed as associated data, a bundle sealed for one user or
    // version fails authentication when opened as another.
    return envelope::aead::seal(cc, plain.span(), Aad::PrivateBundle{user_id, bundle_version});
}

namespace {

// Sealed to IK's public key and opened with the secret: a secret that does
// not belong to the key cannot open it.
constexpr std::string_view kProbeText = "tk-ik-probe";

}  // namespace

Result<IdentityKeys> open_identity(std::span<const std::uint8_t> bundle, std::span<const std::uint8_t, 32> ik_pub,
                                   std::span<const std::uint8_t, 32> sk_pub) {
    if (bundle.size() != kBundlePlaintextBytes) return fail(VaultError::EnvLength);

    // The seed is checked first and cheaply: deriving SK from it and comparing the result with
    // `sk_pub` in constant time proves it without any sealing.
    auto sk = SignKeyPair::from_seed(bundle.subspan(32, 32));
    if (!sk) return fail(sk.error());
    if (!crypto::primitives::ct_eq(sk->public_key(), sk_pub)) return fail(VaultError::SelfKeyChanged);

    std::array<std::uint8_t, 32> ik_public{};
    std::memcpy(ik_public.data(), ik_pub.data(), ik_pub.size());
    // The pair is assembled from the published public key and the bundle's secret; only the probe
    // below ties the two together.
    auto ik = BoxKeyPair::from_parts(ik_public, SecretBytes::from_slice(bundle.first(32)));
    if (!ik) return fail(ik.error());

    const auto probe = std::span(reinterpret_cast<const std::uint8_t*>(kProbeText.data()), kProbeText.size());
    auto sealed = crypto::primitives::box_seal(ik_pub, probe);
    // A failure to seal says nothing about the bundle, so it is reported as E_INTERNAL rather than
    // as a changed key.
    if (!sealed) return fail(VaultError::Internal);
    // The opened text is not compared; its guarded holder wipes it.
    if (auto opened = crypto::primitives::box_seal_open(*sealed, *ik); !opened) return fail(VaultError::SelfKeyChanged);

    return IdentityKeys{std::move(*ik), std::move(*sk)};
}

}  // namespace identity

}  // namespace vault_core
