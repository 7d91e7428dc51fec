/*
 * Builds test identities from fresh box and signing key pairs, with a public-keys record signed at
 * time 1000 and its verified form, and signs rotations between two such identities.
 */
#include "vault-core/tests/support/identities.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vault_test {

Id make_id(std::uint8_t first) {
    Id id{};
    id[0] = first;
    // Every byte after the first is fixed at 0x30 + i (id[1] = 0x31, id[2] = 0x32), so two ids
    // differ only in their first byte.
    for (std::size_t i = 1; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x30 + i);
    return id;
}

TestIdentity make_identity(const Id& user_id, std::uint32_t bundle_version) {
    auto ik = vault_core::BoxKeyPair::generate();
    auto sk = vault_core::SignKeyPair::generate();
    auto record = vault_core::PublicKeysRecord::sign(user_id, bundle_version, ik.public_key(), sk, 1000).value();
    auto verified = record.verify(user_id);
    // A failed verify is recorded but is not fatal; the identity then carries a default
    // VerifiedIdentity.
    if (!verified) ADD_FAILURE() << "test identity does not verify: " << verified.error();
    return TestIdentity{user_id, std::move(ik), std::move(sk), record, verified.value_or(vault_core::VerifiedIdentity{})};
}

vault_core::RotationRecord rotation(const TestIdentity& from, const TestIdentity& to,
                                    vault_core::RotationReason reason, std::uint64_t rotated_at) {
    const vault_core::IdentityRotation payload{
        .user_id = from.user_id,
        .old_bundle_version = from.verified.bundle_version,
        .new_bundle_version = to.verified.bundle_version,
        .old_ik_pub = from.ik.public_key(),
        .old_sk_pub = from.sk.public_key(),
        .new_ik_pub = to.ik.public_key(),
        .new_sk_pub = to.sk.public_key(),
        .reason = reason,
        .rotated_at = rotated_at,
    };
    // Signed with both the old and the new signing key.
    return vault_core::RotationRecord::sign(payload, from.sk, to.sk).value();
}

}  // namespace vault_test
