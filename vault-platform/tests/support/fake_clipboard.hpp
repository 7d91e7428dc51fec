#pragma once
// A clipboard for tests: records what it was given, answers with a chosen
// error, and runs `on_call` first so a test can check what the caller holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault-platform/src/callbacks.hpp"

namespace vault_test {

class FakeClipboard final : public vault_platform::NativeClipboard {
public:
    struct Copy {
        std::string value;
        std::uint32_t ttl_seconds;
        friend bool operator==(const Copy&, const Copy&) = default;
    };

    std::optional<vault_platform::PlatformError> error;
    std::vector<Copy> copies;
    std::function<void()> on_call;

    vault_platform::PStatus copy(std::string_view value, std::uint32_t ttl_seconds) override {
        if (on_call) on_call();
        copies.push_back({std::string(value), ttl_seconds});
        if (error) return std::unexpected(*error);
        return {};
    }
};

}  // namespace vault_test
