/*
 * Maps the interface texts for an emergency access level and a rotation mode to the core's values
 * and back, and refuses any other text with an argument error naming the field.
 */
#include "vault-platform/src/api/rotation_records.hpp"

namespace vault_platform {

namespace emergency {

PResult<vault_core::Role> emergency_role(std::string_view level) {
    if (level == "read") return vault_core::Role::Viewer;
    if (level == "full") return vault_core::Role::Manager;
    return platform_fail("E_ARG", "level");
}

}  // namespace emergency

namespace rotation {

PResult<vault_core::RotationMode> mode_of(std::string_view text) {
    if (text == "standard") return vault_core::RotationMode::Standard;
    if (text == "reinforced") return vault_core::RotationMode::Reinforced;
    return platform_fail("E_ARG", "mode");
}

// For either mode, mode_of(mode_str(m)) gives back m.
std::string mode_str(vault_core::RotationMode mode) {
    return mode == vault_core::RotationMode::Standard ? "standard" : "reinforced";
}

}  // namespace rotation

}  // namespace vault_platform
