#pragma once
// The interface records of device registration, authorization and
// activation. Like the other records they carry ids as text and keys,
// nonces and envelopes as byte strings of any length; the operation that
// takes one checks its ids and lengths.

#include <cstdint>
#include <string>
#include <vector>

#include "vault-platform/src/records.hpp"

namespace vault_platform {

// A new device's pending registration: the values of the backend's pending
// device row.
struct DeviceRegistration {
    std::string user_id;  // as given
    std::string device_id;
    Bytes device_pk;  // X25519, 32 bytes
    Bytes commit;     // commitment to the ids, the device key and n_n

    friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;
};

struct DeviceRevealOut {
    Bytes n_n;         // the new device's nonce, public from now on
    std::string code;  // the six-digit pairing code

    friend bool operator==(const DeviceRevealOut&, const DeviceRevealOut&) = default;
};

// The backend's pending device row as the authorizing device reads it once
// both nonces are in it.
struct PendingDeviceRow {
    std::string user_id;
    std::string device_id;
    Bytes device_pk;  // 32 bytes each
    Bytes commit;
    Bytes n_n;
    Bytes n_a;
    std::uint64_t expires_at = 0;

    friend bool operator==(const PendingDeviceRow&, const PendingDeviceRow&) = default;
};

// The signed authorization, in the columns of the backend's row.
struct DeviceAuthorizationOut {
    std::string authorizing_device_id;
    Bytes n_n;
    Bytes n_a;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;  // issued_at + 600
    Bytes cc_device_wrap;          // CC sealed to the new device, 139 bytes
    Bytes sig;                     // 64 bytes

    friend bool operator==(const DeviceAuthorizationOut&, const DeviceAuthorizationOut&) = default;
};

// What the new device reads from the backend to accept its authorization.
struct DeviceAcceptRequest {
    std::string user_id;
    std::string device_id;
    Bytes n_a;  // 32 bytes
    std::string authorizing_device_id;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    Bytes cc_device_wrap;
    Bytes sig;  // 64 bytes
    PublicKeysRow own_keys;
    Bytes private_bundle;
    std::uint32_t bundle_version = 0;
    std::vector<std::string> active_device_ids;
    std::uint64_t now = 0;

    friend bool operator==(const DeviceAcceptRequest&, const DeviceAcceptRequest&) = default;
};

struct DeviceAccepted {
    std::string user_id;  // as given
    std::string device_id;
    std::uint32_t bundle_version = 0;

    friend bool operator==(const DeviceAccepted&, const DeviceAccepted&) = default;
};

// The backend's challenge to bind this device to a new auth session.
struct DeviceSessionRebindRequest {
    std::string device_id;
    Bytes device_pk;  // 32 bytes
    std::string old_auth_session_id;
    std::string new_auth_session_id;
    Bytes rebind_challenge;  // 32 bytes
    std::uint64_t expires_at = 0;
    std::uint64_t now = 0;

    friend bool operator==(const DeviceSessionRebindRequest&, const DeviceSessionRebindRequest&) = default;
};

struct DeviceSessionRebindSigned {
    Bytes record;  // the signed rebind record, envelope type 19
    Bytes sig;     // its 64-byte signature
    std::uint64_t issued_at = 0;
    std::uint32_t bundle_version = 0;

    friend bool operator==(const DeviceSessionRebindSigned&, const DeviceSessionRebindSigned&) = default;
};

// The recovery material from the backend for activating this device with
// the recovery code; the code itself is read on the recovery screen.
struct RecoveryActivationRequest {
    std::string user_id;
    std::string device_id;  // this device's own pending registration
    Bytes wrap_cr;          // envelope type 6
    std::uint32_t cr_version = 0;
    Bytes private_bundle;  // envelope type 7
    std::uint32_t bundle_version = 0;
    PublicKeysRow own_keys;
    Bytes device_pk;  // 32 bytes
    std::string auth_session_id;
    Bytes activation_challenge;  // 32 bytes
    std::uint64_t expires_at = 0;
    std::uint64_t now = 0;

    friend bool operator==(const RecoveryActivationRequest&, const RecoveryActivationRequest&) = default;
};

struct DeviceRecoveryPrepared {
    std::uint64_t prepared = 0;
    Bytes record;  // the signed device-recovery record, envelope type 18
    Bytes sig;     // its 64-byte signature
    std::uint64_t issued_at = 0;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;

    friend bool operator==(const DeviceRecoveryPrepared&, const DeviceRecoveryPrepared&) = default;
};

}  // namespace vault_platform
