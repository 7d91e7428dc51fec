#include "vault-core/src/profile/chars.hpp"

#include <unicode/utf8.h>

#include <array>

#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/json.hpp"

namespace vault_core::profile {

namespace {

// Gives the value 0 to 15 of one hexadecimal digit in either case, or none for any other
// character.
std::optional<std::uint32_t> hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The next raw character of a span already known to be valid UTF-8.
std::optional<char32_t> raw_next(Text span, std::size_t& pos) {
    if (pos >= span.size()) return std::nullopt;
    UChar32 c;
    // U8_NEXT moves pos past one code point; the span passed the UTF-8 check before any caller
    // gets here, so c holds a code point.
    U8_NEXT(span.data(), pos, span.size(), c);
    return static_cast<char32_t>(c);
}

// Four hexadecimal digits after "\u"; the cursor stands on the first.
std::optional<std::uint32_t> hex4(Text span, std::size_t& pos) {
    // Digits are read raw, not decoded, and folded most significant first: "00e9" gives 0xE9 and
    // "D83D" gives 0xD83D. Running out of span or a non-hex character gives none.
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        auto c = raw_next(span, pos);
        if (!c) return std::nullopt;
        auto d = hex_digit(*c);
        if (!d) return std::nullopt;
        unit = unit * 16 + *d;
    }
    return unit;
}

bool days_ok(unsigned year, unsigned month, unsigned day) {
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};
    // Month 00 or 13 and day 00 fail here, before the table is indexed.
    if (month < 1 || month > 12 || day < 1) return false;
    // Gregorian rule: 2000 is leap and 1900 is not, so 1900-02-29 fails while 2000-02-29 passes.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned last = (month == 2 && leap) ? 29 : days[month - 1];
    return day <= last;
}

}  // namespace

// The whole span is validated once here. An invalid span makes every later next() fail, so callers
// meet the fault on their first read.
Chars::Chars(Text span) : span_(span), invalid_(!canon::is_valid_utf8(span)) {}

Result<std::optional<char32_t>> Chars::next() {
    if (invalid_) return fail(VaultError::ProfileSchema);
    auto c = raw_next(span_, pos_);
    if (!c) return std::optional<char32_t>{};
    if (*c < 0x20) return fail(VaultError::ProfileSchema);
    if (*c != '\\') return c;

    auto e = raw_next(span_, pos_);
    if (!e) return fail(VaultError::ProfileSchema);
    switch (*e) {
        case '"':
        case '\\':
        case '/':
            return e;
        case 'b':
            return std::optional<char32_t>{0x08};
        case 'f':
            return std::optional<char32_t>{0x0C};
        case 'n':
            return std::optional<char32_t>{0x0A};
        case 'r':
            return std::optional<char32_t>{0x0D};
        case 't':
            return std::optional<char32_t>{0x09};
        case 'u':
            break;
        default:
            return fail(VaultError::ProfileSchema);
    }
    auto unit = hex4(span_, pos_);
    // Surrogates are judged on the escaped value. A lone low surrogate is refused, and any unit
    // outside the surrogate range is the character itself.
    if (!unit || is_low_surrogate(*unit)) return fail(VaultError::ProfileSchema);
    if (!is_high_surrogate(*unit)) return std::optional<char32_t>{*unit};
    // A high surrogate must be followed at once by an escaped low one.
    auto b = raw_next(span_, pos_);
    auto u = raw_next(span_, pos_);
    if (!b || *b != '\\' || !u || *u != 'u') return fail(VaultError::ProfileSchema);
    auto low = hex4(span_, pos_);
    if (!low || !is_low_surrogate(*low)) return fail(VaultError::ProfileSchema);
    return std::optional<char32_t>{0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)};
}

Result<bool> str_eq(Text span, std::string_view literal) {
    Chars chars(span);
    const auto* lit = reinterpret_cast<const std::uint8_t*>(literal.data());
    Text lit_span(lit, literal.size());
    std::size_t lpos = 0;
    for (;;) {
        auto c = chars.next();
        if (!c) return fail(c.error());
        // Once the literal is used up, the strings are equal only if the span has ended too; a
        // span that ends first is shorter and unequal.
        if (lpos >= literal.size()) return !c->has_value();
        if (!c->has_value()) return false;
        UChar32 l;
        U8_NEXT(lit_span.data(), lpos, lit_span.size(), l);
        // A negative l is ill-formed UTF-8 in the literal, which matches nothing.
        if (l < 0 || static_cast<char32_t>(l) != **c) return false;
    }
}

Status check_len(Text span, std::size_t max) {
    Chars chars(span);
    // The loop allows max + 1 reads. The end can be met on read n after n characters, so max
    // characters pass and a (max + 1)th character falls through to the failure.
    for (std::size_t n = 0; n <= max; ++n) {
        auto c = chars.next();
        if (!c) return fail(c.error());
        if (!c->has_value()) return {};
    }
    return fail(VaultError::ProfileSchema);
}

Status check_date(Text span) {
    std::array<char32_t, 10> d{};
    Chars chars(span);
    for (std::size_t i = 0;; ++i) {
        auto c = chars.next();
        if (!c) return fail(c.error());
        if (!c->has_value()) {
            if (i != d.size()) return fail(VaultError::ProfileSchema);
            break;
        }
        if (i >= d.size()) return fail(VaultError::ProfileSchema);
        d[i] = **c;
    }
    unsigned num[10] = {};
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Positions 4 and 7 are the hyphens of YYYY-MM-DD; their num slots stay zero and are not
        // read.
        if (i == 4 || i == 7) {
            if (d[i] != '-') return fail(VaultError::ProfileSchema);
        } else {
            if (d[i] < '0' || d[i] > '9') return fail(VaultError::ProfileSchema);
            num[i] = static_cast<unsigned>(d[i] - '0');
        }
    }
    // Example: 2024-02-29 gives year 2024, month 2 and day 29, which days_ok accepts as a leap
    // day.
    const unsigned year = num[0] * 1000 + num[1] * 100 + num[2] * 10 + num[3];
    const unsigned month = num[5] * 10 + num[6];
    const unsigned day = num[8] * 10 + num[9];
    if (!days_ok(year, month, day)) return fail(VaultError::ProfileSchema);
    return {};
}

}  // namespace vault_core::profile
