#pragma once
// The one error type of the vault's rules, the member role, and the helper
// that ends the process when an internal invariant is broken.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vault_core {

// Why a typed recovery code was refused as malformed.
struct CrFormatDetail {
    enum class Kind : std::uint8_t { Prefix, Length, InvalidChar };

    Kind kind = Kind::Prefix;
    // `got` for Length, `position` (from 1) for InvalidChar, 0 for Prefix.
    std::uint32_t value = 0;

    static constexpr CrFormatDetail prefix() { return {Kind::Prefix, 0}; }
    static constexpr CrFormatDetail length(std::uint32_t got) { return {Kind::Length, got}; }
    static constexpr CrFormatDetail invalid_char(std::uint32_t position) {
        return {Kind::InvalidChar, position};
    }

    // "Prefix", "Length { got: N }" or "InvalidChar { position: N }".
    std::string diagnostic() const;

    friend constexpr bool operator==(const CrFormatDetail&, const CrFormatDetail&) = default;
};

class VaultError {
public:
    enum class Case : std::uint8_t {
#define VAULT_ERROR(name, code) name,
#include "vault-core/src/error_codes.def"
#undef VAULT_ERROR
    };
    static constexpr std::size_t case_count = static_cast<std::size_t>(Case::CrFormat) + 1;

    // One named constant per case, so rules write `VaultError::AeadAuth`.
#define VAULT_ERROR(name, code) static const VaultError name;
#include "vault-core/src/error_codes.def"
#undef VAULT_ERROR

    constexpr VaultError(Case c) : case_(c) {}
    static constexpr VaultError cr_format(CrFormatDetail detail) {
        VaultError e(Case::CrFormat);
        e.detail_ = detail;
        return e;
    }

    constexpr Case kind() const { return case_; }
    // The stable "E_..." text; static storage, the same for every instance.
    std::string_view code() const;
    // The case name, with the recovery-code detail for CrFormat.
    std::string diagnostic() const;
    // Present only on CrFormat.
    std::optional<CrFormatDetail> cr_format_detail() const {
        if (case_ != Case::CrFormat) return std::nullopt;
        return detail_;
    }

    // The case whose code is `code`, if any.
    static std::optional<VaultError> from_code(std::string_view code);

    friend constexpr bool operator==(const VaultError& a, const VaultError& b) {
        return a.case_ == b.case_ && (a.case_ != Case::CrFormat || a.detail_ == b.detail_);
    }

private:
    Case case_;
    CrFormatDetail detail_{};
};

#define VAULT_ERROR(name, code) inline constexpr VaultError VaultError::name{VaultError::Case::name};
#include "vault-core/src/error_codes.def"
#undef VAULT_ERROR

// The case name of a case ("AeadAuth"); fixed text, no formatting.
std::string_view case_name(VaultError::Case c);

// The text form: the code alone.
std::ostream& operator<<(std::ostream& os, const VaultError& e);

template <typename T>
using Result = std::expected<T, VaultError>;
using Status = std::expected<void, VaultError>;

inline std::unexpected<VaultError> fail(VaultError e) { return std::unexpected(e); }

// A member's role in a persona, as the one-byte code canonical records carry.
enum class Role : std::uint8_t { Owner = 1, Manager = 2, Viewer = 3 };

std::optional<Role> role_from_code(std::uint8_t code);
std::string_view role_name(Role r);

// A broken internal invariant: one diagnostic line on standard error with
// the source location, then the process ends. Never returns.
[[noreturn]] void invariant_failure(
    std::string_view message, std::source_location where = std::source_location::current());

// Invariant check that two integers are equal; the diagnostic shows both.
inline void invariant_eq(long long left, long long right,
                         std::source_location where = std::source_location::current()) {
    if (left != right) {
        invariant_failure("assertion `left == right` failed: left: " + std::to_string(left) +
                              ", right: " + std::to_string(right),
                          where);
    }
}

}  // namespace vault_core
