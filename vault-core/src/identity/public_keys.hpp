#pragma once
// A user's identity: IK, the X25519 pair persona keys are sealed to, and SK,
// the Ed25519 pair records are signed with. The public halves travel in a
// self-signed public-keys record; the private halves leave memory only as
// the 64-byte private bundle sealed under the account key CC (an AEAD
// envelope of type 7, always 110 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core {

// Keys whose record passed `PublicKeysRecord::verify`: the form in which
// every rule holds an identity it trusts.
struct VerifiedIdentity {
    std::array<std::uint8_t, 32> ik_pub;
    std::array<std::uint8_t, 32> sk_pub;
    // `hashes::fingerprint` over user id, `ik_pub` and `sk_pub`.
    std::array<std::uint8_t, 32> fingerprint;
    Id user_id;
    std::uint32_t bundle_version;

    friend bool operator==(const VerifiedIdentity&, const VerifiedIdentity&) = default;
};

// The published keys of one identity version. `keys_sig` covers the
// canonical `PublicKeys` payload only; the two format bytes travel beside
// it and are checked on their own.
struct PublicKeysRecord {
    static constexpr std::uint8_t kFormatVersion = 1;
    static constexpr std::uint8_t kParamsVersion = 1;

    PublicKeys payload;
    std::array<std::uint8_t, 64> keys_sig;
    std::uint8_t format_version = kFormatVersion;
    std::uint8_t params_version = kParamsVersion;

    // The record of `sk`'s identity version, self-signed by `sk`, with both
    // format bytes 1. Fails only with the encoder's error.
    static Result<PublicKeysRecord> sign(IdView user_id, std::uint32_t bundle_version,
                                         std::span<const std::uint8_t, 32> ik_pub, const SignKeyPair& sk,
                                         std::uint64_t keys_created_at);

    // Checks in order: the self-signature ("E_ID_SELFSIG"), a version of 0
    // or another user ("E_ID_CONTEXT"), `format_version` ("E_ENV_VERSION"),
    // `params_version` ("E_PARAMS_VERSION").
    Result<VerifiedIdentity> verify(IdView expected_user_id) const;

    friend bool operator==(const PublicKeysRecord&, const PublicKeysRecord&) = default;
};

namespace identity {

// IK secret then SK seed.
inline constexpr std::size_t kBundlePlaintextBytes = 64;
inline constexpr std::size_t kPrivateBundleBytes = kBundlePlaintextBytes + envelope::aead::kOverheadBytes;

// IK's secret and SK's seed sealed under CC, bound to the user and identity
// version.
Result<std::vector<std::uint8_t>> private_bundle(const Key32& cc, IdView user_id, std::uint32_t bundle_version,
                                                 const BoxKeyPair& ik, const SignKeyPair& sk);

// The identity's two key pairs, secrets in guarded memory.
struct IdentityKeys {
    BoxKeyPair ik;
    SignKeyPair sk;
};

// The key pairs of an opened 64-byte bundle, checked against the published
// keys: "E_ENV_LENGTH" for another length, "E_SELF_KEY_CHANGED" when the seed
// does not give `sk_pub` (checked first) or the X25519 secret does not open
// a box sealed to `ik_pub`.
Result<IdentityKeys> open_identity(std::span<const std::uint8_t> bundle, std::span<const std::uint8_t, 32> ik_pub,
                                   std::span<const std::uint8_t, 32> sk_pub);

}  // namespace identity

}  // namespace vault_core
