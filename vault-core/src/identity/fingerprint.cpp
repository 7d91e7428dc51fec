/*
 * Parses a typed visual fingerprint: Unicode white space is trimmed at both ends with ICU, each
 * remaining ASCII character is mapped to a Crockford symbol with separators skipped and
 * look-alikes folded, and exactly 40 symbols are decoded into 25 bytes. Two visual prefixes are
 * compared in constant time.
 */
#include "vault-core/src/identity/fingerprint.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vault-core/src/crockford.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace vault_core::identity::fingerprint {
namespace {

// `U8_NEXT` yields a negative value for ill-formed input; the guard keeps it from being treated as
// white space.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// `text` without the white space at either end. Ill-formed UTF-8 is not
// white space; it stays and is refused as non-ASCII.
std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    // `begin` stays -1 until a non-space character is found; `end` is the byte just past the last
    // one.
    std::int64_t begin = -1;
    std::int64_t end = 0;
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Interior white space is kept because `end` only moves past non-space characters: " AB
        // \n" gives begin 1, end 3, "AB".
        if (is_white_space(c)) continue;
        if (begin < 0) begin = start;
        end = i;
    }
    // Empty or all-space input yields an empty view, which ends with zero symbols and "E_ARG".
    if (begin < 0) return {};
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

Result<Visual> parse_visual(std::string_view text) {
    std::array<std::uint8_t, kVisualSymbols> symbols{};
    std::size_t kept = 0;
    for (const char ch : trim(text)) {
        const auto c = static_cast<std::uint8_t>(ch);
        // Any byte of a multi-byte character is above 0x7F.
        if (c > 0x7F) return fail(VaultError::Arg);
        std::uint8_t symbol = c;
        switch (c) {
            case ' ':
            case '-':
            case '_': continue;
            case 'I':
            case 'i':
            case 'L':
            case 'l': symbol = '1'; break;
            case 'O':
            case 'o': symbol = '0'; break;
            default:
                if (c >= 'a' && c <= 'z') symbol = static_cast<std::uint8_t>(c - 'a' + 'A');
                break;
        }
        // The 41st symbol is refused before it is stored, so the index never passes the array's
        // end.
        if (kept == kVisualSymbols) return fail(VaultError::Arg);
        symbols[kept++] = symbol;
    }
    if (kept != kVisualSymbols) return fail(VaultError::Arg);
    Visual out{};
    // Characters that are not Crockford symbols after folding, such as a tab or 'U', fail here.
    if (!crockford::decode_into(symbols, out)) return fail(VaultError::Arg);
    return out;
}

bool matches(std::span<const std::uint8_t, kVisualBytes> a, std::span<const std::uint8_t, kVisualBytes> b) {
    return crypto::primitives::ct_eq(a, b);
}

}  // namespace vault_core::identity::fingerprint
