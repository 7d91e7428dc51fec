#pragma once
// A share sheet for tests: keeps every link it was asked to present and
// answers with a chosen error or success. Checks on every call that no core
// mutex is held, through `on_call`, like the fake store.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault-platform/src/callbacks.hpp"

namespace vault_test {

class FakeShare final : public vault_platform::NativeInviteShare {
public:
    // What `present` answers (success when empty); the link is kept either way.
    std::optional<vault_platform::PlatformError> error;
    std::vector<std::string> links;
    std::function<void()> on_call;

    vault_platform::PStatus present(std::string_view url) override {
        if (on_call) on_call();
        links.emplace_back(url);
        if (error) return std::unexpected(*error);
        return {};
    }
};

}  // namespace vault_test
