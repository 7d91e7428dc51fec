/*
 * Gives tests a PlatformStore where every query finds nothing and every change succeeds without
 * keeping anything. The has-check answers false, each load answers an empty optional, and each
 * store, delete, clearTemp and authenticate returns a default-constructed status. A test
 * subclasses it and overrides only the calls it watches.
 */
#pragma once
// A secure store that holds nothing and allows everything: tests whose core
// asks the store for little derive from it and override only what they watch.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/callbacks.hpp"

namespace tolvek::test {

class EmptyStore : public PlatformStore {
public:
    HostResult<bool> hasCc(std::string_view) override { return false; }
    HostStatus storeCc(std::string_view, WipedBytes) override { return {}; }
    // A load answers "absent" rather than an error, so a core that asks for a key goes down its
    // no-key path, the same one hasCc's false leads to.
    HostResult<std::optional<WipedBytes>> loadCc(std::string_view, std::string_view) override { return std::nullopt; }
    HostStatus deleteCc(std::string_view) override { return {}; }
    HostStatus storeDk(std::string_view, WipedBytes) override { return {}; }
    HostResult<std::optional<WipedBytes>> loadDk(std::string_view, std::string_view) override { return std::nullopt; }
    HostStatus deleteDk(std::string_view) override { return {}; }
    HostStatus storePendingDevice(std::string_view, std::string_view, WipedBytes) override { return {}; }
    HostResult<std::optional<WipedBytes>> loadPendingDevice(std::string_view, std::string_view) override {
        return std::nullopt;
    }
    HostStatus deletePendingDevice(std::string_view, std::string_view) override { return {}; }
    HostStatus storeLocalState(std::string_view, std::uint8_t, std::vector<std::uint8_t>) override { return {}; }
    HostResult<std::optional<std::vector<std::uint8_t>>> loadLocalState(std::string_view, std::uint8_t) override {
        return std::nullopt;
    }
    HostStatus deleteLocalState(std::string_view, std::uint8_t) override { return {}; }
    HostStatus clearTemp() override { return {}; }
    HostStatus authenticate(std::string_view) override { return {}; }
};

}  // namespace tolvek::test
