/*
 * Builds complete test accounts and the unlock inputs for them. make_account creates an identity,
 * a random CC, the private bundle sealed under that CC and a pending recovery key, and keeps that
 * key's CC wrap and code text in the account. with_identity seals a new identity's bundle under a
 * copy of the same CC. unlock_input and recovery_input turn an account into the two kinds of
 * unlock request. Bundle and wrap failures are recorded with ADD_FAILURE and replaced by empty
 * vectors, so the test runs on and fails later on the empty data.
 */
#include "vault-core/tests/support/accounts.hpp"

#include "vault-core/src/recovery/pending.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vault_test {

using namespace vault_core;

namespace {

// Seals the identity's IK and SK into a private bundle under `cc`, bound to its user id and bundle
// version; on failure an empty vector is returned.
std::vector<std::uint8_t> bundle_of(const Key32& cc, const TestIdentity& identity) {
    auto bundle = identity::private_bundle(cc, identity.user_id, identity.verified.bundle_version, identity.ik,
                                           identity.sk);
    if (!bundle) ADD_FAILURE() << "private_bundle failed: " << bundle.error();
    return bundle.value_or(std::vector<std::uint8_t>{});
}

}  // namespace

TestAccount make_account(const Id& user_id, std::uint32_t bundle_version, std::uint32_t cr_version) {
    auto identity = make_identity(user_id, bundle_version);
    auto cc = Key32::random();
    auto bundle = bundle_of(cc, identity);
    const auto pending = recovery::PendingRecoveryKey::generate(cr_version);
    auto wrap = pending.wrap(cc, user_id);
    if (!wrap) ADD_FAILURE() << "wrap failed: " << wrap.error();
    auto visual = pending.handoff_visual();
    if (!visual) ADD_FAILURE() << "handoff_visual failed: " << visual.error();
    std::string code(visual->as_str().value_or(""));
    return TestAccount{std::move(identity), std::move(cc), std::move(bundle), cr_version, std::move(code),
                       wrap.value_or(std::vector<std::uint8_t>{})};
}

TestAccount with_identity(const TestAccount& account, TestIdentity identity) {
    // The CC bytes are unchanged, so the account's code and wrap_cr, which were made from this CC,
    // carry over as they are.
    auto cc = clone(account.cc);
    auto bundle = bundle_of(cc, identity);
    return TestAccount{std::move(identity), std::move(cc), std::move(bundle), account.cr_version, account.code,
                       account.wrap_cr};
}

recovery::UnlockInput unlock_input(const TestAccount& account, const Id& device_id) {
    // The input gets its own copy of CC through clone, and account.cc stays as it was.
    return recovery::UnlockInput{
        .pins = TofuPins{},
        .cc = clone(account.cc),
        .private_bundle = account.private_bundle,
        .own_keys = account.identity.record,
        .own_rotations = {},
        .user_id = account.identity.user_id,
        .device_id = device_id,
        .watermarks = Watermarks{},
        .now = kUnlockNow,
        .bundle_version = account.identity.verified.bundle_version,
        .cr_version = account.cr_version,
    };
}

recovery::RecoveryUnlockInput recovery_input(const TestAccount& account, const Id& device_id) {
    return recovery::RecoveryUnlockInput{
        .code = account.code,
        .wrap_cr = account.wrap_cr,
        .private_bundle = account.private_bundle,
        .own_keys = account.identity.record,
        .user_id = account.identity.user_id,
        .device_id = device_id,
        .watermarks = Watermarks{},
        .now = kUnlockNow,
        .cr_version = account.cr_version,
        .bundle_version = account.identity.verified.bundle_version,
    };
}

}  // namespace vault_test
