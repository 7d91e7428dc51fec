#pragma once
// Test identities: fresh key pairs with their signed public-keys record and
// its verified form, and rotations between two versions of one user.

#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"

#include <array>
#include <cstdint>

namespace vault_test {

using vault_core::Id;

// An id whose first byte is `first`, so that order is plain to see.
Id make_id(std::uint8_t first);

struct TestIdentity {
    Id user_id;
    vault_core::BoxKeyPair ik;
    vault_core::SignKeyPair sk;
    vault_core::PublicKeysRecord record;
    vault_core::VerifiedIdentity verified;
};

// New keys for `user_id` at `bundle_version`, created at time 1000.
TestIdentity make_identity(const Id& user_id, std::uint32_t bundle_version);

// The rotation from `from` to `to` (same user), signed by both keys.
vault_core::RotationRecord rotation(const TestIdentity& from, const TestIdentity& to,
                                    vault_core::RotationReason reason, std::uint64_t rotated_at);

}  // namespace vault_test
