#pragma once
// Array keys and enumeration codes shared by the canonical writer and reader.

#include "vault-core/src/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::canon {

// An array key seen as an unsigned byte string.
inline std::span<const std::uint8_t> key_bytes(std::span<const std::uint8_t> key) { return key; }
template <std::size_t N>
std::span<const std::uint8_t> key_bytes(const std::array<std::uint8_t, N>& key) {
    return key;
}
inline std::span<const std::uint8_t> key_bytes(const std::vector<std::uint8_t>& key) { return key; }
inline std::span<const std::uint8_t> key_bytes(std::string_view key) {
    return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}
inline std::span<const std::uint8_t> key_bytes(const std::string& key) {
    return key_bytes(std::string_view(key));
}

// Unsigned lexicographic order; over an equal common part the shorter key is
// the smaller.
inline bool key_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Maps an enumeration's one-byte code (from 1) to its case. Each enumeration
// written in canonical form specialises this with
// `static std::optional<E> from_code(std::uint8_t)`.
template <typename E>
struct EnumCodes;

template <>
struct EnumCodes<Role> {
    static std::optional<Role> from_code(std::uint8_t code) { return role_from_code(code); }
};

}  // namespace vault_core::canon
