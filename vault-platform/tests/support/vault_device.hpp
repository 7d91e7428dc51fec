#pragma once
// One device of the vault for operation tests: a core object over its own
// data folder and fake secure store (every store call checked to run with no
// core mutex held), with accounts unlocked on it, and readers of what it
// wrote to its local state.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/results.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_test {

struct VaultDevice {
    explicit VaultDevice(const Id& device_id);
    VaultDevice(const VaultDevice&) = delete;
    VaultDevice& operator=(const VaultDevice&) = delete;

    // Puts the account's key into the store and unlocks it here.
    vault_platform::Handle unlock(const TestAccount& account);

    vault_platform::Registry& registry() const;
    vault_platform::LocalDb& db() const;
    std::uint64_t generation(vault_platform::Handle session) const;
    // The session's pins, copied under the registry lock.
    vault_core::TofuPins session_pins(vault_platform::Handle session) const;
    // The pins stored for the account on this device (kind 1), opened with
    // its key; none without a row.
    std::optional<vault_core::TofuPins> stored_pins(const TestAccount& account) const;
    // The raw local-state row of `kind`.
    std::optional<vault_platform::Bytes> row(const TestAccount& account, std::uint8_t kind) const;

    Id device_id;
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<vault_platform::VaultPlatform> platform;
};

}  // namespace vault_test
