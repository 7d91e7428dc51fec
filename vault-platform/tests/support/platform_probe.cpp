/*
 * Converts core records into the rows the platform interface takes and builds unlock requests,
 * formatting ids as UUID text and copying key bytes into owned vectors. It also installs the store
 * hook that flags store calls made while a core mutex is held.
 */
#include "vault-platform/tests/support/platform_probe.hpp"

#include <gtest/gtest.h>

namespace vault_test {

namespace {
// Copies a span into an owned vector, so the row never points into the record.
vault_platform::Bytes bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

vault_platform::PublicKeysRow keys_row(const vault_core::PublicKeysRecord& r) {
    const auto& p = r.payload;
    return vault_platform::PublicKeysRow{vault_platform::uuid::format(p.user_id),
                                         p.bundle_version,
                                         bytes(p.ik_pub),
                                         bytes(p.sk_pub),
                                         p.keys_created_at,
                                         bytes(r.keys_sig),
                                         r.format_version,
                                         r.params_version};
}

// The reason is cast by its numeric value, so the two enums must share their numbering.
vault_platform::RotationRow rotation_row(const vault_core::RotationRecord& r) {
    const auto& p = r.payload;
    return vault_platform::RotationRow{vault_platform::uuid::format(p.user_id),
                                       p.old_bundle_version,
                                       p.new_bundle_version,
                                       bytes(p.old_ik_pub),
                                       bytes(p.old_sk_pub),
                                       bytes(p.new_ik_pub),
                                       bytes(p.new_sk_pub),
                                       static_cast<vault_platform::RotationReasonOut>(p.reason),
                                       p.rotated_at,
                                       bytes(r.sig_old),
                                       bytes(r.sig_new)};
}

// Passes the account's verified bundle version and its public-keys row, with the field given as {}
// left at its default.
vault_platform::UnlockRequest unlock_request(const TestAccount& account, const Id& device, std::uint64_t now) {
    return vault_platform::UnlockRequest{vault_platform::uuid::format(account.identity.user_id),
                                         vault_platform::uuid::format(device),
                                         account.private_bundle,
                                         account.identity.verified.bundle_version,
                                         account.cr_version,
                                         keys_row(account.identity.record),
                                         {},
                                         now};
}

// EXPECT_FALSE records a violation without stopping, so the store call still goes ahead; the
// message names the operation through op_name to show which call was made under a lock.
void forbid_store_calls_under_core_locks(FakeStore& store, const vault_platform::VaultPlatform& platform) {
    store.on_call = [&platform](const StoreCall& call) {
        EXPECT_FALSE(PlatformProbe::holds_core_mutex(platform))
            << op_name(call.op) << " called while a core mutex is held";
    };
}

}  // namespace vault_test
