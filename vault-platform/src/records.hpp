#pragma once
// Plain values that the core object takes from or returns to the host. Ids
// travel as their 36-character text, keys and envelopes as byte strings of
// any length: the operation that uses a record checks its ids and lengths.
// Enum values equal their case index on the wire (counted from 1).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vault_platform {

// The same alias as the outbox rows use.
using Bytes = std::vector<std::uint8_t>;

// ---- enums ----------------------------------------------------------------

// What this device knows of a user.
enum class SessionState : std::uint8_t {
    NoIdentity = 1,  // no valid account key stored for the user
    Locked = 2,      // the identity is stored, no session is open
    Unlocked = 3,    // a session is open
};

// The role a grant gives. The core's `vault_core::Role` numbers the same
// roles with the same values.
enum class RoleOut : std::uint8_t { Owner = 1, Manager = 2, Viewer = 3 };

enum class RotationReasonOut : std::uint8_t { Routine = 1, Compromise = 2 };

// The kind a persona's profile declares: "self", "dependent",
// "managed_adult", "connected".
enum class ProfileKindOut : std::uint8_t { SelfProfile = 1, Dependent = 2, ManagedAdult = 3, Connected = 4 };

// State of a cached document or trip part ("active", "trashed", "purge_due").
enum class CachedDocState : std::uint8_t { Active = 1, Trashed = 2, PurgeDue = 3 };

// What to do next with a pending persona creation, after comparing it with
// the server's persona and grant rows.
enum class PendingPersonaAction : std::uint8_t {
    InsertPersona = 1,  // neither row is on the server
    InsertGrant = 2,    // the persona row is there and not being deleted; the grant is missing
    Accept = 3,         // both rows match and the persona is not being deleted
    Conflict = 4,       // a server row differs from the pending entry
    Wait = 5,           // the persona is being deleted, or only the grant row is there
};

// Answer to one recovery-code confirmation attempt.
struct RecoveryConfirmOutcome {
    struct Confirmed {
        friend bool operator==(const Confirmed&, const Confirmed&) = default;
    };
    // A wrong answer; `attempts_left` attempts remain.
    struct Retry {
        std::uint8_t attempts_left = 0;
        friend bool operator==(const Retry&, const Retry&) = default;
    };

    // Defaults to a failed attempt, never to success.
    std::variant<Confirmed, Retry> value = Retry{};

    static RecoveryConfirmOutcome confirmed() { return {Confirmed{}}; }
    static RecoveryConfirmOutcome retry(std::uint8_t attempts_left) { return {Retry{attempts_left}}; }
    bool is_confirmed() const { return std::holds_alternative<Confirmed>(value); }

    friend bool operator==(const RecoveryConfirmOutcome&, const RecoveryConfirmOutcome&) = default;
};

// ---- keys and sessions ----------------------------------------------------

// A user's published public keys, as the server stores them.
struct PublicKeysRow {
    std::string user_id;
    std::uint32_t bundle_version = 0;
    Bytes ik_pub;    // X25519, 32 bytes
    Bytes sk_pub;    // Ed25519, 32 bytes
    std::uint64_t keys_created_at = 0;
    Bytes keys_sig;  // 64 bytes
    std::uint8_t format_version = 0;
    std::uint8_t params_version = 0;

    friend bool operator==(const PublicKeysRow&, const PublicKeysRow&) = default;
};

// One identity-key rotation, signed by the old and the new signing key.
struct RotationRow {
    std::string user_id;
    std::uint32_t old_bundle_version = 0;
    std::uint32_t new_bundle_version = 0;
    Bytes old_ik_pub;  // 32 bytes each
    Bytes old_sk_pub;
    Bytes new_ik_pub;
    Bytes new_sk_pub;
    RotationReasonOut reason = RotationReasonOut::Routine;
    std::uint64_t rotated_at = 0;
    Bytes sig_old;  // 64 bytes each
    Bytes sig_new;

    friend bool operator==(const RotationRow&, const RotationRow&) = default;
};

// Everything an unlock needs except the secrets, which come from the secure
// store.
struct UnlockRequest {
    std::string user_id;
    std::string device_id;
    Bytes private_bundle;  // sealed private key bundle
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;
    PublicKeysRow own_keys;
    std::vector<RotationRow> own_rotations;  // ascending, possibly empty
    std::uint64_t now = 0;

    friend bool operator==(const UnlockRequest&, const UnlockRequest&) = default;
};

// An open session and its public facts.
struct SessionOpened {
    std::uint64_t session = 0;
    std::string user_id;
    std::string device_id;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;

    friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
};

// ---- grants and documents -------------------------------------------------

// One persona grant as the server stores it, with the granter's signature.
struct GrantRow {
    std::string family_id;
    std::string persona_id;
    std::string granter_user_id;
    std::string grantee_user_id;
    Bytes grantee_ik_pub;  // 32 bytes
    Bytes grantee_sk_pub;  // 32 bytes
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;
    std::uint64_t granted_at = 0;
    Bytes cp_grant;  // persona key sealed to the grantee
    Bytes sig;

    friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

// One blob of a document: its id text and the size of its sealed envelope
// (plaintext size plus 46).
struct DocBlob {
    std::string blob_id;
    std::uint64_t size = 0;

    friend bool operator==(const DocBlob&, const DocBlob&) = default;
};

// A stored document as the host passes it.
struct DocumentRowIn {
    std::string document_id;
    std::string persona_id;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t header_version = 0;
    Bytes dek_wrap;
    Bytes header_ct;
    std::vector<DocBlob> blobs;

    friend bool operator==(const DocumentRowIn&, const DocumentRowIn&) = default;
};

// One plaintext file to seal: the blob id the header declares for it and
// the path of the file the host made. The file is deleted once its sealed
// copy is stored.
struct BlobInput {
    std::string blob_id;
    std::string plaintext_path;

    friend bool operator==(const BlobInput&, const BlobInput&) = default;
};

// A sealed new document: what the host uploads (`blob_paths`, in the order of
// `blobs`) and the row it inserts.
struct DocumentPrepared {
    std::string document_id;
    std::string family_id;
    std::string persona_id;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t header_version = 0;
    Bytes dek_wrap;
    Bytes header_ct;
    std::vector<DocBlob> blobs;
    std::vector<std::string> blob_paths;

    friend bool operator==(const DocumentPrepared&, const DocumentPrepared&) = default;
};

// A sealed change of a stored document: the new blobs to upload and the row
// update, conditional on `row_version`.
struct DocumentUpdatePrepared {
    std::string document_id;
    std::string op_id;
    std::string family_id;
    std::string persona_id;
    std::uint32_t dek_version = 0;
    Bytes dek_wrap;
    std::uint32_t header_version = 0;
    std::uint64_t row_version = 0;
    Bytes header_ct;
    std::vector<DocBlob> blobs;
    std::vector<std::string> upload_blob_ids;
    std::vector<std::string> upload_paths;

    friend bool operator==(const DocumentUpdatePrepared&, const DocumentUpdatePrepared&) = default;
};

// An opened blob: the path of its plaintext file and its MIME type. The
// plaintext itself never crosses to the host in memory.
struct OpenedBlob {
    std::string plaintext_path;
    std::string mime;

    friend bool operator==(const OpenedBlob&, const OpenedBlob&) = default;
};

// The few plaintext fields a document list shows.
struct DocumentSummarySensitive {
    std::string doc_type;
    std::string title;
    std::optional<std::string> expires_on;  // "YYYY-MM-DD"

    friend bool operator==(const DocumentSummarySensitive&, const DocumentSummarySensitive&) = default;
};

// Result of a cache trim.
struct CacheTrimmed {
    std::uint32_t removed_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t kept_bytes = 0;

    friend bool operator==(const CacheTrimmed&, const CacheTrimmed&) = default;
};

// ---- the offline cache ----------------------------------------------------

struct CachedPersona {
    std::string persona_id;
    std::string family_id;
    std::optional<std::string> created_by;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    Bytes profile_ct;

    friend bool operator==(const CachedPersona&, const CachedPersona&) = default;
};

struct CachedDocument {
    std::string document_id;
    std::string persona_id;
    std::string family_id;
    CachedDocState state = CachedDocState::Active;
    std::string created_at;  // as the server serves it
    std::uint64_t row_version = 0;
    bool dek_rotate_required = false;
    bool rekey_pending = false;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t header_version = 0;
    Bytes dek_wrap;
    Bytes header_ct;
    std::vector<DocBlob> blobs;

    friend bool operator==(const CachedDocument&, const CachedDocument&) = default;
};

struct CachedTripPart {
    std::string trip_part_id;
    std::string persona_id;
    std::string family_id;
    CachedDocState state = CachedDocState::Active;
    std::string created_at;
    std::string updated_at;
    std::uint64_t row_version = 0;
    bool dek_rotate_required = false;
    bool rekey_pending = false;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;
    Bytes dek_wrap;
    Bytes part_ct;

    friend bool operator==(const CachedTripPart&, const CachedTripPart&) = default;
};

// An emergency contact row without secrets.
struct CachedEmergencyContact {
    std::string id;
    std::string family_id;
    std::string owner_user_id;
    std::string contact_user_id;
    std::string level;  // "read" or "full"
    bool family_admin = false;
    std::uint32_t wait_days = 0;
    std::string state;  // "dormant", "requested", "released" or "revoked"
    std::optional<std::string> requested_at;
    std::optional<std::string> release_at;
    std::optional<std::string> released_at;
    std::optional<std::string> rejected_at;
    std::uint64_t row_version = 0;
    std::string created_at;
    std::string updated_at;

    friend bool operator==(const CachedEmergencyContact&, const CachedEmergencyContact&) = default;
};

// All of one family as the web application loaded it; every list keeps the
// order in which its rows arrived.
struct CachedFamily {
    std::string family_id;
    std::vector<CachedPersona> personas;
    std::vector<GrantRow> grants;  // the local user's own grants
    std::vector<CachedDocument> documents;
    std::vector<CachedTripPart> trip_parts;
    std::vector<CachedEmergencyContact> emergency_contacts;

    friend bool operator==(const CachedFamily&, const CachedFamily&) = default;
};

struct CachedFamilySnapshot {
    CachedFamily family;
    std::uint64_t synced_at = 0;  // device clock at the store

    friend bool operator==(const CachedFamilySnapshot&, const CachedFamilySnapshot&) = default;
};

// One of the local user's own family memberships.
struct CachedMembership {
    std::string family_id;
    std::string role;  // "admin" or "member"
    std::string joined_at;

    friend bool operator==(const CachedMembership&, const CachedMembership&) = default;
};

// A user's current public keys and rotation chain.
struct CachedPeer {
    PublicKeysRow keys;
    std::vector<RotationRow> rotations;  // ascending

    friend bool operator==(const CachedPeer&, const CachedPeer&) = default;
};

// The local user's own server rows that an offline unlock needs.
struct CachedIdentity {
    std::string device_id;
    Bytes private_bundle;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;
    PublicKeysRow own_keys;
    std::vector<RotationRow> own_rotations;

    friend bool operator==(const CachedIdentity&, const CachedIdentity&) = default;
};

// ---- the rest of the interface ----------------------------------------------
// Records of enrolment, devices, recovery, personas, invitations, rotations,
// documents and trip parts. Field lists follow
// vault-platform/interface/vault_platform.iface exactly; the generated codecs
// refuse to compile otherwise.

// A first-device enrolment under way.
struct BootstrapBegun {
    std::uint64_t bootstrap = 0;
    std::string user_id;
    std::string device_id;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;
    PublicKeysRow public_keys;

    friend bool operator==(const BootstrapBegun&, const BootstrapBegun&) = default;};

// The server's first-device enrolment parameters, given only once the
// recovery code was confirmed.
struct BootstrapPayloadOut {
    std::string device_id;
    Bytes device_pk;
    Bytes ik_pub;
    Bytes sk_pub;
    Bytes keys_sig;
    std::uint64_t keys_created_at = 0;
    Bytes private_bundle;
    Bytes wrap_cr;
    std::uint8_t format_version = 0;
    std::uint8_t params_version = 0;

    friend bool operator==(const BootstrapPayloadOut&, const BootstrapPayloadOut&) = default;};

// A new device's pending registration (the server's pending device row).
struct DeviceRegistration {
    std::string user_id;
    std::string device_id;
    Bytes device_pk;
    Bytes commit;

    friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;};

// The new device's revealed nonce and the six-digit confirmation code.
struct DeviceRevealOut {
    Bytes n_n;
    std::string code;

    friend bool operator==(const DeviceRevealOut&, const DeviceRevealOut&) = default;};

// The server's pending device row as the authorizing device sees it.
struct PendingDeviceRow {
    std::string user_id;
    std::string device_id;
    Bytes device_pk;
    Bytes commit;
    Bytes n_n;
    Bytes n_a;
    std::uint64_t expires_at = 0;

    friend bool operator==(const PendingDeviceRow&, const PendingDeviceRow&) = default;};

// A signed device authorization, in the server row's columns.
struct DeviceAuthorizationOut {
    std::string authorizing_device_id;
    Bytes n_n;
    Bytes n_a;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    Bytes cc_device_wrap;
    Bytes sig;

    friend bool operator==(const DeviceAuthorizationOut&, const DeviceAuthorizationOut&) = default;};

// What a new device reads from the server to accept its authorization; its
// secret key, its nonce and the account key never cross the interface.
struct DeviceAcceptRequest {
    std::string user_id;
    std::string device_id;
    Bytes n_a;
    std::string authorizing_device_id;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    Bytes cc_device_wrap;
    Bytes sig;
    PublicKeysRow own_keys;
    Bytes private_bundle;
    std::uint32_t bundle_version = 0;
    std::vector<std::string> active_device_ids;
    std::uint64_t now = 0;

    friend bool operator==(const DeviceAcceptRequest&, const DeviceAcceptRequest&) = default;};

// An accepted device; metadata only.
struct DeviceAccepted {
    std::string user_id;
    std::string device_id;
    std::uint32_t bundle_version = 0;

    friend bool operator==(const DeviceAccepted&, const DeviceAccepted&) = default;};

// The server's challenge to bind this device to a new authentication session.
struct DeviceSessionRebindRequest {
    std::string device_id;
    Bytes device_pk;
    std::string old_auth_session_id;
    std::string new_auth_session_id;
    Bytes rebind_challenge;
    std::uint64_t expires_at = 0;
    std::uint64_t now = 0;

    friend bool operator==(const DeviceSessionRebindRequest&, const DeviceSessionRebindRequest&) = default;};

struct DeviceSessionRebindSigned {
    Bytes record;
    Bytes sig;
    std::uint64_t issued_at = 0;
    std::uint32_t bundle_version = 0;

    friend bool operator==(const DeviceSessionRebindSigned&, const DeviceSessionRebindSigned&) = default;};

// Recovery material for activating this device with the recovery code (the
// code itself is read on the native screen).
struct RecoveryActivationRequest {
    std::string user_id;
    std::string device_id;
    Bytes wrap_cr;
    std::uint32_t cr_version = 0;
    Bytes private_bundle;
    std::uint32_t bundle_version = 0;
    PublicKeysRow own_keys;
    Bytes device_pk;
    std::string auth_session_id;
    Bytes activation_challenge;
    std::uint64_t expires_at = 0;
    std::uint64_t now = 0;

    friend bool operator==(const RecoveryActivationRequest&, const RecoveryActivationRequest&) = default;};

// A signed device-recovery record and the handle that commits or aborts it.
struct DeviceRecoveryPrepared {
    std::uint64_t prepared = 0;
    Bytes record;
    Bytes sig;
    std::uint64_t issued_at = 0;
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;

    friend bool operator==(const DeviceRecoveryPrepared&, const DeviceRecoveryPrepared&) = default;};

// Like UnlockRequest, with the recovery-key wrap.
struct RecoveryUnlockRequest {
    std::string user_id;
    std::string device_id;
    Bytes wrap_cr;
    std::uint32_t cr_version = 0;
    Bytes private_bundle;
    std::uint32_t bundle_version = 0;
    PublicKeysRow own_keys;
    std::vector<RotationRow> own_rotations;
    std::uint64_t now = 0;

    friend bool operator==(const RecoveryUnlockRequest&, const RecoveryUnlockRequest&) = default;};

// A new, confirmed recovery key waiting for prepared_commit.
struct RecoveryRegeneratePrepared {
    std::uint64_t prepared = 0;
    std::uint32_t new_cr_version = 0;
    Bytes wrap_cr;

    friend bool operator==(const RecoveryRegeneratePrepared&, const RecoveryRegeneratePrepared&) = default;};

// The server's persona row as the receiver of a grant sees it.
struct PersonaRowIn {
    std::string persona_id;
    std::string family_id;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    Bytes profile_ct;

    friend bool operator==(const PersonaRowIn&, const PersonaRowIn&) = default;};

// The server's persona row, read back to resume a pending creation.
struct RemotePersonaIn {
    std::string persona_id;
    std::string family_id;
    std::string created_by;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    std::uint32_t format_version = 0;
    Bytes profile_ct;
    bool deleting = false;

    friend bool operator==(const RemotePersonaIn&, const RemotePersonaIn&) = default;};

// The rows of a new persona to insert on the server, and the prepared handle.
struct PersonaPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    std::string family_id;
    ProfileKindOut kind = ProfileKindOut::SelfProfile;
    Bytes profile_ct;
    Bytes grant_envelope;
    GrantRow grant;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;

    friend bool operator==(const PersonaPrepared&, const PersonaPrepared&) = default;};

struct ProfileUpdatePrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    Bytes profile_ct;
    std::uint32_t new_profile_version = 0;

    friend bool operator==(const ProfileUpdatePrepared&, const ProfileUpdatePrepared&) = default;};

struct GrantAcceptPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;

    friend bool operator==(const GrantAcceptPrepared&, const GrantAcceptPrepared&) = default;};

// One pending persona creation with the exact server rows to insert.
struct PendingPersonaOut {
    std::string persona_id;
    std::string family_id;
    std::string created_by;
    std::uint32_t cp_version = 0;
    std::uint32_t profile_version = 0;
    std::uint32_t format_version = 0;
    Bytes profile_ct;
    GrantRow grant;

    friend bool operator==(const PendingPersonaOut&, const PendingPersonaOut&) = default;};

// The server invitation row's metadata; the link went to the share sheet.
struct InvitationCreatedOut {
    std::string invitation_id;
    std::string family_id;
    std::optional<std::string> persona_id;
    RoleOut role = RoleOut::Viewer;
    Bytes token_hash;
    std::uint64_t expires_at = 0;

    friend bool operator==(const InvitationCreatedOut&, const InvitationCreatedOut&) = default;};

struct InvitationLinkOpened {
    std::string invitation_id;
    Bytes token;

    friend bool operator==(const InvitationLinkOpened&, const InvitationLinkOpened&) = default;};

// An accepted invitation row as the inviter reads it to confirm it.
struct AcceptedInvitationIn {
    std::string invitation_id;
    std::string family_id;
    std::optional<std::string> persona_id;
    RoleOut role_offered = RoleOut::Viewer;
    std::string invitee_user_id;
    Bytes proof_mac;
    std::uint32_t proof_bundle_version = 0;

    friend bool operator==(const AcceptedInvitationIn&, const AcceptedInvitationIn&) = default;};

// One prepared emergency grant, in the server row's columns.
struct EmergencyGrantOut {
    std::string persona_id;
    Bytes grantee_ik_pub;
    Bytes grantee_sk_pub;
    std::uint32_t cp_version = 0;
    std::uint64_t granted_at = 0;
    Bytes cp_grant;
    Bytes sig;

    friend bool operator==(const EmergencyGrantOut&, const EmergencyGrantOut&) = default;};

// A grant the rotation keeps; no keys for the rotating user's own grant.
struct KeepGrantIn {
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::optional<PublicKeysRow> keys;
    std::vector<RotationRow> rotations;

    friend bool operator==(const KeepGrantIn&, const KeepGrantIn&) = default;};

// One document's or trip part's key wrap to renew (the two share one wire
// form).
struct RotDocIn {
    std::string document_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;

    friend bool operator==(const RotDocIn&, const RotDocIn&) = default;};

struct RotTripPartIn {
    std::string trip_part_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;

    friend bool operator==(const RotTripPartIn&, const RotTripPartIn&) = default;};

// A dormant emergency grant to issue again under the new persona key.
struct RotEmergencyIn {
    std::string contact_id;
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;
    PublicKeysRow keys;
    std::vector<RotationRow> rotations;

    friend bool operator==(const RotEmergencyIn&, const RotEmergencyIn&) = default;};

// Everything a persona-key rotation needs, read from the server just before.
struct PersonaRotationIn {
    std::string persona_id;
    std::uint32_t cp_version = 0;
    Bytes profile_ct;
    std::uint32_t profile_version = 0;
    bool has_owner = false;
    std::vector<KeepGrantIn> keep;
    std::vector<std::string> revoked_user_ids;
    std::vector<RotDocIn> documents;
    std::vector<RotTripPartIn> trip_parts;
    std::vector<RotEmergencyIn> emergency_regrants;
    std::string mode;
    std::uint64_t now = 0;

    friend bool operator==(const PersonaRotationIn&, const PersonaRotationIn&) = default;};

struct RotDekWrapOut {
    std::string document_id;
    std::uint32_t dek_version = 0;
    std::uint32_t cp_version = 0;
    Bytes dek_wrap;

    friend bool operator==(const RotDekWrapOut&, const RotDekWrapOut&) = default;};

struct EmergencyRegrantOut {
    std::string contact_id;
    Bytes grantee_ik_pub;
    Bytes grantee_sk_pub;
    std::uint64_t granted_at = 0;
    Bytes cp_grant;
    Bytes sig;

    friend bool operator==(const EmergencyRegrantOut&, const EmergencyRegrantOut&) = default;};

// The public parameters of a persona-key rotation, bound to a prepared
// operation.
struct PersonaRotationPrepared {
    std::uint64_t prepared = 0;
    std::string persona_id;
    std::uint32_t old_cp_version = 0;
    std::uint32_t new_cp_version = 0;
    std::string mode;
    std::vector<std::string> revoked_user_ids;
    std::vector<RotDekWrapOut> dek_wraps;
    Bytes profile_ct;
    std::uint32_t profile_version = 0;
    std::vector<GrantRow> grants;
    Bytes rotation_sig;
    Bytes grant_set_hash;
    std::uint64_t rotated_at = 0;
    bool set_rekey_pending = false;
    std::vector<EmergencyRegrantOut> emergency_regrants;

    friend bool operator==(const PersonaRotationPrepared&, const PersonaRotationPrepared&) = default;};

// One of the user's own current grants (compromise rotation).
struct SelfGrantIn {
    std::string persona_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;
    bool has_owner = false;

    friend bool operator==(const SelfGrantIn&, const SelfGrantIn&) = default;};

// A grant the user gave to someone else (compromise rotation).
struct ThirdPartyGrantIn {
    std::string persona_id;
    std::string grantee_user_id;
    RoleOut role = RoleOut::Viewer;
    std::uint32_t cp_version = 0;

    friend bool operator==(const ThirdPartyGrantIn&, const ThirdPartyGrantIn&) = default;};

// One of the user's own grants issued again to the new identity keys.
struct RegrantOut {
    std::string persona_id;
    std::uint32_t cp_version = 0;
    Bytes cp_grant;
    Bytes sig;

    friend bool operator==(const RegrantOut&, const RegrantOut&) = default;};

// The identity rotation after a compromise and the plan of what follows.
struct CompromisePrepared {
    std::uint64_t prepared = 0;
    std::uint32_t new_bundle_version = 0;
    Bytes new_ik_pub;
    Bytes new_sk_pub;
    Bytes keys_sig;
    std::uint64_t keys_created_at = 0;
    Bytes private_bundle;
    std::uint64_t rotated_at = 0;
    Bytes sig_old;
    Bytes sig_new;
    std::vector<RegrantOut> regrants;
    Bytes new_wrap_cr;
    std::uint32_t new_cr_version = 0;
    std::vector<std::string> revoke_device_ids;
    std::vector<std::string> rotate_personas;
    std::vector<std::string> notify_personas;

    friend bool operator==(const CompromisePrepared&, const CompromisePrepared&) = default;};

// A trip-part row as read from the server.
struct TripPartRowIn {
    std::string trip_part_id;
    std::string persona_id;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;
    Bytes dek_wrap;
    Bytes part_ct;

    friend bool operator==(const TripPartRowIn&, const TripPartRowIn&) = default;};

// The values of a sealed trip part to insert or update on the server.
struct SealedTripPart {
    Bytes dek_wrap;
    Bytes part_ct;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;

    friend bool operator==(const SealedTripPart&, const SealedTripPart&) = default;};

}  // namespace vault_platform
