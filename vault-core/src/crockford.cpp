#include "vault-core/src/crockford.hpp"

#include "vault-core/src/crypto/primitives.hpp"

#include <array>

namespace vault_core::crockford {
namespace {

constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> t{};
    t.fill(kNone);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

}  // namespace

std::optional<std::uint8_t> value(std::uint8_t symbol) {
    const std::uint8_t v = kValues[symbol];
    if (v == kNone) return std::nullopt;
    return v;
}

Status encode_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) {
    if (out.size() > bytes.size() * 8 / 5) return fail(VaultError::Internal);
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Symbol k covers bits 5k .. 5k+4, which span at most two bytes.
        const std::size_t bit = 5 * k;
        const std::size_t byte = bit / 8;
        unsigned window = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < bytes.size()) window |= bytes[byte + 1];
        const unsigned v = (window >> (11 - bit % 8)) & 0x1F;
        out[k] = static_cast<std::uint8_t>(kAlphabet[v]);
    }
    return {};
}

std::expected<void, InvalidSymbol> decode_into(std::span<const std::uint8_t> symbols, std::span<std::uint8_t> out) {
    crypto::primitives::memzero(out);
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        const std::size_t bit = 5 * k;
        const std::uint8_t v = kValues[symbols[k]];
        if (v == kNone || bit + 5 > out.size() * 8) {
            crypto::primitives::memzero(out);
            return std::unexpected(InvalidSymbol{static_cast<std::uint32_t>(k + 1)});
        }
        const std::size_t byte = bit / 8;
        const unsigned shifted = static_cast<unsigned>(v) << (11 - bit % 8);
        out[byte] |= static_cast<std::uint8_t>(shifted >> 8);
        if (byte + 1 < out.size()) out[byte + 1] |= static_cast<std::uint8_t>(shifted & 0xFF);
    }
    return {};
}

}  // namespace vault_core::crockford
