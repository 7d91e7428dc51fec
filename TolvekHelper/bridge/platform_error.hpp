#pragma once
// The host's one error value: an "E_..." code and a short detail without
// secrets or call arguments. The bridge throws it for a core's call error;
// host objects that the core calls back answer with it, and the host's own
// code fails requests with it.

#include <exception>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

// The one error of the interface, thrown by the host: a single case `Vault`
// with an "E_..." code and a short detail without secrets.
class PlatformError : public std::exception {
public:
    PlatformError(std::string_view code_text, std::string_view detail_text)
        : code(code_text),
          detail(detail_text),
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

// The debug rendering, for test output.
inline std::ostream& operator<<(std::ostream& os, const PlatformError& e) { return os << e.what(); }

template <typename T>
using HostResult = std::expected<T, PlatformError>;
using HostStatus = std::expected<void, PlatformError>;

inline std::unexpected<PlatformError> host_fail(std::string code, std::string detail) {
    return std::unexpected(PlatformError::Vault(std::move(code), std::move(detail)));
}

}  // namespace tolvek
