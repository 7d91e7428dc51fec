#pragma once
// Decoding and measuring JSON string contents. The readers keep strings as
// raw spans with their escapes; these functions decode them on demand, one
// character (Unicode scalar value) at a time, without copying. Shared by the
// profile, document header and trip-part rules. Every fault is
// "E_PROFILE_SCHEMA"; callers translate where their rules say so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vault-core/src/error.hpp"

namespace vault_core::profile {

using Text = std::span<const std::uint8_t>;

// Decoder over one string span (the bytes between the quotes).
class Chars {
public:
    explicit Chars(Text span);

    // The next character, std::nullopt at the end of the span, or
    // "E_PROFILE_SCHEMA" for invalid UTF-8, a raw control character or a
    // malformed escape (including an unpaired surrogate).
    Result<std::optional<char32_t>> next();

    // Bytes of the span consumed so far.
    std::size_t consumed() const { return pos_; }

private:
    Text span_;
    std::size_t pos_ = 0;
    bool invalid_;
};

// Whether the decoded span equals `literal` (UTF-8 text). A decoding failure
// met before the first difference is "E_PROFILE_SCHEMA".
Result<bool> str_eq(Text span, std::string_view literal);

// Success when the span decodes to at most `max` characters.
Status check_len(Text span, std::size_t max);

// Success when the span decodes to a calendar date "YYYY-MM-DD" (years 0000
// to 9999, Gregorian leap years).
Status check_date(Text span);

}  // namespace vault_core::profile
