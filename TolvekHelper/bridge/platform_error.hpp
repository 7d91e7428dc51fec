#pragma once
// The host's one error value: an "E_..." code and a short detail without
// secrets or call arguments. Host objects that the core calls back answer
// with it, and the host's own code fails requests with it.

#include <expected>
#include <string>
#include <utility>

namespace tolvek {

struct PlatformError {
    std::string code;
    std::string detail;

    static PlatformError Vault(std::string code_text, std::string detail_text) {
        return PlatformError{std::move(code_text), std::move(detail_text)};
    }

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

template <typename T>
using HostResult = std::expected<T, PlatformError>;
using HostStatus = std::expected<void, PlatformError>;

inline std::unexpected<PlatformError> host_fail(std::string code, std::string detail) {
    return std::unexpected(PlatformError::Vault(std::move(code), std::move(detail)));
}

}  // namespace tolvek
