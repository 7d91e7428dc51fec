// Trip parts: opening, sealing, editing and re-encrypting one sealed JSON
// record of a persona's trip. Pure computations over the session's persona
// keys: nothing is stored, the session does not change (so they run while a
// prepared operation is pending), and the caller sends the result to the
// backend. A rotation re-wraps the parts' keys on its own.

#include <string_view>

#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/trip/part.hpp"
#include "vault-platform/src/api.hpp"

namespace vault_platform {

namespace {

namespace trip = vault_core::trip;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The trip part's id first, then its persona's.
PResult<trip::TripPartRow> to_core(const TripPartRowIn& row) {
    trip::TripPartRow out{};
    VAULT_TRY_SET(out.trip_part_id, uuid::parse(row.trip_part_id));
    VAULT_TRY_SET(out.persona_id, uuid::parse(row.persona_id));
    out.cp_version = row.cp_version;
    out.dek_version = row.dek_version;
    out.part_version = row.part_version;
    out.dek_wrap = row.dek_wrap;
    out.part_ct = row.part_ct;
    return out;
}

SealedTripPart from_core(trip::SealedTripPart&& s) {
    return SealedTripPart{std::move(s.dek_wrap), std::move(s.part_ct), s.cp_version, s.dek_version, s.part_version};
}

PResult<SealedTripPart> sealed(vault_core::Result<trip::SealedTripPart>&& r) {
    if (!r) return std::unexpected(PlatformError::from(r.error()));
    return from_core(std::move(*r));
}

}  // namespace

PResult<SecureText> VaultPlatform::trip_part_open(Handle session, const TripPartRowIn& row) {
    auto ref = to_core(row);
    if (!ref) return std::unexpected(ref.error());
    return registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<SecureText> {
        auto opened = trip::open_trip_part(s, *ref);
        if (!opened) return std::unexpected(PlatformError::from(opened.error()));
        const auto bytes = opened->span();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!vault_core::canon::is_valid_utf8(text)) {
            return std::unexpected(PlatformError::from(vault_core::VaultError::TripSchema));
        }
        return SecureText::from_text(text);
    });  // the guarded plaintext is wiped here
}

PResult<SealedTripPart> VaultPlatform::trip_part_seal(Handle session, std::string_view persona_id,
                                                      std::string_view trip_part_id, std::string_view part_json) {
    auto persona = uuid::parse(persona_id);
    if (!persona) return std::unexpected(persona.error());
    auto part = uuid::parse(trip_part_id);
    if (!part) return std::unexpected(part.error());
    return registry_.read(session, [&](const vault_core::CoreSession& s) {
        return sealed(trip::seal_trip_part(s, *persona, *part, text_bytes(part_json)));
    });
}

PResult<SealedTripPart> VaultPlatform::trip_part_update(Handle session, const TripPartRowIn& row,
                                                        std::string_view part_json) {
    auto ref = to_core(row);
    if (!ref) return std::unexpected(ref.error());
    return registry_.read(session, [&](const vault_core::CoreSession& s) {
        return sealed(trip::update_trip_part(s, *ref, text_bytes(part_json)));
    });
}

PResult<SealedTripPart> VaultPlatform::trip_part_reencrypt(Handle session, const TripPartRowIn& row) {
    auto ref = to_core(row);
    if (!ref) return std::unexpected(ref.error());
    return registry_.read(session,
                          [&](const vault_core::CoreSession& s) { return sealed(trip::reencrypt_trip_part(s, *ref)); });
}

}  // namespace vault_platform
