/*
 * Creates and accepts persona grants. `create` requires the grantee to be pinned with the same
 * fingerprint, seals the persona key to the grantee's box key bound to persona, grantee, version
 * and role, then signs the encoded grant record. `accept` runs its checks in a fixed order:
 * addressee, signature (its own signing key for a self-grant, otherwise the granter's keys, pins
 * and rotation chain), current keys, persona and version, then opens the sealed key and proves it
 * by opening the profile. Pin changes go to a working copy that replaces the caller's pins only
 * after every check has passed.
 */
#include "vault-core/src/grant.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/sealed.hpp"

namespace vault_core {
namespace {

// Both views are 16 bytes, so comparing over the first range covers the second.
bool same_id(IdView a, IdView b) { return std::equal(a.begin(), a.end(), b.begin()); }

Id copy_id(IdView id) {
    Id out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

// Clamps at the maximum instead of wrapping, so a `now` near the top of the range cannot wrap to a
// small bound that would refuse every self-grant as future-dated.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The granter's signature over `message`: checked against its verified
// keys, this device's pin of it (on `pins`) and its rotation chain.
Status check_peer_signature(const GrantAcceptRequest& request, std::span<const std::uint8_t> message,
                            TofuPins& pins) {
    const GrantRecord& grant = request.grant;
    // The request has no granter keys only for a self-grant, which never reaches this path, so
    // their absence here is an argument error.
    if (!request.granter) return fail(VaultError::Arg);
    auto keys = request.granter->verify(grant.granter_user_id);
    if (!keys) return fail(keys.error());

    // May pin a granter seen for the first time; `pins` is the caller's working copy, so that pin
    // is dropped if a later check fails.
    auto outcome = pins.observe_peer(*keys, request.granter_rotations, request.now);
    if (!outcome) return fail(outcome.error());
    // After a compromise only grants from before it can be told apart from
    // the attacker's; the signature check below still refuses one made with
    // the revoked key.
    if (outcome->kind == ObserveOutcome::Kind::Compromised && grant.granted_at >= outcome->rotated_at) {
        // A grant stamped exactly at the compromise counts as after it: with rotated_at 1000,
        // granted_at 1000 is refused and 999 goes on to the signature check.
        return fail(VaultError::PeerUnverified);
    }

    // The chain picks out the key in force at `granted_at`, so a grant signed before a rotation
    // still verifies under the older key.
    auto chain = IdentityChain::verify(request.granter_rotations, *keys);
    if (!chain) return fail(chain.error());
    auto signature = chain->verify_signature_at(message, request.sig, grant.granted_at, request.now);
    if (!signature) {
        // Only a bad signature becomes the grant-specific code; other chain or time errors pass
        // through unchanged.
        return fail(signature.error() == VaultError::SigInvalid ? VaultError::GrantSig : signature.error());
    }
    return {};
}

}  // namespace

// Encodes the grant again, so the envelope carries exactly the bytes that were signed.
Result<std::vector<std::uint8_t>> GrantCreated::envelope() const {
    auto payload = grant.encode();
    if (!payload) return fail(payload.error());
    return envelope::signed_::encode_record(GrantRecord::kType, *payload, sig);
}

std::string GrantAccepted::debug() const {
    return "GrantAccepted(role=" + std::string(role_name(role)) + ", cp_version=" + std::to_string(cp_version) + ")";
}

std::ostream& operator<<(std::ostream& os, const GrantAccepted& g) { return os << g.debug(); }

namespace grant {

Result<GrantCreated> create(const SignKeyPair& sk, IdView granter_user_id, const TofuPins& pins,
                            const VerifiedIdentity& grantee, IdView family_id, IdView persona_id, Role role,
                            std::uint32_t cp_version, const Key32& cp, std::uint64_t granted_at) {
    // Version 0 is refused before any key is sealed.
    if (cp_version == 0) return fail(VaultError::Arg);
    // `pins` is only read here; a grantee with no pin or a different fingerprint is refused before
    // anything is sealed.
    if (!pins.allows_grant_to(grantee)) return fail(VaultError::PeerUnverified);

    const envelope::sealed::CpGrantContext context{
        .persona_id = copy_id(persona_id),
        .grantee_user_id = grantee.user_id,
        .cp_version = cp_version,
        .role = role,
    };
    // `accept` rebuilds this context from the record and the grantee's own id, so a key sealed for
    // another persona, grantee, version or role does not open.
    auto cp_grant = envelope::sealed::seal_cp_grant(grantee.ik_pub, context, cp);
    if (!cp_grant) return fail(cp_grant.error());

    // The signature starts empty and is set once the full record, including the sealed key, can be
    // encoded.
    GrantCreated created{
        .grant =
            GrantRecord{
                .family_id = copy_id(family_id),
                .persona_id = copy_id(persona_id),
                .granter_user_id = copy_id(granter_user_id),
                .grantee_user_id = grantee.user_id,
                .grantee_ik_pub = grantee.ik_pub,
                .grantee_sk_pub = grantee.sk_pub,
                .role = role,
                .cp_version = cp_version,
                .granted_at = granted_at,
                .cp_grant = std::move(*cp_grant),
            },
        .sig = {},
    };
    // The signature covers the encoded record; `accept` encodes the received record the same way
    // to check it.
    auto message = created.grant.encode();
    if (!message) return fail(message.error());
    created.sig = envelope::signed_::sign_message(*message, sk);
    return created;
}

Result<GrantAccepted> accept(const BoxKeyPair& ik, const SignKeyPair& sk, IdView user_id, TofuPins& pins,
                             const GrantAcceptRequest& request) {
    const GrantRecord& grant = request.grant;
    const GrantPersonaRow& persona = request.persona;

    // Checked first, so a grant addressed to someone else is refused before any signature work and
    // without touching any pin.
    if (!same_id(grant.grantee_user_id, user_id)) return fail(VaultError::GrantNotForMe);

    auto message = grant.encode();
    if (!message) return fail(message.error());

    // The granter may be seen for the first time here; its pin is kept only
    // when the whole acceptance succeeds.
    TofuPins working = pins;
    // For a self-grant the signature is checked against this user's own signing key; only a future
    // timestamp check stands in for the rotation chain.
    if (same_id(grant.granter_user_id, user_id)) {
        // With now = 1000, any granted_at above 1000 plus kClockSkewSeconds is refused as
        // future-dated.
        if (grant.granted_at > saturating_add(request.now, IdentityChain::kClockSkewSeconds)) {
            return fail(VaultError::SigFuture);
        }
        if (!envelope::signed_::verify_signature(*message, request.sig, sk.public_key())) return fail(VaultError::GrantSig);
    } else if (auto checked = check_peer_signature(request, *message, working); !checked) {
        return fail(checked.error());
    }

    // A grant sealed to keys this user has since rotated away from cannot be opened with the
    // current box key.
    if (grant.grantee_ik_pub != ik.public_key() || grant.grantee_sk_pub != sk.public_key()) {
        return fail(VaultError::GrantStaleKeys);
    }
    if (grant.family_id != persona.family_id || grant.persona_id != persona.persona_id) {
        return fail(VaultError::GrantContext);
    }
    // An older key version gets its own code; a version newer than the persona row does not match
    // the persona and counts as a context error.
    if (grant.cp_version < persona.cp_version) return fail(VaultError::GrantOldCp);
    if (grant.cp_version > persona.cp_version) return fail(VaultError::GrantContext);

    const envelope::sealed::CpGrantContext expected{
        .persona_id = grant.persona_id,
        .grantee_user_id = copy_id(user_id),
        .cp_version = grant.cp_version,
        .role = grant.role,
    };
    auto cp = envelope::sealed::open_cp_grant(grant.cp_grant, ik, expected);
    // A failed authentication means the sealed key was bound to another context, so it is reported
    // as such; other errors pass through.
    if (!cp) return fail(cp.error() == VaultError::AeadAuth ? VaultError::GrantContext : cp.error());

    // A key that does not open the persona's current profile is not the
    // persona's key; on failure `cp` is released, and so wiped, on return.
    auto opened = profile::open(persona.profile_ct, *cp, grant.persona_id, grant.cp_version, persona.profile_version);
    if (!opened) return fail(opened.error());

    // Every check has passed, so the working pins, with any first-time granter pin, now replace
    // the caller's.
    pins = std::move(working);
    return GrantAccepted{
        .persona_id = grant.persona_id,
        .cp = std::move(*cp),
        .profile = std::move(*opened),
        .cp_version = grant.cp_version,
        .profile_version = persona.profile_version,
        .role = grant.role,
    };
}

}  // namespace grant

}  // namespace vault_core
