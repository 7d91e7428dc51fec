#pragma once
// Ids and id texts for the platform tests.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_test {

// An id whose 16 bytes are all `n`: easy to tell apart in a failure.
inline vault_core::Id id_n(std::uint8_t n) {
    vault_core::Id id{};
    id.fill(n);
    return id;
}

// The text in upper case, as a host may send ids.
inline std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace vault_test
