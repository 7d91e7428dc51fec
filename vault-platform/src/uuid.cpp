/*
 * Parses and prints the 36-character hyphenated text form of a 16-byte id. Parsing checks length
 * and hyphen positions before any digit, so a shape error is always reported before a digit error.
 * Printing inserts hyphens before bytes 4, 6, 8 and 10, which land at text positions 8, 13, 18 and
 * 23, the same positions parsing expects.
 */
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::uuid {
namespace {

constexpr std::size_t kTextLen = 36;

constexpr bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PResult<vault_core::Id> parse(std::string_view text) {
    if (text.size() != kTextLen) return platform_fail(VaultError::Arg, "uuid: formato");
    for (std::size_t i = 0; i < kTextLen; ++i) {
        // A character other than '-' at one of these positions fails here; a '-' elsewhere is
        // caught later, because `hex_value` returns -1 for it.
        if (is_hyphen_pos(i) && text[i] != '-') return platform_fail(VaultError::Arg, "uuid: formato");
    }
    vault_core::Id out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < kTextLen; ++i) {
        if (is_hyphen_pos(i)) continue;
        int v = hex_value(text[i]);
        if (v < 0) return platform_fail(VaultError::Arg, "uuid: hex");
        // Two digits make a byte: an even nibble sets the high half, an odd one ORs in the low
        // half; "a5" gives 0xA0, then 0xA5.
        auto& byte = out[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return out;
}

std::string format(const vault_core::Id& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kTextLen);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The hyphen precedes the byte's two digits, so it follows 8, 12, 16 and 20 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[id[i] >> 4];
        out += kDigits[id[i] & 0x0F];
    }
    return out;
}

PResult<std::optional<vault_core::Id>> parse_opt(const std::optional<std::string>& text) {
    // An absent text is a successful empty result, not an error.
    if (!text) return std::optional<vault_core::Id>{};
    auto id = parse(*text);
    if (!id) return std::unexpected(id.error());
    return std::optional<vault_core::Id>{*id};
}

}  // namespace vault_platform::uuid
