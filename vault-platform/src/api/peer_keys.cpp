#include "vault-platform/src/api/peer_keys.hpp"

#include "vault-core/src/hashes.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform::api {

PResult<vault_core::VerifiedIdentity> check_keys_row(const PublicKeysRow& row) {
    auto record = to_core(row);  // parses `user_id` first
    if (!record) return std::unexpected(record.error());
    return from_core(record->verify(record->payload.user_id));
}

PResult<std::vector<vault_core::RotationRecord>> rotation_list(std::span<const RotationRow> rows) {
    return to_core_chain(rows);
}

std::string fingerprint_text(const vault_core::VerifiedIdentity& keys) {
    return vault_core::hashes::fingerprint_display(std::span<const std::uint8_t, 25>(keys.fingerprint.data(), 25));
}

}  // namespace vault_platform::api
