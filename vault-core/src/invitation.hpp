#pragma once
// Invitations. The inviting device makes a link whose fragment carries a
// 16-byte secret I; the link reaches the invitee out of band. Both sides
// derive from I (salt: the invitation id) the token T_I, which the invitee
// shows the backend (the backend keeps only its hash), and the MAC key K_I,
// with which the invitee authenticates its identity keys in a proof record.
// The inviter keeps K_I in a sealed local list until the invitation is done
// and checks the proof against what it offered before pinning the invitee.
//
// Link text: "https://" host "/i/" id "#1." I, the id and I in unpadded
// base64url (22 characters each). The host is restricted to a host name
// with an optional port, so the secret cannot be steered to another site.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"

namespace vault_core::invitation {

using Bytes32 = std::array<std::uint8_t, 32>;

// An invitation is valid for 72 hours from its creation.
inline constexpr std::uint64_t kLifetimeSeconds = 259200;
// The local-state kind the sealed pending list is bound to.
inline constexpr std::uint8_t kLocalStateKind = 5;
// Characters of 16 bytes in unpadded base64url.
inline constexpr std::size_t kB64Chars = 22;
// The link without its host: "https://", "/i/", the id, "#1.", I.
inline constexpr std::size_t kUrlFixedChars = 58;

// Writes the 22 unpadded base64url characters of 16 bytes into `out`.
void b64url_encode_into(std::span<char, kB64Chars> out, std::span<const std::uint8_t, 16> bytes);

// Whether `domain` is a host name (ASCII letters, digits, "-" and ".") with
// an optional ":port" (1 to 5 digits, at most 65535). Anything else could
// turn the link into one that delivers its secret elsewhere.
bool is_link_domain(std::string_view domain);

struct InvitationCreated;
Result<InvitationCreated> create(IdView family_id, std::optional<Id> persona_id, Role role,
                                 std::string_view app_link_domain, std::uint64_t now);

// The link text in guarded memory, wiped on release.
class InviteUrl {
public:
    // The text, borrowed; "E_INTERNAL" if it is not valid UTF-8.
    Result<std::string_view> handoff_str() const;
    std::size_t size() const { return text_.size(); }

    std::string debug() const { return "InviteUrl"; }

private:
    friend Result<InvitationCreated> create(IdView, std::optional<Id>, Role, std::string_view, std::uint64_t);
    explicit InviteUrl(SecretBytes text) : text_(std::move(text)) {}
    SecretBytes text_;
};

// What the inviter keeps per invitation until it is done.
struct PendingInviteEntry {
    Id invitation_id;
    Id family_id;
    Key32 k_i;
    std::uint64_t expires_at;
    Role role;
    std::optional<Id> persona_id;

    std::string debug() const { return "PendingInviteEntry"; }
};

// A freshly made invitation. Callers take `url` and `token_hash` first, then
// turn the rest into a pending entry.
struct InvitationCreated {
    Bytes32 token_hash;
    InviteUrl url;
    Id invitation_id;
    Id family_id;
    Key32 k_i;
    std::uint64_t expires_at;
    Role role;
    std::optional<Id> persona_id;

    // Consumes the invitation; the url is wiped and `token_hash` dropped.
    PendingInviteEntry into_pending_entry() &&;

    std::string debug() const { return "InvitationCreated"; }
};

// A new invitation for `family_id` (and `persona_id`, if given) with `role`.
// "E_ARG" for a domain that is not a host name with an optional port, or a
// creation time to which the lifetime cannot be added.
Result<InvitationCreated> create(IdView family_id, std::optional<Id> persona_id, Role role,
                                 std::string_view app_link_domain, std::uint64_t now);

// SHA-256 over "tk1/invite-token", the id and T_I: what the backend stores.
Bytes32 token_hash(IdView invitation_id, std::span<const std::uint8_t, 32> token);

// The inviter's pending invitations, sorted by id (unsigned bytes), at most
// one per id. Sealed as the local-state envelope of kind 5 under K_local.
class PendingInvites {
public:
    PendingInvites() = default;

    // "E_AEAD_AUTH" and the other envelope errors for a foreign or damaged
    // envelope; the canonical reader's errors for a malformed list.
    static Result<PendingInvites> open(std::span<const std::uint8_t> envelope, const Key32& k_local,
                                       IdView user_id, IdView device_id);
    // More than 65535 entries: "E_ARG".
    Result<std::vector<std::uint8_t>> seal(const Key32& k_local, IdView user_id, IdView device_id) const;

    // The entry with this id, or null.
    const PendingInviteEntry* find(IdView invitation_id) const;
    // Adds the entry in order; an id already present fails with "E_ARG",
    // the list is unchanged and the new entry's K_I is wiped.
    Status insert(PendingInviteEntry entry);
    // Removes the entry and wipes its K_I; "E_INV_NO_LOCAL_KEY" if absent.
    Status remove(IdView invitation_id);

    std::span<const PendingInviteEntry> entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // "PendingInvites(len=N)".
    std::string debug() const;

private:
    explicit PendingInvites(std::vector<PendingInviteEntry> entries) : entries_(std::move(entries)) {}
    // The first entry whose id is not below `id`.
    std::vector<PendingInviteEntry>::const_iterator lower_bound(IdView id) const;

    std::vector<PendingInviteEntry> entries_;
};

// What the inviter learns from an accepted invitation whose proof checked
// out: the invitee's verified current keys and the invitation's context.
struct InvitationEvidence {
    Id invitee_user_id;
    Bytes32 ik_pub;
    Bytes32 sk_pub;
    // Of the invitee's current keys (user id, `ik_pub`, `sk_pub`).
    Bytes32 fingerprint;
    // The invitee's current bundle version.
    std::uint32_t bundle_version;
    Id invitation_id;
    Id family_id;
    Role role;
    std::optional<Id> persona_id;

    // "InvitationEvidence(bundle_version=N)".
    std::string debug() const;
};

// What the invitee sends the backend when it accepts: the encoded proof
// payload, its MAC under K_I, the token T_I (public once sent) and the
// bundle version the proof was made with.
struct InvitationAcceptanceMaterial {
    std::vector<std::uint8_t> payload;
    Id invitation_id;
    Bytes32 token;
    Bytes32 mac;
    std::uint32_t bundle_version;

    // The proof record (type 10): the payload with the MAC as its trailer.
    Result<std::vector<std::uint8_t>> envelope() const;
};

// The backend's record of an accepted invitation.
struct AcceptedInvitation {
    Id invitation_id;
    Id family_id;
    std::optional<Id> persona_id;
    Role role_offered;
    Id invitee_user_id;
    std::vector<std::uint8_t> proof_mac;
    // The invitee's bundle version when it made the proof.
    std::uint32_t proof_bundle_version;
};

// Checks an accepted invitation against the pending entry for its id and
// the invitee's published keys, in order: no entry "E_INV_NO_LOCAL_KEY";
// the keys record's own errors; another family, persona or role
// "E_INV_PROOF"; then the proof's keys: the current ones when the proof's
// version is current, else those the invitee rotated away from, which only
// routine rotations may follow ("E_INV_PROOF" otherwise, and for a broken
// chain or a later version); last the MAC ("E_INV_PROOF"). The entry stays
// in the list, so a check can be repeated.
Result<InvitationEvidence> verify_proof(const AcceptedInvitation& accepted, const PendingInvites& pending,
                                        const PublicKeysRecord& invitee_keys,
                                        std::span<const RotationRecord> invitee_rotations);

// The invitee's side of a link: I in guarded memory and the invitation id.
class OpenedInvitation {
public:
    const Id& invitation_id() const { return invitation_id_; }
    // T_I; "E_INTERNAL" once consumed.
    Result<Bytes32> token() const;
    // The proof of the invitee's own verified keys for this invitation,
    // MACed under K_I; an encoding error is returned. I stays; callers
    // consume the invitation right after.
    Result<InvitationAcceptanceMaterial> prove(IdView family_id, std::optional<Id> persona_id,
                                               const VerifiedIdentity& own) const;
    // Wipes I; the opened invitation is gone.
    void consume() &&;

    std::string debug() const { return "OpenedInvitation"; }

private:
    friend Result<OpenedInvitation> open_link(std::string_view id_text, std::string_view fragment);
    OpenedInvitation(SecretArray<16> secret, const Id& id) : secret_(std::move(secret)), invitation_id_(id) {}

    SecretArray<16> secret_;
    Id invitation_id_;
};

// Reads the two pieces the caller split off a link: `id_text` is the path
// segment after "/i/", `fragment` the part from "#" on (the "#" may be
// left out). Every malformed piece: "E_INV_FORMAT".
Result<OpenedInvitation> open_link(std::string_view id_text, std::string_view fragment);

std::ostream& operator<<(std::ostream& os, const InviteUrl& v);
std::ostream& operator<<(std::ostream& os, const InvitationCreated& v);
std::ostream& operator<<(std::ostream& os, const PendingInviteEntry& v);
std::ostream& operator<<(std::ostream& os, const PendingInvites& v);
std::ostream& operator<<(std::ostream& os, const InvitationEvidence& v);
std::ostream& operator<<(std::ostream& os, const OpenedInvitation& v);
std::ostream& operator<<(std::ostream& os, const InvitationAcceptanceMaterial& v);

}  // namespace vault_core::invitation
