// Personas, grants and fingerprints: creating personas and updating their
// profiles as two-phase operations, granting a persona's key to a pinned
// peer, accepting a grant, and showing and checking fingerprints.

#include "vault-core/src/persona.hpp"

#include <optional>
#include <string>
#include <utility>

#include "vault-core/src/canon/text.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/peer_keys.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using vault_core::CoreSession;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PStatus VaultPlatform::change_pins_and_write(Handle session, const std::function<PStatus(CoreSession&)>& change) {
    // Sealed and written in one registry step (registry, then database): a
    // key-replacing commit of another session of the user writes its state
    // and closes this session under the same lock, so pins sealed here under
    // the replaced key can never land after that write.
    auto written = registry_.mutate(session, [&](CoreSession& s) -> PResult<PStatus> {
        if (auto r = change(s); !r) return std::unexpected(r.error());
        // A sealing failure keeps the pin change in the session; the
        // generation does not move.
        auto sealed = api::seal_local_state(s);
        if (!sealed) return std::unexpected(sealed.error());
        if (pauses_.pins_sealed) pauses_.pins_sealed();
        // A failed write keeps the change in the session (the generation
        // moves), and the next write of the pins stores it.
        return db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace);
    });
    if (!written) return std::unexpected(written.error());
    return *written;
}

PResult<GrantRow> VaultPlatform::grant_create(Handle session, std::string_view persona_id, const PublicKeysRow& grantee,
                                              std::span<const RotationRow> grantee_rotations, RoleOut role,
                                              std::uint64_t now) {
    auto persona = uuid::parse(persona_id);
    if (!persona) return std::unexpected(persona.error());
    auto keys = api::check_keys_row(grantee);
    if (!keys) return std::unexpected(keys.error());
    auto chain = api::rotation_list(grantee_rotations);
    if (!chain) return std::unexpected(chain.error());

    // The closure may pin the grantee and then fail to grant: the pin stays
    // in the session (and mutate leaves the generation), as a first contact
    // or a verified rotation it is trusted either way.
    return registry_.mutate(session, [&](CoreSession& s) -> PResult<GrantRow> {
        // A compromise in the chain is no error here: the pin stays on the
        // old keys and the grant below is refused.
        if (auto seen = s.pins().observe_peer(*keys, *chain, now); !seen) {
            return std::unexpected(PlatformError::from(seen.error()));
        }
        auto created = s.create_grant(*keys, *persona, types::role_to_core(role), now);
        if (!created) return std::unexpected(PlatformError::from(created.error()));
        return from_core(created->grant, created->sig);
    });
}

PResult<std::string> VaultPlatform::own_fingerprint(Handle session) {
    return registry_.read(
        session, [](const CoreSession& s) -> PResult<std::string> { return api::fingerprint_text(s.own_keys()); });
}

PStatus VaultPlatform::peer_verify_oob(Handle session, const PublicKeysRow& peer, std::string_view typed,
                                       std::uint64_t now) {
    auto keys = api::check_keys_row(peer);
    if (!keys) return std::unexpected(keys.error());
    return change_pins_and_write(
        session, [&](CoreSession& s) -> PStatus { return from_core(s.pins().oob_verify(*keys, typed, now)); });
}

PResult<GrantAcceptPrepared> VaultPlatform::grant_prepare_accept(Handle session, const GrantRow& grant,
                                                                 const PersonaRowIn& persona,
                                                                 const std::optional<PublicKeysRow>& granter,
                                                                 std::span<const RotationRow> granter_rotations,
                                                                 std::uint64_t now) {
    vault_core::GrantAcceptRequest request{};
    VAULT_TRY_SET(request.grant, to_core(grant));
    request.sig = grant.sig;
    VAULT_TRY_SET(request.persona.family_id, uuid::parse(persona.family_id));
    VAULT_TRY_SET(request.persona.persona_id, uuid::parse(persona.persona_id));
    request.persona.cp_version = persona.cp_version;
    request.persona.profile_version = persona.profile_version;
    request.persona.profile_ct = persona.profile_ct;
    if (granter) {
        // Its self-signature is checked by the acceptance rule.
        VAULT_TRY_SET(request.granter, to_core(*granter));
    }
    VAULT_TRY_SET(request.granter_rotations, api::rotation_list(granter_rotations));
    request.now = now;

    auto prepared = registry_.prepare(session, std::nullopt, [&](CoreSession& s) -> PResult<PreparedOp> {
        auto accepted = s.prepare_grant(request);
        if (!accepted) return std::unexpected(PlatformError::from(accepted.error()));
        return PreparedOp(PreparedKind::GrantAcceptance, std::move(*accepted));
    });
    if (!prepared) return std::unexpected(prepared.error());
    return GrantAcceptPrepared{*prepared, grant.persona_id, grant.role, grant.cp_version};
}

PResult<SecureText> VaultPlatform::persona_open_profile(Handle session, std::string_view persona_id,
                                                        std::span<const std::uint8_t> profile_ct,
                                                        std::uint32_t cp_version, std::uint32_t profile_version) {
    auto persona = uuid::parse(persona_id);
    if (!persona) return std::unexpected(persona.error());
    return registry_.read(session, [&](const CoreSession& s) -> PResult<SecureText> {
        auto opened = vault_core::persona::open_profile(s, *persona, profile_ct, cp_version, profile_version);
        if (!opened) return std::unexpected(PlatformError::from(opened.error()));
        const auto bytes = opened->span();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!vault_core::canon::is_valid_utf8(text)) return platform_fail(VaultError::ProfileSchema, "utf-8");
        return SecureText::from_text(text);
    });  // the guarded plaintext is wiped here
}

PResult<PersonaPrepared> VaultPlatform::persona_prepare_create(Handle session, std::string_view family_id,
                                                               std::string_view profile_json, std::uint64_t now) {
    auto family = uuid::parse(family_id);
    if (!family) return std::unexpected(family.error());

    PersonaPrepared out;
    auto prepared = registry_.prepare(session, std::nullopt, [&](CoreSession& s) -> PResult<PreparedOp> {
        auto created = vault_core::PreparedPersonaCreate::new_(s, *family, text_bytes(profile_json), now);
        if (!created) return std::unexpected(PlatformError::from(created.error()));
        // On disk before the handle exists: a creation interrupted from here
        // on can be resumed from the pending list.
        if (auto r = persist_pending_persona(s, created->pending_entry()); !r) return std::unexpected(r.error());

        out.persona_id = uuid::format(created->persona_id());
        out.family_id = uuid::format(created->family_id());
        out.kind = types::profile_kind_from_core(created->kind());
        out.profile_ct = created->profile_ct();
        auto envelope = created->grant().envelope();
        if (!envelope) return std::unexpected(PlatformError::from(envelope.error()));
        out.grant_envelope = std::move(*envelope);
        out.grant = from_core(created->grant().grant, created->grant().sig);
        out.cp_version = created->grant().grant.cp_version;
        out.profile_version = vault_core::pending_personas::kEntryProfileVersion;
        return PreparedOp(PreparedKind::PersonaCreate, std::move(*created));
    });
    if (!prepared) return std::unexpected(prepared.error());
    out.prepared = *prepared;
    return out;
}

PResult<ProfileUpdatePrepared> VaultPlatform::persona_prepare_profile_update(
    Handle session, std::string_view persona_id, std::span<const std::uint8_t> current_profile_ct,
    std::uint32_t cp_version, std::uint32_t current_profile_version, std::string_view new_profile_json,
    std::uint32_t new_profile_version) {
    auto persona = uuid::parse(persona_id);
    if (!persona) return std::unexpected(persona.error());

    ProfileUpdatePrepared out{0, std::string(persona_id), {}, new_profile_version};
    auto prepared = registry_.prepare(session, std::nullopt, [&](CoreSession& s) -> PResult<PreparedOp> {
        auto update = vault_core::PreparedProfileUpdate::new_(s, *persona, current_profile_ct, cp_version,
                                                              current_profile_version, text_bytes(new_profile_json),
                                                              new_profile_version);
        if (!update) return std::unexpected(PlatformError::from(update.error()));
        out.profile_ct = update->profile_ct();
        return PreparedOp(PreparedKind::ProfileUpdate, std::move(*update));
    });
    if (!prepared) return std::unexpected(prepared.error());
    out.prepared = *prepared;
    return out;
}

}  // namespace vault_platform
