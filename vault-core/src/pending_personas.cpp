/*
 * Keeps, checks and reconciles persona creations that the backend has not yet confirmed.
 * encode_into and decode_from write and read one entry field by field; decode_from fills the
 * grant's family id, persona id and key version from the entry's own fields, so encode refuses any
 * entry whose grant copies differ, and the round trip keeps every byte. seal and open bind the
 * list to K_local, this user, this device and kind 8, and decode rejects any entry this user's
 * creation could not have made. reconcile compares one entry with the backend's rows to choose the
 * next step.
 */
#include "vault-core/src/pending_personas.hpp"

#include <algorithm>
#include <cstring>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"

namespace vault_core::pending_personas {
namespace {

// Copies exactly out.size() bytes, so the view must hold at least one full Id.
Id to_id(IdView view) {
    Id out;
    std::memcpy(out.data(), view.data(), out.size());
    return out;
}

// Whether an entry is one that a persona creation of `user_id` makes. A
// viewer is never the creator's own role.
bool entry_allowed(const PendingPersonaEntry& e, const Id& user_id) {
    // Every condition must hold: all three versions equal 1, the profile envelope length lies
    // between kMinProfileCtBytes and kMaxProfileCtBytes, the grant envelope is exactly
    // kCpGrantBytes long, and the user is the creator, granter and grantee.
    return e.grant.grant.role != Role::Viewer && e.cp_version == kEntryCpVersion &&
           e.profile_version == kEntryProfileVersion && e.format_version == kEntryFormatVersion &&
           e.profile_ct.size() >= kMinProfileCtBytes && e.profile_ct.size() <= kMaxProfileCtBytes &&
           e.grant.grant.cp_grant.size() == envelope::sealed::kCpGrantBytes && e.created_by == user_id &&
           e.grant.grant.granter_user_id == user_id && e.grant.grant.grantee_user_id == user_id;
}

// Both the grant record and its signature must be equal; reconcile accepts a remote grant only on
// that byte-for-byte match.
bool same_grant(const GrantCreated& a, const GrantCreated& b) { return a.grant == b.grant && a.sig == b.sig; }

// `deleting` is not part of the match; reconcile handles it separately as Wait.
bool persona_matches(const PendingPersonaEntry& e, const RemotePersona& r) {
    return r.persona_id == e.persona_id && r.family_id == e.family_id && r.created_by == e.created_by &&
           r.cp_version == e.cp_version && r.profile_version == e.profile_version &&
           r.format_version == e.format_version && r.profile_ct == e.profile_ct;
}

}  // namespace

bool operator==(const PendingPersonaEntry& a, const PendingPersonaEntry& b) {
    return a.persona_id == b.persona_id && a.family_id == b.family_id && a.created_by == b.created_by &&
           a.cp_version == b.cp_version && a.profile_version == b.profile_version &&
           a.format_version == b.format_version && a.profile_ct == b.profile_ct && same_grant(a.grant, b.grant);
}

// This order is the stored format, and decode_from must read the same fields in the same order.
// The grant's family id, persona id and cp_version are not written, which is why encode checks
// beforehand that they equal the entry's own.
void PendingPersonaEntry::encode_into(canon::Encoder& enc) const {
    const GrantRecord& g = grant.grant;
    enc.uuid(persona_id)
        .uuid(family_id)
        .uuid(created_by)
        .u32(cp_version)
        .u32(profile_version)
        .u8(format_version)
        .vbytes(profile_ct)
        .uuid(g.granter_user_id)
        .uuid(g.grantee_user_id)
        .bytes(g.grantee_ik_pub)
        .bytes(g.grantee_sk_pub)
        .enum_(g.role)
        .u64(g.granted_at)
        .vbytes(g.cp_grant)
        .bytes(grant.sig);
}

PendingPersonaEntry PendingPersonaEntry::decode_from(canon::Reader& r) {
    PendingPersonaEntry e{};
    e.persona_id = r.uuid();
    e.family_id = r.uuid();
    e.created_by = r.uuid();
    e.cp_version = r.u32();
    e.profile_version = r.u32();
    e.format_version = r.u8();
    // The profile envelope is copied out, so the entry does not depend on the reader's buffer.
    e.profile_ct = r.vbytes_copy();

    GrantRecord& g = e.grant.grant;
    // Stored once, in the entry's own fields.
    g.family_id = e.family_id;
    g.persona_id = e.persona_id;
    g.cp_version = e.cp_version;
    g.granter_user_id = r.uuid();
    g.grantee_user_id = r.uuid();
    g.grantee_ik_pub = r.bytes<32>();
    g.grantee_sk_pub = r.bytes<32>();
    g.role = r.enum_<Role>();
    g.granted_at = r.u64();
    g.cp_grant = r.vbytes_copy();
    e.grant.sig = r.bytes<64>();
    return e;
}

Result<std::vector<std::uint8_t>> PendingPersonaGrants::encode() const {
    // An empty list is never stored; having no envelope stands for it.
    if (entries_.empty()) return fail(VaultError::Arg);
    // The grant's copies of these fields are not stored; an entry where they
    // differ would come back changed.
    for (const auto& e : entries_) {
        const GrantRecord& g = e.grant.grant;
        if (g.family_id != e.family_id || g.persona_id != e.persona_id || g.cp_version != e.cp_version) {
            return fail(VaultError::Arg);
        }
    }
    // The key lambda hands each persona id to the encoder, which checks the entries' order.
    return canon::Encoder::message(kDomain, kVersion)
        .arr(
            entries_, [](const PendingPersonaEntry& e) { return e.persona_id; },
            [](canon::Encoder& enc, const PendingPersonaEntry& e) { e.encode_into(enc); })
        .finish();
}

Result<PendingPersonaGrants> PendingPersonaGrants::decode(std::span<const std::uint8_t> payload, IdView user_id) {
    auto r = canon::Reader::message(payload, kDomain);
    // The reader reserves at most 256 entries whatever the count says.
    auto entries = r.arr(PendingPersonaEntry::decode_from, [](const PendingPersonaEntry& e) { return e.persona_id; });
    // The entries are inspected only after the reader has finished without error.
    if (auto end = r.finish(); !end) return fail(end.error());
    // The checks run in a fixed order: canonical errors first, then an empty list, then each
    // entry. A single disallowed entry fails the whole list.
    if (entries.empty()) return fail(VaultError::Arg);
    const Id user = to_id(user_id);
    for (const auto& e : entries) {
        if (!entry_allowed(e, user)) return fail(VaultError::Arg);
    }
    return PendingPersonaGrants(std::move(entries));
}

Result<PendingPersonaGrants> PendingPersonaGrants::open(std::span<const std::uint8_t> envelope, const Key32& k_local,
                                                        IdView user_id, IdView device_id) {
    // The opened payload stays in guarded memory and is wiped on return.
    auto plain = envelope::aead::open(envelope, k_local, Aad::LocalState{user_id, device_id, kLocalStateKind});
    // Envelope errors are returned unchanged, before any decoding is tried.
    if (!plain) return fail(plain.error());
    return decode(plain->span(), user_id);
}

Result<std::vector<std::uint8_t>> PendingPersonaGrants::seal(const Key32& k_local, IdView user_id,
                                                             IdView device_id) const {
    auto payload = encode();
    if (!payload) return fail(payload.error());
    auto sealed = envelope::aead::seal(k_local, *payload, Aad::LocalState{user_id, device_id, kLocalStateKind});
    // The plaintext payload is wiped after sealing, whether or not sealing succeeded.
    crypto::primitives::memzero(*payload);
    return sealed;
}

// The old entry with this id is erased first, and the new one is inserted at its upper bound, so
// the list stays ascending without duplicates. For example, with ids 1 and 3 present, id 2 is
// placed between them, and a second 3 replaces the first.
PendingPersonaGrants PendingPersonaGrants::with(PendingPersonaEntry entry) && {
    std::erase_if(entries_, [&](const PendingPersonaEntry& e) { return e.persona_id == entry.persona_id; });
    const auto at = std::ranges::upper_bound(entries_, entry.persona_id, std::less<>{}, &PendingPersonaEntry::persona_id);
    entries_.insert(at, std::move(entry));
    return PendingPersonaGrants(std::move(entries_));
}

PendingPersonaGrants PendingPersonaGrants::without(IdView persona_id) && {
    const Id id = to_id(persona_id);
    std::erase_if(entries_, [&](const PendingPersonaEntry& e) { return e.persona_id == id; });
    return PendingPersonaGrants(std::move(entries_));
}

// Trace of the outcomes: with no rows, InsertPersona. A mismatching persona row or grant gives
// Conflict. A matching grant with no persona row gives Wait, and a matching persona row that is
// being deleted also gives Wait. A matching persona row gives Accept when a matching grant is
// present and InsertGrant when none is.
PendingPersonaAction reconcile(const PendingPersonaEntry& entry, const std::optional<RemotePersona>& remote_persona,
                               const std::optional<GrantCreated>& remote_grant) {
    using enum PendingPersonaAction;
    if (!remote_persona && !remote_grant) return InsertPersona;
    // Any row under this persona id that is not the entry's is a conflict,
    // whatever the other row shows.
    if (remote_persona && !persona_matches(entry, *remote_persona)) return Conflict;
    if (remote_grant && !same_grant(*remote_grant, entry.grant)) return Conflict;
    // The grant can be visible before its persona row.
    if (!remote_persona) return Wait;
    if (remote_persona->deleting) return Wait;
    return remote_grant ? Accept : InsertGrant;
}

}  // namespace vault_core::pending_personas
