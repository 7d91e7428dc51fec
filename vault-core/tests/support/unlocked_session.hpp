#pragma once
// An unlocked core session for tests that run rules on one: a fresh
// identity, opened with empty pins and watermarks at a fixed clock.

#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/identities.hpp"

#include <cstdint>

namespace vault_test {

inline constexpr std::uint64_t kSessionNow = 1'700'000'000;

struct UnlockedSession {
    TestIdentity identity;
    vault_core::CoreSession session;
};

// The session of a new identity of `user_id` (bundle and recovery versions
// 1); its own keys are pinned by the opening.
UnlockedSession unlocked_session(const Id& user_id);

// Pins `peer`'s current keys on the session, as observing it first does.
void pin_peer(vault_core::CoreSession& session, const TestIdentity& peer);

}  // namespace vault_test
