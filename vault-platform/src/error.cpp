#include "vault-platform/src/error.hpp"

#include <ostream>

namespace vault_platform {

PlatformError PlatformError::from(const vault_core::VaultError& e) {
    return PlatformError(e.code(), "vault-core");
}

std::string PlatformError::to_string() const { return code + ": " + detail; }

std::ostream& operator<<(std::ostream& os, const PlatformError& e) { return os << e.to_string(); }

}  // namespace vault_platform
