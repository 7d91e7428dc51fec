/*
 * Turns the session's current identity into the next identity version, either as a routine
 * rotation or as a compromise rotation. rotate::build checks the self grants and then makes
 * everything the new version needs: new IK and SK, the rotation record, the signed public-keys
 * record, the private bundle sealed under a given CC, and one re-grant per persona key. payload_of
 * copies those parts out for the backend, and adopt hands them to the session. A routine rotation
 * reuses the session's CC. A compromise rotation draws a new CC, wraps it under a new recovery
 * key, and can commit only after that key's confirmation has turned it into a
 * ReadyCompromiseRotation.
 */
#include "vault-core/src/identity_rotate.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "vault-core/src/derive.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core {
namespace rotate {

// A duplicate is refused before the session is consulted, so for [P, P] on a session holding P the
// error is E_ARG, not E_ID_ROTATE_INCOMPLETE.
Status validate_self_grants(const CoreSession& session, std::span<const SelfGrantExpectation> self_grants) {
    for (std::size_t i = 0; i < self_grants.size(); ++i) {
        const SelfGrantExpectation& g = self_grants[i];
        const auto earlier = self_grants.first(i);
        if (std::any_of(earlier.begin(), earlier.end(),
                        [&](const SelfGrantExpectation& e) { return e.persona_id == g.persona_id; })) {
            return fail(VaultError::Arg);
        }
        const SessionCp* held = session.cp_entry(g.persona_id);
        if (held == nullptr || held->role != g.role || held->cp_version != g.cp_version) {
            return fail(VaultError::IdRotateIncomplete);
        }
    }
    // Duplicates are already refused and every listed persona is held, so an equal count means
    // every held key was listed. Example: a session holding P and Q with the list [P] passes the
    // loop but fails here.
    if (self_grants.size() != session.cps().size()) return fail(VaultError::IdRotateIncomplete);
    return {};
}

Result<NewIdentity> build(const CoreSession& session, std::span<const SelfGrantExpectation> self_grants,
                          RotationReason reason, const Key32& cc, std::uint64_t now) {
    if (auto valid = validate_self_grants(session, self_grants); !valid) return fail(valid.error());
    const VerifiedIdentity& current = session.own_keys();
    // Both versions are checked so that the +1 below cannot wrap. The new version is counted from
    // own_keys, not from the session's own field.
    if (session.bundle_version() == std::numeric_limits<std::uint32_t>::max() ||
        current.bundle_version == std::numeric_limits<std::uint32_t>::max()) {
        return fail(VaultError::Arg);
    }
    const std::uint32_t new_version = current.bundle_version + 1;

    // Each call draws fresh pairs, so two builds from the same session never share keys.
    BoxKeyPair ik = BoxKeyPair::generate();
    SignKeyPair sk = SignKeyPair::generate();

    const IdentityRotation step{
        .user_id = session.user_id(),
        .old_bundle_version = current.bundle_version,
        .new_bundle_version = new_version,
        .old_ik_pub = current.ik_pub,
        .old_sk_pub = current.sk_pub,
        .new_ik_pub = ik.public_key(),
        .new_sk_pub = sk.public_key(),
        .reason = reason,
        .rotated_at = now,
    };
    // Signed by the current SK and the new SK, the record links old keys to new. verify_proof
    // later reads the old keys back out of such records.
    auto rotation = RotationRecord::sign(step, session.sk(), sk);
    if (!rotation) return fail(rotation.error());

    // The record is verified at once to get the VerifiedIdentity that pinning and granting need. A
    // failure here stops the build before any re-grant is made.
    auto keys = PublicKeysRecord::sign(session.user_id(), new_version, ik.public_key(), sk, now);
    if (!keys) return fail(keys.error());
    auto verified = keys->verify(session.user_id());
    if (!verified) return fail(verified.error());

    // Sealed under the CC the caller gave: the session's CC for a routine rotation, or the fresh
    // CC' for a compromise rotation.
    auto bundle = identity::private_bundle(cc, session.user_id(), new_version, ik, sk);
    if (!bundle) return fail(bundle.error());

    // Grant creation only hands keys to pinned identities; the new identity
    // is pinned in a list of its own that lives only for this loop.
    TofuPins new_identity_only;
    new_identity_only.pin_self(*verified, now);
    std::vector<GrantCreated> regrants;
    regrants.reserve(session.cps().size());
    // Each grant copies the entry's family, persona, role, version and key cp, and is signed by
    // the new SK. If one grant fails, the grants built so far are dropped with the vector.
    for (const SessionCp& entry : session.cps()) {
        auto created = grant::create(sk, session.user_id(), new_identity_only, *verified, entry.family_id,
                                     entry.persona_id, entry.role, entry.cp_version, entry.cp, now);
        if (!created) return fail(created.error());
        regrants.push_back(std::move(*created));
    }

    return NewIdentity{
        .ik = std::move(ik),
        .sk = std::move(sk),
        .rotation = *rotation,
        .keys = *keys,
        .verified = *verified,
        .private_bundle = std::move(*bundle),
        .regrants = std::move(regrants),
    };
}

// Pure copying, so every call gives the same payload. The compromise part stays empty here;
// ReadyCompromiseRotation::payload fills it in.
RotationPayload payload_of(const NewIdentity& identity) {
    RotationPayload out{
        .private_bundle = identity.private_bundle,
        .regrants = {},
        .ik_pub = identity.keys.payload.ik_pub,
        .sk_pub = identity.keys.payload.sk_pub,
        .keys_sig = identity.keys.keys_sig,
        .keys_created_at = identity.keys.payload.keys_created_at,
        .rotated_at = identity.rotation.payload.rotated_at,
        .sig_old = identity.rotation.sig_old,
        .sig_new = identity.rotation.sig_new,
        .bundle_version = identity.keys.payload.bundle_version,
        .reason = identity.rotation.payload.reason,
        .compromise = std::nullopt,
    };
    out.regrants.reserve(identity.regrants.size());
    for (const GrantCreated& g : identity.regrants) {
        out.regrants.push_back({g.grant.persona_id, g.grant.cp_version, g.grant.cp_grant, g.sig});
    }
    return out;
}

namespace {

// The session takes the new identity, with a new account key when given.
Status adopt(CoreSession& session, NewIdentity&& identity, std::optional<NewAccountKey> cc) {
    // The stored keys record is checked against the user of the session being committed to, before
    // that session takes anything.
    auto verified = identity.keys.verify(session.user_id());
    if (!verified) return fail(verified.error());
    // The rotation time becomes the adoption time. With cc empty, the session keeps its account
    // key.
    return session.adopt_identity(std::move(identity.ik), std::move(identity.sk),
                                  identity.keys.payload.bundle_version, *verified, std::move(cc),
                                  identity.rotation.payload.rotated_at);
}

}  // namespace

}  // namespace rotate

Result<PreparedIdentityRotation> PreparedIdentityRotation::routine(const CoreSession& session,
                                                                   std::span<const SelfGrantExpectation> self_grants,
                                                                   std::uint64_t now) {
    // The bundle is sealed under the session's current CC, so the existing recovery wrap still
    // opens the account key.
    auto identity = rotate::build(session, self_grants, RotationReason::Routine, session.cc(), now);
    if (!identity) return fail(identity.error());
    return PreparedIdentityRotation(std::move(*identity));
}

RotationPayload PreparedIdentityRotation::payload() const { return rotate::payload_of(identity_); }

Status PreparedIdentityRotation::commit(CoreSession& session) && {
    // Once moved into a local, the identity's secrets are destroyed when commit returns, whether
    // adopt succeeds or fails.
    PreparedIdentityRotation self = std::move(*this);
    return rotate::adopt(session, std::move(self.identity_), std::nullopt);
}

std::string PreparedIdentityRotation::debug() const {
    return "PreparedIdentityRotation(new_bundle_version=" + std::to_string(identity_.keys.payload.bundle_version) +
           ")";
}


std::ostream& operator<<(std::ostream& os, const PreparedIdentityRotation& p) { return os << p.debug(); }

namespace {

// Drops the session's own device and any repeat, keeping first-seen order. Example: [A, own, B, A]
// gives [A, B].
std::vector<Id> devices_to_revoke(std::span<const Id> active, const Id& own_device) {
    std::vector<Id> out;
    for (const Id& id : active) {
        if (id == own_device || std::find(out.begin(), out.end(), id) != out.end()) continue;
        out.push_back(id);
    }
    return out;
}

// Example: P as owner, Q as manager with an owner, and R as manager without one give P and R
// reinforced rotation and Q none. A given grant on Q, or on a persona missing from self_grants,
// gets not_rotated true; a grant on P gets false.
FollowUpPlan plan_follow_up(std::span<const SelfGrantExpectation> self_grants,
                            std::span<const ThirdPartyGrantRef> given_grants) {
    FollowUpPlan plan;
    plan.personas.reserve(self_grants.size());
    for (const SelfGrantExpectation& g : self_grants) {
        // Only an owner, or a manager where no owner exists, may rotate the
        // persona's key; anyone else can only tell the owner.
        const bool may_rotate = g.role == Role::Owner || (g.role == Role::Manager && !g.has_owner);
        plan.personas.push_back({g.role, g.persona_id,
                                 may_rotate ? std::optional(RotationMode::Reinforced) : std::nullopt});
    }
    plan.third_parties.reserve(given_grants.size());
    for (const ThirdPartyGrantRef& g : given_grants) {
        const bool rotated = std::any_of(plan.personas.begin(), plan.personas.end(), [&](const PersonaFollowUp& p) {
            return p.persona_id == g.persona_id && p.rotation == RotationMode::Reinforced;
        });
        plan.third_parties.push_back({g.persona_id, g.grantee_user_id, g.cp_version, g.role, !rotated});
    }
    return plan;
}

// The debug strings show only the new version, never key material.
std::string with_version(std::string_view type, const rotate::NewIdentity& identity) {
    return std::string(type) + "(new_bundle_version=" + std::to_string(identity.keys.payload.bundle_version) + ")";
}

}  // namespace

Result<PreparedCompromiseRotation> PreparedCompromiseRotation::compromise(
    const CoreSession& session, std::span<const SelfGrantExpectation> self_grants,
    std::span<const Id> active_device_ids, std::span<const ThirdPartyGrantRef> given_grants, std::uint64_t now) {
    // A bad list is refused here, before a fresh account key is drawn.
    if (auto valid = rotate::validate_self_grants(session, self_grants); !valid) return fail(valid.error());
    // CC' seals only the new bundle. The session keeps the old CC until commit.
    Key32 cc = Key32::random();
    auto identity = rotate::build(session, self_grants, RotationReason::Compromise, cc, now);
    if (!identity) return fail(identity.error());
    // Failing here drops the identity just built, together with its new keys.
    if (session.cr_version() == std::numeric_limits<std::uint32_t>::max()) return fail(VaultError::Arg);

    // The wrap binds CC' to the user id under the recovery key one version above the session's.
    auto recovery_key = recovery::PendingRecoveryKey::generate(session.cr_version() + 1);
    auto wrap_cr = recovery_key.wrap(cc, session.user_id());
    if (!wrap_cr) return fail(wrap_cr.error());

    return PreparedCompromiseRotation(rotate::CompromiseParts{
        .identity = std::move(*identity),
        .cc = std::move(cc),
        .recovery_key = std::move(recovery_key),
        .wrap_cr = std::move(*wrap_cr),
        .revoke_device_ids = devices_to_revoke(active_device_ids, session.device_id()),
        .follow_up = plan_follow_up(self_grants, given_grants),
    });
}

std::expected<ReadyCompromiseRotation, CompromiseNotConfirmed> PreparedCompromiseRotation::ready(
    const recovery::RecoveryConfirmed& confirmed) && {
    // The whole prepared value travels back inside the error, so the caller can show the code
    // again and retry with the right confirmation.
    if (!confirmed.matches(parts_.recovery_key)) {
        return std::unexpected(CompromiseNotConfirmed{VaultError::Arg, std::move(*this)});
    }
    // Only this method can build a ReadyCompromiseRotation, so a ready value exists only after a
    // matching confirmation.
    return ReadyCompromiseRotation(std::move(parts_));
}

std::string PreparedCompromiseRotation::debug() const {
    return with_version("PreparedCompromiseRotation", parts_.identity);
}

RotationPayload ReadyCompromiseRotation::payload() const {
    // This adds the compromise part to the shared parts: the CC' wrap, the devices to revoke and
    // the new recovery version.
    RotationPayload out = rotate::payload_of(parts_.identity);
    out.compromise = CompromisePayload{
        .wrap_cr = parts_.wrap_cr,
        .revoke_device_ids = parts_.revoke_device_ids,
        .cr_version = parts_.recovery_key.cr_version(),
    };
    return out;
}

Result<FollowUpPlan> ReadyCompromiseRotation::commit(CoreSession& session) && {
    // The parts move into a local, so CC' and the new keys die when commit returns, on success or
    // failure. The recovery version is read first because it goes into NewAccountKey.
    rotate::CompromiseParts parts = std::move(parts_);
    const std::uint32_t cr_version = parts.recovery_key.cr_version();
    auto adopted = rotate::adopt(session, std::move(parts.identity), NewAccountKey{std::move(parts.cc), cr_version});
    if (!adopted) return fail(adopted.error());
    // The follow-up plan comes back only when the session has adopted the identity.
    return std::move(parts.follow_up);
}

// The key is derived anew from CC' on each call and changes no state.
Key32 ReadyCompromiseRotation::new_k_local() const { return derive::k_local(parts_.cc); }

std::string ReadyCompromiseRotation::debug() const { return with_version("ReadyCompromiseRotation", parts_.identity); }

std::ostream& operator<<(std::ostream& os, const PreparedCompromiseRotation& p) { return os << p.debug(); }
std::ostream& operator<<(std::ostream& os, const ReadyCompromiseRotation& r) { return os << r.debug(); }

}  // namespace vault_core
