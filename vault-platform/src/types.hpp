#pragma once
// Conversions of interface rows into the core's exact values: ids parsed from
// their text, keys and signatures checked for their length, roles and
// rotation reasons mapped to the core's codes. Each conversion stops at the
// first bad field, in field order, and changes nothing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-core/src/pending_personas.hpp"
#include "vault-core/src/profile/profile.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"

namespace vault_platform {

namespace types {

// The bytes when there are exactly 32 (64) of them; otherwise "E_ARG" with
// the detail "<field>: 32 bytes" ("<field>: 64 bytes").
PResult<std::array<std::uint8_t, 32>> arr32(std::span<const std::uint8_t> bytes, std::string_view field);
PResult<std::array<std::uint8_t, 64>> arr64(std::span<const std::uint8_t> bytes, std::string_view field);

// The core's codes equal the interface enums' case indexes.
vault_core::Role role_to_core(RoleOut role);
RoleOut role_from_core(vault_core::Role role);
vault_core::RotationReason reason_to_core(RotationReasonOut reason);
ProfileKindOut profile_kind_from_core(vault_core::profile::ProfileKind kind);
// The core numbers its actions from 0, the interface from 1: this switch is
// the one place that maps them.
PendingPersonaAction action_from_core(vault_core::pending_personas::PendingPersonaAction action);

}  // namespace types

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

// `user_id`, then `ik_pub`, `sk_pub` (32 bytes), `keys_sig` (64 bytes). The
// versions and the time are copied unchecked: verifying the record is the
// rules' work.
PResult<vault_core::PublicKeysRecord> to_core(const PublicKeysRow& row);

// `user_id`, then the four keys (32 bytes each), then `sig_old`, `sig_new`
// (64 bytes each). A chain converts row by row; see `to_core_chain`.
PResult<vault_core::RotationRecord> to_core(const RotationRow& row);

// The four ids in row order, then `grantee_ik_pub`, `grantee_sk_pub`
// (32 bytes). `cp_grant` is copied whatever its length; `sig` is not part
// of the record (callers that need it take it from the row).
PResult<vault_core::GrantRecord> to_core(const GrantRow& row);

// Every rotation in order; the first failure is returned.
PResult<std::vector<vault_core::RotationRecord>> to_core_chain(std::span<const RotationRow> rows);

// `persona_id`, `family_id`, `created_by`, then `format_version` at most 255
// ("E_ARG" "format_version"); the rest is copied.
PResult<vault_core::pending_personas::RemotePersona> to_core(const RemotePersonaIn& row);

// The conversions out of the core cannot fail; ids come out in lower case.
PublicKeysRow from_core(const vault_core::PublicKeysRecord& rec);
// `sig` is the signature kept beside the record.
GrantRow from_core(const vault_core::GrantRecord& rec, std::span<const std::uint8_t> sig);
PendingPersonaOut from_core(const vault_core::pending_personas::PendingPersonaEntry& entry);

}  // namespace vault_platform
