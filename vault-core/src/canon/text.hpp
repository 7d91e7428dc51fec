#pragma once
// Text checks of the canonical encoding: strict UTF-8 and Unicode NFC.
// ICU quietly replaces ill-formed input, so every text is validated here
// before ICU sees it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vault_core::canon {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// For valid UTF-8 only. NFC quick check first; on "maybe" a full comparison.
bool is_nfc(std::string_view text);

// For valid UTF-8 only. The NFC form of `text`, or nothing when `text` is
// already in NFC (the common case, which then costs no copy).
std::optional<std::string> to_nfc(std::string_view text);

}  // namespace vault_core::canon
