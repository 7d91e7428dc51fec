#pragma once
// Persona key rotation: a fresh key CP' (version n + 1) replaces CP
// (version n), and everything sealed under CP moves to CP': the DEK wrap of
// every document and trip part (the documents themselves are not
// re-encrypted), the profile, the grants of the members who keep access and
// the dormant emergency grants. Revoked users get no grant for CP'. The
// rotating user signs a CpRotation record naming both versions, the revoked
// users and the hash of the new grant set; the backend accepts the rotation
// as a whole, and only then does the session adopt CP'.
//
// Two-phase: `new_`, `trip::rekey_trip_parts` and
// `persona_rotate::regrant_emergency` only read the session; `commit` puts
// CP' into it. Dropping the prepared rotation wipes CP'.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/grant.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core {

// A grant that continues under the new key.
struct GrantKeep {
    // The grantee's current keys; the session's own for the rotating user.
    VerifiedIdentity grantee;
    Role role;
};

// One document of the persona with its current key wrap.
struct RotDoc {
    Id document_id;
    std::uint32_t dek_version;
    std::uint32_t cp_version;
    std::vector<std::uint8_t> dek_wrap;
};

// A document's DEK wrapped under the new key; `dek_version` is unchanged.
struct RotDekWrap {
    std::vector<std::uint8_t> dek_wrap;
    Id document_id;
    std::uint32_t dek_version;
    std::uint32_t cp_version;
};

// One trip part of the persona with its current key wrap.
struct RotTripPart {
    Id trip_part_id;
    std::vector<std::uint8_t> dek_wrap;
    std::uint32_t dek_version;
    std::uint32_t cp_version;
};

// A trip part's DEK wrapped under the new key; `dek_version` is unchanged.
struct RotTripDekWrap {
    std::vector<std::uint8_t> dek_wrap;
    Id trip_part_id;
    std::uint32_t dek_version;
    std::uint32_t cp_version;
};

// A dormant emergency grant to re-issue under the new key.
struct RotEmergencyGrant {
    VerifiedIdentity grantee;  // the emergency contact's current keys
    std::uint32_t cp_version;  // the key version the grant was made for
    Role role;
};

// What the caller asks to rotate, read from the backend.
struct PersonaRotationRequest {
    Id persona_id;
    std::uint32_t cp_version;       // must be the session's key version
    std::uint32_t profile_version;  // of `profile_ct`
    std::vector<std::uint8_t> profile_ct;
    bool has_owner;  // whether any grant of the persona has role Owner
    std::vector<GrantKeep> keep;
    std::vector<Id> revoked_user_ids;  // strictly ascending
    std::vector<RotDoc> documents;
    RotationMode mode;
    std::uint64_t now;  // `granted_at` of the new grants and `rotated_at`
};

// What the backend receives: copies, no key.
struct PersonaRotationPayload {
    std::vector<Id> revoked_user_ids;
    std::vector<RotDekWrap> dek_wraps;
    std::vector<std::uint8_t> profile_ct;
    std::vector<GrantCreated> grants;
    Id persona_id;
    std::array<std::uint8_t, 64> rotation_sig;
    std::array<std::uint8_t, 32> grant_set_hash;
    std::uint64_t rotated_at;
    std::uint32_t old_cp_version;
    std::uint32_t new_cp_version;
    std::uint32_t new_profile_version;
    RotationMode mode;
    bool set_rekey_pending;
};

class PreparedPersonaRotation;

namespace trip {
// The trip parts' DEKs re-wrapped under the rotation's new key, in input
// order. "E_GRANT_MISSING" without the persona's key, "E_GRANT_CONTEXT" when
// the session's key is not the rotation's old one, "E_ROTATE_STALE" for a
// part at another key version, a part listed twice or a wrap that does not
// open, "E_ARG" for a DEK that is not 32 bytes.
Result<std::vector<RotTripDekWrap>> rekey_trip_parts(const CoreSession& session, const PreparedPersonaRotation& rotation,
                                                     std::span<const RotTripPart> trip_parts);
}  // namespace trip

namespace persona_rotate {
// The dormant emergency grants re-issued under the new key, in input order
// (they are not part of the grant-set hash). Session checks as
// `rekey_trip_parts`; then per grant: another key version or a contact
// listed twice "E_ROTATE_STALE", role Owner or the rotating user "E_ARG";
// then the grants, whose errors are returned.
Result<std::vector<GrantCreated>> regrant_emergency(const CoreSession& session, const PreparedPersonaRotation& rotation,
                                                    std::span<const RotEmergencyGrant> grants, std::uint64_t now);
}  // namespace persona_rotate

class PreparedPersonaRotation {
public:
    // Checks in order, the first failure returned with everything made so
    // far wiped: the session holds the key ("E_GRANT_MISSING"); the versions
    // against the watermarks (not raised); `cp_version` is the session's
    // ("E_ROTATE_STALE"); permission (an owner, or a manager of a persona
    // without owner; else "E_PERM"); revoked ids strictly ascending, `keep`
    // grantees distinct and not revoked, the rotating user kept, at most one
    // owner kept, versions below their maximum ("E_ARG"); every document at
    // the key version, listed once and opening ("E_ROTATE_STALE"); the
    // current profile. Then CP' is drawn, the DEKs and the profile are
    // re-sealed, the kept grants re-issued and sorted by grantee, the grant
    // set hashed and the CpRotation record signed.
    static Result<PreparedPersonaRotation> new_(const CoreSession& session, const PersonaRotationRequest& request);

    PreparedPersonaRotation(PreparedPersonaRotation&&) noexcept = default;
    PreparedPersonaRotation& operator=(PreparedPersonaRotation&&) noexcept = default;

    PersonaRotationPayload payload() const;
    // The canonical CpRotation payload that `rotation_sig` signs.
    Result<std::vector<std::uint8_t>> rotation_message() const;

    // Puts CP' into the session at the new version and raises the persona's
    // key and profile watermarks. "E_GRANT_CONTEXT" when the session's key
    // is no longer the rotation's old one, the watermark's error otherwise;
    // the session is then unchanged and CP' wiped.
    Status commit(CoreSession& session) &&;

    const CpRotation& record() const { return record_; }
    std::span<const RotDekWrap> dek_wraps() const { return dek_wraps_; }
    const std::vector<std::uint8_t>& profile_ct() const { return profile_ct_; }
    // Ascending by grantee.
    std::span<const GrantCreated> grants() const { return grants_; }
    const Id& persona_id() const { return record_.persona_id; }
    const std::array<std::uint8_t, 64>& rotation_sig() const { return rotation_sig_; }
    const std::array<std::uint8_t, 32>& grant_set_hash() const { return record_.grant_set_hash; }
    std::uint64_t rotated_at() const { return record_.rotated_at; }
    std::uint32_t old_cp_version() const { return record_.old_cp_version; }
    std::uint32_t new_cp_version() const { return record_.new_cp_version; }
    std::uint32_t new_profile_version() const { return new_profile_version_; }
    RotationMode mode() const { return record_.mode; }
    bool set_rekey_pending() const { return record_.mode == RotationMode::Reinforced; }

    // "PreparedPersonaRotation(new_cp_version=N)".
    std::string debug() const;

private:
    PreparedPersonaRotation(CpRotation record, std::vector<RotDekWrap> dek_wraps, std::vector<std::uint8_t> profile_ct,
                            std::vector<GrantCreated> grants, const std::array<std::uint8_t, 64>& rotation_sig,
                            std::uint32_t new_profile_version, Key32 cp)
        : record_(std::move(record)),
          dek_wraps_(std::move(dek_wraps)),
          profile_ct_(std::move(profile_ct)),
          grants_(std::move(grants)),
          rotation_sig_(rotation_sig),
          new_profile_version_(new_profile_version),
          cp_(std::move(cp)) {}

    friend Result<std::vector<RotTripDekWrap>> trip::rekey_trip_parts(const CoreSession&,
                                                                      const PreparedPersonaRotation&,
                                                                      std::span<const RotTripPart>);
    friend Result<std::vector<GrantCreated>> persona_rotate::regrant_emergency(const CoreSession&,
                                                                               const PreparedPersonaRotation&,
                                                                               std::span<const RotEmergencyGrant>,
                                                                               std::uint64_t);

    // Holds the persona and family ids, both versions, the mode, the
    // revoked ids, the grant-set hash and the time.
    CpRotation record_;
    std::vector<RotDekWrap> dek_wraps_;
    std::vector<std::uint8_t> profile_ct_;
    std::vector<GrantCreated> grants_;
    std::array<std::uint8_t, 64> rotation_sig_;
    std::uint32_t new_profile_version_;
    Key32 cp_;  // CP'
};
std::ostream& operator<<(std::ostream& os, const PreparedPersonaRotation& p);

}  // namespace vault_core
