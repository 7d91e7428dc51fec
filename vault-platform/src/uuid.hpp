#pragma once
// Text form of the core's 16-byte ids: 36 characters, 8-4-4-4-12 hexadecimal
// digits joined by "-". Written in lower case, read in either case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"

namespace vault_platform::uuid {

// "E_ARG" "uuid: formato" for a wrong length (in bytes) or a missing hyphen,
// "E_ARG" "uuid: hex" for any other character that is not a hex digit.
PResult<vault_core::Id> parse(std::string_view text);

std::string format(const vault_core::Id& id);

// Absent stays absent; a present text must parse.
PResult<std::optional<vault_core::Id>> parse_opt(const std::optional<std::string>& text);

}  // namespace vault_platform::uuid
