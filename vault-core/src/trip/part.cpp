/*
 * Seals, opens, updates and re-encrypts trip parts with the session's persona keys. Each part's
 * JSON is sealed under a DEK of its own, with AAD that binds it to the part id, the persona id,
 * the DEK version and the part version. The DEK is in turn sealed under the persona key, with AAD
 * that carries the persona key version. Opening runs find_key, then unwrap_dek, then open_with,
 * which checks the plaintext again. Writing operations first require a non-viewer key through
 * writable_key. update_trip_part keeps the stored wrap and raises only part_version, while
 * reencrypt_trip_part draws a fresh DEK and raises both versions.
 */
#include "vault-core/src/trip/part.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"

namespace vault_core::trip {

namespace {

// A counter at this value cannot be raised, so callers refuse with E_ARG instead of letting
// version + 1 wrap to 0.
constexpr std::uint32_t kLastVersion = std::numeric_limits<std::uint32_t>::max();

// The binary search relies on `cps` being ascending by persona id, as CoreSession::cps() keeps it.
// The returned pointer points into `cps`.
const SessionCp* find_key(std::span<const SessionCp> cps, IdView persona_id) {
    Id id;
    std::copy(persona_id.begin(), persona_id.end(), id.begin());
    const auto it = std::lower_bound(cps.begin(), cps.end(), id,
                                     [](const SessionCp& cp, const Id& wanted) { return cp.persona_id < wanted; });
    // lower_bound finds the first entry not less than the id, so only an exact match is returned;
    // otherwise the result is null.
    return it != cps.end() && it->persona_id == id ? &*it : nullptr;
}

// The persona key for sealing: present and not a viewer's.
Result<const SessionCp*> writable_key(const CoreSession& session, IdView persona_id) {
    const SessionCp* key = find_key(session.cps(), persona_id);
    if (key == nullptr) return fail(VaultError::GrantMissing);
    // open_trip_part never calls this, so a viewer can still read parts but cannot seal, update or
    // re-encrypt them.
    if (key->role == Role::Viewer) return fail(VaultError::Perm);
    return key;
}

// The stored part opened with its DEK and checked again.
Result<SecretBytes> open_with(const Key32& dek, const TripPartRow& row) {
    // Because the AAD carries the row's ids and both versions, a part_ct copied to another row, or
    // stored with edited versions, fails authentication.
    auto plain = envelope::aead::open(row.part_ct, dek,
                            Aad::TripPart{row.trip_part_id, row.persona_id, row.dek_version, row.part_version});
    if (!plain) return fail(plain.error());
    // On failure the plaintext is released, which wipes it.
    if (auto st = validate_trip_part(plain->span(), row.persona_id); !st) return fail(st.error());
    return plain;
}

}  // namespace

Result<Key32> unwrap_dek(std::span<const SessionCp> cps, const TripPartRow& row) {
    const SessionCp* key = find_key(cps, row.persona_id);
    if (key == nullptr) return fail(VaultError::GrantMissing);
    // A wrap made under another persona key version is refused before any decryption is tried. For
    // example, a row at cp_version 2 fails while the session holds version 3.
    if (row.cp_version != key->cp_version) return fail(VaultError::DekWrapVersion);
    auto plain = envelope::aead::open(row.dek_wrap, key->cp,
                            Aad::DekWrap{row.trip_part_id, row.persona_id, row.cp_version, row.dek_version});
    // Only an authentication failure is renamed, so callers can tell a bad wrap from a bad part.
    // Every other envelope error passes through unchanged.
    if (!plain) return fail(plain.error() == VaultError::AeadAuth ? VaultError::DekWrapAuth : plain.error());
    auto dek = Key32::from_secret(std::move(*plain));
    // A plaintext that Key32::from_secret does not accept as a key is reported as E_ARG.
    if (!dek) return fail(VaultError::Arg);
    return std::move(*dek);
}

Result<SealedTripPart> seal_trip_part(const CoreSession& session, IdView persona_id, IdView trip_part_id,
                                      std::span<const std::uint8_t> json) {
    // The key and schema checks run before Key32::random, so no DEK is drawn for input that will
    // be refused.
    auto key = writable_key(session, persona_id);
    if (!key) return fail(key.error());
    if (auto st = validate_trip_part(json, persona_id); !st) return fail(st.error());

    const Key32 dek = Key32::random();
    // A new part starts with DEK version 1 and part version 1, the same values the result reports.
    auto part_ct = envelope::aead::seal(dek, json, Aad::TripPart{trip_part_id, persona_id, 1, 1});
    if (!part_ct) return fail(part_ct.error());
    const std::uint32_t cp_version = (*key)->cp_version;
    // The DEK is wrapped under the persona key's current version, which the result records as
    // cp_version.
    auto dek_wrap = envelope::aead::seal((*key)->cp, dek.span(), Aad::DekWrap{trip_part_id, persona_id, cp_version, 1});
    if (!dek_wrap) return fail(dek_wrap.error());
    return SealedTripPart{std::move(*dek_wrap), std::move(*part_ct), cp_version, 1, 1};
}

Result<SecretBytes> open_trip_part(const CoreSession& session, const TripPartRow& row) {
    auto dek = unwrap_dek(session.cps(), row);
    if (!dek) return fail(dek.error());
    return open_with(*dek, row);
}

Result<SealedTripPart> update_trip_part(const CoreSession& session, const TripPartRow& row,
                                        std::span<const std::uint8_t> json) {
    // The looked-up key is discarded. This call only enforces a present, non-viewer key, and
    // unwrap_dek then finds the key again.
    if (auto key = writable_key(session, row.persona_id); !key) return fail(key.error());
    auto dek = unwrap_dek(session.cps(), row);
    if (!dek) return fail(dek.error());
    // The stored part must still open and pass before it is replaced.
    if (auto current = open_with(*dek, row); !current) return fail(current.error());
    if (auto st = validate_trip_part(json, row.persona_id); !st) return fail(st.error());
    // The version is checked after opening and validation, so a row that does not open reports
    // that error first.
    if (row.part_version == kLastVersion) return fail(VaultError::Arg);

    const std::uint32_t part_version = row.part_version + 1;
    auto part_ct = envelope::aead::seal(*dek, json, Aad::TripPart{row.trip_part_id, row.persona_id, row.dek_version, part_version});
    if (!part_ct) return fail(part_ct.error());
    // The DEK and cp_version stay the same, so the stored wrap is handed back as is. For example,
    // part_version 7 becomes 8 while dek_version stays where it was.
    return SealedTripPart{row.dek_wrap, std::move(*part_ct), row.cp_version, row.dek_version, part_version};
}

Result<SealedTripPart> reencrypt_trip_part(const CoreSession& session, const TripPartRow& row) {
    auto key = writable_key(session, row.persona_id);
    if (!key) return fail(key.error());
    auto plain = [&]() -> Result<SecretBytes> {
        // The old DEK is released as soon as the part is open.
        auto old_dek = unwrap_dek(session.cps(), row);
        if (!old_dek) return fail(old_dek.error());
        return open_with(*old_dek, row);
    }();
    if (!plain) return fail(plain.error());
    // For example, a row at dek_version 2 and part_version 5 becomes dek_version 3 and
    // part_version 6.
    if (row.dek_version == kLastVersion || row.part_version == kLastVersion) return fail(VaultError::Arg);

    const Key32 dek = Key32::random();
    const std::uint32_t dek_version = row.dek_version + 1;
    const std::uint32_t part_version = row.part_version + 1;
    auto part_ct =
        envelope::aead::seal(dek, plain->span(), Aad::TripPart{row.trip_part_id, row.persona_id, dek_version, part_version});
    *plain = SecretBytes();  // wiped as soon as it is sealed
    if (!part_ct) return fail(part_ct.error());
    // unwrap_dek required row.cp_version to equal this key's version, so the wrap keeps the row's
    // persona key version.
    const std::uint32_t cp_version = (*key)->cp_version;
    auto dek_wrap =
        envelope::aead::seal((*key)->cp, dek.span(), Aad::DekWrap{row.trip_part_id, row.persona_id, cp_version, dek_version});
    if (!dek_wrap) return fail(dek_wrap.error());
    return SealedTripPart{std::move(*dek_wrap), std::move(*part_ct), cp_version, dek_version, part_version};
}

}  // namespace vault_core::trip
