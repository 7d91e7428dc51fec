#pragma once
// Crockford base-32 over a big-endian bit string: each symbol carries 5
// bits, most significant bit first. Used for the recovery code and the
// displayed fingerprint. The alphabet has no I, L, O or U; look-alike letters
// and lower case are the caller's business, the decoder takes exactly the 32
// upper-case symbols.

#include "vault-core/src/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vault_core::crockford {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Why a decode stopped: the 1-based position of the first symbol that is not
// in the alphabet or whose bits would not fit in the output.
struct InvalidSymbol {
    std::uint32_t position;
    friend constexpr bool operator==(const InvalidSymbol&, const InvalidSymbol&) = default;
};

// Fills `out` (one symbol per byte) with the symbols of the leading
// 5 * out.size() bits of `bytes`. "E_INTERNAL" when those bits are more than
// `bytes` holds; `out` is then left untouched.
Status encode_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out);

// Zeroes `out`, then writes 5 bits per symbol from bit 0 on. On failure the
// output is wiped again, so no partial value survives.
std::expected<void, InvalidSymbol> decode_into(std::span<const std::uint8_t> symbols, std::span<std::uint8_t> out);

// The value 0..31 of an alphabet symbol, or none.
std::optional<std::uint8_t> value(std::uint8_t symbol);

}  // namespace vault_core::crockford
