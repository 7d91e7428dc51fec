#pragma once
// The interface records of emergency grants and persona-key rotations, and
// the texts their operations take for an access level and a rotation mode.
// Ids travel as text and are parsed by the operations; ids the core writes
// are lower case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"

namespace vault_platform {

// One prepared emergency grant, in the columns of the backend's row. The
// role follows from the level and the contact is the caller's argument.
struct EmergencyGrantOut {
    std::string persona_id;
    Bytes grantee_ik_pub;  // 32 bytes
    Bytes grantee_sk_pub;  // 32 bytes
    std::uint32_t cp_version = 0;
    std::uint64_t granted_at = 0;
    Bytes cp_grant;  // sealed envelope type 4, 143 bytes
    Bytes sig;       // 64 bytes

    friend bool operator==(const EmergencyGrantOut&, const EmergencyGrantOut&) = default;
};

// A grant that survives the rotation. Without `keys` it is the rotating
// user's own, granted to the session's current identity.
struct KeepGrantIn {
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::optional<PublicKeysRow> keys;
    std::vector<RotationRow> rotations;  // ascending; ignored without `keys`

    friend bool operator==(const KeepGrantIn&, const KeepGrantIn&) = default;
};

// One key wrap to renew; documents and trip parts have the same fields.
struct RotDocIn {
    std::string document_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;  // envelope type 3

    friend bool operator==(const RotDocIn&, const RotDocIn&) = default;
};

struct RotTripPartIn {
    std::string trip_part_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;

    friend bool operator==(const RotTripPartIn&, const RotTripPartIn&) = default;
};

// A dormant emergency grant of the persona, to issue again under the new
// key; `keys` and `rotations` are the contact's current ones.
struct RotEmergencyIn {
    std::string contact_id;
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;
    PublicKeysRow keys;
    std::vector<RotationRow> rotations;

    friend bool operator==(const RotEmergencyIn&, const RotEmergencyIn&) = default;
};

// The persona's whole current state as the caller read it from the backend.
struct PersonaRotationIn {
    std::string persona_id;
    std::uint32_t cp_version = 0;
    Bytes profile_ct;  // envelope type 8
    std::uint32_t profile_version = 0;
    bool has_owner = false;
    std::vector<KeepGrantIn> keep;
    std::vector<std::string> revoked_user_ids;
    std::vector<RotDocIn> documents;
    std::vector<RotTripPartIn> trip_parts;
    std::vector<RotEmergencyIn> emergency_regrants;
    std::string mode;  // "standard" or "reinforced"
    std::uint64_t now = 0;

    friend bool operator==(const PersonaRotationIn&, const PersonaRotationIn&) = default;
};

// A renewed wrap; for a trip part `document_id` holds its id.
struct RotDekWrapOut {
    std::string document_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;

    friend bool operator==(const RotDekWrapOut&, const RotDekWrapOut&) = default;
};

struct EmergencyRegrantOut {
    std::string contact_id;
    Bytes grantee_ik_pub;
    Bytes grantee_sk_pub;
    std::uint64_t granted_at = 0;
    Bytes cp_grant;  // envelope type 4, 143 bytes
    Bytes sig;       // 64 bytes

    friend bool operator==(const EmergencyRegrantOut&, const EmergencyRegrantOut&) = default;
};

// What the backend receives for a rotation, bound to a prepared handle.
struct PersonaRotationPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    std::uint32_t old_cp_version = 0;
    std::uint32_t new_cp_version = 0;
    std::string mode;
    std::vector<std::string> revoked_user_ids;  // ascending by id bytes
    std::vector<RotDekWrapOut> dek_wraps;       // documents, then trip parts
    Bytes profile_ct;
    std::uint32_t profile_version = 0;
    std::vector<GrantRow> grants;  // ascending by grantee id bytes
    Bytes rotation_sig;            // 64 bytes
    Bytes grant_set_hash;          // 32 bytes
    std::uint64_t rotated_at = 0;
    bool set_rekey_pending = false;
    std::vector<EmergencyRegrantOut> emergency_regrants;  // in request order

    friend bool operator==(const PersonaRotationPrepared&, const PersonaRotationPrepared&) = default;
};

namespace emergency {

// "read" is the viewer role, "full" the manager role; the texts are exact
// (case-sensitive, nothing trimmed). Anything else: "E_ARG" "level".
PResult<vault_core::Role> emergency_role(std::string_view level);

}  // namespace emergency

namespace rotation {

// Exactly "standard" or "reinforced"; anything else: "E_ARG" "mode".
PResult<vault_core::RotationMode> mode_of(std::string_view text);
// "standard" for the standard mode, "reinforced" for every other.
std::string mode_str(vault_core::RotationMode mode);

}  // namespace rotation

}  // namespace vault_platform
