#include "vault-platform/src/api/pending_rule.hpp"

#include <limits>

namespace vault_platform::api {

PResult<std::optional<vault_core::VaultError>> verify_pending(const BasicRegistry<vault_core::CoreSession>& registry,
                                                              Handle session,
                                                              const vault_core::document::DocumentRow& row) {
    return registry.read(session,
                         [&](const vault_core::CoreSession& s) -> PResult<std::optional<vault_core::VaultError>> {
                             auto header = vault_core::document::open_header(s, row);
                             if (!header) return std::optional<vault_core::VaultError>(header.error());
                             return std::optional<vault_core::VaultError>();
                         });
}

PendingDecision pending_decision(const std::optional<vault_core::VaultError>& verify_error, bool complete,
                                 std::int64_t created_at, std::uint64_t now) {
    const auto clock =
        static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
    // Saturating: a corrupt created_at must not overflow into "young".
    std::int64_t age = 0;
    if (__builtin_sub_overflow(clock, created_at, &age)) {
        age = created_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (!verify_error && complete && age <= kUploadQueueMaxSecs) return PendingDecision::Return;
    if (verify_error == vault_core::VaultError::GrantMissing && age <= kUploadQueueMaxSecs)
        return PendingDecision::Keep;
    return PendingDecision::Discard;
}

}  // namespace vault_platform::api
