#pragma once
// Reader of a passport's machine-readable zone (the two 44-character TD3
// lines): normalises the text, checks and, where one common OCR confusion
// explains a mismatch, repairs each check digit, resolves two-digit years and
// splits the holder's names. A pure function over two strings.

#include "vault-core/src/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vault_core::mrz {

// A short text of at most 39 bytes, kept inline. Its debug form shows only
// the length: the content is personal data.
class MrzText {
public:
    static constexpr std::size_t capacity = 39;

    MrzText() = default;
    // Keeps at most `capacity` bytes of `text`.
    static MrzText from(std::string_view text);

    std::string_view as_str() const { return {storage_.data(), len_}; }
    std::span<const std::uint8_t> as_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(storage_.data()), len_};
    }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

    // "MrzText(len=N)".
    std::string debug() const;

    friend bool operator==(const MrzText& a, const MrzText& b) { return a.as_str() == b.as_str(); }

private:
    std::uint8_t len_ = 0;
    std::array<char, capacity> storage_{};
};

struct MrzDate {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;

    // "YYYY-MM-DD", zero-padded.
    std::string display() const;
    // "MrzDate(..)".
    std::string debug() const;

    friend constexpr auto operator<=>(const MrzDate&, const MrzDate&) = default;
};

// A check that failed: the field's error code, whether the check character
// was not a decimal digit, and its 1-based position in line 2.
struct MrzWarning {
    VaultError code = VaultError::MrzComposite;
    bool check_not_digit = false;
    std::uint8_t position = 0;

    friend constexpr bool operator==(const MrzWarning&, const MrzWarning&) = default;
};

// One misread character that was put right: 1-based position in line 2.
struct MrzCorrection {
    std::uint8_t position = 0;
    char from = 0;
    char to = 0;

    friend constexpr bool operator==(const MrzCorrection&, const MrzCorrection&) = default;
};

// A field of line 2 that carries its own check digit.
struct MrzField {
    MrzText value;  // as presented (trailing fillers dropped where that applies)
    MrzText raw;    // as read, after any repair, fillers included
    char check = 0;
    bool verified = false;
    std::optional<MrzCorrection> correction;
};

enum class MrzSex : std::uint8_t { Male, Female, Unspecified };

// The parsed zone. Holds personal data: print only the debug forms.
struct MrzResultSensitive {
    static constexpr std::size_t max_warnings = 5;

    std::array<char, 2> document_code{};
    MrzText issuing_state;
    MrzText surname;
    MrzText surname_raw;
    MrzText given_names;
    MrzText given_names_raw;
    MrzField document_number;
    MrzText nationality;
    MrzField date_of_birth;
    MrzDate birth_date;
    // Set when the birth century is ambiguous; `birth_date` then holds the
    // older reading and this one the newer.
    std::optional<MrzDate> birth_date_alternative;
    MrzSex sex = MrzSex::Unspecified;
    MrzField date_of_expiry;
    MrzDate expiry_date;
    bool expired = false;
    MrzField optional_data;
    bool composite_valid = false;

    // Failed checks in checking order, the composite last.
    std::span<const MrzWarning> warnings() const { return {warnings_.data(), warning_count_}; }

private:
    friend class Td3Reader;
    std::array<MrzWarning, max_warnings> warnings_{};
    std::size_t warning_count_ = 0;
};

// Where a parse error was found.
struct MrzLineLength {
    std::uint8_t line = 0;
    std::uint32_t got = 0;  // significant characters, saturated
    friend constexpr bool operator==(const MrzLineLength&, const MrzLineLength&) = default;
};
struct MrzCharacter {
    std::uint8_t line = 0;
    std::uint32_t position = 0;  // 1-based among the significant characters
    friend constexpr bool operator==(const MrzCharacter&, const MrzCharacter&) = default;
};
struct MrzDateField {
    std::uint8_t field = 0;  // 0 date of birth, 1 date of expiry
    friend constexpr bool operator==(const MrzDateField&, const MrzDateField&) = default;
};
using MrzErrorAt = std::variant<std::monostate, MrzLineLength, MrzCharacter, MrzDateField>;

struct MrzError {
    VaultError error;
    MrzErrorAt at;
};

inline constexpr std::size_t line_length = 44;
using MrzLine = std::array<char, line_length>;

// Parses the two lines. `reference` is today's date in the caller's
// calendar; `strict` turns every warning into a failure.
std::expected<MrzResultSensitive, MrzError> parse_td3(std::string_view line1, std::string_view line2,
                                                      MrzDate reference, bool strict);

// The 44 normalised characters of one line (white space and the U+001C-U+001F
// separators dropped, letters upper-cased), or the 1-based position among the
// kept characters of the first one that does not fit: a character outside
// the alphabet, a 45th character, or the first missing one of a short line.
std::expected<MrzLine, std::uint32_t> normalize(std::string_view text);

// The check digit of `text` (weights 7, 3, 1), or none when a character is
// outside "0"-"9", "A"-"Z" and "<".
std::optional<std::uint8_t> check_digit(std::string_view text);

std::ostream& operator<<(std::ostream& os, const MrzText& t);
std::ostream& operator<<(std::ostream& os, const MrzDate& d);
std::ostream& operator<<(std::ostream& os, const MrzResultSensitive& r);

}  // namespace vault_core::mrz
