/*
 * Tests the reader for two-line passport machine readable zones: check_digit, normalize and
 * parse_td3, which takes two lines, a reference date and a strict flag and returns either a
 * refusal with a location or an MrzResultSensitive of fields, dates and warnings. Replaced global
 * allocation functions count heap allocations while count_allocations is set, so one test can
 * demand that parsing copies nothing of the zone to the heap. Test lines come from the specimen,
 * either with one character swapped by with_char or rebuilt by Zone, which recomputes every check
 * digit so only the intended change can fail. The tests pin down refusal order, warnings,
 * single-character repairs, the century of two-digit years, name splitting, strict mode and output
 * that shows no content.
 */
#include "vault-core/src/mrz.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The replaced functions below pair operator new with free; GCC cannot see
// that both halves are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap allocations made while `count_allocations` is set: the zone is
// personal data and must not be copied into heap buffers that outlive the
// parse unwiped. Every plain form of the allocation functions is replaced,
// so each block is released by the function family that made it.
namespace {
// Set only around the call being measured, so allocations made by gtest itself stay uncounted.
bool count_allocations = false;
std::size_t allocations = 0;

// Counts when enabled and asks malloc for at least one byte, because operator new must return a
// distinct non-null pointer even for size zero while malloc(0) may return null.
void* counted_alloc(std::size_t n) {
    if (count_allocations) ++allocations;
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// A null from malloc becomes std::bad_alloc, as the throwing form requires.
void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so array allocations are counted once and throw alike.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Each delete form frees with std::free to match the malloc in counted_alloc; the sized and
// nothrow overloads ignore their extra argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vault_core::mrz {
namespace {

// The public ICAO Doc 9303 specimen passport.
constexpr std::string_view kLine1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
// Fields by 1-based position: document number 1-9 with check 10, nationality 11-13, birth date
// 14-19 with check 20, sex 21, expiry 22-27 with check 28, optional data 29-42 with check 43,
// composite check 44.
constexpr std::string_view kLine2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// A fixed reference date keeps expiry and century results independent of the clock; several date
// cases sit just around it, e.g. birth 260501 falls on this very day.
constexpr MrzDate kToday{2026, 5, 1};

// position is 1-based like the positions in the warnings; at() throws if it is out of range, so
// with_char(l1, 44, '.') replaces the last character.
std::string with_char(std::string_view line, std::size_t position, char c) {
    std::string s(line);
    s.at(position - 1) = c;
    return s;
}

// Returns the check digit as a character; if check_digit refuses the text the test fails and '0'
// is used so the line can still be built.
char digit_char(std::string_view text) {
    const auto d = check_digit(text);
    EXPECT_TRUE(d.has_value()) << text;
    return static_cast<char>('0' + d.value_or(0));
}

// Line 2 of the specimen with some fields replaced and every check digit
// recomputed, so only what a case changes on purpose can fail.
struct Zone {
    std::string number = "L898902C3";
    std::string birth = "740812";
    std::string expiry = "120415";
    std::string optional = "ZE184226B<<<<<";
    // When set, written in place of the computed optional-data check, e.g. '<' for an all-filler
    // field; the composite is still computed over whatever is written.
    std::optional<char> optional_check;

    // Appends each check digit after its field, with nationality UTO and sex F fixed, so any field
    // can be replaced without breaking a check.
    std::string line2() const {
        std::string s = number + digit_char(number) + "UTO" + birth + digit_char(birth) + "F" + expiry +
                        digit_char(expiry) + optional + optional_check.value_or(digit_char(optional));
        // Composite input: positions 1-10, 14-20 and 22-43, skipping nationality and sex, for 10 +
        // 7 + 22 = 39 characters.
        const std::string composite = s.substr(0, 10) + s.substr(13, 7) + s.substr(21, 22);
        return s + digit_char(composite);
    }
};

// The name area starts at position 6; resize pads with fillers to 44 and cuts anything longer.
std::string names_line(std::string_view names) {
    std::string s = "P<UTO" + std::string(names);
    s.resize(44, '<');
    return s;
}

// On failure the error's code is printed and a default result returned, so later expectations
// still have something to read.
MrzResultSensitive parse_ok(std::string_view line1, std::string_view line2, MrzDate today = kToday,
                            bool strict = false) {
    auto r = parse_td3(line1, line2, today, strict);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error.code());
    return r.value_or(MrzResultSensitive{});
}

// Checking order: number, birth date, expiry date, optional data.
std::vector<bool> verified_flags(const MrzResultSensitive& r) {
    return {r.document_number.verified, r.date_of_birth.verified, r.date_of_expiry.verified,
            r.optional_data.verified};
}

TEST(MrzCheckDigit, SpecimenFieldsAndAlphabet) {
    EXPECT_EQ(check_digit("L898902C3"), 6);
    EXPECT_EQ(check_digit("740812"), 2);
    EXPECT_EQ(check_digit("120415"), 9);
    EXPECT_EQ(check_digit("ZE184226B<<<<<"), 1);
    // The specimen's composite input, the same 39 characters Zone::line2 assembles, gives 0, the
    // last character of kLine2.
    EXPECT_EQ(check_digit("L898902C3674081221204159ZE184226B<<<<<1"), 0);
    // Fillers weigh nothing: fourteen of them, and the empty string, give 0.
    EXPECT_EQ(check_digit("<<<<<<<<<<<<<<"), 0);
    EXPECT_EQ(check_digit(""), 0);
    // Only the normalised alphabet is accepted: lower case, spaces and other
    // bytes are refused rather than weighted as something else.
    EXPECT_EQ(check_digit("l898902C3"), std::nullopt);
    EXPECT_EQ(check_digit("L898 02C3"), std::nullopt);
    EXPECT_EQ(check_digit("\xC3\x89"), std::nullopt);
}

TEST(MrzParse, SpecimenPassport) {
    const auto r = parse_ok(kLine1, kLine2);
    EXPECT_TRUE(r.warnings().empty());
    EXPECT_EQ(std::string(r.document_code.data(), 2), "P<");
    EXPECT_EQ(r.issuing_state.as_str(), "UTO");
    EXPECT_EQ(r.surname.as_str(), "ERIKSSON");
    EXPECT_EQ(r.surname_raw.as_str(), "ERIKSSON");
    EXPECT_EQ(r.given_names.as_str(), "ANNA MARIA");
    EXPECT_EQ(r.given_names_raw.as_str(), "ANNA<MARIA<<<<<<<<<<<<<<<<<<<");
    EXPECT_EQ(r.document_number.value.as_str(), "L898902C3");
    EXPECT_EQ(r.document_number.check, '6');
    EXPECT_EQ(r.nationality.as_str(), "UTO");
    EXPECT_EQ(r.date_of_birth.value.as_str(), "740812");
    EXPECT_EQ(r.date_of_birth.raw.as_str(), "740812");
    // 2074 would lie after kToday, so 74 has only the past century and no alternative.
    EXPECT_EQ(r.birth_date.display(), "1974-08-12");
    EXPECT_FALSE(r.birth_date_alternative.has_value());
    EXPECT_EQ(r.sex, MrzSex::Female);
    EXPECT_EQ(r.date_of_expiry.value.as_str(), "120415");
    EXPECT_EQ(r.expiry_date.display(), "2012-04-15");
    // Expiry 2012-04-15 is before kToday 2026-05-01.
    EXPECT_TRUE(r.expired);
    EXPECT_EQ(r.optional_data.value.as_str(), "ZE184226B");
    EXPECT_EQ(r.optional_data.raw.as_str(), "ZE184226B<<<<<");
    EXPECT_EQ(r.optional_data.check, '1');
    EXPECT_TRUE(r.composite_valid);
    EXPECT_EQ(verified_flags(r), std::vector<bool>({true, true, true, true}));
    for (const MrzField* f : {&r.document_number, &r.date_of_birth, &r.date_of_expiry, &r.optional_data}) {
        EXPECT_FALSE(f->correction.has_value());
    }

    // Before its expiry the same passport is current.
    EXPECT_FALSE(parse_ok(kLine1, kLine2, MrzDate{2012, 4, 15}).expired);
    EXPECT_TRUE(parse_ok(kLine1, kLine2, MrzDate{2012, 4, 16}).expired);
}

TEST(MrzParse, SignificantCharactersOnly) {
    // Line breaks, spaces (ASCII and Unicode) and group separators are
    // dropped wherever they stand; letters may be lower case.
    const std::string line1 = "P<UTOeriksson<<anna<maria\n<<<<< <<<<\x1D<<<<<<\xE3\x80\x80<<<<\r\n";
    const std::string line2 = " L898902C3 6UTO\t7408122F\xC2\xA0" "1204159ZE184226B\x1F<<<<<10\n";
    // Once blanks and separators are dropped and letters raised to upper case, the characters left
    // match the specimen, so no check fails.
    const auto r = parse_ok(line1, line2);
    EXPECT_TRUE(r.warnings().empty());
    EXPECT_EQ(r.surname.as_str(), "ERIKSSON");
    EXPECT_EQ(r.given_names.as_str(), "ANNA MARIA");
    EXPECT_EQ(r.document_number.value.as_str(), "L898902C3");
}

TEST(MrzNormalize, PositionOfFirstMisfit) {
    // The leading space and trailing newline are dropped and the lower case raised, giving back
    // kLine1.
    const auto ok = normalize(" p<uto" + std::string(kLine1.substr(5)) + "\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::string_view(ok->data(), ok->size()), kLine1);

    // Errors are 1-based positions of the first misfit: a 45th significant character is reported
    // at 45.
    EXPECT_EQ(normalize(std::string(kLine1) + "<").error(), 45u);
    // A 43-character line reports 44, the first missing position.
    EXPECT_EQ(normalize(kLine1.substr(0, 43)).error(), 44u);
    // The space is dropped, so the dash is the fourth significant character; it is reported as 4
    // although the line is also far too short.
    EXPECT_EQ(normalize("AB C-D").error(), 4u);
}

struct Refusal {
    const char* name;
    std::string line1;
    std::string line2;
    VaultError error;
    // Where the refusal points: a line and its length, a line and a character position, or no
    // location at all.
    MrzErrorAt at;
};

TEST(MrzParse, RefusedZones) {
    const std::string l1(kLine1);
    const std::string l2(kLine2);
    const std::vector<Refusal> cases = {
        {"line 1 short", l1.substr(0, 43), l2, VaultError::MrzLength, MrzLineLength{1, 43}},
        {"line 1 empty", "", l2, VaultError::MrzLength, MrzLineLength{1, 0}},
        {"line 1 only blanks", " \n\t ", l2, VaultError::MrzLength, MrzLineLength{1, 0}},
        {"line 2 long", l1, l2 + "<", VaultError::MrzLength, MrzLineLength{2, 45}},
        {"both short: line 1 first", l1.substr(1), l2.substr(1), VaultError::MrzLength, MrzLineLength{1, 43}},
        // Lengths are checked for both lines before any character.
        {"bad char in line 1, line 2 short", with_char(l1, 3, '-'), l2.substr(1), VaultError::MrzLength,
         MrzLineLength{2, 43}},
        // A multi-byte letter is one character, not two bytes.
        {"accented letter", "P<UTO\xC3\x89" + l1.substr(6), l2, VaultError::MrzCharset, MrzCharacter{1, 6}},
        {"ill-formed UTF-8", l1, "\xFF" + l2.substr(1), VaultError::MrzCharset, MrzCharacter{2, 1}},
        {"dash at 12, counted among significant characters", l1, "L898 902C36U-O7408122F1204159ZE184226B<<<<<10",
         VaultError::MrzCharset, MrzCharacter{2, 12}},
        {"bad chars in both lines: line 1 first", with_char(l1, 44, '.'), with_char(l2, 1, '.'),
         VaultError::MrzCharset, MrzCharacter{1, 44}},
        {"visa", "V" + l1.substr(1), l2, VaultError::MrzTypeUnsupported, std::monostate{}},
        {"identity card with bad dates", "I" + l1.substr(1), "L898902C36UTO7413122F1299159ZE184226B<<<<<10",
         VaultError::MrzTypeUnsupported, std::monostate{}},
        {"type in second place only", "<P" + l1.substr(2), l2, VaultError::MrzTypeUnsupported, std::monostate{}},
        {"wrong-length visa", "V" + l1.substr(1, 35), l2.substr(0, 36), VaultError::MrzLength,
         MrzLineLength{1, 36}},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_td3(c.line1, c.line2, kToday, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().error, c.error);
        // The location is compared as well as the code, so a right code at the wrong place fails.
        EXPECT_EQ(r.error().at, c.at);
    }
}

struct CheckCase {
    const char* name;
    std::string line2;
    std::vector<MrzWarning> warnings;
    std::vector<bool> verified;
    bool composite_valid;
};

// Each warning is {code, flag, position}; the flag is true where the check character is not a
// digit, as for a filler or the letter O, and the position is that of the check character: 10, 20,
// 28, 43 or 44.
TEST(MrzParse, FailedChecksBecomeWarnings) {
    const std::vector<CheckCase> cases = {
        // Each field's check digit wrong, with no single substitution that
        // explains it and the composite matching what was read.
        {"number", "L898902C31UTO7408122F1204159ZE184226B<<<<<15",
         {{VaultError::MrzCheckNumber, false, 10}}, {false, true, true, true}, true},
        {"birth", "L898902C36UTO7408120F1204159ZE184226B<<<<<14",
         {{VaultError::MrzCheckBirth, false, 20}}, {true, false, true, true}, true},
        {"expiry", "L898902C36UTO7408122F1204150ZE184226B<<<<<11",
         {{VaultError::MrzCheckExpiry, false, 28}}, {true, true, false, true}, true},
        {"optional", "L898902C36UTO7408122F1204159ZE184226B<<<<<32",
         {{VaultError::MrzCheckOptional, false, 43}}, {true, true, true, false}, true},
        // A filler is not a valid check character for the document number.
        {"number check is a filler", "L898902C3<UTO7408122F1204159ZE184226B<<<<<18",
         {{VaultError::MrzCheckNumber, true, 10}}, {false, true, true, true}, true},
        {"number of fillers only with a filler check", "<<<<<<<<<<UTO7408122F1204159ZE184226B<<<<<12",
         {{VaultError::MrzCheckNumber, true, 10}}, {false, true, true, true}, true},
        // The composite alone fails: every field loses its verification.
        {"composite", "L898902C36UTO7408122F1204159ZE184226B<<<<<11",
         {{VaultError::MrzComposite, false, 44}}, {false, false, false, false}, false},
        {"composite not a digit", "L898902C36UTO7408122F1204159ZE184226B<<<<<1O",
         {{VaultError::MrzComposite, true, 44}}, {false, false, false, false}, false},
        {"all five, in checking order", "L898902C31UTO7408120F1204150ZE184226B<<<<<35",
         {{VaultError::MrzCheckNumber, false, 10},
          {VaultError::MrzCheckBirth, false, 20},
          {VaultError::MrzCheckExpiry, false, 28},
          {VaultError::MrzCheckOptional, false, 43},
          {VaultError::MrzComposite, false, 44}},
         {false, false, false, false}, false},
        // Two substitutions ("8" to "B" at 4, "2" to "Z" at 7) each fit the
        // check digit: nothing is repaired.
        {"ambiguous number repair", "S898902C36UTO7408122F1204159ZE184226B<<<<<10",
         {{VaultError::MrzCheckNumber, false, 10}, {VaultError::MrzComposite, false, 44}},
         {false, false, false, false}, false},
        {"ambiguous optional repair", "L898902C36UTO7408122F12041592E184226B<<<<<10",
         {{VaultError::MrzCheckOptional, false, 43}, {VaultError::MrzComposite, false, 44}},
         {false, false, false, false}, false},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_ok(kLine1, c.line2);
        // Warnings are compared in full and in order, so extra or reordered warnings fail.
        EXPECT_EQ(std::vector<MrzWarning>(r.warnings().begin(), r.warnings().end()), c.warnings);
        EXPECT_EQ(verified_flags(r), c.verified);
        EXPECT_EQ(r.composite_valid, c.composite_valid);
        for (const MrzField* f : {&r.document_number, &r.date_of_birth, &r.date_of_expiry, &r.optional_data}) {
            // None of these lines allows a repair, so no field may carry a correction.
            EXPECT_FALSE(f->correction.has_value());
        }
    }

    // Unrepaired fields are reported as read.
    const auto r = parse_ok(kLine1, "S898902C36UTO7408122F1204159ZE184226B<<<<<10");
    EXPECT_EQ(r.document_number.value.as_str(), "S898902C3");
    EXPECT_EQ(r.document_number.check, '6');
}

struct RepairCase {
    const char* name;
    std::string line2;
    int field;  // index into the four checked fields
    // Expected {position, character read, character it became}, e.g. {6, 'O', '0'} for the O in
    // L8989O2C3.
    MrzCorrection correction;
};

// One look-alike character, in a field or in its check digit, is replaced so the checks fit, and
// the change is recorded on that field alone.
TEST(MrzParse, SingleMisreadIsRepaired) {
    const std::vector<RepairCase> cases = {
        {"number: O for 0", "L8989O2C36UTO7408122F1204159ZE184226B<<<<<10", 0, {6, 'O', '0'}},
        {"number check: G for 6", "L898902C3GUTO7408122F1204159ZE184226B<<<<<10", 0, {10, 'G', '6'}},
        {"birth: O for 0", "L898902C36UTO74O8122F1204159ZE184226B<<<<<10", 1, {16, 'O', '0'}},
        {"birth check: Z for 2", "L898902C36UTO740812ZF1204159ZE184226B<<<<<10", 1, {20, 'Z', '2'}},
        {"expiry: I for 1", "L898902C36UTO7408122FI204159ZE184226B<<<<<10", 2, {22, 'I', '1'}},
        // Read in lower case; the correction shows the normalised letter.
        {"expiry: o for 0", "L898902C36UTO7408122F12o4159ZE184226B<<<<<10", 2, {24, 'O', '0'}},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_ok(kLine1, c.line2);
        // The repaired line is the specimen: every check, the composite
        // included, agrees and every value is the printed one.
        EXPECT_TRUE(r.warnings().empty());
        EXPECT_TRUE(r.composite_valid);
        EXPECT_EQ(verified_flags(r), std::vector<bool>({true, true, true, true}));
        EXPECT_EQ(r.document_number.value.as_str(), "L898902C3");
        EXPECT_EQ(r.document_number.check, '6');
        EXPECT_EQ(r.date_of_birth.raw.as_str(), "740812");
        EXPECT_EQ(r.date_of_birth.check, '2');
        EXPECT_EQ(r.birth_date.display(), "1974-08-12");
        EXPECT_EQ(r.expiry_date.display(), "2012-04-15");
        // Same order as verified_flags, so c.field indexes it directly.
        const MrzField* fields[] = {&r.document_number, &r.date_of_birth, &r.date_of_expiry, &r.optional_data};
        for (int i = 0; i < 4; ++i) {
            if (i == c.field) {
                ASSERT_TRUE(fields[i]->correction.has_value());
                EXPECT_EQ(*fields[i]->correction, c.correction);
            } else {
                EXPECT_FALSE(fields[i]->correction.has_value()) << i;
            }
        }
    }
}

TEST(MrzParse, OptionalDataOfFillersOnly) {
    Zone z;
    z.optional = "<<<<<<<<<<<<<<";
    // The computed check for fourteen fillers is 0, and '<' is accepted too when the field is all
    // fillers.
    for (const char check : {'<', '0'}) {
        z.optional_check = check;
        const auto r = parse_ok(kLine1, z.line2());
        EXPECT_TRUE(r.warnings().empty()) << check;
        EXPECT_TRUE(r.optional_data.verified);
        // value drops trailing fillers, here all of them, while raw keeps the 14 as read.
        EXPECT_EQ(r.optional_data.value.as_str(), "");
        EXPECT_EQ(r.optional_data.raw.as_str(), "<<<<<<<<<<<<<<");
        EXPECT_EQ(r.optional_data.check, check);
    }

    // A filler check is valid only when the whole field is fillers, and only
    // for the optional data.
    z.optional_check = '1';
    // A wrong digit is an ordinary failure, flag false, at position 43.
    EXPECT_EQ(parse_ok(kLine1, z.line2()).warnings().front(), (MrzWarning{VaultError::MrzCheckOptional, false, 43}));
    z.optional = "ZE184226B<<<<<";
    z.optional_check = '<';
    // The same filler check on a field holding data fails with the flag set.
    EXPECT_EQ(parse_ok(kLine1, z.line2()).warnings().front(), (MrzWarning{VaultError::MrzCheckOptional, true, 43}));

    // Inner fillers stay, trailing ones go.
    z.optional = "AB<<CD<<<<<<<<";
    z.optional_check.reset();
    const auto r = parse_ok(kLine1, z.line2());
    EXPECT_TRUE(r.warnings().empty());
    // Trimming stops at the last non-filler, so the two inner fillers survive.
    EXPECT_EQ(r.optional_data.value.as_str(), "AB<<CD");
    z = Zone{};
    z.number = "AB<12<<<<";
    // The same trimming applies to the document number: AB<12<<<< reads AB<12.
    EXPECT_EQ(parse_ok(kLine1, z.line2()).document_number.value.as_str(), "AB<12");
}

struct DateCase {
    const char* name;
    MrzDate today;
    std::string birth;
    std::string expiry;
    const char* birth_date;
    const char* alternative;  // nullptr when the century is not ambiguous
    const char* expiry_date;
    bool expired;
};

// A two-digit birth year takes the earlier century unless that date is more than 40177 days before
// the reference date (1910 from 2026) or does not exist, and takes the later century only when it
// is not in the future; when both fit, the earlier is the date and the later the alternative.
TEST(MrzParse, CenturyOfDates) {
    const std::vector<DateCase> cases = {
        {"born 2010: 1910 is too long ago", kToday, "100101", "300101", "2010-01-01", nullptr, "2030-01-01", false},
        {"born 17: both centuries possible", kToday, "170101", "300101", "1917-01-01", "2017-01-01", "2030-01-01", false},
        {"born 16", kToday, "160101", "300101", "2016-01-01", nullptr, "2030-01-01", false},
        {"born 30: 2030 is in the future", kToday, "300101", "300101", "1930-01-01", nullptr, "2030-01-01", false},
        {"born today", kToday, "260501", "300101", "1926-05-01", "2026-05-01", "2030-01-01", false},
        {"born tomorrow: the past century", kToday, "260502", "300101", "1926-05-02", nullptr, "2030-01-01", false},
        // 1917-01-01 lies exactly 40177 days before 2027-01-01.
        {"ambiguity window, last day", {2027, 1, 1}, "170101", "300101", "1917-01-01", "2017-01-01", "2030-01-01",
         false},
        {"ambiguity window, one day past", {2027, 1, 2}, "170101", "300101", "2017-01-01", nullptr, "2030-01-01",
         false},
        {"born 29 February 2000", kToday, "000229", "300101", "2000-02-29", nullptr, "2030-01-01", false},
        // Within the ambiguity window, but 1900 had no 29 February.
        {"born 29 February 2000, seen in 2005", {2005, 1, 1}, "000229", "300101", "2000-02-29", nullptr, "2030-01-01",
         false},
        {"born 29 February 1996", kToday, "960229", "300101", "1996-02-29", nullptr, "2030-01-01", false},
        {"expiry 05: before the threshold", kToday, "740812", "050101", "1974-08-12", nullptr, "2105-01-01", false},
        {"expiry 07: expired", kToday, "740812", "070101", "1974-08-12", nullptr, "2007-01-01", true},
        {"expiry on the threshold", kToday, "740812", "060501", "1974-08-12", nullptr, "2006-05-01", true},
        {"expiry the day before the threshold", kToday, "740812", "060430", "1974-08-12", nullptr, "2106-04-30",
         false},
        {"expiry today is not expired", kToday, "740812", "260501", "1974-08-12", nullptr, "2026-05-01", false},
        {"expiry yesterday", kToday, "740812", "260430", "1974-08-12", nullptr, "2026-04-30", true},
        {"expiry 99", kToday, "740812", "991231", "1974-08-12", nullptr, "2099-12-31", false},
        {"early reference year", {2005, 6, 1}, "740812", "991231", "1974-08-12", nullptr, "2099-12-31", false},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Zone z;
        z.birth = c.birth;
        z.expiry = c.expiry;
        const auto r = parse_ok(kLine1, z.line2(), c.today);
        EXPECT_TRUE(r.warnings().empty());
        EXPECT_EQ(r.birth_date.display(), c.birth_date);
        EXPECT_EQ(r.birth_date_alternative.has_value(), c.alternative != nullptr);
        if (c.alternative != nullptr && r.birth_date_alternative) {
            EXPECT_EQ(r.birth_date_alternative->display(), c.alternative);
        }
        // An ambiguous century leaves the birth date unverified, without a
        // warning; nothing else is touched.
        EXPECT_EQ(r.date_of_birth.verified, c.alternative == nullptr);
        EXPECT_TRUE(r.date_of_expiry.verified);
        EXPECT_TRUE(r.composite_valid);
        // With kToday the expiry cases put the cut at 2006-05-01: 060501 stays 2006 while 060430
        // becomes 2106, and a reference in 2005 still turns 99 into 2099.
        EXPECT_EQ(r.expiry_date.display(), c.expiry_date);
        // An expiry equal to the reference date is not expired; one day earlier is.
        EXPECT_EQ(r.expired, c.expired);
        // The raw value stays as read whichever century is chosen.
        EXPECT_EQ(r.date_of_birth.value.as_str(), c.birth);
    }
}

struct DateRefusal {
    const char* name;
    MrzDate today;
    std::string birth;
    std::string expiry;
    // 0 for the birth date, 1 for the expiry date.
    std::uint8_t field;
};

TEST(MrzParse, ImpossibleDates) {
    // The cases show the order of checks: digits and month or day ranges of both dates first,
    // birth before expiry, then calendar existence, again birth before expiry; a date with no
    // acceptable century is refused.
    const std::vector<DateRefusal> cases = {
        {"birth month 13", kToday, "741312", "120415", 0},
        {"birth month 00", kToday, "740012", "120415", 0},
        {"birth day 00", kToday, "740800", "120415", 0},
        {"birth day 32", kToday, "740832", "120415", 0},
        {"birth with a filler", kToday, "7408<2", "120415", 0},
        {"expiry month 13", kToday, "740812", "121315", 1},
        {"expiry with a letter", kToday, "740812", "12041X", 1},
        // Digits and ranges of both dates come before the calendar.
        {"birth day 31 of April and expiry month 13", kToday, "740431", "121315", 1},
        {"birth and expiry both out of range", kToday, "741312", "121315", 0},
        {"31 April in both centuries", kToday, "740431", "120415", 0},
        {"29 February 1900, 2000 not yet born", {1999, 1, 1}, "000229", "120415", 0},
        {"29 February 2023", kToday, "740812", "230229", 1},
        // 2000-02-29 is too old to be current; 2100-02-29 does not exist.
        {"29 February 00 as expiry", kToday, "740812", "000229", 1},
        {"birth day beats expiry day", kToday, "740431", "230229", 0},
    };
    for (const DateRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        Zone z;
        z.birth = c.birth;
        z.expiry = c.expiry;
        const auto r = parse_td3(kLine1, z.line2(), c.today, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().error, VaultError::MrzDate);
        EXPECT_EQ(r.error().at, MrzErrorAt{MrzDateField{c.field}});
    }
}

TEST(MrzParse, StrictModeRefusesAnyWarning) {
    struct StrictCase {
        const char* name;
        std::string line2;
        std::optional<VaultError> error;
    };
    // Repairs and an ambiguous century leave strict parsing successful, while any warning makes it
    // fail.
    const std::vector<StrictCase> cases = {
        {"specimen", std::string(kLine2), std::nullopt},
        {"repaired misread", "L8989O2C36UTO7408122F1204159ZE184226B<<<<<10", std::nullopt},
        {"ambiguous century is no warning", [] {
             Zone z;
             z.birth = "170101";
             return z.line2();
         }(), std::nullopt},
        {"birth check", "L898902C36UTO7408120F1204159ZE184226B<<<<<14", VaultError::MrzCheckBirth},
        {"composite only", "L898902C36UTO7408122F1204159ZE184226B<<<<<11", VaultError::MrzComposite},
        {"first of several", "L898902C36UTO7408122F1204150ZE184226B<<<<<35", VaultError::MrzCheckExpiry},
    };
    for (const StrictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lenient = parse_td3(kLine1, c.line2, kToday, false);
        ASSERT_TRUE(lenient.has_value());
        const auto strict = parse_td3(kLine1, c.line2, kToday, true);
        EXPECT_EQ(strict.has_value(), !c.error.has_value());
        if (c.error && !strict) {
            EXPECT_EQ(strict.error().error, *c.error);
            // The strict error carries the code of the first lenient warning and no location.
            EXPECT_EQ(strict.error().at, MrzErrorAt{});
            EXPECT_EQ(lenient->warnings().front().code, *c.error);
        }
    }

    // Errors that come before the checks keep their own code in strict mode.
    const auto bad_date = parse_td3(kLine1, "L898902C36UTO7413120F1204159ZE184226B<<<<<14", kToday, true);
    ASSERT_FALSE(bad_date.has_value());
    EXPECT_EQ(bad_date.error().error, VaultError::MrzDate);
}

struct NameCase {
    const char* names;
    const char* surname;
    const char* given;
    const char* surname_raw;
    const char* given_raw;
};

// The name area splits at its first double filler into surname and given names; in the values each
// run of fillers becomes one space and edge fillers are dropped, while the raw forms keep them,
// the given part starting right after the two split fillers.
TEST(MrzParse, Names) {
    const std::vector<NameCase> cases = {
        {"VAN<DER<BERG<<ANNA<MARIA", "VAN DER BERG", "ANNA MARIA", "VAN<DER<BERG", "ANNA<MARIA<<<<<<<<<<<<<<<"},
        // Several fillers between given names, and a third filler at the split.
        {"DOE<<<JOHN<<<PAUL", "DOE", "JOHN PAUL", "DOE", "<JOHN<<<PAUL<<<<<<<<<<<<<<<<<<<<<<"},
        {"<<ANNA", "", "ANNA", "", "ANNA<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"},
        {"<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<", "", "", "", "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"},
        // No double filler: the whole area is the surname.
        {"ABCDEFGHIJ<KLMNOPQRST<UVWXYZABCDEFGHIJK", "ABCDEFGHIJ KLMNOPQRST UVWXYZABCDEFGHIJK", "",
         "ABCDEFGHIJ<KLMNOPQRST<UVWXYZABCDEFGHIJK", ""},
        {"<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK<", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK", "",
         "<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK<", ""},
        // The last place a double filler can start.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK<<", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK", "",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ<<K", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", "K",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", "K"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.names);
        const auto r = parse_ok(names_line(c.names), kLine2);
        EXPECT_EQ(r.surname.as_str(), c.surname);
        EXPECT_EQ(r.given_names.as_str(), c.given);
        EXPECT_EQ(r.surname_raw.as_str(), c.surname_raw);
        EXPECT_EQ(r.given_names_raw.as_str(), c.given_raw);
    }
}

TEST(MrzParse, ZoneStaysOffTheHeap) {
    // Names longer than a short-string buffer, and a composite over 39
    // characters, must still be read without a heap copy.
    const std::string line1 = names_line("VANDERBERGHE<MONTGOMERY<<ALEXANDRA<MAE");
    const std::string line2(kLine2);
    // Counting covers the parse call alone; gtest's checks allocate and run after it is switched
    // off.
    count_allocations = true;
    allocations = 0;
    const auto r = parse_td3(line1, line2, kToday, false);
    count_allocations = false;
    // Zero allocations even with a surname of 23 characters and given names of 13.
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->composite_valid);
    EXPECT_EQ(r->surname.as_str(), "VANDERBERGHE MONTGOMERY");
    EXPECT_EQ(r->given_names.as_str(), "ALEXANDRA MAE");
}

TEST(MrzParse, OtherFields) {
    struct SexCase {
        char read;
        MrzSex sex;
    };
    // M and F map to a sex, while a filler and X both read as unspecified.
    for (const SexCase c : {SexCase{'M', MrzSex::Male}, SexCase{'F', MrzSex::Female}, SexCase{'<', MrzSex::Unspecified},
                            SexCase{'X', MrzSex::Unspecified}}) {
        const auto r = parse_ok(kLine1, with_char(kLine2, 21, c.read));
        EXPECT_EQ(r.sex, c.sex) << c.read;
    }

    // Fillers anywhere in the state codes are dropped; the second type
    // character is kept as read.
    const auto r = parse_ok("PDD<DERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                            "L898902C36D<<7408122F1204159ZE184226B<<<<<10");
    EXPECT_EQ(std::string(r.document_code.data(), 2), "PD");
    EXPECT_EQ(r.issuing_state.as_str(), "DD");
    // Nationality D<< at positions 11-13 becomes D.
    EXPECT_EQ(r.nationality.as_str(), "D");
}

TEST(MrzParse, ReferenceDateMustExist) {
    // A month of 0 or 13, 29 February of a common year and day 0 are each refused as an argument
    // error.
    for (const MrzDate today : {MrzDate{2026, 0, 1}, MrzDate{2026, 13, 1}, MrzDate{2026, 2, 29}, MrzDate{2026, 4, 0}}) {
        const auto r = parse_td3(kLine1, kLine2, today, false);
        ASSERT_FALSE(r.has_value()) << today.display();
        EXPECT_EQ(r.error().error, VaultError::Arg);
    }
    // 2024 is a leap year, so its 29 February is accepted.
    EXPECT_TRUE(parse_td3(kLine1, kLine2, MrzDate{2024, 2, 29}, false).has_value());
}

TEST(MrzDebug, ShowsNoContent) {
    const auto r = parse_ok(kLine1, kLine2);
    std::ostringstream os;
    os << r.surname << ' ' << r.birth_date << ' ' << r;
    // Only lengths and counts appear: the surname as len=8, the date as .. and the result as its
    // warning count.
    EXPECT_EQ(os.str(), "MrzText(len=8) MrzDate(..) MrzResultSensitive(warnings=0)");
    EXPECT_EQ((MrzDate{2031, 7, 9}).display(), "2031-07-09");
    // display pads the year to four digits and month and day to two.
    EXPECT_EQ((MrzDate{987, 1, 2}).display(), "0987-01-02");
    // from keeps at most 39 characters, the length of the name area, so 50 A's come back as 39.
    EXPECT_EQ(MrzText::from(std::string(50, 'A')).as_str(), std::string(39, 'A'));
    // as_bytes covers exactly the characters held.
    EXPECT_EQ(MrzText::from("AB").as_bytes().size(), 2u);
}

}  // namespace
}  // namespace vault_core::mrz
