#pragma once
// Sealed trip parts. A trip part's JSON is sealed under a key of its own
// (its DEK), which is wrapped under the persona key like a document's. All
// operations read the session's persona keys and never change the session;
// the JSON is checked before every sealing and after every opening.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/src/trip/schema.hpp"

namespace vault_core::trip {

// A stored trip part as the backend keeps it.
struct TripPartRow {
    Id trip_part_id{};
    Id persona_id{};
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;
    std::vector<std::uint8_t> dek_wrap;  // envelope type 3
    std::vector<std::uint8_t> part_ct;   // envelope type 20
};

// What sealing, updating and re-encrypting hand back.
struct SealedTripPart {
    std::vector<std::uint8_t> dek_wrap;
    std::vector<std::uint8_t> part_ct;
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;
};

// A new trip part under a new DEK, versions 1. "E_GRANT_MISSING", "E_PERM"
// (viewer), or the schema's errors; nothing is drawn before they pass.
Result<SealedTripPart> seal_trip_part(const CoreSession& session, IdView persona_id, IdView trip_part_id,
                                      std::span<const std::uint8_t> json);

// The checked JSON. A viewer may open. Beside the errors of `unwrap_dek`:
// the envelope's errors for a part that does not open, the schema's for a
// stored part that no longer passes.
Result<SecretBytes> open_trip_part(const CoreSession& session, const TripPartRow& row);

// The new JSON under the same DEK with `part_version` one higher.
// "E_ARG" when `part_version` is at its maximum.
Result<SealedTripPart> update_trip_part(const CoreSession& session, const TripPartRow& row,
                                        std::span<const std::uint8_t> json);

// The same JSON under a new DEK with `dek_version` and `part_version` one
// higher. "E_ARG" when either is at its maximum.
Result<SealedTripPart> reencrypt_trip_part(const CoreSession& session, const TripPartRow& row);

// The part's DEK from the persona keys (ascending by persona id):
// "E_GRANT_MISSING", "E_DEK_WRAP_VERSION" for a wrap under another key
// version, "E_DEK_WRAP_AUTH" for a wrap that does not authenticate.
Result<Key32> unwrap_dek(std::span<const SessionCp> cps, const TripPartRow& row);

}  // namespace vault_core::trip
