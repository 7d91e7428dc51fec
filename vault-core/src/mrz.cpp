#include "vault-core/src/mrz.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <ostream>

namespace vault_core::mrz {

namespace {

constexpr char kFiller = '<';

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// White space and the ASCII information separators are dropped wherever they
// stand, so lines copied with breaks or OCR group separators still read.
bool is_significant(UChar32 c) {
    // A negative code point is counted, so normalize can then refuse it with its position.
    if (c < 0) return true;  // ill-formed UTF-8: kept, and refused as a character
    if (c >= 0x1C && c <= 0x1F) return false;
    return !u_isUWhiteSpace(c);
}

// Calls `visit(code_point)` for each significant character; ill-formed UTF-8
// yields a negative code point for each maximal bad subsequence.
template <typename Visit>
void for_each_significant(std::string_view text, Visit&& visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT advances i past one code point, or past a maximal ill-formed subsequence while
        // setting c negative.
        U8_NEXT(s, i, length, c);
        // A visitor returning false stops the walk early; normalize uses this at its first bad
        // character.
        if (is_significant(c) && !visit(c)) return;
    }
}

std::uint32_t count_significant(std::string_view text) {
    std::uint64_t n = 0;
    for_each_significant(text, [&](UChar32) {
        ++n;
        return true;
    });
    // Clamping to the uint32 maximum keeps a huge input from wrapping around to line_length.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Digits count as 0 to 9 and letters as A=10 up to Z=35 (e.g. 'L' is 21); the filler counts as 0.
std::uint8_t char_value(char c) {
    if (is_digit(c)) return static_cast<std::uint8_t>(c - '0');
    if (is_upper(c)) return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;  // filler
}

// Letters OCR reads in place of a digit, and the digit meant.
char digit_for_letter(char c) {
    switch (c) {
        case 'B': return '8';
        case 'D':
        case 'O':
        case 'Q': return '0';
        case 'G': return '6';
        case 'I':
        case 'L': return '1';
        case 'S': return '5';
        case 'Z': return '2';
        default: return 0;
    }
}

// Letters OCR reads as this digit, in the order they are tried.
std::string_view letters_for_digit(char c) {
    switch (c) {
        case '0': return "ODQ";
        case '1': return "IL";
        case '2': return "Z";
        case '5': return "S";
        case '6': return "G";
        case '8': return "B";
        default: return {};
    }
}

// Positions are 1-based; kFields covers the document number (1 to 9, check 10), birth (14 to 19,
// check 20), expiry (22 to 27, check 28) and optional data (29 to 42, check 43). Only alphanumeric
// fields may turn a digit into a letter during repair.
struct CheckedField {
    std::uint8_t first;  // 1-based position in line 2
    std::uint8_t length;
    std::uint8_t check;  // 1-based position of the check character
    VaultError code;
    bool alphanumeric;
    bool filler_check_allowed;
};

// In the order they are checked.
constexpr std::array<CheckedField, 4> kFields = {{
    {1, 9, 10, VaultError::MrzCheckNumber, true, false},
    {14, 6, 20, VaultError::MrzCheckBirth, false, false},
    {22, 6, 28, VaultError::MrzCheckExpiry, false, false},
    {29, 14, 43, VaultError::MrzCheckOptional, true, true},
}};

std::string_view slice(const MrzLine& line, std::size_t first, std::size_t length) {
    // Turns the 1-based first position into a 0-based offset.
    return {line.data() + first - 1, length};
}

bool field_valid(const MrzLine& line, const CheckedField& f) {
    const std::string_view chars = slice(line, f.first, f.length);
    const char check = line[f.check - 1];
    // A filler check character is valid only in the optional field, and only when that field is
    // all fillers.
    if (check == kFiller) {
        return f.filler_check_allowed && chars.find_first_not_of(kFiller) == std::string_view::npos;
    }
    if (!is_digit(check)) return false;
    const auto digit = check_digit(chars);
    // check_digit gives nothing for a character outside digits, capitals and the filler, so such a
    // field fails.
    return digit && *digit == check - '0';
}

// Tries every single substitution at every position of the field and its
// check character; returns the correction when exactly one makes it valid.
std::optional<MrzCorrection> find_repair(MrzLine& line, const CheckedField& f) {
    // Each attempt writes into the line, tests the field and restores the original character, so
    // the line is unchanged on return and parse_td3 applies the fix itself.
    std::optional<MrzCorrection> first;
    int found = 0;
    auto attempt = [&](std::uint8_t position, char to) {
        char& slot = line[position - 1];
        const char from = slot;
        slot = to;
        if (field_valid(line, f)) {
            if (found == 0) first = MrzCorrection{position, from, to};
            ++found;
        }
        slot = from;
    };
    // Every check character directly follows its field.
    for (std::uint8_t p = f.first; p <= f.check; ++p) {
        const bool is_check = p == f.check;
        const char c = line[p - 1];
        // Letters become digits at every position, the check character included; digits become
        // letters only inside alphanumeric fields, never in the check.
        if (const char d = digit_for_letter(c)) attempt(p, d);
        if (f.alphanumeric && !is_check) {
            for (const char letter : letters_for_digit(c)) attempt(p, letter);
        }
    }
    // No valid substitution, or two or more, gives nothing: an ambiguous repair is never chosen.
    if (found != 1) return std::nullopt;
    return first;
}

// Zone content is personal data: the texts below are built in fixed buffers
// on the stack, never in a heap string that would outlive the parse unwiped.
class ShortText {
public:
    void push_back(char c) {
        // Characters beyond the capacity are silently dropped.
        if (len_ < buf_.size()) buf_[len_++] = c;
    }
    bool empty() const { return len_ == 0; }
    MrzText text() const { return MrzText::from({buf_.data(), len_}); }

private:
    std::array<char, MrzText::capacity> buf_{};
    std::size_t len_ = 0;
};

// Used for the three-character state codes, e.g. "D<<" becomes "D".
MrzText strip_all_fillers(std::string_view s) {
    ShortText out;
    for (const char c : s) {
        if (c != kFiller) out.push_back(c);
    }
    return out.text();
}

// Inner fillers stay, e.g. "AB<C<<" becomes "AB<C".
MrzText strip_trailing_fillers(std::string_view s) {
    const auto end = s.find_last_not_of(kFiller);
    return MrzText::from(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
}

// Filler runs become one space between words; none at either end.
MrzText name_value(std::string_view s) {
    ShortText out;
    bool pending_space = false;
    for (const char c : s) {
        if (c == kFiller) {
            // A leading run sets no pending space because nothing has been written yet, and a
            // trailing run sets one that is never written; "JOHN<PAUL<<<<" becomes "JOHN PAUL".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out.text();
}

// E.g. 2000 is a leap year and 1900 is not.
bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
    switch (month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
        case 4: case 6: case 9: case 11: return 30;
        case 2: return leap_year(year) ? 29 : 28;
        // The 0 for an invalid month makes every day fail the day test in exists.
        default: return 0;
    }
}

bool exists(const MrzDate& d) {
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

// Requires an existing date with a year no greater than kMaxReferenceYear.
std::chrono::sys_days to_days(const MrzDate& d) {
    return std::chrono::sys_days{std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day}};
}

// Largest year `to_days` handles (std::chrono::year's range).
constexpr std::uint16_t kMaxReferenceYear = 32767;

struct DateDigits {
    std::uint8_t yy;
    std::uint8_t month;
    std::uint8_t day;
};

std::optional<DateDigits> read_date_digits(std::string_view six) {
    for (const char c : six) {
        if (!is_digit(c)) return std::nullopt;
    }
    auto two = [&](std::size_t i) { return static_cast<std::uint8_t>((six[i] - '0') * 10 + (six[i + 1] - '0')); };
    const DateDigits d{two(0), two(2), two(4)};
    // Only rough ranges are checked here: "000431" passes and is refused later by exists.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return std::nullopt;
    return d;
}

// E.g. yy 85 in century 1900 gives 1985.
MrzDate in_century(const DateDigits& d, unsigned century) {
    return {static_cast<std::uint16_t>(century + d.yy), d.month, d.day};
}

// A birth date lies within about 110 years of today; when both centuries fit
// that window the older reading is taken and flagged.
constexpr long kAmbiguousBirthDays = 40177;

// Field 0 is the birth date and 1 the expiry date.
std::unexpected<MrzError> date_error(std::uint8_t field) {
    return std::unexpected(MrzError{VaultError::MrzDate, MrzDateField{field}});
}

}  // namespace

// Builds the result of one parse; the only writer of a result's warnings.
class Td3Reader {
public:
    // Warnings beyond max_warnings are silently dropped.
    static void warn(MrzResultSensitive& r, MrzWarning w) {
        if (r.warning_count_ < MrzResultSensitive::max_warnings) r.warnings_[r.warning_count_++] = w;
    }
};

MrzText MrzText::from(std::string_view text) {
    MrzText t;
    // Text longer than the capacity is truncated.
    t.len_ = static_cast<std::uint8_t>(std::min(text.size(), capacity));
    std::copy_n(text.data(), t.len_, t.storage_.data());
    return t;
}

std::string MrzText::debug() const { return "MrzText(len=" + std::to_string(len_) + ")"; }

std::string MrzDate::display() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(year), static_cast<unsigned>(month),
                  static_cast<unsigned>(day));
    return buf;
}

std::string MrzDate::debug() const { return "MrzDate(..)"; }

std::ostream& operator<<(std::ostream& os, const MrzText& t) { return os << t.debug(); }
std::ostream& operator<<(std::ostream& os, const MrzDate& d) { return os << d.debug(); }
std::ostream& operator<<(std::ostream& os, const MrzResultSensitive& r) {
    return os << "MrzResultSensitive(warnings=" << r.warnings().size() << ")";
}

// Weights 7, 3, 1 repeat over the text and the sum is kept mod 10; "AB2" gives 70 → 0, then 0+33 →
// 3, then 3+2 → 5. An empty text gives 0.
std::optional<std::uint8_t> check_digit(std::string_view text) {
    static constexpr std::array<unsigned, 3> weights = {7, 3, 1};
    unsigned sum = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_digit(c) && !is_upper(c) && c != kFiller) return std::nullopt;
        sum = (sum + char_value(c) * weights[i % 3]) % 10;
    }
    return static_cast<std::uint8_t>(sum);
}

// Lowercase ASCII letters are uppercased. Any other character, or one beyond line_length, fails
// with kept + 1, the 1-based position of the offending significant character; a short line fails
// with one past its last character.
std::expected<MrzLine, std::uint32_t> normalize(std::string_view text) {
    MrzLine out{};
    std::uint32_t kept = 0;
    bool bad = false;
    for_each_significant(text, [&](UChar32 c) {
        char ch = 0;
        if (c >= 'a' && c <= 'z') {
            ch = static_cast<char>(c - 'a' + 'A');
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == kFiller) {
            ch = static_cast<char>(c);
        }
        if (ch == 0 || kept == line_length) {
            bad = true;
            return false;
        }
        out[kept++] = ch;
        return true;
    });
    if (bad || kept != line_length) return std::unexpected(kept + 1);
    return out;
}

std::expected<MrzResultSensitive, MrzError> parse_td3(std::string_view line1, std::string_view line2,
                                                      MrzDate reference, bool strict) {
    // The reference date comes from the caller's clock, not the document: a
    // date that does not exist is a programming error, refused before reading.
    if (reference.year > kMaxReferenceYear || !exists(reference)) {
        return std::unexpected(MrzError{VaultError::Arg, std::monostate{}});
    }

    const std::array<std::string_view, 2> lines = {line1, line2};
    for (std::uint8_t i = 0; i < 2; ++i) {
        // Length is checked before normalize, so a wrong length is reported with its count rather
        // than as a charset error.
        const std::uint32_t got = count_significant(lines[i]);
        if (got != line_length) {
            return std::unexpected(MrzError{VaultError::MrzLength, MrzLineLength{static_cast<std::uint8_t>(i + 1), got}});
        }
    }
    std::array<MrzLine, 2> norm{};
    for (std::uint8_t i = 0; i < 2; ++i) {
        auto n = normalize(lines[i]);
        if (!n) {
            return std::unexpected(
                MrzError{VaultError::MrzCharset, MrzCharacter{static_cast<std::uint8_t>(i + 1), n.error()}});
        }
        norm[i] = *n;
    }
    const MrzLine& l1 = norm[0];
    MrzLine& l2 = norm[1];

    // Only documents whose code starts with 'P' are read.
    if (l1[0] != 'P') return std::unexpected(MrzError{VaultError::MrzTypeUnsupported, std::monostate{}});

    MrzResultSensitive r;
    std::array<MrzField*, 4> fields = {&r.document_number, &r.date_of_birth, &r.date_of_expiry, &r.optional_data};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const CheckedField& f = kFields[i];
        MrzField& out = *fields[i];
        if (field_valid(l2, f)) {
            out.verified = true;
        } else if (auto fix = find_repair(l2, f)) {
            // The repair is written into l2, so the composite check, the dates and the stored
            // values all read the corrected line.
            l2[fix->position - 1] = fix->to;
            out.correction = fix;
            out.verified = true;
        } else {
            out.verified = false;
            // The warning records whether the check character is not a digit, and where it stands.
            Td3Reader::warn(r, {f.code, !is_digit(l2[f.check - 1]), f.check});
        }
    }

    // Positions 1-10, 14-20 and 22-43, gathered on the stack.
    std::array<char, 39> composite{};
    auto composite_end = std::copy_n(l2.begin(), 10, composite.begin());
    composite_end = std::copy_n(l2.begin() + 13, 7, composite_end);
    std::copy_n(l2.begin() + 21, 22, composite_end);
    const char composite_check = l2[43];
    const auto composite_digit = check_digit({composite.data(), composite.size()});
    r.composite_valid = is_digit(composite_check) && composite_digit && *composite_digit == composite_check - '0';
    if (!r.composite_valid) {
        Td3Reader::warn(r, {VaultError::MrzComposite, !is_digit(composite_check), 44});
        // A composite failure unverifies all four fields, repaired ones included.
        for (MrzField* f : fields) f->verified = false;
    }

    const auto birth = read_date_digits(slice(l2, 14, 6));
    // A date field still holding a non-digit after the repairs ends the parse.
    if (!birth) return date_error(0);
    const auto expiry = read_date_digits(slice(l2, 22, 6));
    if (!expiry) return date_error(1);

    const MrzDate birth20 = in_century(*birth, 2000);
    const MrzDate birth19 = in_century(*birth, 1900);
    // The 2000s reading wins if it exists and is not after the reference, unless the 1900s reading
    // is also within kAmbiguousBirthDays; e.g. with reference 2024-06-01, "200101" gives
    // 1920-01-01 with 2020-01-01 as the alternative, but "100101" gives 2010-01-01. No warning is
    // added, so strict mode does not refuse the ambiguity.
    if (exists(birth20) && birth20 <= reference) {
        if (exists(birth19) && (to_days(reference) - to_days(birth19)).count() <= kAmbiguousBirthDays) {
            r.birth_date = birth19;
            r.birth_date_alternative = birth20;
            r.date_of_birth.verified = false;
        } else {
            r.birth_date = birth20;
        }
    } else if (exists(birth19)) {
        r.birth_date = birth19;
    } else {
        return date_error(0);
    }

    // Expiry dates run from 20 years before the reference date to 80 after.
    const MrzDate expiry20 = in_century(*expiry, 2000);
    if (!exists(expiry20)) return date_error(1);
    // The max keeps the threshold year at 1 or above; the day is clamped, so reference 2120-02-29
    // gives threshold 2100-02-28.
    const auto threshold_year = static_cast<std::uint16_t>(std::max<unsigned>(reference.year, 21) - 20);
    const MrzDate threshold{threshold_year, reference.month,
                            static_cast<std::uint8_t>(std::min<unsigned>(
                                reference.day, days_in_month(threshold_year, reference.month)))};
    // E.g. with reference 2090-01-01, expiry "050101" gives 2005, before the 2070 threshold, so it
    // moves to 2105-01-01.
    if (expiry20 < threshold) {
        const MrzDate expiry21 = in_century(*expiry, 2100);
        if (!exists(expiry21)) return date_error(1);
        r.expiry_date = expiry21;
    } else {
        r.expiry_date = expiry20;
    }
    // A passport expiring on the reference day itself is not expired.
    r.expired = r.expiry_date < reference;

    // Names: surname, then "<<", then the given names.
    const std::string_view names = slice(l1, 6, 39);
    const auto split = names.find("<<");
    const std::string_view surname = split == std::string_view::npos ? names : names.substr(0, split);
    const std::string_view given = split == std::string_view::npos ? std::string_view{} : names.substr(split + 2);
    r.surname = name_value(surname);
    r.surname_raw = MrzText::from(surname);
    r.given_names = name_value(given);
    r.given_names_raw = MrzText::from(given);

    r.document_code = {l1[0], l1[1]};
    r.issuing_state = strip_all_fillers(slice(l1, 3, 3));
    r.nationality = strip_all_fillers(slice(l2, 11, 3));
    r.sex = l2[20] == 'M' ? MrzSex::Male : l2[20] == 'F' ? MrzSex::Female : MrzSex::Unspecified;

    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const CheckedField& f = kFields[i];
        MrzField& out = *fields[i];
        const std::string_view raw = slice(l2, f.first, f.length);
        out.raw = MrzText::from(raw);
        // Values are taken after repairs; date fields keep all six characters, and alphanumeric
        // ones lose only trailing fillers.
        out.value = f.alphanumeric ? strip_trailing_fillers(raw) : MrzText::from(raw);
        out.check = l2[f.check - 1];
    }

    // In strict mode the first recorded warning, from a field or the composite, becomes the error.
    if (strict && !r.warnings().empty()) {
        return std::unexpected(MrzError{r.warnings().front().code, std::monostate{}});
    }
    return r;
}

}  // namespace vault_core::mrz
