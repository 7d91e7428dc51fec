#pragma once
// The vault's 16-byte identifiers (users, devices, personas, documents,
// blobs, grants, invitations...): `Id` owns its bytes, `IdView` borrows
// them from an `Id` or a record the caller keeps alive.

#include <array>
#include <cstdint>
#include <span>

namespace vault_core {

inline constexpr std::size_t id_bytes = 16;

using Id = std::array<std::uint8_t, id_bytes>;
using IdView = std::span<const std::uint8_t, id_bytes>;

}  // namespace vault_core
