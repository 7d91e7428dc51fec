/*
 * Builds a persona key rotation in two steps without changing the session until the end.
 * `PreparedPersonaRotation::new_` checks the request against the session's key entry and
 * watermarks, opens every document DEK and the profile under the old key, then draws the new key
 * and re-seals them, re-issues and sorts the kept grants, hashes the grant set and signs the
 * CpRotation record. While the prepared value still holds the new key, `trip::rekey_trip_parts`
 * and `persona_rotate::regrant_emergency` use it to re-wrap trip parts and re-issue emergency
 * grants. Both require the session to still hold the old key version, so they must run before
 * `commit`. `commit` swaps the key into the session and applies the watermark raises.
 */
#include "vault-core/src/persona_rotate.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/profile/profile.hpp"
#include "vault-core/src/watermarks.hpp"

namespace vault_core {
namespace {

// The upper bound checked before a version is incremented, so `n + 1` cannot wrap to 0.
constexpr std::uint32_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kDekBytes = 32;

// A DEK opened from its wrap under the current key. A wrap that does not
// open means the caller's rows are not those of this key.
Result<SecretBytes> unwrap_dek(const Key32& cp, std::span<const std::uint8_t> dek_wrap, IdView item_id,
                               IdView persona_id, std::uint32_t cp_version, std::uint32_t dek_version) {
    // The associated data binds the item id, persona id, key version and DEK version, so a wrap
    // copied from another item or version does not open.
    auto dek = envelope::aead::open(dek_wrap, cp, Aad::DekWrap{item_id, persona_id, cp_version, dek_version});
    if (!dek) return fail(VaultError::RotateStale);
    // A wrap that opens but does not hold a 32-byte DEK is a malformed row, not a stale one, hence
    // "E_ARG".
    if (dek->size() != kDekBytes) return fail(VaultError::Arg);
    return dek;
}

Result<std::vector<std::uint8_t>> wrap_dek(const Key32& cp, const SecretBytes& dek, IdView item_id, IdView persona_id,
                                           std::uint32_t cp_version, std::uint32_t dek_version) {
    return envelope::aead::seal(cp, dek.span(), Aad::DekWrap{item_id, persona_id, cp_version, dek_version});
}

// Byte-wise lexicographic order on ids; sorting and every later binary search must use this same
// order.
bool id_less(const Id& a, const Id& b) { return std::ranges::lexicographical_compare(a, b); }

// The ids that occur more than once, sorted.
std::vector<Id> repeated_ids(std::span<const RotDoc> documents) {
    // Example: ids A, B, A sort to A, A, B and give [A]; A, A, A also gives [A] once, because of
    // the `back()` check.
    std::vector<Id> ids;
    ids.reserve(documents.size());
    for (const auto& d : documents) ids.push_back(d.document_id);
    std::ranges::sort(ids, id_less);
    std::vector<Id> repeated;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] == ids[i - 1] && (repeated.empty() || repeated.back() != ids[i])) repeated.push_back(ids[i]);
    }
    return repeated;
}

// The session's key for a prepared rotation's persona, still at the
// rotation's old version.
Result<const SessionCp*> rotating_key(const CoreSession& session, const PreparedPersonaRotation& rotation) {
    // Shared by the trip and emergency helpers; after `commit` the version is the new one, so
    // calling them then returns "E_GRANT_CONTEXT".
    const SessionCp* entry = session.cp_entry(rotation.persona_id());
    if (entry == nullptr) return fail(VaultError::GrantMissing);
    if (entry->cp_version != rotation.old_cp_version()) return fail(VaultError::GrantContext);
    return entry;
}

// The keep list's rules, before any key is touched.
Status check_keep(const CoreSession& session, const PersonaRotationRequest& request) {
    const auto& revoked = request.revoked_user_ids;
    // Neighbours must be strictly ascending, so equal neighbours fail too; this check must come
    // before the binary search at 217, which needs sorted input.
    for (std::size_t i = 1; i < revoked.size(); ++i) {
        if (!id_less(revoked[i - 1], revoked[i])) return fail(VaultError::Arg);
    }
    for (std::size_t i = 0; i < request.keep.size(); ++i) {
        const Id& grantee = request.keep[i].grantee.user_id;
        // Pairwise comparison with every earlier entry, quadratic in the length of `keep`.
        for (std::size_t j = 0; j < i; ++j) {
            if (request.keep[j].grantee.user_id == grantee) return fail(VaultError::Arg);
        }
        if (std::ranges::binary_search(revoked, grantee, id_less)) return fail(VaultError::Arg);
    }
    // The rotating user must keep the new key.
    if (std::ranges::none_of(request.keep, [&](const GrantKeep& k) { return k.grantee.user_id == session.user_id(); })) {
        return fail(VaultError::Arg);
    }
    // Zero owners is allowed, so a manager-only persona stays without an owner.
    if (std::ranges::count_if(request.keep, [](const GrantKeep& k) { return k.role == Role::Owner; }) > 1) {
        return fail(VaultError::Arg);
    }
    return {};
}

}  // namespace

Result<PreparedPersonaRotation> PreparedPersonaRotation::new_(const CoreSession& session,
                                                              const PersonaRotationRequest& request) {
    const Id& persona_id = request.persona_id;
    const SessionCp* entry = session.cp_entry(persona_id);
    if (entry == nullptr) return fail(VaultError::GrantMissing);

    const Watermarks::CounterValue pairs[] = {{Counter::CpVersion, request.cp_version},
                                              {Counter::ProfileVersion, request.profile_version}};
    // The watermarks are only checked here; an older `cp_version` or `profile_version` than this
    // device has seen fails with the watermark's error.
    if (auto seen = session.watermarks().check_row({WatermarkKind::Persona, persona_id}, pairs); !seen) {
        return fail(seen.error());
    }
    // The backend must still hold the key this session holds.
    if (request.cp_version != entry->cp_version) return fail(VaultError::RotateStale);

    // Example: a Manager may rotate a persona whose grants have no Owner (`has_owner` false) but
    // gets "E_PERM" once any Owner grant exists; an Owner may always rotate.
    const bool may_rotate = entry->role == Role::Owner || (entry->role == Role::Manager && !request.has_owner);
    if (!may_rotate) return fail(VaultError::Perm);

    if (auto keep = check_keep(session, request); !keep) return fail(keep.error());
    // Example: a `cp_version` of 4294967295 would wrap `new_cp_version` to 0, so it is refused.
    if (request.cp_version == kMaxVersion || request.profile_version == kMaxVersion) return fail(VaultError::Arg);
    const std::uint32_t old_cp_version = request.cp_version;
    const std::uint32_t new_cp_version = old_cp_version + 1;
    const std::uint32_t new_profile_version = request.profile_version + 1;

    // Every DEK is opened before anything is sealed, so a stale row fails
    // the rotation before a new key exists. The DEKs stay in guarded memory.
    const std::vector<Id> repeated = repeated_ids(request.documents);
    std::vector<SecretBytes> deks;
    deks.reserve(request.documents.size());
    for (const auto& doc : request.documents) {
        // Every document must be wrapped under the old version; a row at another version means the
        // caller read the backend before or after another rotation.
        if (doc.cp_version != old_cp_version) return fail(VaultError::RotateStale);
        // A document listed twice fails every copy of it, not just the second one.
        if (std::ranges::binary_search(repeated, doc.document_id, id_less)) return fail(VaultError::RotateStale);
        auto dek = unwrap_dek(entry->cp, doc.dek_wrap, doc.document_id, persona_id, old_cp_version, doc.dek_version);
        if (!dek) return fail(dek.error());
        deks.push_back(std::move(*dek));
    }

    auto profile = profile::open(request.profile_ct, entry->cp, persona_id, old_cp_version, request.profile_version);
    if (!profile) return fail(profile.error());

    // Drawn only after every DEK and the profile opened, so a failed check never produces a new
    // key.
    Key32 cp = Key32::random();

    std::vector<RotDekWrap> dek_wraps;
    dek_wraps.reserve(deks.size());
    for (std::size_t i = 0; i < deks.size(); ++i) {
        const RotDoc& doc = request.documents[i];
        // `deks[i]` lines up with `request.documents[i]`; only the key version in the associated
        // data changes, while the DEK and its version stay the same.
        auto wrap = wrap_dek(cp, deks[i], doc.document_id, persona_id, new_cp_version, doc.dek_version);
        if (!wrap) return fail(wrap.error());
        dek_wraps.push_back(RotDekWrap{std::move(*wrap), doc.document_id, doc.dek_version, new_cp_version});
    }
    // The DEKs are dropped as soon as all are re-wrapped, so they are not held during profile
    // sealing and grant creation.
    deks.clear();

    auto profile_ct = envelope::aead::seal(cp, profile->plaintext.span(), Aad::Profile{persona_id, new_cp_version, new_profile_version});
    { profile::OpenedProfile wiped = std::move(*profile); }
    if (!profile_ct) return fail(profile_ct.error());

    std::vector<GrantCreated> grants;
    grants.reserve(request.keep.size());
    for (const auto& keep : request.keep) {
        // Each kept grant is signed by the session's key for the new version and the new CP,
        // stamped with `request.now`.
        auto grant = grant::create(session.sk(), session.user_id(), session.pins(), keep.grantee, entry->family_id,
                                   persona_id, keep.role, new_cp_version, cp, request.now);
        if (!grant) return fail(grant.error());
        grants.push_back(std::move(*grant));
    }
    // The grant set is hashed in grantee order, whatever order `keep` came
    // in; the grantees are distinct.
    std::ranges::stable_sort(grants, id_less, [](const GrantCreated& g) { return g.grant.grantee_user_id; });

    // Encoded after sorting, so `encoded[i]` and `grants[i]` describe the same grant when the set
    // is built below.
    std::vector<std::vector<std::uint8_t>> encoded;
    encoded.reserve(grants.size());
    for (const auto& g : grants) {
        auto record = g.grant.encode();
        if (!record) return fail(record.error());
        encoded.push_back(std::move(*record));
    }
    std::vector<hashes::GrantSetEntry> set;
    set.reserve(grants.size());
    for (std::size_t i = 0; i < grants.size(); ++i) {
        set.push_back({grants[i].grant.grantee_user_id, encoded[i], grants[i].sig});
    }
    // The hash covers the persona id and new key version as well as each grantee's record and
    // signature, so the signed record fixes exactly this grant set.
    auto grant_set_hash = hashes::grant_set_hash_of(persona_id, new_cp_version, set);
    if (!grant_set_hash) return fail(grant_set_hash.error());

    CpRotation record{
        .family_id = entry->family_id,
        .persona_id = persona_id,
        .rotated_by = session.user_id(),
        .old_cp_version = old_cp_version,
        .new_cp_version = new_cp_version,
        .mode = request.mode,
        .revoked_user_ids = request.revoked_user_ids,
        .grant_set_hash = *grant_set_hash,
        .rotated_at = request.now,
    };
    auto message = record.encode();
    if (!message) return fail(message.error());
    // The signature covers the encoded record; `rotation_message` re-encodes the same unchanged
    // record so the backend can check it.
    const auto rotation_sig = envelope::signed_::sign_message(*message, session.sk());

    return PreparedPersonaRotation(std::move(record), std::move(dek_wraps), std::move(*profile_ct), std::move(grants),
                                   rotation_sig, new_profile_version, std::move(cp));
}

// Copies every field except the new key; `set_rekey_pending` is true only for Reinforced mode.
PersonaRotationPayload PreparedPersonaRotation::payload() const {
    return PersonaRotationPayload{
        .revoked_user_ids = record_.revoked_user_ids,
        .dek_wraps = dek_wraps_,
        .profile_ct = profile_ct_,
        .grants = grants_,
        .persona_id = record_.persona_id,
        .rotation_sig = rotation_sig_,
        .grant_set_hash = record_.grant_set_hash,
        .rotated_at = record_.rotated_at,
        .old_cp_version = record_.old_cp_version,
        .new_cp_version = record_.new_cp_version,
        .new_profile_version = new_profile_version_,
        .mode = record_.mode,
        .set_rekey_pending = set_rekey_pending(),
    };
}

Result<std::vector<std::uint8_t>> PreparedPersonaRotation::rotation_message() const { return record_.encode(); }

Status PreparedPersonaRotation::commit(CoreSession& session) && {
    // Consumed whatever the outcome: CP' is wiped on every failure.
    PreparedPersonaRotation self = std::move(*this);
    const SessionCp* entry = session.cp_entry(self.persona_id());
    // The key changed meanwhile (an accepted grant, another rotation).
    if (entry == nullptr || entry->cp_version != self.old_cp_version()) return fail(VaultError::GrantContext);

    const Watermarks::CounterValue pairs[] = {{Counter::CpVersion, self.new_cp_version()},
                                              {Counter::ProfileVersion, self.new_profile_version_}};
    // Computes the raises for both counters without applying them; any refusal here leaves the
    // session untouched.
    auto raises = session.watermarks().check_row({WatermarkKind::Persona, self.persona_id()}, pairs);
    if (!raises) return fail(raises.error());

    // The key is replaced before the raises, so a refusal leaves no raise
    // behind.
    if (auto replaced = session.replace_cp(self.persona_id(), self.new_cp_version(), std::move(self.cp_)); !replaced) {
        return fail(replaced.error());
    }
    // Reached only after the key swap succeeded, so the key and the watermarks change together.
    for (const auto& raise : *raises) session.apply_watermark(raise);
    return {};
}

std::string PreparedPersonaRotation::debug() const {
    return "PreparedPersonaRotation(new_cp_version=" + std::to_string(record_.new_cp_version) + ")";
}

std::ostream& operator<<(std::ostream& os, const PreparedPersonaRotation& p) { return os << p.debug(); }

namespace trip {

// Opens every part's DEK under the session's old key before any new wrap is made, so a bad part
// fails with no wraps produced. It reads the rotation's new key through friendship.
Result<std::vector<RotTripDekWrap>> rekey_trip_parts(const CoreSession& session, const PreparedPersonaRotation& rotation,
                                                     std::span<const RotTripPart> trip_parts) {
    auto entry = rotating_key(session, rotation);
    if (!entry) return fail(entry.error());
    const Id& persona_id = rotation.persona_id();
    const std::uint32_t old_cp_version = rotation.old_cp_version();

    std::vector<SecretBytes> deks;
    deks.reserve(trip_parts.size());
    for (std::size_t i = 0; i < trip_parts.size(); ++i) {
        const RotTripPart& part = trip_parts[i];
        if (part.cp_version != old_cp_version) return fail(VaultError::RotateStale);
        // Duplicate part ids are found by pairwise comparison with earlier parts.
        for (std::size_t j = 0; j < i; ++j) {
            if (trip_parts[j].trip_part_id == part.trip_part_id) return fail(VaultError::RotateStale);
        }
        auto dek = unwrap_dek((*entry)->cp, part.dek_wrap, part.trip_part_id, persona_id, old_cp_version,
                              part.dek_version);
        if (!dek) return fail(dek.error());
        deks.push_back(std::move(*dek));
    }

    std::vector<RotTripDekWrap> out;
    out.reserve(deks.size());
    for (std::size_t i = 0; i < deks.size(); ++i) {
        const RotTripPart& part = trip_parts[i];
        // Same item id and DEK version as the old wrap, with only the key version raised to the
        // rotation's new one.
        auto wrap = wrap_dek(rotation.cp_, deks[i], part.trip_part_id, persona_id, rotation.new_cp_version(),
                             part.dek_version);
        if (!wrap) return fail(wrap.error());
        out.push_back(RotTripDekWrap{std::move(*wrap), part.trip_part_id, part.dek_version, rotation.new_cp_version()});
    }
    return out;
}

}  // namespace trip

namespace persona_rotate {

// Every grant is checked before the first one is created, so an invalid entry produces no grants
// at all.
Result<std::vector<GrantCreated>> regrant_emergency(const CoreSession& session, const PreparedPersonaRotation& rotation,
                                                    std::span<const RotEmergencyGrant> grants, std::uint64_t now) {
    auto entry = rotating_key(session, rotation);
    if (!entry) return fail(entry.error());

    for (std::size_t i = 0; i < grants.size(); ++i) {
        const RotEmergencyGrant& g = grants[i];
        if (g.cp_version != rotation.old_cp_version()) return fail(VaultError::RotateStale);
        for (std::size_t j = 0; j < i; ++j) {
            if (grants[j].grantee.user_id == g.grantee.user_id) return fail(VaultError::RotateStale);
        }
        // An emergency contact never owns the persona, and the rotating
        // user's own grant is among the kept ones.
        if (g.role == Role::Owner) return fail(VaultError::Arg);
        // The rotating user's grant was already re-issued through `keep` in `new_`, so listing
        // them here is refused.
        if (g.grantee.user_id == session.user_id()) return fail(VaultError::Arg);
    }

    std::vector<GrantCreated> out;
    out.reserve(grants.size());
    for (const auto& g : grants) {
        // Stamped with the caller's `now`, which may differ from the rotation's `rotated_at`.
        auto grant = grant::create(session.sk(), session.user_id(), session.pins(), g.grantee, (*entry)->family_id,
                                   rotation.persona_id(), g.role, rotation.new_cp_version(), rotation.cp_, now);
        if (!grant) return fail(grant.error());
        out.push_back(std::move(*grant));
    }
    return out;
}

}  // namespace persona_rotate

}  // namespace vault_core
