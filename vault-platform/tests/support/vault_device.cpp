/*
 * Sets up one test device. The constructor creates the core object over the temporary folder and
 * the fake store, then installs the store-call lock check before any test uses it. unlock writes
 * the account's key into the fake store under the user id's text form and then unlocks a session
 * with it. The readers reach the registry and local database through the probe, and stored_pins
 * opens the pins row with a key derived from the account's key.
 */
#include "vault-platform/tests/support/vault_device.hpp"

#include "vault-core/src/derive.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace vault_test {

using vault_platform::Handle;

VaultDevice::VaultDevice(const Id& device) : device_id(device) {
    auto p = vault_platform::VaultPlatform::create(store, dir.path().string());
    // A fixture cannot go on without a core object, so construction fails outright instead of
    // recording a test failure.
    if (!p) throw std::runtime_error("core object not created: " + p.error().to_string());
    platform = std::move(*p);
    forbid_store_calls_under_core_locks(*store, *platform);
}

Handle VaultDevice::unlock(const TestAccount& account) {
    const auto cc = account.cc.span();
    // Keyed by the formatted user id; unlocking the same account again replaces the stored key.
    store->cc[vault_platform::uuid::format(account.identity.user_id)] = vault_platform::Bytes(cc.begin(), cc.end());
    return must(platform->session_unlock(unlock_request(account, device_id), "Desbloquear")).session;
}

vault_platform::Registry& VaultDevice::registry() const { return PlatformProbe::registry(*platform); }

vault_platform::LocalDb& VaultDevice::db() const { return PlatformProbe::db(*platform); }

std::uint64_t VaultDevice::generation(Handle session) const { return must(registry().generation(session)); }

vault_core::TofuPins VaultDevice::session_pins(Handle session) const {
    return must(registry().read(
        session,
        [](const vault_core::CoreSession& s) -> vault_platform::PResult<vault_core::TofuPins> { return s.pins(); }));
}

std::optional<vault_core::TofuPins> VaultDevice::stored_pins(const TestAccount& account) const {
    auto envelope = row(account, vault_core::TofuPins::kLocalStateKind);
    if (!envelope) return std::nullopt;
    // Opened with the local key derived from the account's key, for this user and this device id.
    auto pins = vault_core::TofuPins::open(vault_core::derive::k_local(account.cc), *envelope, account.identity.user_id,
                                           device_id);
    // A row that is present but does not open fails the test; both that case and a missing row
    // return nullopt.
    EXPECT_TRUE(pins.has_value()) << "stored pins do not open";
    if (!pins) return std::nullopt;
    return std::move(*pins);
}

std::optional<vault_platform::Bytes> VaultDevice::row(const TestAccount& account, std::uint8_t kind) const {
    return must(db().load(account.identity.user_id, device_id, kind));
}

}  // namespace vault_test
