#pragma once
// The fingerprint as two people compare it: the first 25 bytes of an
// identity fingerprint, shown as 40 Crockford base-32 symbols in groups of
// five (`hashes::fingerprint_display`). Reading it back forgives what people
// type: case, separators, and I/L for 1 and O for 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vault-core/src/error.hpp"

namespace vault_core::identity::fingerprint {

inline constexpr std::size_t kVisualBytes = 25;
inline constexpr std::size_t kVisualSymbols = 40;

using Visual = std::array<std::uint8_t, kVisualBytes>;

// White space is trimmed at both ends only; inside, spaces, "-" and "_" are
// skipped, lower case is read as upper case, "I", "L" as "1" and "O" as "0".
// Anything else that is not a symbol (a tab, a "U", a non-ASCII
// character), or a count other than 40, is "E_ARG".
Result<Visual> parse_visual(std::string_view text);

// Constant time.
bool matches(std::span<const std::uint8_t, kVisualBytes> a, std::span<const std::uint8_t, kVisualBytes> b);

}  // namespace vault_core::identity::fingerprint
