#pragma once
// The vault's 16-byte identifiers (users, devices, personas, documents,
// blobs, grants, invitations...): `Id` owns its bytes, `IdView` borrows
// them from an `Id` or a record the caller keeps alive.
//
// `Id` is a type of its own rather than a name for `std::array`, so a
// 16-byte salt or secret can't be stored in an id field or passed as an
// owned id by mistake; it keeps every array operation and reads as `IdView`
// without a copy.

#include <array>
#include <cstdint>
#include <span>

namespace vault_core {

inline constexpr std::size_t id_bytes = 16;

struct Id : std::array<std::uint8_t, id_bytes> {};
using IdView = std::span<const std::uint8_t, id_bytes>;

}  // namespace vault_core
