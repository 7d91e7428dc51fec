#pragma once
// Interface records of the first-device enrolment, the recovery operations
// and the compromise rotation. Like the other records, ids travel as text
// and keys and envelopes as byte strings; the fields are in wire order.

#include <cstdint>
#include <string>
#include <vector>

#include "vault-platform/src/records.hpp"

namespace vault_platform {

// A first-device enrolment under way.
struct BootstrapBegun {
    std::uint64_t bootstrap = 0;
    std::string user_id;  // as the caller gave it
    std::string device_id;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;
    PublicKeysRow public_keys;

    friend bool operator==(const BootstrapBegun&, const BootstrapBegun&) = default;
};

// What the backend needs to create the account; given only once the
// recovery code is confirmed and the device key is in the secure store.
struct BootstrapPayloadOut {
    std::string device_id;
    Bytes device_pk;  // 32 bytes
    Bytes ik_pub;     // 32 bytes
    Bytes sk_pub;     // 32 bytes
    Bytes keys_sig;   // 64 bytes
    std::uint64_t keys_created_at = 0;
    Bytes private_bundle;  // envelope type 7
    Bytes wrap_cr;         // envelope type 6
    std::uint8_t format_version = 0;
    std::uint8_t params_version = 0;

    friend bool operator==(const BootstrapPayloadOut&, const BootstrapPayloadOut&) = default;
};

// An unlock with the recovery code, which the native screen reads.
struct RecoveryUnlockRequest {
    std::string user_id;
    std::string device_id;  // this device, new or pending
    Bytes wrap_cr;          // envelope type 6
    std::uint32_t cr_version = 0;
    Bytes private_bundle;  // envelope type 7
    std::uint32_t bundle_version = 0;
    PublicKeysRow own_keys;
    std::vector<RotationRow> own_rotations;  // ascending; empty on a new device
    std::uint64_t now = 0;

    friend bool operator==(const RecoveryUnlockRequest&, const RecoveryUnlockRequest&) = default;
};

// A new recovery key, confirmed by the user, waiting for its commit.
struct RecoveryRegeneratePrepared {
    std::uint64_t prepared = 0;
    std::uint32_t new_cr_version = 0;
    Bytes wrap_cr;  // envelope type 6

    friend bool operator==(const RecoveryRegeneratePrepared&, const RecoveryRegeneratePrepared&) = default;
};

// One of the user's own current grants.
struct SelfGrantIn {
    std::string persona_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;
    bool has_owner = false;  // whether the persona has any owner grant

    friend bool operator==(const SelfGrantIn&, const SelfGrantIn&) = default;
};

// A grant the user gave to someone else.
struct ThirdPartyGrantIn {
    std::string persona_id;
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;

    friend bool operator==(const ThirdPartyGrantIn&, const ThirdPartyGrantIn&) = default;
};

// One of the user's own grants issued again to the new identity.
struct RegrantOut {
    std::string persona_id;
    std::uint32_t cp_version = 0;
    Bytes cp_grant;  // envelope type 4
    Bytes sig;       // 64 bytes

    friend bool operator==(const RegrantOut&, const RegrantOut&) = default;
};

// The public parameters of an identity rotation after a compromise and the
// plan of what follows, bound to a prepared operation.
struct CompromisePrepared {
    std::uint64_t prepared = 0;
    std::uint32_t new_bundle_version = 0;
    Bytes new_ik_pub;  // 32 bytes
    Bytes new_sk_pub;  // 32 bytes
    Bytes keys_sig;    // 64 bytes
    std::uint64_t keys_created_at = 0;
    Bytes private_bundle;  // envelope type 7, under the new account key
    std::uint64_t rotated_at = 0;
    Bytes sig_old;  // 64 bytes
    Bytes sig_new;  // 64 bytes
    std::vector<RegrantOut> regrants;  // ascending persona id
    Bytes new_wrap_cr;                 // envelope type 6
    std::uint32_t new_cr_version = 0;
    std::vector<std::string> revoke_device_ids;
    // Personas the user owns, or manages without an owner: rotate them next.
    std::vector<std::string> rotate_personas;
    // Personas the user cannot rotate: their holders must be told.
    std::vector<std::string> notify_personas;

    friend bool operator==(const CompromisePrepared&, const CompromisePrepared&) = default;
};

}  // namespace vault_platform
