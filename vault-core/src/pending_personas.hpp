#pragma once
// Persona creations the backend has not confirmed yet. Creating a persona
// takes two backend inserts (the persona row, then its initial grant); if
// the application stops in between, this device must finish the creation
// later with exactly the same bytes, or notice that the backend holds
// something else. Each entry keeps those exact rows.
//
// The list lives in the local state of one user on one device, sealed under
// K_local as the local-state envelope of kind 8. Its payload is the
// canonical message "tk1/local/pending-persona-grants", version 1, holding
// the entries in strictly ascending persona id order. A stored list is never
// empty: the empty list is the absence of the envelope.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/canon/encoder.hpp"
#include "vault-core/src/canon/reader.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/grant.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/profile/profile.hpp"

namespace vault_core::pending_personas {

inline constexpr std::string_view kDomain = "tk1/local/pending-persona-grants";
inline constexpr std::uint8_t kVersion = 1;
// The local-state kind the sealed list is bound to.
inline constexpr std::uint8_t kLocalStateKind = 8;

// An entry's bounds that no persona creation breaks.
inline constexpr std::uint32_t kEntryCpVersion = 1;
inline constexpr std::uint32_t kEntryProfileVersion = 1;
inline constexpr std::uint8_t kEntryFormatVersion = 1;
inline constexpr std::size_t kMinProfileCtBytes = 1 + envelope::aead::kOverheadBytes;  // a 1-byte profile
inline constexpr std::size_t kMaxProfileCtBytes = profile::max_profile_bytes + envelope::aead::kOverheadBytes;

// The exact rows of one persona creation. The grant's family id, persona id
// and key version are the entry's own; they are stored once.
struct PendingPersonaEntry {
    Id persona_id;
    Id family_id;
    Id created_by;
    std::uint32_t cp_version;
    std::uint32_t profile_version;
    std::uint8_t format_version;
    std::vector<std::uint8_t> profile_ct;  // the type-8 profile envelope
    GrantCreated grant;  // the initial grant's columns and signature

    // The entry's fields in stored order (377 bytes plus the profile
    // envelope).
    void encode_into(canon::Encoder& enc) const;
    // Reads the fields back: "E_CANON_TRUNCATED" past the end, "E_CANON_ENUM"
    // for a role byte outside 1 to 3. The byte strings are copied out.
    static PendingPersonaEntry decode_from(canon::Reader& r);

    // Every field and the grant's columns and signature.
    friend bool operator==(const PendingPersonaEntry& a, const PendingPersonaEntry& b);
};

// The backend's persona row, as the platform reads it back.
struct RemotePersona {
    Id persona_id;
    Id family_id;
    Id created_by;
    std::uint32_t cp_version;
    std::uint32_t profile_version;
    std::uint8_t format_version;
    std::vector<std::uint8_t> profile_ct;
    // The persona is being deleted, or its account is in its grace period.
    bool deleting;
};

// The next step for a pending creation; the codes are those the platform
// reports.
enum class PendingPersonaAction : std::uint8_t {
    InsertPersona = 0,  // neither row is there: insert the persona, then the grant
    InsertGrant = 1,    // the persona row is there as prepared; insert the grant
    Accept = 2,         // both rows are there as prepared; the creation can commit
    Conflict = 3,       // the backend holds other rows under this persona id
    Wait = 4,           // the persona is being deleted, or the grant shows before its persona
};

class PendingPersonaGrants {
public:
    PendingPersonaGrants() = default;

    // Opens the kind-8 envelope of this user and device (envelope errors
    // come back unchanged: "E_AEAD_AUTH" for another key, user, device or
    // kind), then `decode`s it. The plaintext is wiped either way.
    static Result<PendingPersonaGrants> open(std::span<const std::uint8_t> envelope, const Key32& k_local,
                                             IdView user_id, IdView device_id);
    // `encode`, then the kind-8 envelope under K_local; "E_ENV_TOO_LARGE"
    // above the local-state limit.
    Result<std::vector<std::uint8_t>> seal(const Key32& k_local, IdView user_id, IdView device_id) const;

    // Reads a payload stored for `user_id`. Canonical errors in reading
    // order; then an empty list, or any entry that no persona creation of
    // this user makes (a viewer grant, versions other than 1, a profile
    // envelope outside 47 to 16430 bytes, a grant envelope other than 143
    // bytes, another user as creator, granter or grantee), fails the whole
    // list with "E_ARG".
    static Result<PendingPersonaGrants> decode(std::span<const std::uint8_t> payload, IdView user_id);
    // The canonical payload. An empty list, more than 65535 entries, or an
    // entry whose grant names another family, persona or key version than
    // the entry (it could not be stored once): "E_ARG"; ids not strictly
    // ascending: "E_CANON_ORDER".
    Result<std::vector<std::uint8_t>> encode() const;

    // The entry replaces any entry of its persona id, at its sorted place.
    PendingPersonaGrants with(PendingPersonaEntry entry) &&;
    // Every entry of that persona id removed; an absent id is no error.
    PendingPersonaGrants without(IdView persona_id) &&;

    std::span<const PendingPersonaEntry> entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    explicit PendingPersonaGrants(std::vector<PendingPersonaEntry> entries) : entries_(std::move(entries)) {}

    // Ascending by persona id, no id twice.
    std::vector<PendingPersonaEntry> entries_;
};

// Compares an entry with what the backend returned for its persona id, byte
// for byte: a persona row matches when its ids, versions and profile
// envelope are the entry's (`deleting` is not compared); a grant matches
// when every column and the signature are the entry's.
PendingPersonaAction reconcile(const PendingPersonaEntry& entry, const std::optional<RemotePersona>& remote_persona,
                               const std::optional<GrantCreated>& remote_grant);

}  // namespace vault_core::pending_personas
