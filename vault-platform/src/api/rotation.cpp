// Persona key rotation: a new persona key CP' replaces CP, and everything
// under CP moves to it in one prepared change: the DEK wraps of the
// persona's documents and trip parts, its profile, a new grant to every
// holder that keeps access, and the dormant emergency grants. Revoked users
// get nothing under CP'. The caller sends the whole result to the backend in
// one request; the session adopts CP' only at `prepared_commit`.
//
// The steps run in a fixed order so that every refusal is the same whatever
// else is wrong: the arguments first, then the peers' pins (kept even when
// the rotation later fails or is aborted), then the core's rules on the
// session as the caller described it, then the registration, refused when
// the session changed meanwhile.

#include <algorithm>
#include <utility>
#include <vector>

#include "vault-core/src/persona_rotate.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using vault_core::CoreSession;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A peer's keys checked as the identity of the user the caller names for
// them, with its rotation chain.
struct ObservedPeer {
    vault_core::VerifiedIdentity keys;
    std::vector<vault_core::RotationRecord> chain;
};

PResult<vault_core::VerifiedIdentity> verify_as(const PublicKeysRow& row, const vault_core::Id& user) {
    auto record = to_core(row);
    if (!record) return std::unexpected(record.error());
    return from_core(record->verify(user));
}

// What the core's rules make of the request, outside the registry lock
// until it is registered.
struct Computed {
    vault_core::PreparedPersonaRotation rotation;
    std::vector<vault_core::RotTripDekWrap> trip_wraps;
    std::vector<vault_core::GrantCreated> regrants;
};

}  // namespace

PResult<PersonaRotationPrepared> VaultPlatform::persona_prepare_rotation(Handle session, const PersonaRotationIn& req) {
    auto persona = uuid::parse(req.persona_id);
    if (!persona) return std::unexpected(persona.error());
    auto mode = rotation::mode_of(req.mode);
    if (!mode) return std::unexpected(mode.error());

    // Sorted here; a repeated id is left for the rule to refuse.
    std::vector<vault_core::Id> revoked;
    revoked.reserve(req.revoked_user_ids.size());
    for (const auto& text : req.revoked_user_ids) {
        auto id = uuid::parse(text);
        if (!id) return std::unexpected(id.error());
        revoked.push_back(*id);
    }
    std::ranges::sort(revoked);

    std::vector<vault_core::RotDoc> documents;
    documents.reserve(req.documents.size());
    for (const auto& d : req.documents) {
        auto id = uuid::parse(d.document_id);
        if (!id) return std::unexpected(id.error());
        documents.push_back(vault_core::RotDoc{*id, d.dek_version, d.cp_version, d.dek_wrap});
    }
    std::vector<vault_core::RotTripPart> trip_parts;
    trip_parts.reserve(req.trip_parts.size());
    for (const auto& t : req.trip_parts) {
        auto id = uuid::parse(t.trip_part_id);
        if (!id) return std::unexpected(id.error());
        trip_parts.push_back(vault_core::RotTripPart{*id, t.dek_wrap, t.dek_version, t.cp_version});
    }

    std::vector<ObservedPeer> contacts;
    std::vector<vault_core::Id> contact_ids;
    contacts.reserve(req.emergency_regrants.size());
    contact_ids.reserve(req.emergency_regrants.size());
    for (const auto& e : req.emergency_regrants) {
        auto grantee = uuid::parse(e.grantee_user_id);
        if (!grantee) return std::unexpected(grantee.error());
        auto keys = verify_as(e.keys, *grantee);
        if (!keys) return std::unexpected(keys.error());
        auto chain = to_core_chain(e.rotations);
        if (!chain) return std::unexpected(chain.error());
        auto contact = uuid::parse(e.contact_id);
        if (!contact) return std::unexpected(contact.error());
        contacts.push_back(ObservedPeer{*keys, std::move(*chain)});
        contact_ids.push_back(*contact);
    }
    for (std::size_t i = 1; i < contact_ids.size(); ++i) {
        const auto end = contact_ids.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::find(contact_ids.begin(), end, contact_ids[i]) != end) {
            return platform_fail(VaultError::RotateStale, "contact_id");
        }
    }

    // Indexed like `req.keep`; empty for the entries without keys.
    std::vector<std::optional<ObservedPeer>> kept(req.keep.size());
    for (std::size_t i = 0; i < req.keep.size(); ++i) {
        const KeepGrantIn& k = req.keep[i];
        if (!k.keys) continue;
        auto record = to_core(*k.keys);
        if (!record) return std::unexpected(record.error());
        auto grantee = uuid::parse(k.grantee_user_id);
        if (!grantee) return std::unexpected(grantee.error());
        auto keys = from_core(record->verify(*grantee));
        if (!keys) return std::unexpected(keys.error());
        auto chain = to_core_chain(k.rotations);
        if (!chain) return std::unexpected(chain.error());
        kept[i] = ObservedPeer{*keys, std::move(*chain)};
    }

    // The pins first, in their own step: a grant below is made only to keys
    // the session trusts. Pins learnt before a refusal stay in the session.
    auto observed = registry_.mutate(session, [&](CoreSession& s) -> PStatus {
        auto observe = [&](const ObservedPeer& peer) -> PStatus {
            if (peer.keys.user_id == s.user_id()) return {};
            if (auto seen = s.pins().observe_peer(peer.keys, peer.chain, req.now); !seen) {
                return std::unexpected(PlatformError::from(seen.error()));
            }
            return {};
        };
        for (const auto& peer : kept) {
            if (!peer) continue;
            if (auto r = observe(*peer); !r) return r;
        }
        for (const auto& peer : contacts) {
            if (auto r = observe(peer); !r) return r;
        }
        return {};
    });
    if (!observed) return std::unexpected(observed.error());

    auto generation = registry_.generation(session);
    if (!generation) return std::unexpected(generation.error());

    auto computed = registry_.read(session, [&](const CoreSession& s) -> PResult<Computed> {
        vault_core::PersonaRotationRequest request{};
        request.persona_id = *persona;
        request.cp_version = req.cp_version;
        request.profile_version = req.profile_version;
        request.profile_ct = req.profile_ct;
        request.has_owner = req.has_owner;
        request.keep.reserve(req.keep.size());
        for (std::size_t i = 0; i < req.keep.size(); ++i) {
            auto grantee = uuid::parse(req.keep[i].grantee_user_id);
            if (!grantee) return std::unexpected(grantee.error());
            const auto role = types::role_to_core(req.keep[i].role);
            if (kept[i]) {
                request.keep.push_back(vault_core::GrantKeep{kept[i]->keys, role});
            } else if (*grantee == s.user_id()) {
                // The rotating user's own grant goes to the identity the
                // session holds now.
                request.keep.push_back(vault_core::GrantKeep{s.own_keys(), role});
            } else {
                return platform_fail(VaultError::Arg, "keys");
            }
        }
        request.revoked_user_ids = revoked;
        request.documents = documents;
        request.mode = *mode;
        request.now = req.now;

        auto rotation = vault_core::PreparedPersonaRotation::new_(s, request);
        if (!rotation) return std::unexpected(PlatformError::from(rotation.error()));
        auto trip_wraps = vault_core::trip::rekey_trip_parts(s, *rotation, trip_parts);
        if (!trip_wraps) return std::unexpected(PlatformError::from(trip_wraps.error()));
        std::vector<vault_core::RotEmergencyGrant> emergency;
        emergency.reserve(contacts.size());
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            const auto& e = req.emergency_regrants[i];
            emergency.push_back(
                vault_core::RotEmergencyGrant{contacts[i].keys, e.cp_version, types::role_to_core(e.role)});
        }
        auto regrants = vault_core::persona_rotate::regrant_emergency(s, *rotation, emergency, req.now);
        if (!regrants) return std::unexpected(PlatformError::from(regrants.error()));
        return Computed{std::move(*rotation), std::move(*trip_wraps), std::move(*regrants)};
    });
    if (!computed) return std::unexpected(computed.error());

    const vault_core::PersonaRotationPayload payload = computed->rotation.payload();
    PersonaRotationPrepared out;
    out.persona_id = uuid::format(payload.persona_id);
    out.old_cp_version = payload.old_cp_version;
    out.new_cp_version = payload.new_cp_version;
    out.mode = rotation::mode_str(payload.mode);
    for (const auto& id : payload.revoked_user_ids) out.revoked_user_ids.push_back(uuid::format(id));
    for (const auto& w : payload.dek_wraps) {
        out.dek_wraps.push_back(RotDekWrapOut{uuid::format(w.document_id), w.dek_version, w.cp_version, w.dek_wrap});
    }
    for (auto& w : computed->trip_wraps) {
        out.dek_wraps.push_back(
            RotDekWrapOut{uuid::format(w.trip_part_id), w.dek_version, w.cp_version, std::move(w.dek_wrap)});
    }
    out.profile_ct = payload.profile_ct;
    out.profile_version = payload.new_profile_version;
    for (const auto& g : payload.grants) out.grants.push_back(from_core(g.grant, g.sig));
    out.rotation_sig = bytes_of(payload.rotation_sig);
    out.grant_set_hash = bytes_of(payload.grant_set_hash);
    out.rotated_at = payload.rotated_at;
    out.set_rekey_pending = payload.set_rekey_pending;
    for (std::size_t i = 0; i < computed->regrants.size(); ++i) {
        const auto& g = computed->regrants[i];
        out.emergency_regrants.push_back(EmergencyRegrantOut{
            uuid::format(contact_ids[i]), bytes_of(g.grant.grantee_ik_pub), bytes_of(g.grant.grantee_sk_pub),
            g.grant.granted_at, g.grant.cp_grant, bytes_of(g.sig)});
    }

    // The trip-part wraps and emergency grants went to the caller only; the
    // entry keeps the rotation itself, with CP'.
    auto handle = registry_.prepare(session, *generation, [&](CoreSession&) -> PResult<PreparedOp> {
        return PreparedOp(PreparedKind::PersonaRotation, std::move(computed->rotation));
    });
    if (!handle) return std::unexpected(handle.error());
    out.prepared = *handle;
    return out;
}

}  // namespace vault_platform
