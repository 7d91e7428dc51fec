#pragma once
// A verifier's checks of the signed records that activate or rebind a
// device: the device authorization (type 11), the device recovery (type 18)
// and the device session rebind (type 19), each against the device row it
// claims, and the rule that picks which of a user's signing keys was in
// force when a record was signed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"

namespace vault_core::activation {

using Bytes32 = std::array<std::uint8_t, 32>;

// A device row's status byte; any other value is refused like the wrong one.
inline constexpr std::uint8_t kStatusPending = 0;
inline constexpr std::uint8_t kStatusActive = 1;

// Slack allowed between a record's `issued_at` and the row's creation or
// the verifier's clock.
inline constexpr std::uint64_t kIssuedSlack = 60;

// A device row as the verifier reads it.
struct DeviceRow {
    Bytes32 device_pk;
    Bytes32 challenge;  // the activation challenge
    Bytes32 commit;
    Id user_id;
    Id device_id;
    Id auth_session_id;
    std::uint64_t row_created_at;
    std::uint64_t expires_at;
    std::uint8_t status;
    std::optional<Bytes32> n_a;
    std::optional<Bytes32> n_n;
};

// The authorization columns of a device row: the type-11 payload without
// the fields the row itself carries, and the signature.
struct AuthorizationColumns {
    Id user_id;
    Id authorizing_device_id;
    Bytes32 n_n;
    Bytes32 n_a;
    std::uint64_t issued_at;
    std::uint64_t expires_at;
    std::vector<std::uint8_t> cc_device_wrap;
    std::vector<std::uint8_t> sig;
};

// What a session rebind is checked against.
struct RebindContext {
    Id user_id;
    Id device_id;
    Bytes32 device_pk;
    Id old_auth_session_id;
    Id bound_auth_session_id;  // the auth session the device is bound to now
    Id new_auth_session_id;
    Bytes32 rebind_challenge;
    std::uint64_t row_created_at;
    std::uint64_t expires_at;
    std::uint8_t status;
};

// The signing key of `record`'s user in force at time `t`: the record's own
// at or after its creation, otherwise the key reached along `chain` up to
// `t`. "E_ACTIVATION_PROOF" when the record or the chain does not verify or
// a compromise rotation after `t` revoked the key of that time.
Result<Bytes32> authorizing_key(const PublicKeysRecord& record, std::span<const RotationRecord> chain, IdView user_id,
                                std::uint64_t t);

// The authorization of a pending row by an active device of the same user.
// Checks in order: status and expiry of the row ("E_DEVICE_STATE",
// "E_DEVAUTH_EXPIRED"), nonces, user, commitment and dates
// ("E_DEVAUTH_CONTEXT"), the authorization's own expiry
// ("E_DEVAUTH_EXPIRED"), the authorizing device ("E_DEVAUTH_CONTEXT"), the
// sealed CC header, the key in force and the signature
// ("E_ACTIVATION_PROOF"). `authorizing` is null when no row was found.
Status verify_device_authorization(const DeviceRow& row, const AuthorizationColumns& columns,
                                   const DeviceRow* authorizing, const PublicKeysRecord& record,
                                   std::span<const RotationRecord> chain, std::uint64_t now);

// A type-18 envelope recovering a pending row under the user's current
// keys and recovery key version `cr_version`.
Status verify_device_recovery(std::span<const std::uint8_t> envelope, const DeviceRow& row,
                              const PublicKeysRecord& record, std::uint32_t cr_version, std::uint64_t now);

// A type-19 envelope moving an active device to a new auth session.
Status verify_device_session_rebind(std::span<const std::uint8_t> envelope, const RebindContext& context,
                                    const PublicKeysRecord& record, std::uint64_t now);

}  // namespace vault_core::activation
