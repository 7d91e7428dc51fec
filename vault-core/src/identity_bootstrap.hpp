#pragma once
// The first identity of an account, made on its first device: the account
// key CC, the identity key pairs IK and SK with their public-keys record of
// version 1, the private bundle, the recovery key with CC wrapped under it,
// and the device key pair DK. Nothing leaves memory before the user has
// confirmed the recovery code; the session opens only after the backend
// accepted the account.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/recovery/pending.hpp"

namespace vault_core {

class CoreSession;

// What the backend needs to create the account; public values only.
struct BootstrapPayload {
    Id device_id;
    std::array<std::uint8_t, 32> device_pk;
    std::array<std::uint8_t, 32> ik_pub;
    std::array<std::uint8_t, 32> sk_pub;
    std::array<std::uint8_t, 64> keys_sig;
    std::uint64_t keys_created_at;
    std::vector<std::uint8_t> private_bundle;  // AEAD envelope type 7, 110 bytes
    std::vector<std::uint8_t> wrap_cr;         // AEAD envelope type 6, 78 bytes
    std::uint8_t format_version;
    std::uint8_t params_version;

    friend bool operator==(const BootstrapPayload&, const BootstrapPayload&) = default;
};

class PreparedIdentityBootstrap {
public:
    static constexpr std::uint32_t kBundleVersion = 1;
    static constexpr std::uint32_t kCrVersion = 1;

    // Fresh CC, IK, SK, recovery key, DK and version-4 device id for
    // `user_id`, the public-keys record created at `now`, the private
    // bundle and CC wrapped under the recovery key.
    static Result<PreparedIdentityBootstrap> create(IdView user_id, std::uint64_t now);

    PreparedIdentityBootstrap(PreparedIdentityBootstrap&&) noexcept = default;
    PreparedIdentityBootstrap& operator=(PreparedIdentityBootstrap&&) noexcept = default;

    // The recovery key, to show and to confirm.
    recovery::PendingRecoveryKey& recovery_key() { return recovery_key_; }
    const recovery::PendingRecoveryKey& recovery_key() const { return recovery_key_; }

    // Copies of what the backend needs; "E_ARG" unless `confirmed` is the
    // confirmation of this bootstrap's recovery key. Leaves the bootstrap
    // usable and returns the same bytes on every call.
    Result<BootstrapPayload> payload(const recovery::RecoveryConfirmed& confirmed) const;
    // Consumes the bootstrap: the session of the new identity on this
    // device, with no pins and no watermarks, at identity and recovery
    // version 1. "E_ARG" for another key's confirmation; every secret is
    // wiped on failure.
    Result<CoreSession> commit(const recovery::RecoveryConfirmed& confirmed) &&;

    const Id& user_id() const { return user_id_; }
    const Id& device_id() const { return device_id_; }
    // The first device's key pair, for the platform to store.
    const BoxKeyPair& dk() const { return dk_; }
    const PublicKeysRecord& public_keys() const { return public_keys_; }

    // "PreparedIdentityBootstrap(bundle_version=1, cr_version=1)".
    std::string debug() const;

private:
    PreparedIdentityBootstrap(Key32 cc, BoxKeyPair ik, SignKeyPair sk, recovery::PendingRecoveryKey recovery_key,
                              BoxKeyPair dk, const Id& user_id, const Id& device_id, PublicKeysRecord public_keys,
                              std::vector<std::uint8_t> private_bundle, std::vector<std::uint8_t> wrap_cr);

    Key32 cc_;
    BoxKeyPair ik_;
    SignKeyPair sk_;
    recovery::PendingRecoveryKey recovery_key_;
    BoxKeyPair dk_;
    Id user_id_;
    Id device_id_;
    PublicKeysRecord public_keys_;
    std::vector<std::uint8_t> private_bundle_;
    std::vector<std::uint8_t> wrap_cr_;
};

std::ostream& operator<<(std::ostream& os, const PreparedIdentityBootstrap& b);

}  // namespace vault_core
