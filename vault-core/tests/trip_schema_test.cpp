/*
 * Table-driven tests of validate_trip_part, which takes raw JSON bytes and the id of a persona
 * that must be among the trip's travelers. Each case is one text paired with either no error or
 * the single error expected, and one parameterised test checks it. Suites group the cases into
 * whole-text shape, required members, single values, ordering between dates and timestamps, and
 * forbidden keys. The Part helper starts from a valid part and replaces, adds or drops one member,
 * so each refused text differs from an accepted one by a single change. Each case's name becomes
 * its gtest name through case_name.
 */
#include "vault-core/src/trip/schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/document/values.hpp"
#include "vault-core/tests/support/json_object.hpp"

namespace vault_core::trip {
namespace {

using vault_test::q;

// Views the characters as bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> text_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// kPersona is the id validation is told to require; kOther is another well-formed id that is not
// the persona's.
constexpr std::string_view kPersona = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Parsed from the same text the travelers lists use, so the required id and the listed one agree
// byte for byte.
Id persona_id() { return *document::parse_uuid(text_of(kPersona)); }

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// n distinct ids; the first is the persona's.
std::string traveler_list(std::size_t n) {
    std::string s = "[" + q(kPersona);
    for (std::size_t i = 1; i < n; ++i) {
        std::string tail = std::to_string(i);
        // Left-pads the index with zeros to the twelve digits of the last id group; for i = 7 the
        // id ends in 000000000007.
        tail.insert(0, 12 - tail.size(), '0');
        s += "," + q("00000000-0000-4000-8000-" + tail);
    }
    return s + "]";
}

// n distinct two-letter codes.
std::string country_list(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        // The second letter counts up from A, so n = 13 yields AA through AM, all distinct
        // upper-case pairs.
        s += (i ? "," : "") + q(std::string{'A', static_cast<char>('A' + i)});
    }
    return s + "]";
}

// A trip part as ordered members with raw JSON values; the default is valid.
struct Part : vault_test::JsonObject {
    // Values are raw JSON text, so strings go through q while numbers and arrays are written as
    // they appear in the part.
    Part() : JsonObject{{
                  {"schema_version", "1"},
                  {"trip_id", q("0f0e0d0c-0b0a-4908-8706-050403020100")},
                  {"name", q("Verano en Lisboa")},
                  {"countries", R"(["PT"])"},
                  {"scope", q("international")},
                  {"depart_on", q("2024-07-01")},
                  {"return_on", q("2024-07-15")},
                  {"travelers", "[" + q(kPersona) + "]"},
                  {"checks", R"(["passport"])"},
                  {"passport_valid_months", "6"},
                  {"created_at", q("2024-05-01T10:00:00Z")},
                  {"updated_at", q("2024-05-02T10:00:00Z")},
    }} {}
};

// The valid part padded with trailing whitespace to exactly n bytes.
std::string padded_to(std::size_t n) {
    // Spaces after the closing brace are whitespace the parser allows, so only the size changes.
    std::string s = Part().str();
    s.resize(n, ' ');
    return s;
}

struct Case {
    std::string name;
    std::string text;
    std::optional<VaultError> error;  // nullopt: accepted
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
// Names become gtest parameter names, so they keep to letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// An empty optional: the text is expected to validate.
const std::optional<VaultError> kOk;
const std::optional<VaultError> kSchema = VaultError::TripSchema;

class TripRules : public testing::TestWithParam<Case> {};

// On failure the text is printed so the offending member shows; ASSERT_FALSE stops before error()
// is read from a success.
TEST_P(TripRules, GiveTheFirstFault) {
    const Case& c = GetParam();
    auto st = validate_trip_part(text_of(c.text), persona_id());
    if (!c.error) {
        EXPECT_TRUE(st.has_value()) << c.text << "\n -> " << st.error();
    } else {
        ASSERT_FALSE(st.has_value()) << c.text;
        EXPECT_EQ(st.error(), *c.error) << c.text;
    }
}

// Whole-text rules: the size limit, well-formed UTF-8 JSON, an object at the top, and exactly the
// twelve known keys with no repeats, a repeat spelled through an escape included. Key order is
// free, as the last case shows with every key moved, an upper-case trip id, equal dates, empty
// lists and zero months.
INSTANTIATE_TEST_SUITE_P(
    Shape, TripRules,
    testing::Values(
        Case{"Valid", Part().str(), kOk},
        Case{"AtTheSizeLimit", padded_to(16384), kOk},
        // The size decides before the text is read at all.
        Case{"OneByteOver", padded_to(16385), VaultError::TripTooLarge},
        Case{"OverAndNotJson", repeat("x", 16385), VaultError::TripTooLarge},
        Case{"NotJson", R"({"schema_version":1)", kSchema},
        Case{"NotUtf8", "{\"name\":\"\xC3\"}", kSchema},
        Case{"Array", "[]", kSchema},
        Case{"EmptyObject", "{}", kSchema},
        Case{"NegativeNumber", Part().set("passport_valid_months", "-1").str(), kSchema},
        Case{"SchemaVersion2", Part().set("schema_version", "2").str(), kSchema},
        Case{"ThirteenthKey", Part().add("notes", q("x")).str(), kSchema},
        Case{"NameTwice", Part().add("name", q("Otro")).str(), kSchema},
        Case{"NameTwiceThroughEscape", Part().add("n\\u0061me", q("Otro")).str(), kSchema},
        Case{"UndecodableKey", Part().add("n\\qme", q("x")).str(), kSchema},
        Case{"KeysInAnyOrder",
             R"({"updated_at":"2024-05-02T10:00:00Z","passport_valid_months":0,"checks":[],"travelers":[")" +
                 std::string(kPersona) +
                 R"("],"return_on":"2024-07-01","depart_on":"2024-07-01","scope":"domestic","countries":[],)"
                 R"("name":"x","trip_id":"0F0E0D0C-0B0A-4908-8706-050403020100","schema_version":1,)"
                 R"("created_at":"2024-05-02T10:00:00Z"})",
             kOk}),
    case_name);

// One case per required member, each the valid part with that member dropped; names come out as
// No_ followed by the key, such as No_name.
std::vector<Case> missing_keys() {
    std::vector<Case> out;
    for (const auto& m : Part().members) out.push_back({"No_" + m.first, Part().drop(m.first).str(), kSchema});
    return out;
}
INSTANTIATE_TEST_SUITE_P(Required, TripRules, testing::ValuesIn(missing_keys()), case_name);

// Per-member limits: names of 1 to 80 characters, up to 12 distinct upper-case two-letter
// countries, 1 to 20 distinct travelers including the persona, checks from a fixed set without
// repeats, passport months 0 to 24, and real calendar dates, so 2023-02-29 fails in a year with no
// leap day. Name80Escaped is accepted though its 80 escapes take 480 bytes of text, so the name
// limit counts decoded characters. Escapes are decoded in names and checks but refused in country
// codes, ids and dates.
INSTANTIATE_TEST_SUITE_P(
    Values, TripRules,
    testing::Values(
        Case{"Name80", Part().set("name", q(repeat("n", 80))).str(), kOk},
        Case{"Name80Escaped", Part().set("name", q(repeat("\\u00f1", 80))).str(), kOk},
        Case{"Name81", Part().set("name", q(repeat("n", 81))).str(), kSchema},
        Case{"NameEmpty", Part().set("name", q("")).str(), kSchema},
        Case{"NameNumber", Part().set("name", "1").str(), kSchema},
        Case{"NameBadEscape", Part().set("name", q("a\\x")).str(), kSchema},
        Case{"ScopeDomestic", Part().set("scope", q("domestic")).str(), kOk},
        Case{"ScopeCapitalised", Part().set("scope", q("Domestic")).str(), kSchema},
        Case{"ScopeUndecodable", Part().set("scope", q("dom\\q")).str(), kSchema},
        Case{"CountriesEmpty", Part().set("countries", "[]").str(), kOk},
        Case{"CountriesTwo", Part().set("countries", R"(["MX","ES"])").str(), kOk},
        Case{"CountriesTwelve", Part().set("countries", country_list(12)).str(), kOk},
        Case{"CountriesThirteen", Part().set("countries", country_list(13)).str(), kSchema},
        Case{"CountryLowerCase", Part().set("countries", R"(["mx"])").str(), kSchema},
        Case{"CountryThreeLetters", Part().set("countries", R"(["MEX"])").str(), kSchema},
        Case{"CountryTwice", Part().set("countries", R"(["MX","ES","MX"])").str(), kSchema},
        Case{"CountryEscaped", Part().set("countries", R"(["\u004dX"])").str(), kSchema},
        Case{"CountriesNotArray", Part().set("countries", q("MX")).str(), kSchema},
        Case{"TravelersOnlyPersona", Part().set("travelers", traveler_list(1)).str(), kOk},
        Case{"Travelers20", Part().set("travelers", traveler_list(20)).str(), kOk},
        Case{"Travelers21", Part().set("travelers", traveler_list(21)).str(), kSchema},
        Case{"TravelersEmpty", Part().set("travelers", "[]").str(), kSchema},
        Case{"TravelersWithoutPersona", Part().set("travelers", "[" + q(kOther) + "]").str(), kSchema},
        Case{"TravelerTwice", Part().set("travelers", "[" + q(kPersona) + "," + q(kOther) + "," + q(kOther) + "]").str(),
             kSchema},
        // Ids compare by the bytes they spell, so a change of case is still the same id.
        Case{"TravelerTwiceInOtherCase",
             Part().set("travelers", "[" + q(kPersona) + "," + q(kOther) + ",\"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\"]").str(),
             kSchema},
        Case{"TravelerUpperCase", Part().set("travelers", R"(["11111111-2222-4333-8444-555555555555","AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"])").str(),
             kOk},
        Case{"TravelerInBraces", Part().set("travelers", "[" + q(kPersona) + "," + q("{" + std::string(kOther) + "}") + "]").str(),
             kSchema},
        Case{"TravelerEscaped", Part().set("travelers", R"(["\u0031111111-2222-4333-8444-555555555555"])").str(), kSchema},
        Case{"TripIdEscaped", Part().set("trip_id", q("\\u00300e0d0c-0b0a-4908-8706-050403020100")).str(), kSchema},
        Case{"TripIdNoDashes", Part().set("trip_id", q("0f0e0d0c0b0a49088706050403020100")).str(), kSchema},
        Case{"ChecksEmpty", Part().set("checks", "[]").str(), kOk},
        Case{"ChecksEveryKind",
             Part().set("checks", R"(["passport","visa","travel_insurance","id","drivers_license","intl_license",)"
                                  R"("boarding_pass","minor_permit","vaccination","hotel_booking","car_booking","other"])")
                 .str(),
             kOk},
        Case{"ChecksEscaped", Part().set("checks", R"(["vis\u0061"])").str(), kOk},
        Case{"VisaTwice", Part().set("checks", R"(["visa","visa"])").str(), kSchema},
        Case{"PassportThenNumber", Part().set("checks", R"(["passport",1])").str(), kSchema},
        Case{"UnknownCheck", Part().set("checks", R"(["permit"])").str(), kSchema},
        Case{"MonthsZero", Part().set("passport_valid_months", "0").str(), kOk},
        Case{"Months24", Part().set("passport_valid_months", "24").str(), kOk},
        Case{"Months25", Part().set("passport_valid_months", "25").str(), kSchema},
        Case{"MonthsString", Part().set("passport_valid_months", q("6")).str(), kSchema},
        Case{"DepartOnNotADate", Part().set("depart_on", q("2023-02-29")).str(), kSchema},
        Case{"DepartOnEscaped", Part().set("depart_on", q("\\u0032024-07-01")).str(), kSchema},
        Case{"CreatedAtDateOnly", Part().set("created_at", q("2024-05-01")).str(), kSchema}),
    case_name);

// return_on may equal depart_on but not come before it, and updated_at may equal created_at;
// timestamps compare as instants, so .5 and .500 seconds are equal while .1 seconds past the same
// second is later.
INSTANTIATE_TEST_SUITE_P(
    Order, TripRules,
    testing::Values(
        Case{"ReturnOnSameDay", Part().set("return_on", q("2024-07-01")).str(), kOk},
        Case{"ReturnOnDayBefore", Part().set("return_on", q("2024-06-30")).str(), kSchema},
        Case{"UpdatedEqualsCreated", Part().set("updated_at", q("2024-05-01T10:00:00Z")).str(), kOk},
        Case{"UpdatedEqualsCreatedWithFraction",
             Part().set("created_at", q("2024-05-01T10:00:00.5Z")).set("updated_at", q("2024-05-01T10:00:00.500Z")).str(),
             kOk},
        Case{"UpdatedBeforeCreated",
             Part().set("created_at", q("2024-05-01T10:00:00.1Z")).set("updated_at", q("2024-05-01T10:00:00Z")).str(),
             kSchema}),
    case_name);

// The words hash, digest and checksum are refused as object keys at any depth, inside arrays or
// nested objects and when spelled with escapes, but the same words are allowed inside string
// values.
INSTANTIATE_TEST_SUITE_P(
    ForbiddenKeys, TripRules,
    testing::Values(
        Case{"ObjectInChecks", Part().set("checks", R"(["passport",{"hash":"ab"}])").str(), kSchema},
        Case{"DeepInCountries", Part().set("countries", R"([[[{"x":{"digest":1}}]]])").str(), kSchema},
        Case{"TopLevel", Part().add("checksum", "1").str(), kSchema},
        Case{"Escaped", Part().set("checks", R"([{"h\u0061sh":1}])").str(), kSchema},
        Case{"AsValuesTheyAreAllowed", Part().set("name", q("hash digest checksum")).str(), kOk}),
    case_name);

}  // namespace
}  // namespace vault_core::trip
