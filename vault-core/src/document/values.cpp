#include "vault-core/src/document/values.hpp"

#include <unicode/utf8.h>

#include <array>
#include <string_view>

#include "vault-core/src/profile/chars.hpp"

namespace vault_core::document {

namespace {

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

unsigned two_digits(Text t, std::size_t at) { return (t[at] - '0') * 10u + (t[at + 1] - '0'); }

std::optional<std::uint8_t> hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

Result<Text> date(const json::Value& value) {
    if (!value.is_string() || value.string.size() != 10) return fail(VaultError::HeaderSchema);
    if (!profile::check_date(value.string)) return fail(VaultError::HeaderSchema);
    return value.string;
}

Result<Text> timestamp(const json::Value& value) {
    if (!value.is_string()) return fail(VaultError::HeaderSchema);
    const Text t = value.string;
    const std::size_t n = t.size();
    if (n < 20 || n > 30 || n == 21) return fail(VaultError::HeaderSchema);
    if (!profile::check_date(t.first(10))) return fail(VaultError::HeaderSchema);
    if (t[10] != 'T' || t[13] != ':' || t[16] != ':') return fail(VaultError::HeaderSchema);
    for (std::size_t i : {11, 12, 14, 15, 17, 18}) {
        if (!is_digit(t[i])) return fail(VaultError::HeaderSchema);
    }
    if (two_digits(t, 11) > 23 || two_digits(t, 14) > 59 || two_digits(t, 17) > 60) {
        return fail(VaultError::HeaderSchema);
    }
    if (n == 20) {
        if (t[19] != 'Z') return fail(VaultError::HeaderSchema);
        return t;
    }
    if (t[19] != '.' || t[n - 1] != 'Z') return fail(VaultError::HeaderSchema);
    for (std::size_t i = 20; i < n - 1; ++i) {
        if (!is_digit(t[i])) return fail(VaultError::HeaderSchema);
    }
    return t;
}

TsKey ts_key(Text t) {
    TsKey key;
    key.fill('0');
    for (std::size_t i = 0; i < 19 && i < t.size(); ++i) key[i] = t[i];
    std::size_t k = 19;
    for (std::size_t i = 20; i + 1 < t.size() && k < key.size(); ++i) key[k++] = t[i];
    return key;
}

Result<Id> parse_uuid(Text text) {
    if (text.size() != 36) return fail(VaultError::HeaderSchema);
    Id id{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return fail(VaultError::HeaderSchema);
            continue;
        }
        auto v = hex_value(text[i]);
        if (!v) return fail(VaultError::HeaderSchema);
        id[nibble / 2] = static_cast<std::uint8_t>(id[nibble / 2] | (*v << (nibble % 2 ? 0 : 4)));
        ++nibble;
    }
    return id;
}

Result<SecretBytes> decode(Text span) {
    // Count first, so the plaintext is written once, straight into guarded
    // memory of its final size.
    std::size_t len = 0;
    {
        profile::Chars chars(span);
        for (;;) {
            auto c = chars.next();
            if (!c) return fail(VaultError::HeaderSchema);
            if (!c->has_value()) break;
            len += U8_LENGTH(static_cast<UChar32>(**c));
        }
    }
    // Every byte is written below; the length comes from the header.
    auto made = SecretBytes::for_overwrite(len);
    if (!made) return fail(made.error());
    SecretBytes out = std::move(*made);
    profile::Chars chars(span);
    std::size_t at = 0;
    for (;;) {
        auto c = chars.next();
        if (!c) return fail(VaultError::HeaderSchema);  // unreachable: the first pass succeeded
        if (!c->has_value()) break;
        U8_APPEND_UNSAFE(out.data(), at, static_cast<UChar32>(**c));
    }
    invariant_eq(static_cast<long long>(at), static_cast<long long>(len));
    return out;
}

Result<bool> is_forbidden_key(Text key) {
    static constexpr std::array<std::u32string_view, 3> words = {U"hash", U"digest", U"checksum"};
    std::array<bool, 3> still{true, true, true};
    profile::Chars chars(key);
    std::size_t n = 0;
    for (;; ++n) {
        auto c = chars.next();
        if (!c) return fail(VaultError::HeaderSchema);
        if (!c->has_value()) break;
        for (std::size_t w = 0; w < words.size(); ++w) {
            still[w] = still[w] && n < words[w].size() && words[w][n] == **c;
        }
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (still[w] && n == words[w].size()) return true;
    }
    return false;
}

}  // namespace vault_core::document
