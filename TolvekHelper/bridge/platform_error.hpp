#pragma once
// The host's one error value: an "E_..." code and a short detail without
// secrets or call arguments. The bridge throws it for a core's call error;
// host objects that the core calls back answer with it, and the host's own
// code fails requests with it.

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace tolvek {

// The one error of the interface, thrown by the host: a single case `Vault`
// with an "E_..." code and a short detail without secrets.
class PlatformError : public std::exception {
public:
    PlatformError(std::string code_text, std::string detail_text)
        : code(std::move(code_text)),
          detail(std::move(detail_text)),
          description_("PlatformError.Vault(code: \"" + code + "\", detail: \"" + detail + "\")") {}
    static PlatformError Vault(std::string code_text, std::string detail_text) {
        return PlatformError(std::move(code_text), std::move(detail_text));
    }

    std::string code;
    std::string detail;

    // The debug rendering: PlatformError.Vault(code: "...", detail: "...").
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const PlatformError& a, const PlatformError& b) {
        return a.code == b.code && a.detail == b.detail;
    }

private:
    std::string description_;
};

template <typename T>
using HostResult = std::expected<T, PlatformError>;
using HostStatus = std::expected<void, PlatformError>;

inline std::unexpected<PlatformError> host_fail(std::string code, std::string detail) {
    return std::unexpected(PlatformError::Vault(std::move(code), std::move(detail)));
}

}  // namespace tolvek
