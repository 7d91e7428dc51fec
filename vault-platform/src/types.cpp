/*
 * Converts between the interface's rows and the core's records. Incoming rows pass through
 * `uuid::parse` and the length checks `arr32`/`arr64`, each built on one fixed-size template.
 * Outgoing records are rebuilt field by field with `uuid::format` and plain byte copies. Enum
 * codes cross by numeric value or by exhaustive switches that end in an invariant failure. A few
 * text parsers map the emergency level and rotation mode to core enums.
 */
#include "vault-platform/src/types.hpp"

#include <algorithm>
#include <string>

#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

namespace {

// Copies the span into a fixed array only when its size is exactly N; for example, a 31-byte
// `ik_pub` gives "ik_pub: 32 bytes".
template <std::size_t N>
PResult<std::array<std::uint8_t, N>> exact(std::span<const std::uint8_t> bytes, std::string_view field) {
    if (bytes.size() != N) {
        return platform_fail(VaultError::Arg, std::string(field) + ": " + std::to_string(N) + " bytes");
    }
    // Value-initialised and then fully overwritten, since the size check guarantees the copy
    // covers all N bytes.
    std::array<std::uint8_t, N> out{};
    std::ranges::copy(bytes, out.begin());
    return out;
}

}  // namespace

namespace types {

PResult<std::array<std::uint8_t, 32>> arr32(std::span<const std::uint8_t> bytes, std::string_view field) {
    return exact<32>(bytes, field);
}

PResult<std::array<std::uint8_t, 64>> arr64(std::span<const std::uint8_t> bytes, std::string_view field) {
    return exact<64>(bytes, field);
}

// Passes the code through its byte value with no table, so this pair and `reason_to_core` rely on
// both enums sharing the same numbers.
vault_core::Role role_to_core(RoleOut role) { return static_cast<vault_core::Role>(static_cast<std::uint8_t>(role)); }

RoleOut role_from_core(vault_core::Role role) { return static_cast<RoleOut>(static_cast<std::uint8_t>(role)); }

vault_core::RotationReason reason_to_core(RotationReasonOut reason) {
    return static_cast<vault_core::RotationReason>(static_cast<std::uint8_t>(reason));
}

ProfileKindOut profile_kind_from_core(vault_core::profile::ProfileKind kind) {
    using K = vault_core::profile::ProfileKind;
    // Every core kind has a case; only a value outside the four enumerators reaches the invariant
    // failure below.
    switch (kind) {
        case K::SelfProfile:
            return ProfileKindOut::SelfProfile;
        case K::Dependent:
            return ProfileKindOut::Dependent;
        case K::ManagedAdult:
            return ProfileKindOut::ManagedAdult;
        case K::Connected:
            return ProfileKindOut::Connected;
    }
    // Ends the program rather than return, so no default kind is ever invented for a bad value.
    vault_core::invariant_failure("unknown profile kind");
}

PendingPersonaAction action_from_core(vault_core::pending_personas::PendingPersonaAction action) {
    using A = vault_core::pending_personas::PendingPersonaAction;
    // Each of the five core actions is named explicitly, so the numeric offset between the two
    // enums never enters a cast.
    switch (action) {
        case A::InsertPersona:
            return PendingPersonaAction::InsertPersona;
        case A::InsertGrant:
            return PendingPersonaAction::InsertGrant;
        case A::Accept:
            return PendingPersonaAction::Accept;
        case A::Conflict:
            return PendingPersonaAction::Conflict;
        case A::Wait:
            return PendingPersonaAction::Wait;
    }
    vault_core::invariant_failure("unknown pending persona action");
}

}  // namespace types

namespace emergency {

// Compared as exact strings; "Read" or "read " both fail with the "level" detail.
PResult<vault_core::Role> emergency_role(std::string_view level) {
    if (level == "read") return vault_core::Role::Viewer;
    if (level == "full") return vault_core::Role::Manager;
    return platform_fail(VaultError::Arg, "level");
}

}  // namespace emergency

namespace rotation {

PResult<vault_core::RotationMode> mode_of(std::string_view text) {
    if (text == "standard") return vault_core::RotationMode::Standard;
    if (text == "reinforced") return vault_core::RotationMode::Reinforced;
    return platform_fail(VaultError::Arg, "mode");
}

// Only two modes are assumed, so any value not equal to Standard prints as "reinforced".
std::string mode_str(vault_core::RotationMode mode) {
    return mode == vault_core::RotationMode::Standard ? "standard" : "reinforced";
}

}  // namespace rotation

// Starts from a value-initialised record, so a field the row does not set stays zero; the fields
// that can fail are converted first, the plain copies after.
PResult<vault_core::PublicKeysRecord> to_core(const PublicKeysRow& row) {
    vault_core::PublicKeysRecord rec{};
    VAULT_TRY_SET(rec.payload.user_id, uuid::parse(row.user_id));
    VAULT_TRY_SET(rec.payload.ik_pub, types::arr32(row.ik_pub, "ik_pub"));
    VAULT_TRY_SET(rec.payload.sk_pub, types::arr32(row.sk_pub, "sk_pub"));
    VAULT_TRY_SET(rec.keys_sig, types::arr64(row.keys_sig, "keys_sig"));
    rec.payload.bundle_version = row.bundle_version;
    rec.payload.keys_created_at = row.keys_created_at;
    rec.format_version = row.format_version;
    rec.params_version = row.params_version;
    return rec;
}

// `p` aliases the payload so the signed fields and the two signatures beside them are filled in
// one pass.
PResult<vault_core::RotationRecord> to_core(const RotationRow& row) {
    vault_core::RotationRecord rec{};
    auto& p = rec.payload;
    VAULT_TRY_SET(p.user_id, uuid::parse(row.user_id));
    VAULT_TRY_SET(p.old_ik_pub, types::arr32(row.old_ik_pub, "old_ik_pub"));
    VAULT_TRY_SET(p.old_sk_pub, types::arr32(row.old_sk_pub, "old_sk_pub"));
    VAULT_TRY_SET(p.new_ik_pub, types::arr32(row.new_ik_pub, "new_ik_pub"));
    VAULT_TRY_SET(p.new_sk_pub, types::arr32(row.new_sk_pub, "new_sk_pub"));
    VAULT_TRY_SET(rec.sig_old, types::arr64(row.sig_old, "sig_old"));
    VAULT_TRY_SET(rec.sig_new, types::arr64(row.sig_new, "sig_new"));
    p.old_bundle_version = row.old_bundle_version;
    p.new_bundle_version = row.new_bundle_version;
    // The reason is mapped by value and cannot fail, so it follows the checked fields.
    p.reason = types::reason_to_core(row.reason);
    p.rotated_at = row.rotated_at;
    return rec;
}

// `granter_user_id` and `grantee_user_id` are parsed separately, so a bad grantee id is reported
// only after the granter id has parsed.
PResult<vault_core::GrantRecord> to_core(const GrantRow& row) {
    vault_core::GrantRecord rec{};
    VAULT_TRY_SET(rec.family_id, uuid::parse(row.family_id));
    VAULT_TRY_SET(rec.persona_id, uuid::parse(row.persona_id));
    VAULT_TRY_SET(rec.granter_user_id, uuid::parse(row.granter_user_id));
    VAULT_TRY_SET(rec.grantee_user_id, uuid::parse(row.grantee_user_id));
    VAULT_TRY_SET(rec.grantee_ik_pub, types::arr32(row.grantee_ik_pub, "grantee_ik_pub"));
    VAULT_TRY_SET(rec.grantee_sk_pub, types::arr32(row.grantee_sk_pub, "grantee_sk_pub"));
    // The role is mapped by value like the other enum conversions and adds no failure.
    rec.role = types::role_to_core(row.role);
    rec.cp_version = row.cp_version;
    rec.granted_at = row.granted_at;
    rec.cp_grant = row.cp_grant;
    return rec;
}

// Reserved to the row count up front, since a successful conversion yields exactly one record per
// row.
PResult<std::vector<vault_core::RotationRecord>> to_core_chain(std::span<const RotationRow> rows) {
    std::vector<vault_core::RotationRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto rec = to_core(row);
        // The records converted so far are dropped: with three rows and a bad second one, the
        // caller gets only the second row's error.
        if (!rec) return std::unexpected(rec.error());
        out.push_back(*rec);
    }
    return out;
}

PResult<vault_core::pending_personas::RemotePersona> to_core(const RemotePersonaIn& row) {
    vault_core::pending_personas::RemotePersona out{};
    VAULT_TRY_SET(out.persona_id, uuid::parse(row.persona_id));
    VAULT_TRY_SET(out.family_id, uuid::parse(row.family_id));
    VAULT_TRY_SET(out.created_by, uuid::parse(row.created_by));
    // Checked before narrowing, because the cast would otherwise wrap 256 to 0 and accept it.
    if (row.format_version > 255) return platform_fail(VaultError::Arg, "format_version");
    out.format_version = static_cast<std::uint8_t>(row.format_version);
    out.cp_version = row.cp_version;
    out.profile_version = row.profile_version;
    out.profile_ct = row.profile_ct;
    out.deleting = row.deleting;
    return out;
}

namespace {

// Widens a fixed array into a growable byte vector for the row types; the result always has
// exactly N bytes.
template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

}  // namespace

// Every id is written through `uuid::format`, so ids leave in lower case even if they arrived in
// upper case.
PublicKeysRow from_core(const vault_core::PublicKeysRecord& rec) {
    const auto& p = rec.payload;
    return PublicKeysRow{.user_id = uuid::format(p.user_id),
                         .bundle_version = p.bundle_version,
                         .ik_pub = to_bytes(p.ik_pub),
                         .sk_pub = to_bytes(p.sk_pub),
                         .keys_created_at = p.keys_created_at,
                         .keys_sig = to_bytes(rec.keys_sig),
                         .format_version = rec.format_version,
                         .params_version = rec.params_version};
}

// The signature is copied byte for byte at whatever length the caller passes; no length is checked
// on the way out.
GrantRow from_core(const vault_core::GrantRecord& rec, std::span<const std::uint8_t> sig) {
    return GrantRow{.family_id = uuid::format(rec.family_id),
                    .persona_id = uuid::format(rec.persona_id),
                    .granter_user_id = uuid::format(rec.granter_user_id),
                    .grantee_user_id = uuid::format(rec.grantee_user_id),
                    .grantee_ik_pub = to_bytes(rec.grantee_ik_pub),
                    .grantee_sk_pub = to_bytes(rec.grantee_sk_pub),
                    .role = types::role_from_core(rec.role),
                    .cp_version = rec.cp_version,
                    .granted_at = rec.granted_at,
                    .cp_grant = rec.cp_grant,
                    .sig = Bytes(sig.begin(), sig.end())};
}

// The nested grant goes through the two-argument `from_core`, pairing the entry's grant record
// with the signature stored beside it.
PendingPersonaOut from_core(const vault_core::pending_personas::PendingPersonaEntry& entry) {
    return PendingPersonaOut{.persona_id = uuid::format(entry.persona_id),
                             .family_id = uuid::format(entry.family_id),
                             .created_by = uuid::format(entry.created_by),
                             .cp_version = entry.cp_version,
                             .profile_version = entry.profile_version,
                             .format_version = entry.format_version,
                             .profile_ct = entry.profile_ct,
                             .grant = from_core(entry.grant.grant, entry.grant.sig)};
}

}  // namespace vault_platform
