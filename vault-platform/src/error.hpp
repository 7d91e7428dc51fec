#pragma once
// The one error value of the core object: every operation returns its result
// or one `PlatformError`, and it is the only error that crosses to the host.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vault-core/src/error.hpp"

namespace vault_platform {

using vault_core::VaultError;

// The codes of failures that are the core object's own rather than a rule's.
enum class PlatformCode : std::uint8_t {
#define PLATFORM_ERROR(name, code) name,
#include "vault-platform/src/platform_codes.def"
#undef PLATFORM_ERROR
};

// The stable "E_..." text of `c`.
std::string_view code_text(PlatformCode c);

// A single-case value (`Vault`): an "E_..." code and a short diagnostic
// detail. The detail never carries a secret or an argument of the call.
struct PlatformError {
    std::string code;
    std::string detail;

    PlatformError(std::string_view code_text, std::string_view detail_text)
        : code(code_text), detail(detail_text) {}
    // The core object's own failures: the code text comes from the tables,
    // the detail is the caller's.
    PlatformError(VaultError kind, std::string_view detail_text) : code(kind.code()), detail(detail_text) {}
    PlatformError(PlatformCode kind, std::string_view detail_text) : code(code_text(kind)), detail(detail_text) {}

    // A rule-level failure: same code, detail "vault-core". The recovery-code
    // detail of E_CR_FORMAT stays inside the core.
    static PlatformError from(const vault_core::VaultError& e);

    // "<code>: <detail>".
    std::string to_string() const;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

std::ostream& operator<<(std::ostream& os, const PlatformError& e);

template <typename T>
using PResult = std::expected<T, PlatformError>;
using PStatus = std::expected<void, PlatformError>;

inline std::unexpected<PlatformError> platform_fail(VaultError kind, std::string_view detail) {
    return std::unexpected(PlatformError(kind, detail));
}
inline std::unexpected<PlatformError> platform_fail(PlatformCode kind, std::string_view detail) {
    return std::unexpected(PlatformError(kind, detail));
}
// For the host's failures, which spell their own codes.
inline std::unexpected<PlatformError> platform_fail(std::string_view code, std::string_view detail) {
    return std::unexpected(PlatformError(code, detail));
}
inline std::unexpected<PlatformError> platform_fail(PlatformError e) {
    return std::unexpected(std::move(e));
}

// A rule's result with its VaultError converted.
template <typename T>
PResult<T> from_core(vault_core::Result<T>&& r) {
    if (!r) return std::unexpected(PlatformError::from(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace vault_platform

// Assigns `field` from a fallible read or conversion, or returns its error
// from the enclosing function.
#define VAULT_TRY_SET(field, expr)                   \
    do {                                             \
        auto v_ = (expr);                            \
        if (!v_) return std::unexpected(v_.error()); \
        field = std::move(*v_);                      \
    } while (0)
