/*
 * Prepares and commits persona creations and profile updates against a CoreSession, and opens a
 * persona's profile. A creation draws a persona id and a fresh key, seals the profile at key and
 * profile version 1, and has the creator grant the key to itself. Its prepared value can yield a
 * pending_personas entry; its commit puts the key into the session and raises the persona's
 * watermarks. A profile update checks the session's key, role and version sequence, keeps the
 * profile kind and seals the new profile, and its commit raises only the profile version
 * watermark. Preparing only reads the session; committing changes it.
 */
#include "vault-core/src/persona.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/watermarks.hpp"

namespace vault_core {
namespace {

Id copy_id(IdView id) {
    Id out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

// The persona's key and profile versions against this device's watermarks;
// the raises they would make, which the caller may drop.
Result<std::vector<PreparedWatermarkUpdate>> check_persona_versions(const CoreSession& session, IdView persona_id,
                                                                    std::uint32_t cp_version,
                                                                    std::uint32_t profile_version) {
    // Both counters are checked in the single watermark row keyed by this persona's id.
    const Watermarks::CounterValue pairs[] = {{Counter::CpVersion, cp_version},
                                              {Counter::ProfileVersion, profile_version}};
    return session.watermarks().check_row({WatermarkKind::Persona, copy_id(persona_id)}, pairs);
}

// A `cp_version` read from the backend against the key the session holds.
Status check_key_version(const SessionCp& entry, std::uint32_t cp_version) {
    // Example: when the session holds version 2, a backend value of 3 gives GrantOldCp, 1 gives
    // GrantContext, and 2 passes.
    if (cp_version > entry.cp_version) return fail(VaultError::GrantOldCp);  // the session's key is older
    if (cp_version < entry.cp_version) return fail(VaultError::GrantContext);
    return {};
}

}  // namespace

namespace persona {

// The creator's role is never Viewer, which is the role entry_allowed refuses in a pending entry.
// A kind value outside the four listed cases ends in invariant_failure.
Role creator_role(profile::ProfileKind kind) {
    switch (kind) {
        case profile::ProfileKind::SelfProfile:
        case profile::ProfileKind::Connected:
            return Role::Owner;
        case profile::ProfileKind::Dependent:
        case profile::ProfileKind::ManagedAdult:
            return Role::Manager;
    }
    invariant_failure("unknown profile kind");
}

Result<SecretBytes> open_profile(const CoreSession& session, IdView persona_id,
                                 std::span<const std::uint8_t> profile_ct, std::uint32_t cp_version,
                                 std::uint32_t profile_version) {
    // Without a key for this persona in the session there is nothing to open with.
    const SessionCp* entry = session.cp_entry(persona_id);
    if (entry == nullptr) return fail(VaultError::GrantMissing);
    // A read raises nothing; the check only refuses versions already
    // superseded on this device.
    if (auto seen = check_persona_versions(session, persona_id, cp_version, profile_version); !seen) {
        return fail(seen.error());
    }
    if (auto key = check_key_version(*entry, cp_version); !key) return fail(key.error());
    // The envelope is opened against the persona id and both versions, so a profile sealed for
    // another persona or another version does not open.
    auto opened = profile::open(profile_ct, entry->cp, persona_id, cp_version, profile_version);
    if (!opened) return fail(opened.error());
    // Only the plaintext is returned; the kind that open reports is dropped.
    return std::move(opened->plaintext);
}

}  // namespace persona

Result<PreparedPersonaCreate> PreparedPersonaCreate::new_(const CoreSession& session, IdView family_id,
                                                          std::span<const std::uint8_t> profile_json,
                                                          std::uint64_t now) {
    // The profile is validated before any id or key is drawn, and validation supplies the kind
    // that decides the creator's role.
    auto kind = profile::validate(profile_json);
    if (!kind) return fail(kind.error());

    const Id persona_id = crypto::random::uuid_v4();
    // Held by value: every early return below wipes it.
    Key32 cp = Key32::random();

    // The profile is sealed at key version 1 and profile version 1, the same values pending_entry
    // stores as kEntryCpVersion and kEntryProfileVersion.
    auto profile_ct = envelope::aead::seal(cp, profile_json, Aad::Profile{persona_id, 1, 1});
    if (!profile_ct) return fail(profile_ct.error());

    // The creator grants the key to its own identity, as any member would
    // receive it.
    auto grant = grant::create(session.sk(), session.user_id(), session.pins(), session.own_keys(), family_id,
                               persona_id, persona::creator_role(*kind), 1, cp, now);
    if (!grant) return fail(grant.error());

    // Nothing in the session has changed yet; the prepared value keeps the key until commit.
    return PreparedPersonaCreate(std::move(*profile_ct), std::move(*grant), std::move(cp), persona_id,
                                 copy_id(family_id), *kind);
}

pending_personas::PendingPersonaEntry PreparedPersonaCreate::pending_entry() const {
    // created_by is taken from the grant's granter, so the entry satisfies entry_allowed's rule
    // that creator and granter are the same user.
    return pending_personas::PendingPersonaEntry{
        .persona_id = persona_id_,
        .family_id = family_id_,
        .created_by = grant_.grant.granter_user_id,
        .cp_version = pending_personas::kEntryCpVersion,
        .profile_version = pending_personas::kEntryProfileVersion,
        .format_version = pending_personas::kEntryFormatVersion,
        .profile_ct = profile_ct_,
        .grant = grant_,
    };
}

Status PreparedPersonaCreate::commit(CoreSession& session) && {
    // Consumed whatever the outcome: the key is wiped on every return.
    PreparedPersonaCreate self = std::move(*this);
    // The watermark check runs before put_cp, so a refusal leaves the session untouched; the
    // raises are applied only after the key is stored.
    auto raises = check_persona_versions(session, self.persona_id_, 1, 1);
    if (!raises) return fail(raises.error());
    session.put_cp(self.persona_id_, self.family_id_, self.grant_.grant.role, 1, std::move(self.cp_));
    for (const auto& raise : *raises) session.apply_watermark(raise);
    return {};
}

std::string PreparedPersonaCreate::debug() const {
    return "PreparedPersonaCreate(kind=" + std::string(profile::kind_name(kind_)) + ")";
}

std::ostream& operator<<(std::ostream& os, const PreparedPersonaCreate& p) { return os << p.debug(); }

Result<PreparedProfileUpdate> PreparedProfileUpdate::new_(const CoreSession& session, IdView persona_id,
                                                          std::span<const std::uint8_t> current_profile_ct,
                                                          std::uint32_t cp_version, std::uint32_t profile_version,
                                                          std::span<const std::uint8_t> new_profile_json,
                                                          std::uint32_t new_profile_version) {
    const SessionCp* entry = session.cp_entry(persona_id);
    if (entry == nullptr) return fail(VaultError::GrantMissing);
    // Only a refusal matters here; the commit raises the new profile version.
    if (auto seen = check_persona_versions(session, persona_id, cp_version, profile_version); !seen) {
        return fail(seen.error());
    }
    if (auto key = check_key_version(*entry, cp_version); !key) return fail(key.error());
    // Viewers may read a profile but not update it.
    if (entry->role == Role::Viewer) return fail(VaultError::Perm);
    // The new version must be exactly one more than the current: a current 4 requires a new 5. The
    // maximum current value is refused because adding one would overflow.
    if (profile_version == std::numeric_limits<std::uint32_t>::max() || new_profile_version != profile_version + 1) {
        return fail(VaultError::Arg);
    }

    auto new_kind = profile::validate(new_profile_json);
    if (!new_kind) return fail(new_kind.error());
    profile::ProfileKind current_kind;
    {
        // The current profile is opened only for its kind and wiped here.
        auto current = profile::open(current_profile_ct, entry->cp, persona_id, cp_version, profile_version);
        if (!current) return fail(current.error());
        current_kind = current->kind;
    }
    // An update cannot change the profile's kind, for example from Dependent to Connected.
    if (current_kind != *new_kind) return fail(VaultError::ProfileSchema);

    // The new profile is sealed under the same key and cp_version as the current one, with only
    // the profile version advanced.
    auto profile_ct = envelope::aead::seal(entry->cp, new_profile_json, Aad::Profile{persona_id, cp_version, new_profile_version});
    if (!profile_ct) return fail(profile_ct.error());
    return PreparedProfileUpdate(std::move(*profile_ct), copy_id(persona_id), cp_version, new_profile_version);
}

Status PreparedProfileUpdate::commit(CoreSession& session) && {
    PreparedProfileUpdate self = std::move(*this);
    // Between preparing and committing, the session's key for this persona may have been removed
    // or replaced, so it is checked again here.
    const SessionCp* entry = session.cp_entry(self.persona_id_);
    if (entry == nullptr) return fail(VaultError::GrantMissing);
    // Sealed under a key the session no longer holds.
    if (entry->cp_version != self.cp_version_) return fail(VaultError::GrantContext);
    // Only the profile version is raised here, because the key version did not change.
    const Watermarks::CounterValue pairs[] = {{Counter::ProfileVersion, self.new_profile_version_}};
    auto raises = session.watermarks().check_row({WatermarkKind::Persona, self.persona_id_}, pairs);
    if (!raises) return fail(raises.error());
    for (const auto& raise : *raises) session.apply_watermark(raise);
    return {};
}

std::string PreparedProfileUpdate::debug() const {
    return "PreparedProfileUpdate(new_profile_version=" + std::to_string(new_profile_version_) + ")";
}

std::ostream& operator<<(std::ostream& os, const PreparedProfileUpdate& p) { return os << p.debug(); }

}  // namespace vault_core
