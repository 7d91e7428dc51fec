#pragma once
// The trip-part JSON: one persona's share of a planned trip (where, when,
// with whom, which papers), a flat object of twelve keys written by the web
// application. It is checked before it is sealed and again every time it is
// opened. Checks run in a fixed order; the first failure decides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/json.hpp"

namespace vault_core::trip {

inline constexpr std::size_t max_trip_part_bytes = 16384;

// Success, "E_TRIP_TOO_LARGE" for a text over 16384 bytes, or
// "E_TRIP_SCHEMA" for any fault of the text or its schema. `persona_id` must
// be among the travelers.
Status validate_trip_part(std::span<const std::uint8_t> json, IdView persona_id);

// The value checks of the schema; each answers success or "E_TRIP_SCHEMA".

// A String whose raw span is a 36-byte id text (no escapes), as its 16 bytes.
Result<Id> uuid(const json::Value& value);
// At most 12 distinct two-letter codes A-Z.
Status countries(const json::Value& value);
// 1 to 20 distinct ids, `persona_id` among them.
Status travelers(const json::Value& value, IdView persona_id);
// Distinct check kinds ("passport", "visa", ...).
Status checks(const json::Value& value);
// A String equal (decoded) to one of `texts`.
Status one_of(const json::Value& value, std::span<const std::string_view> texts);
// No object anywhere in the tree has the key "hash", "digest" or "checksum",
// and every key decodes.
Status forbidden_keys(const json::Value& value);

}  // namespace vault_core::trip
