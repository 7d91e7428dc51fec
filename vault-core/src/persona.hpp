#pragma once
// Personas: the people whose documents a family keeps. Each persona has a
// persona key CP, held by every member with a grant for it, and a profile
// sealed under CP (an AEAD envelope of type 8). `cp_version` counts the
// persona's keys, `profile_version` the profiles sealed under the current
// key; both start at 1.
//
// Creation and profile update are two-phase: `new_` computes the key, the
// envelopes and the records from the session without changing it; once the
// backend accepted them, `commit` applies the change to the session. A
// prepared value that is dropped instead wipes what it holds.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/grant.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/pending_personas.hpp"
#include "vault-core/src/profile/profile.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core {

namespace persona {

// The creator's own role in a new persona: the user and a connected adult
// own their persona; a dependant or a managed adult is managed.
Role creator_role(profile::ProfileKind kind);

// A persona's profile, opened under the session's key and checked. Checks in
// order: the session holds the persona's key ("E_GRANT_MISSING"); the
// versions against the watermarks, not raised ("E_ROLLBACK", "E_ARG" for 0);
// `cp_version` above the session's key ("E_GRANT_OLD_CP") or below it
// ("E_GRANT_CONTEXT"); the envelope ("E_PROFILE_AEAD", format errors); the
// text ("E_PROFILE_SCHEMA"). Any role may read.
Result<SecretBytes> open_profile(const CoreSession& session, IdView persona_id,
                                 std::span<const std::uint8_t> profile_ct, std::uint32_t cp_version,
                                 std::uint32_t profile_version);

}  // namespace persona

// A new persona: its key, its first profile under that key, and the
// creator's own grant of the key, waiting for the backend's inserts.
class PreparedPersonaCreate {
public:
    // Checks the profile ("E_PROFILE_SCHEMA"), draws a fresh persona id and
    // key, seals the profile (versions 1 and 1) and grants the key to the
    // session's own identity with the role the profile's kind gives, at
    // `now`. The session is only read.
    static Result<PreparedPersonaCreate> new_(const CoreSession& session, IdView family_id,
                                              std::span<const std::uint8_t> profile_json, std::uint64_t now);

    PreparedPersonaCreate(PreparedPersonaCreate&&) noexcept = default;
    PreparedPersonaCreate& operator=(PreparedPersonaCreate&&) noexcept = default;

    // The exact rows of this creation, for the pending list that lets it be
    // finished after a restart.
    pending_personas::PendingPersonaEntry pending_entry() const;

    // Takes the key into the session and raises the persona's key and
    // profile watermarks to 1. "E_ROLLBACK" when this device already saw a
    // later version of this persona id; the session is then unchanged.
    // Consumed either way; the key is wiped on failure.
    Status commit(CoreSession& session) &&;

    const std::vector<std::uint8_t>& profile_ct() const { return profile_ct_; }
    const GrantCreated& grant() const { return grant_; }
    const Id& persona_id() const { return persona_id_; }
    const Id& family_id() const { return family_id_; }
    profile::ProfileKind kind() const { return kind_; }

    // "PreparedPersonaCreate(kind=<name>)".
    std::string debug() const;

private:
    PreparedPersonaCreate(std::vector<std::uint8_t> profile_ct, GrantCreated grant, Key32 cp, const Id& persona_id,
                          const Id& family_id, profile::ProfileKind kind)
        : profile_ct_(std::move(profile_ct)),
          grant_(std::move(grant)),
          cp_(std::move(cp)),
          persona_id_(persona_id),
          family_id_(family_id),
          kind_(kind) {}

    std::vector<std::uint8_t> profile_ct_;
    GrantCreated grant_;
    Key32 cp_;
    Id persona_id_;
    Id family_id_;
    profile::ProfileKind kind_;
};
std::ostream& operator<<(std::ostream& os, const PreparedPersonaCreate& p);

// A persona's next profile, sealed under the key the session holds.
class PreparedProfileUpdate {
public:
    // Checks in order: the session holds the persona's key
    // ("E_GRANT_MISSING"); `cp_version` and `profile_version` against the
    // watermarks, not raised; `cp_version` against the session's key
    // ("E_GRANT_OLD_CP" above, "E_GRANT_CONTEXT" below); a viewer may not
    // update ("E_PERM"); `new_profile_version` must be `profile_version` + 1
    // ("E_ARG"); the new profile; the current profile opened; the kind may
    // not change ("E_PROFILE_SCHEMA"). Then the new profile is sealed.
    static Result<PreparedProfileUpdate> new_(const CoreSession& session, IdView persona_id,
                                              std::span<const std::uint8_t> current_profile_ct,
                                              std::uint32_t cp_version, std::uint32_t profile_version,
                                              std::span<const std::uint8_t> new_profile_json,
                                              std::uint32_t new_profile_version);

    // Raises the persona's profile watermark to the new version.
    // "E_GRANT_MISSING" when the session no longer holds the key,
    // "E_GRANT_CONTEXT" when its key version changed since `new_`, the
    // watermark's error otherwise; the session is then unchanged.
    Status commit(CoreSession& session) &&;

    const std::vector<std::uint8_t>& profile_ct() const { return profile_ct_; }
    const Id& persona_id() const { return persona_id_; }
    std::uint32_t cp_version() const { return cp_version_; }
    std::uint32_t new_profile_version() const { return new_profile_version_; }

    // "PreparedProfileUpdate(new_profile_version=N)".
    std::string debug() const;

private:
    PreparedProfileUpdate(std::vector<std::uint8_t> profile_ct, const Id& persona_id, std::uint32_t cp_version,
                          std::uint32_t new_profile_version)
        : profile_ct_(std::move(profile_ct)),
          persona_id_(persona_id),
          cp_version_(cp_version),
          new_profile_version_(new_profile_version) {}

    std::vector<std::uint8_t> profile_ct_;
    Id persona_id_;
    std::uint32_t cp_version_;
    std::uint32_t new_profile_version_;
};
std::ostream& operator<<(std::ostream& os, const PreparedProfileUpdate& p);

}  // namespace vault_core
