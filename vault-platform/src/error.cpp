/*
 * Turns platform codes into their stable text through the shared code table, converts core
 * failures with the detail "vault-core", and prints errors as their text.
 */
#include "vault-platform/src/error.hpp"

#include <ostream>

namespace vault_platform {

std::string_view code_text(PlatformCode c) {
    switch (c) {
// Each table row expands to a case returning its text, so this switch and the enum, built from the
// same table, list the same codes.
#define PLATFORM_ERROR(name, code) \
    case PlatformCode::name:       \
        return code;
#include "vault-platform/src/platform_codes.def"
#undef PLATFORM_ERROR
    }
    // Reached only for a value outside the table, which an enum class gets only by a cast; the
    // text is then empty.
    return {};
}

PlatformError PlatformError::from(const vault_core::VaultError& e) {
    return PlatformError(e, "vault-core");
}

std::string PlatformError::to_string() const { return code + ": " + detail; }

std::ostream& operator<<(std::ostream& os, const PlatformError& e) { return os << e.to_string(); }

}  // namespace vault_platform
