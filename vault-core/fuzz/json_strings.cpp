// The string rules over one JSON string span (escapes as written): the
// character decoder, `decode`, `str_eq`, `check_len`, `check_date`, the
// forbidden-key test, and the value checks for dates, timestamps and ids.
// They read the same span, so they must agree: whatever `Chars` refuses,
// every decoding rule refuses, and what it accepts decodes to the same text
// everywhere.

#include <algorithm>
#include <cctype>
#include <string>

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/values.hpp"
#include "vault-core/src/profile/chars.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

// Encodes one code point as UTF-8 by range. For example, U+00E9 becomes 0xC3 0xA9. Callers pass
// only code points already checked to be outside the surrogate range.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The seeds cover every short escape, a surrogate pair, a leap-second timestamp with nine fraction
// digits, ids in both cases, and the escaped spelling of a forbidden key.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (std::string_view t : {
             R"(Pasaporte de Mar\u00eda)",
             R"(\ud83d\ude00ab)",
             R"(\"\\\/\b\f\n\r\t\u0000)",
             "2024-02-29",
             "2024-02-29T23:59:60.123456789Z",
             "2024-01-01T00:00:00Z",
             "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
             "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
             R"(\u0068ash)",
             "checksum",
             "caf\xC3\xA9",
         }) {
        out.push_back(vault_fuzz::bytes_of(t));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> span(data, size);

    // The reference walk: every character, or the first failure.
    std::string text;
    // Counts characters, not bytes.
    std::size_t count = 0;
    bool ok = true;
    profile::Chars chars(span);
    for (;;) {
        // An error means failure, an empty value means the end, and anything else is the next
        // character.
        auto c = chars.next();
        if (!c) {
            ok = false;
            break;
        }
        if (!*c) break;
        FUZZ_CHECK(**c <= 0x10FFFF && (**c < 0xD800 || **c > 0xDFFF));
        append_utf8(text, **c);
        ++count;
        // Each character uses at least one byte, so the count can never pass the size.
        FUZZ_CHECK(count <= size);
    }
    // A clean walk must have consumed the whole span.
    if (ok) FUZZ_CHECK(chars.consumed() == size);

    auto decoded = document::decode(span);
    // decode must accept exactly the spans that the reference walk accepts.
    FUZZ_CHECK(decoded.has_value() == ok);
    if (ok) {
        FUZZ_CHECK(vault_fuzz::text_of(decoded->span()) == text);
        FUZZ_CHECK(canon::is_valid_utf8(decoded->span()));
        // The limit is in characters. For example, "caf\xC3\xA9" is 5 bytes and 4 characters, so
        // it passes at 4 and fails at 3.
        FUZZ_CHECK(profile::check_len(span, count).has_value());
        if (count > 0) FUZZ_CHECK(!profile::check_len(span, count - 1).has_value());
        auto same = profile::str_eq(span, text);
        FUZZ_CHECK(same && *same);
        auto longer = profile::str_eq(span, text + "x");
        FUZZ_CHECK(longer && !*longer);
    } else {
        // Invalid text is refused even with no practical limit.
        FUZZ_CHECK(!profile::check_len(span, SIZE_MAX).has_value());
    }

    auto forbidden = document::is_forbidden_key(span);
    FUZZ_CHECK(forbidden.has_value() == ok);
    if (ok) FUZZ_CHECK(*forbidden == (text == "hash" || text == "digest" || text == "checksum"));

    if (profile::check_date(span)) {
        // A date passes only as ten characters with dashes at positions 4 and 7.
        FUZZ_CHECK(ok && count == 10 && text[4] == '-' && text[7] == '-');
    }

    // The value is built by hand around the raw span, escapes included.
    json::Value value;
    value.kind = json::Value::Kind::String;
    value.string = span;
    if (auto date = document::date(value)) {
        // The date check uses the raw size, so an escaped spelling of a date is refused.
        FUZZ_CHECK(size == 10 && profile::check_date(span).has_value());
    }
    if (auto ts = document::timestamp(value)) {
        // "2024-01-01T00:00:00Z" is 20 bytes. A fraction adds a dot and one to nine digits, giving
        // 22 to 30, so 21 would be a dot with no digits.
        FUZZ_CHECK(size >= 20 && size <= 30 && size != 21 && data[size - 1] == 'Z');
        const auto key = document::ts_key(*ts);
        // The first 19 bytes of the key must match the date and time as written.
        FUZZ_CHECK(std::equal(key.begin(), key.begin() + 19, data));
    }
    if (auto id = document::parse_uuid(span)) {
        // Written back in lower case, the id is the text it was read from.
        std::string lower(vault_fuzz::text_of(span));
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
        FUZZ_CHECK(document::blob_id_text(*id) == lower);
    }
    return 0;
}
