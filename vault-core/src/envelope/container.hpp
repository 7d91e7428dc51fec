#pragma once
// The envelope container shared by every encrypted, sealed or signed record:
// a 6-byte header ("TKLT", version 1, type) and the one type numbering of
// all three families.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vault-core/src/error.hpp"

namespace vault_core::envelope {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'K', 'L', 'T'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 6;

// The one type numbering of all three families.
inline constexpr std::uint8_t kTypeDocumentHeader = 1;
inline constexpr std::uint8_t kTypeDocumentBlob = 2;
inline constexpr std::uint8_t kTypeDekWrap = 3;
inline constexpr std::uint8_t kTypeCpGrant = 4;
inline constexpr std::uint8_t kTypeCcDevice = 5;
inline constexpr std::uint8_t kTypeCcRecoveryWrap = 6;
inline constexpr std::uint8_t kTypePrivateBundle = 7;
inline constexpr std::uint8_t kTypeProfile = 8;
inline constexpr std::uint8_t kTypeExportManifest = 9;
inline constexpr std::uint8_t kTypeInvitationProof = 10;
inline constexpr std::uint8_t kTypeDeviceAuthorization = 11;
inline constexpr std::uint8_t kTypeIdentityRotation = 12;
inline constexpr std::uint8_t kTypeConsent = 13;
inline constexpr std::uint8_t kTypeCpRotation = 14;
inline constexpr std::uint8_t kTypePublicKeys = 15;
inline constexpr std::uint8_t kTypeGrant = 16;
inline constexpr std::uint8_t kTypeLocalState = 17;
inline constexpr std::uint8_t kTypeDeviceRecovery = 18;
inline constexpr std::uint8_t kTypeDeviceSessionRebind = 19;
inline constexpr std::uint8_t kTypeTripPart = 20;

bool is_aead_type(std::uint8_t type);
bool is_sealed_type(std::uint8_t type);
bool is_signed_type(std::uint8_t type);

// Magic, then version, of bytes that hold at least the 6 header bytes:
// E_ENV_MAGIC, E_ENV_VERSION_FUTURE (above 1), E_ENV_VERSION (0).
Status check_magic_version(std::span<const std::uint8_t> envelope);

// Writes the 6 header bytes at the start of `out` (at least 6 bytes long).
void write_header(std::span<std::uint8_t> out, std::uint8_t type);

}  // namespace vault_core::envelope
