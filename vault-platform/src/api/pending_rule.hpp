#pragma once
// The rule both pending lists (creations and changes of documents) apply to
// each stored row after a restart: return it, keep it for later, or discard
// it with its files.

#include <cstdint>
#include <optional>

#include "vault-core/src/document/open.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/registry.hpp"

namespace vault_platform::api {

// How long a pending document operation may wait for the backend: 30 days.
inline constexpr std::int64_t kUploadQueueMaxSecs = 2'592'000;

enum class PendingDecision : std::uint8_t {
    Return,   // verified, complete and young: hand it back
    Keep,     // the session lacks the persona key yet; try again later
    Discard,  // anything else: the row and its files go
};

// Opens the row's header with the session (under the registry lock, wiped at
// once): nothing when it verifies, else the rule's error. An unknown session
// is the call's error.
PResult<std::optional<vault_core::VaultError>> verify_pending(const BasicRegistry<vault_core::CoreSession>& registry,
                                                              Handle session,
                                                              const vault_core::document::DocumentRow& row);

// `now` and `created_at` in seconds since 1970; a row from the future is
// young.
PendingDecision pending_decision(const std::optional<vault_core::VaultError>& verify_error, bool complete,
                                 std::int64_t created_at, std::uint64_t now);

}  // namespace vault_platform::api
