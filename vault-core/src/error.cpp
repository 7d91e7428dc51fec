/*
 * Maps error cases to wire codes, names and diagnostic text, maps codes and role bytes back to
 * values, and aborts the process on a broken invariant. Both tables are expanded from the same
 * definition file, so entry i of each belongs to the same case.
 */
#include "vault-core/src/error.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace vault_core {
namespace {

// Indexed by the case's numeric value, so Case must list its cases in the .def order, starting at
// zero.
constexpr std::array<std::string_view, VaultError::case_count> kCodes = {
#define VAULT_ERROR(name, code) code,
#include "vault-core/src/error_codes.def"
#undef VAULT_ERROR
};

constexpr std::array<std::string_view, VaultError::case_count> kNames = {
#define VAULT_ERROR(name, code) #name,
#include "vault-core/src/error_codes.def"
#undef VAULT_ERROR
};

}  // namespace

std::string CrFormatDetail::diagnostic() const {
    switch (kind) {
        case Kind::Prefix:
            return "Prefix";
        case Kind::Length:
            return "Length { got: " + std::to_string(value) + " }";
        case Kind::InvalidChar:
            return "InvalidChar { position: " + std::to_string(value) + " }";
    }
    // Reached only for a kind outside the switch; invariant_failure never returns.
    invariant_failure("CrFormatDetail: unknown kind");
}

std::string_view VaultError::code() const { return kCodes[static_cast<std::size_t>(case_)]; }

std::string_view case_name(VaultError::Case c) { return kNames[static_cast<std::size_t>(c)]; }

std::string VaultError::diagnostic() const {
    std::string out(case_name(case_));
    // Only CrFormat carries detail; for example, its name is followed by (Length { got: 5 }).
    if (case_ == Case::CrFormat) {
        out.push_back('(');
        out.append(detail_.diagnostic());
        out.push_back(')');
    }
    return out;
}

std::optional<VaultError> VaultError::from_code(std::string_view code) {
    // Linear scan in which the first match wins; an unknown code gives nullopt.
    for (std::size_t i = 0; i < case_count; ++i) {
        if (kCodes[i] == code) return VaultError(static_cast<Case>(i));
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const VaultError& e) { return os << e.code(); }

std::optional<Role> role_from_code(std::uint8_t code) {
    // Only 1 to 3 are roles; 0 and 4 to 255 give nullopt.
    if (code >= 1 && code <= 3) return static_cast<Role>(code);
    return std::nullopt;
}

std::string_view role_name(Role r) {
    switch (r) {
        case Role::Owner:
            return "Owner";
        case Role::Manager:
            return "Manager";
        case Role::Viewer:
            return "Viewer";
    }
    invariant_failure("Role: unknown code");
}

void invariant_failure(std::string_view message, std::source_location where) {
    // %.*s with an explicit length prints a string_view that may lack a terminating null.
    std::fprintf(stderr, "tolvek-helper: invariante rota: %.*s (%s:%u)\n",
                 static_cast<int>(message.size()), message.data(), where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    std::abort();
}

}  // namespace vault_core
