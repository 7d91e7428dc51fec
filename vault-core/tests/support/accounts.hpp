#pragma once
// A complete test account: an identity with its account key CC, its private
// bundle under CC and a recovery code with the CC recovery wrap, and the
// inputs that unlock it with CC or with the code.

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/tests/support/identities.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vault_test {

struct TestAccount {
    TestIdentity identity;
    vault_core::Key32 cc;
    std::vector<std::uint8_t> private_bundle;
    std::uint32_t cr_version;
    std::string code;                  // the recovery code's text
    std::vector<std::uint8_t> wrap_cr;  // CC under that code at `cr_version`
};

// A new account of `user_id` at identity version `bundle_version` with a
// recovery key at `cr_version`.
TestAccount make_account(const Id& user_id, std::uint32_t bundle_version = 1, std::uint32_t cr_version = 1);

// The account's own identity moved to version `identity.verified.bundle_version`
// with the same CC: a new private bundle for the new keys.
TestAccount with_identity(const TestAccount& account, TestIdentity identity);

inline constexpr std::uint64_t kUnlockNow = 50'000;

// Unlocks with CC on a device without local state.
vault_core::recovery::UnlockInput unlock_input(const TestAccount& account, const Id& device_id);
// Unlocks with the account's recovery code on a device without local state.
vault_core::recovery::RecoveryUnlockInput recovery_input(const TestAccount& account, const Id& device_id);

}  // namespace vault_test
