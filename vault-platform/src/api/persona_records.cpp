#include "vault-platform/src/api/persona_records.hpp"

#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

namespace types {

RoleOut role_from_core(vault_core::Role role) { return static_cast<RoleOut>(static_cast<std::uint8_t>(role)); }

ProfileKindOut profile_kind_from_core(vault_core::profile::ProfileKind kind) {
    using K = vault_core::profile::ProfileKind;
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
    vault_core::invariant_failure("unknown profile kind");
}

PendingPersonaAction action_from_core(vault_core::pending_personas::PendingPersonaAction action) {
    using A = vault_core::pending_personas::PendingPersonaAction;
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

GrantRow grant_row_from_core(const vault_core::GrantRecord& grant, std::span<const std::uint8_t> sig) {
    return GrantRow{uuid::format(grant.family_id),
                    uuid::format(grant.persona_id),
                    uuid::format(grant.granter_user_id),
                    uuid::format(grant.grantee_user_id),
                    Bytes(grant.grantee_ik_pub.begin(), grant.grantee_ik_pub.end()),
                    Bytes(grant.grantee_sk_pub.begin(), grant.grantee_sk_pub.end()),
                    types::role_from_core(grant.role),
                    grant.cp_version,
                    grant.granted_at,
                    grant.cp_grant,
                    Bytes(sig.begin(), sig.end())};
}

PResult<vault_core::pending_personas::RemotePersona> to_core(const RemotePersonaIn& row) {
    vault_core::pending_personas::RemotePersona out{};
    VAULT_TRY_SET(out.persona_id, uuid::parse(row.persona_id));
    VAULT_TRY_SET(out.family_id, uuid::parse(row.family_id));
    VAULT_TRY_SET(out.created_by, uuid::parse(row.created_by));
    if (row.format_version > 255) return platform_fail("E_ARG", "format_version");
    out.format_version = static_cast<std::uint8_t>(row.format_version);
    out.cp_version = row.cp_version;
    out.profile_version = row.profile_version;
    out.profile_ct = row.profile_ct;
    out.deleting = row.deleting;
    return out;
}

PendingPersonaOut pending_persona_from_core(const vault_core::pending_personas::PendingPersonaEntry& entry) {
    return PendingPersonaOut{uuid::format(entry.persona_id),
                             uuid::format(entry.family_id),
                             uuid::format(entry.created_by),
                             entry.cp_version,
                             entry.profile_version,
                             entry.format_version,
                             entry.profile_ct,
                             grant_row_from_core(entry.grant.grant, entry.grant.sig)};
}

}  // namespace vault_platform
