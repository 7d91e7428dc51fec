#pragma once
// Memory that is zeroed before it is released (the old block of a growth
// included), for the secrets that cross the boundary and for the texts the
// host handles in the clear on their way to or from the browser: opened
// profiles, trip parts and document headers, uploaded scans, the fields read
// off identity documents.

#include <string>

#include "vault-platform/src/secure.hpp"

namespace tolvek {

using vault_platform::WipedBytes;
using vault_platform::WipingAllocator;

// A string in wiped memory. One short enough to live inside its own object
// is not on the heap: it goes with the object that holds it.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace tolvek
