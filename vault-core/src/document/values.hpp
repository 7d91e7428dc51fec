#pragma once
// Value checks shared by the document header and trip-part rules: calendar
// dates and UTC timestamps as written (no escapes), the ordering key of a
// timestamp, id texts, and decoding a string into guarded memory. Every
// failure is "E_HEADER_SCHEMA"; the trip rules translate it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/json.hpp"

namespace vault_core::document {

using Text = std::span<const std::uint8_t>;
using TsKey = std::array<std::uint8_t, 28>;

// A String of exactly 10 bytes holding a calendar date "YYYY-MM-DD"; the
// result is its span.
Result<Text> date(const json::Value& value);

// A String "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.<1-9 digits>Z"
// (hour <= 23, minute <= 59, second <= 60); the result is its span.
Result<Text> timestamp(const json::Value& value);

// For a text accepted by `timestamp`: bytes 0-18, then the fraction digits,
// padded with '0' to 28 bytes. Keys compare bytewise like the instants.
TsKey ts_key(Text timestamp_text);

// The 36-byte id text (hex of either case, '-' at 8, 13, 18 and 23) as its
// 16 bytes, first digit pair first. No version or variant is required.
Result<Id> parse_uuid(Text text);

// The decoded characters of a string span, as UTF-8 in guarded memory.
Result<SecretBytes> decode(Text span);

// Whether an object key decodes to "hash", "digest" or "checksum", words no
// content record may use as a key anywhere. The whole key is decoded first,
// so an undecodable key is always "E_HEADER_SCHEMA".
Result<bool> is_forbidden_key(Text key);

}  // namespace vault_core::document
