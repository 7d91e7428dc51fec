#pragma once
// The interface records of personas, grants, pending creations and
// invitations, and their conversions to and from the core's values. Ids
// travel as text and are parsed by the conversions or the operations; ids
// the core writes are lower case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vault-core/src/grant.hpp"
#include "vault-core/src/pending_personas.hpp"
#include "vault-core/src/profile/profile.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"

namespace vault_platform {

// The next step of a pending persona creation.
enum class PendingPersonaAction : std::uint8_t {
    InsertPersona = 1,  // neither row is on the backend
    InsertGrant = 2,    // the persona row is there as prepared, the grant is not
    Accept = 3,         // both rows are there as prepared
    Conflict = 4,       // the backend holds other rows under this persona id
    Wait = 5,           // the persona is being deleted, or the grant shows without its persona
};

// A persona row as the receiver of a grant reads it.
struct PersonaRowIn {
    std::string persona_id;
    std::string family_id;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    Bytes profile_ct;

    friend bool operator==(const PersonaRowIn&, const PersonaRowIn&) = default;
};

// The backend's persona row, read back to resume a pending creation.
struct RemotePersonaIn {
    std::string persona_id;
    std::string family_id;
    std::string created_by;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    std::uint32_t format_version = 0;  // only 0 to 255 convert
    Bytes profile_ct;
    bool deleting = false;

    friend bool operator==(const RemotePersonaIn&, const RemotePersonaIn&) = default;
};

// A prepared persona creation: the rows to insert and the handle to commit.
struct PersonaPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    std::string family_id;
    ProfileKindOut kind = ProfileKindOut::SelfProfile;
    Bytes profile_ct;
    Bytes grant_envelope;  // the signed initial grant record
    GrantRow grant;        // the same grant as columns
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;

    friend bool operator==(const PersonaPrepared&, const PersonaPrepared&) = default;
};

struct ProfileUpdatePrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    Bytes profile_ct;
    std::uint32_t new_profile_version = 0;

    friend bool operator==(const ProfileUpdatePrepared&, const ProfileUpdatePrepared&) = default;
};

struct GrantAcceptPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;

    friend bool operator==(const GrantAcceptPrepared&, const GrantAcceptPrepared&) = default;
};

// One pending persona creation with the exact rows to insert.
struct PendingPersonaOut {
    std::string persona_id;
    std::string family_id;
    std::string created_by;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    std::uint32_t format_version = 0;
    Bytes profile_ct;
    GrantRow grant;

    friend bool operator==(const PendingPersonaOut&, const PendingPersonaOut&) = default;
};

// The metadata of a new invitation; the link went to the share sheet.
struct InvitationCreatedOut {
    std::string invitation_id;
    std::string family_id;
    std::optional<std::string> persona_id;
    RoleOut role = RoleOut::Viewer;
    Bytes token_hash;  // 32 bytes
    std::uint64_t expires_at = 0;

    friend bool operator==(const InvitationCreatedOut&, const InvitationCreatedOut&) = default;
};

struct InvitationLinkOpened {
    std::string invitation_id;
    Bytes token;  // 32 bytes, sent to the backend to accept

    friend bool operator==(const InvitationLinkOpened&, const InvitationLinkOpened&) = default;
};

// An accepted invitation row as the inviter reads it.
struct AcceptedInvitationIn {
    std::string invitation_id;
    std::string family_id;
    std::optional<std::string> persona_id;
    RoleOut role_offered = RoleOut::Viewer;
    std::string invitee_user_id;
    Bytes proof_mac;  // 32 bytes
    std::uint32_t proof_bundle_version = 0;

    friend bool operator==(const AcceptedInvitationIn&, const AcceptedInvitationIn&) = default;
};

namespace types {

RoleOut role_from_core(vault_core::Role role);
ProfileKindOut profile_kind_from_core(vault_core::profile::ProfileKind kind);
PendingPersonaAction action_from_core(vault_core::pending_personas::PendingPersonaAction action);

}  // namespace types

// The grant's columns with `sig` beside them; ids in lower case.
GrantRow grant_row_from_core(const vault_core::GrantRecord& grant, std::span<const std::uint8_t> sig);

// The three ids, then `format_version` at most 255 ("E_ARG"
// "format_version").
PResult<vault_core::pending_personas::RemotePersona> to_core(const RemotePersonaIn& row);

PendingPersonaOut pending_persona_from_core(const vault_core::pending_personas::PendingPersonaEntry& entry);

}  // namespace vault_platform
