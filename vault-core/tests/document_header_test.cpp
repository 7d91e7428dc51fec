/*
 * Checks the header rules by feeding JSON text to parse_header and comparing the first error it
 * reports, or its acceptance, with the expected one. Each Case holds a name, the text and the
 * expected error; the HeaderRules fixture runs every case of the instantiated suites, which group
 * shape, required members, forbidden keys, blobs, fields, cross-member checks and member order.
 * Texts are built from Header, the smallest valid header, edited with set, add, drop and front and
 * then printed with str. Separate tests cover the size limit, the contents of the parsed result,
 * validate_header, summary and field_value.
 */
#include "vault-core/src/document/header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/tests/support/json_object.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::document {
namespace {

using vault_test::q;

// Views the string's bytes without copying, so the string must outlive the span and anything
// parsed from it.
std::span<const std::uint8_t> text_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies a byte span into a std::string so results compare directly with string literals.
std::string str(std::span<const std::uint8_t> t) { return {reinterpret_cast<const char*>(t.data()), t.size()}; }

constexpr std::string_view kId1 = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kId2 = "0a1b2c3d-0000-4000-8000-000000000002";

// Builds one blob entry with blob_id, content_type and size in that order; size goes in unquoted
// and extra goes in raw before the closing brace, so a test can pass a quoted size or extra
// members that begin with a comma.
std::string blob(std::string_view id = kId1, std::string_view type = "image/jpeg", std::string_view size = "1024",
                 std::string_view extra = "") {
    return std::string(R"({"blob_id":")") + std::string(id) + R"(","content_type":")" + std::string(type) +
           R"(","size":)" + std::string(size) + std::string(extra) + "}";
}

// A trashed entry is a pdf of size 2048 with both timestamps by default; passing a different extra
// replaces the timestamps, which is how entries lacking one of them are made.
std::string trashed(std::string_view id = kId2, std::string_view extra =
                                                    R"(,"trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00Z")") {
    return blob(id, "application/pdf", "2048", extra);
}

// Ids differ only in their last digit, the decimal i: for i = 3 the last group is 000000000003.
// From i = 10 that group would grow to 13 digits, so distinct valid ids hold only for n up to 10.
std::string blob_list(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
        s += (i ? "," : "") + blob(id);
    }
    return s + "]";
}

// A header as an ordered list of members with raw JSON values; the default
// is the smallest valid header.
struct Header : vault_test::JsonObject {
    // These eight members are exactly those the Required suite drops one at a time; trashed_blobs,
    // notes, expires_on and caution_from are absent here, so they are optional.
    Header() : JsonObject{{
                  {"schema_version", "1"},
                  {"type", R"("passport")"},
                  {"title", R"("Pasaporte de Ana")"},
                  {"fields", "{}"},
                  {"reminders", "[30]"},
                  {"blobs", "[" + blob() + "]"},
                  {"created_at", R"("2024-01-01T00:00:00Z")"},
                  {"updated_at", R"("2024-01-02T00:00:00Z")"},
    }} {}
};

// Builds one field object; verified goes in unquoted so a non-boolean such as 1 can be tested, and
// extra must begin with a comma.
std::string field(std::string_view value, std::string_view source = "manual", std::string_view verified = "false",
                  std::string_view extra = "") {
    return std::string(R"({"value":")") + std::string(value) + R"(","source":")" + std::string(source) +
           R"(","verified":)" + std::string(verified) + std::string(extra) + "}";
}

// Wraps one field object under a single key, quoted by q.
std::string fields_with(std::string_view key, const std::string& field_object) {
    return "{" + q(key) + ":" + field_object + "}";
}

// One parameter: the expected error is the first fault parse_header should report, or nullopt when
// the text must be accepted.
struct Case {
    std::string name;
    std::string text;
    std::optional<VaultError> error;  // nullopt: accepted
};

// Lets gtest print a case by its name instead of the whole header text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HeaderRules : public testing::TestWithParam<Case> {};

// A rejection with any error other than the expected one fails, so each case pins down which rule
// is applied first, not only that the text is refused.
TEST_P(HeaderRules, GiveTheFirstFault) {
    const Case& c = GetParam();
    auto info = parse_header(text_of(c.text));
    if (!c.error) {
        EXPECT_TRUE(info.has_value()) << c.text << "\n -> " << info.error();
    } else {
        ASSERT_FALSE(info.has_value()) << c.text;
        EXPECT_EQ(info.error(), *c.error) << c.text;
    }
}

const std::optional<VaultError> kOk;
// HeaderSchema is the general code for rules that have no dedicated error.
const std::optional<VaultError> kSchema = VaultError::HeaderSchema;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Parameter names come from Case::name, so every name must be unique within a suite and made only
// of letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Shape, HeaderRules,
    testing::Values(
        Case{"Smallest", Header().str(), kOk},
        Case{"Everything",
             Header()
                 .set("type", R"("other")")
                 .set("fields", R"({"expiry_date":)" + field("2030-05-01", "mrz", "true") + R"(,"name":)" +
                                    field("ANA", "ocr", "false",
                                          R"(,"corrected_from":{"position":1,"from":"\u00c1","to":"A"})") +
                                    "}")
                 .set("expires_on", R"("2030-05-01")")
                 .set("caution_from", R"("2030-02-01")")
                 .set("notes", R"("")")
                 .set("blobs", "[" + blob(kId1, "application/pdf", "26214400", R"(,"label":"")") + "," +
                                   blob(kId2, "application/vnd.apple.pkpass", "1") + "]")
                 .set("trashed_blobs", "[" + trashed(kId2) + "," + trashed(kId2) + "," + trashed(kId1) + "]")
                 .str(),
             kOk},
        Case{"WhitespaceAndAnyOrder",
             " \n{ \"updated_at\" : \"2024-01-02T00:00:00Z\" ,\t\"blobs\":[" + blob() +
                 R"(], "reminders":[], "fields":{}, "title":"t", "type":"visa", "schema_version":1, )" +
                 "\"created_at\":\"2024-01-01T00:00:00Z\"}\r\n",
             kOk},
        Case{"NotJson", "{\"schema_version\":1", kSchema}, Case{"NotUtf8", "{\"title\":\"\xFF\"}", kSchema},
        Case{"Array", "[]", kSchema}, Case{"EmptyObject", "{}", kSchema}, Case{"String", "\"x\"", kSchema},
        Case{"UnknownKey", Header().set("Title", R"("x")").str(), kSchema},
        Case{"KeyRepeatedThroughEscape", Header().add("ti\\u0074le", R"("Otro")").str(), kSchema},
        Case{"UndecodableKey", Header().add("ti\\qle", R"("x")").str(), kSchema},
        Case{"SchemaVersionString", Header().set("schema_version", R"("1")").str(), kSchema},
        Case{"SchemaVersion2", Header().set("schema_version", "2").str(), kSchema},
        Case{"TypeCapitalised", Header().set("type", R"("Passport")").str(), kSchema},
        Case{"TypeUnknown", Header().set("type", R"("driver")").str(), kSchema},
        Case{"TypeUndecodable", Header().set("type", R"("pa\q")").str(), kSchema},
        Case{"TypeEscaped", Header().set("type", R"("\u0069ne")").str(), kOk},
        Case{"TitleEmpty", Header().set("title", R"("")").str(), kSchema},
        Case{"TitleNull", Header().set("title", "null").str(), kSchema},
        Case{"Title120", Header().set("title", q(repeat("a", 120))).str(), kOk},
        Case{"Title120WithEscapes", Header().set("title", q(repeat("\\u00e9", 120))).str(), kOk},
        Case{"Title121", Header().set("title", q(repeat("a", 121))).str(), kSchema},
        Case{"TitleBadEscape", Header().set("title", R"("a\x")").str(), kSchema},
        Case{"Notes4000", Header().set("notes", q(repeat("n", 4000))).str(), kOk},
        Case{"Notes4001", Header().set("notes", q(repeat("n", 4001))).str(), kSchema},
        Case{"ExpiresOnBadDate", Header().set("expires_on", R"("2030-02-30")").str(), kSchema},
        Case{"ExpiresOnEscaped", Header().set("expires_on", R"("\u0032030-05-01")").str(), kSchema},
        Case{"CreatedAtNotTimestamp", Header().set("created_at", R"("2024-01-01")").str(), kSchema}),
    case_name);

// Each required member missing gives HeaderSchema on its own, since every other member keeps its
// valid default.
INSTANTIATE_TEST_SUITE_P(
    Required, HeaderRules,
    testing::Values(Case{"NoSchemaVersion", Header().drop("schema_version").str(), kSchema},
                    Case{"NoType", Header().drop("type").str(), kSchema},
                    Case{"NoTitle", Header().drop("title").str(), kSchema},
                    Case{"NoFields", Header().drop("fields").str(), kSchema},
                    Case{"NoReminders", Header().drop("reminders").str(), kSchema},
                    Case{"NoBlobs", Header().drop("blobs").str(), kSchema},
                    Case{"NoCreatedAt", Header().drop("created_at").str(), kSchema},
                    Case{"NoUpdatedAt", Header().drop("updated_at").str(), kSchema}),
    case_name);

// Keys named hash, digest or checksum are refused at any depth, in any object, including inside
// unknown members and a top-level array, and after escapes are decoded; only the exact lower-case
// spelling counts, so Hash or hashes are merely unknown keys, and the word as a value is fine.
// This walk over keys runs before any schema rule. It decodes keys in text order and stops at the
// first key that is undecodable or forbidden; a member's key comes before its value, so a
// forbidden key wins over a bad key nested inside its own value.
INSTANTIATE_TEST_SUITE_P(
    ForbiddenKeys, HeaderRules,
    testing::Values(
        Case{"InFieldObject",
             Header().set("fields", fields_with("name", field("x", "manual", "false", R"(,"hash":"ab")"))).str(),
             VaultError::HeaderForbiddenKey},
        Case{"InObjectInArray", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "1", R"(,"digest":"x")") + "]").str(),
             VaultError::HeaderForbiddenKey},
        Case{"TopLevel", Header().add("checksum", "1").str(), VaultError::HeaderForbiddenKey},
        Case{"Escaped", Header().add("h\\u0061sh", "1").str(), VaultError::HeaderForbiddenKey},
        Case{"DeepInAnUnknownMember", Header().add("extra", R"([[{"a":[{"digest":null}]}]])").str(),
             VaultError::HeaderForbiddenKey},
        // Decided before any schema rule, even for the wrong shape.
        Case{"AfterOtherFaults", Header().front("bogus", "1").set("schema_version", "7").add("x", R"({"hash":1})").str(),
             VaultError::HeaderForbiddenKey},
        Case{"InATopLevelArray", R"([1,{"checksum":2}])", VaultError::HeaderForbiddenKey},
        Case{"CapitalisedIsOnlyUnknown", Header().add("Hash", "1").str(), kSchema},
        Case{"LongerWordIsOnlyUnknown",
             Header().set("fields", fields_with("name", field("x", "manual", "false", R"(,"hashes":1)"))).str(), kSchema},
        Case{"AsAValueItIsAllowed", Header().set("title", R"("hash")").str(), kOk},
        // Keys are decoded in walk order: an undecodable key met first wins.
        Case{"UndecodableKeyFirst", Header().front("a\\q", "1").add("x", R"({"hash":1})").str(), kSchema},
        Case{"ForbiddenKeyFirst", Header().front("x", R"({"hash":1})").add("a\\q", "1").str(),
             VaultError::HeaderForbiddenKey},
        Case{"KeyBeforeItsValue", Header().front("digest", R"({"a\q":1})").str(), VaultError::HeaderForbiddenKey}),
    case_name);

// Blob rules: one to four entries, counted before any entry is checked; sizes from 1 to 26214400,
// larger giving BlobTooLarge; content types only the jpeg, pdf and pkpass spellings, others giving
// BlobType; ids with dashes in either case, unescaped and unique ignoring case, checked after
// every entry; labels up to 60. Within an entry the first fault in text order wins, so size
// written before type reports BlobTooLarge. trashed_blobs holds zero to eight entries, each
// needing valid trashed_at and purge_due_at in any time order; repeated ids are allowed.
INSTANTIATE_TEST_SUITE_P(
    Blobs, HeaderRules,
    testing::Values(
        Case{"Empty", Header().set("blobs", "[]").str(), VaultError::NoBlobs},
        Case{"Four", Header().set("blobs", blob_list(4)).str(), kOk},
        Case{"Five", Header().set("blobs", blob_list(5)).str(), VaultError::TooManyBlobs},
        Case{"NotAnArray", Header().set("blobs", blob()).str(), kSchema},
        Case{"EntryEmpty", Header().set("blobs", "[{}]").str(), kSchema},
        Case{"EntryNotObject", Header().set("blobs", "[1]").str(), kSchema},
        Case{"SizeMax", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "26214400") + "]").str(), kOk},
        Case{"SizeTooLarge", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "26214401") + "]").str(),
             VaultError::BlobTooLarge},
        Case{"SizeZero", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "0") + "]").str(), kSchema},
        Case{"SizeString", Header().set("blobs", "[" + blob(kId1, "image/jpeg", R"("1")") + "]").str(), kSchema},
        Case{"Png", Header().set("blobs", "[" + blob(kId1, "image/png") + "]").str(), VaultError::BlobType},
        Case{"ContentTypeEscaped", Header().set("blobs", "[" + blob(kId1, "image\\/jpeg") + "]").str(), kOk},
        // An escape fault met while comparing is passed on as it is.
        Case{"ContentTypeUndecodable", Header().set("blobs", "[" + blob(kId1, "image/\\q") + "]").str(),
             VaultError::ProfileSchema},
        Case{"UpperCaseId", Header().set("blobs", "[" + blob("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B") + "]").str(), kOk},
        Case{"IdWithoutDashes", Header().set("blobs", "[" + blob("6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b") + "]").str(),
             kSchema},
        Case{"IdEscaped",
             Header().set("blobs", "[" + blob("\\u0036f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b") + "]").str(), kSchema},
        Case{"SameIdTwice", Header().set("blobs", "[" + blob() + "," + blob() + "]").str(), kSchema},
        Case{"SameIdDifferentCase",
             Header().set("blobs", "[" + blob() + "," + blob("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B") + "]").str(),
             kSchema},
        Case{"TrashedAtInBlobs",
             Header().set("blobs", "[" + blob(kId1, "image/jpeg", "1", R"(,"trashed_at":"2024-02-01T00:00:00Z")") + "]")
                 .str(),
             kSchema},
        Case{"MissingSize", Header().set("blobs", R"([{"blob_id":")" + std::string(kId1) +
                                                      R"(","content_type":"image/jpeg"}])").str(),
             kSchema},
        Case{"RepeatedThroughEscape",
             Header().set("blobs", "[" + blob(kId1, "image/jpeg", "1", R"(,"siz\u0065":2)") + "]").str(), kSchema},
        Case{"Label60", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "1", ",\"label\":" + q(repeat("l", 60))) + "]").str(),
             kOk},
        Case{"Label61", Header().set("blobs", "[" + blob(kId1, "image/jpeg", "1", ",\"label\":" + q(repeat("l", 61))) + "]").str(),
             kSchema},
        // Count first, then entries in order, then the id check.
        Case{"FiveWithABadEntry", Header().set("blobs", "[" + blob(kId1, "image/png") + "," + blob_list(4).substr(1)).str(),
             VaultError::TooManyBlobs},
        Case{"TypeBeforeSize", Header().set("blobs", "[" + blob(kId1, "image/png", "26214401") + "]").str(),
             VaultError::BlobType},
        Case{"SizeBeforeType",
             Header().set("blobs", R"([{"size":26214401,"blob_id":")" + std::string(kId1) + R"(","content_type":"x"}])")
                 .str(),
             VaultError::BlobTooLarge},
        Case{"EntryFaultBeforeRepeatedId", Header().set("blobs", "[" + blob() + "," + blob(kId1, "text/plain") + "]").str(),
             VaultError::BlobType},
        Case{"TrashedEmpty", Header().set("trashed_blobs", "[]").str(), kOk},
        Case{"TrashedEight",
             Header().set("trashed_blobs", "[" + repeat(trashed() + ",", 7) + trashed() + "]").str(), kOk},
        Case{"TrashedNine",
             Header().set("trashed_blobs", "[" + repeat(trashed() + ",", 8) + trashed() + "]").str(), kSchema},
        Case{"TrashedWithoutPurgeDue",
             Header().set("trashed_blobs", "[" + trashed(kId2, R"(,"trashed_at":"2024-02-01T00:00:00Z")") + "]").str(),
             kSchema},
        Case{"TrashedWithoutTimes", Header().set("trashed_blobs", "[" + blob(kId2) + "]").str(), kSchema},
        Case{"TrashedBadTime",
             Header().set("trashed_blobs",
                          "[" + trashed(kId2, R"(,"trashed_at":"2024-02-01","purge_due_at":"2024-03-02T00:00:00Z")") + "]")
                 .str(),
             kSchema},
        Case{"TrashedTimesInAnyOrder",
             Header().set("trashed_blobs",
                          "[" + trashed(kId2, R"(,"trashed_at":"2025-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00Z")") + "]")
                 .str(),
             kOk},
        Case{"TrashedPng",
             Header().set("trashed_blobs", "[" + blob(kId2, "image/png", "1",
                                                     R"(,"trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00Z")") + "]")
                 .str(),
             VaultError::BlobType},
        Case{"TrashedNotArray", Header().set("trashed_blobs", "null").str(), kSchema}),
    case_name);

// Field rules: keys of 1 to 40 characters, refused when upper case, dashed or escaped, while
// underscores pass; each field needs value, source and verified and allows nothing else but
// corrected_from. source is one of manual, ocr or mrz, and verified may be true only with mrz.
// value holds up to 512 characters and may be empty. corrected_from needs a position of at least 1
// and exactly one character in each of from and to, which may be written as an escape, with no
// other members.
INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderRules,
    testing::Values(
        Case{"VerifiedFromOcr", Header().set("fields", fields_with("name", field("ANA", "ocr", "true"))).str(), kSchema},
        Case{"VerifiedFromMrz", Header().set("fields", fields_with("name", field("ANA", "mrz", "true"))).str(), kOk},
        Case{"VerifiedFromManual", Header().set("fields", fields_with("name", field("ANA", "manual", "true"))).str(),
             kSchema},
        Case{"VerifiedNotBool", Header().set("fields", fields_with("name", field("ANA", "mrz", "1"))).str(), kSchema},
        Case{"SourceUnknown", Header().set("fields", fields_with("name", field("ANA", "scan"))).str(), kSchema},
        // "source" passes on a decoding fault met before any difference...
        Case{"SourceUndecodable", Header().set("fields", fields_with("name", field("ANA", "m\\q"))).str(),
             VaultError::ProfileSchema},
        // ...but a text that already differs is simply not one of them.
        Case{"SourceUndecodableAfterDifference",
             Header().set("fields", fields_with("name", field("ANA", "x\\q"))).str(), kSchema},
        Case{"KeyUpperCase", Header().set("fields", fields_with("Name", field("ANA"))).str(), kSchema},
        Case{"KeyWithDash", Header().set("fields", fields_with("first-name", field("ANA"))).str(), kSchema},
        Case{"KeyEmpty", Header().set("fields", fields_with("", field("ANA"))).str(), kSchema},
        Case{"Key40", Header().set("fields", fields_with(repeat("k", 40), field("ANA"))).str(), kOk},
        Case{"Key41", Header().set("fields", fields_with(repeat("k", 41), field("ANA"))).str(), kSchema},
        Case{"KeyEscaped", Header().set("fields", fields_with("n\\u0061me", field("ANA"))).str(), kSchema},
        Case{"FieldEmpty", Header().set("fields", R"({"name":{}})").str(), kSchema},
        Case{"FieldNotObject", Header().set("fields", R"({"name":"ANA"})").str(), kSchema},
        Case{"FieldsNotObject", Header().set("fields", "[]").str(), kSchema},
        Case{"FieldMissingVerified",
             Header().set("fields", R"({"name":{"value":"ANA","source":"manual"}})").str(), kSchema},
        Case{"FieldMissingValue", Header().set("fields", R"({"name":{"source":"manual","verified":false}})").str(),
             kSchema},
        Case{"FieldUnknownMember",
             Header().set("fields", fields_with("name", field("ANA", "manual", "false", R"(,"confidence":1)"))).str(),
             kSchema},
        Case{"FieldRepeatedMemberThroughEscape",
             Header().set("fields", fields_with("name", field("ANA", "manual", "false", R"(,"v\u0061lue":"B")"))).str(),
             kSchema},
        Case{"Value512", Header().set("fields", fields_with("name", field(repeat("v", 512)))).str(), kOk},
        Case{"Value513", Header().set("fields", fields_with("name", field(repeat("v", 513)))).str(), kSchema},
        Case{"ValueEmpty", Header().set("fields", fields_with("name", field(""))).str(), kOk},
        Case{"CorrectedFromEscapedChar",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"to":"\u00c1","from":"A","position":3})")))
                 .str(),
             kOk},
        Case{"CorrectedFromPositionZero",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"position":0,"from":"A","to":"B"})")))
                 .str(),
             kSchema},
        Case{"CorrectedFromTwoChars",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"position":1,"from":"AB","to":"B"})")))
                 .str(),
             kSchema},
        Case{"CorrectedFromEmptyChar",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"position":1,"from":"","to":"B"})")))
                 .str(),
             kSchema},
        Case{"CorrectedFromMissingTo",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"position":1,"from":"A"})")))
                 .str(),
             kSchema},
        Case{"CorrectedFromExtraMember",
             Header().set("fields", fields_with("name", field("ANA", "ocr", "false",
                                                              R"(,"corrected_from":{"position":1,"from":"A","to":"B","at":2})")))
                 .str(),
             kSchema}),
    case_name);

// An expiry_date field needs expires_on holding the same date text, compared as written, and must
// itself be a date in YYYY-MM-DD form. caution_from needs expires_on and may equal but not follow
// it, whichever member comes first. updated_at may equal but not precede created_at, compared as
// instants: .500 and .5 seconds are the same moment, while .1 after a whole second is later.
// reminders holds up to eight distinct integers from 0 to 3650.
INSTANTIATE_TEST_SUITE_P(
    CrossChecks, HeaderRules,
    testing::Values(
        Case{"ExpiryFieldMatches",
             Header().set("fields", fields_with("expiry_date", field("2030-05-01"))).set("expires_on", R"("2030-05-01")").str(),
             kOk},
        Case{"ExpiryFieldWithoutExpiresOn", Header().set("fields", fields_with("expiry_date", field("2030-05-01"))).str(),
             kSchema},
        Case{"ExpiryFieldDiffers",
             Header().set("fields", fields_with("expiry_date", field("2030-05-01"))).set("expires_on", R"("2030-05-02")").str(),
             kSchema},
        Case{"ExpiryFieldNotADate",
             Header().set("fields", fields_with("expiry_date", field("01/05/2030"))).set("expires_on", R"("2030-05-01")").str(),
             kSchema},
        // Compared as written: an escaped spelling of the same date differs.
        Case{"ExpiryFieldEscaped",
             Header().set("fields", fields_with("expiry_date", field("\\u0032030-05-01")))
                 .set("expires_on", R"("2030-05-01")")
                 .str(),
             kSchema},
        Case{"OtherFieldNeedsNoExpiry", Header().set("fields", fields_with("expiry", field("2030-05-01"))).str(), kOk},
        Case{"CautionEqualsExpiry",
             Header().set("expires_on", R"("2030-05-01")").set("caution_from", R"("2030-05-01")").str(), kOk},
        Case{"CautionAfterExpiry",
             Header().set("expires_on", R"("2030-05-01")").set("caution_from", R"("2030-05-02")").str(), kSchema},
        Case{"CautionWithoutExpiry", Header().set("caution_from", R"("2030-05-01")").str(), kSchema},
        Case{"CautionBeforeExpiresOnInText",
             Header().front("caution_from", R"("2029-12-31")").set("expires_on", R"("2030-05-01")").str(), kOk},
        Case{"UpdatedEqualsCreated",
             Header().set("created_at", R"("2024-01-01T00:00:00Z")").set("updated_at", R"("2024-01-01T00:00:00Z")").str(),
             kOk},
        Case{"UpdatedBeforeCreatedFraction",
             Header().set("created_at", R"("2024-01-01T00:00:00.1Z")").set("updated_at", R"("2024-01-01T00:00:00Z")").str(),
             kSchema},
        Case{"UpdatedSameInstantOtherPrecision",
             Header().set("created_at", R"("2024-01-01T00:00:00.500Z")").set("updated_at", R"("2024-01-01T00:00:00.5Z")").str(),
             kOk},
        Case{"RemindersRepeated", Header().set("reminders", "[30, 30]").str(), kSchema},
        Case{"RemindersBounds", Header().set("reminders", "[0, 3650]").str(), kOk},
        Case{"ReminderTooFar", Header().set("reminders", "[3651]").str(), kSchema},
        Case{"RemindersEight", Header().set("reminders", "[1,2,3,4,5,6,7,8]").str(), kOk},
        Case{"RemindersNine", Header().set("reminders", "[1,2,3,4,5,6,7,8,9]").str(), kSchema},
        Case{"ReminderString", Header().set("reminders", R"(["30"])").str(), kSchema}),
    case_name);

// Among members, the first failing one in input order decides.
INSTANTIATE_TEST_SUITE_P(
    MemberOrder, HeaderRules,
    testing::Values(
        Case{"NoBlobsBeforeLaterUnknownKey", Header().drop("blobs").front("blobs", "[]").add("zzz", "1").str(),
             VaultError::NoBlobs},
        Case{"UnknownKeyBeforeNoBlobs", Header().drop("blobs").front("zzz", "1").add("blobs", "[]").str(), kSchema},
        Case{"BlobTypeBeforeBadSchemaVersion",
             Header().drop("blobs").front("blobs", "[" + blob(kId1, "image/png") + "]").set("schema_version", "2").str(),
             VaultError::BlobType},
        Case{"BadSchemaVersionBeforeBlobType", Header().set("blobs", "[" + blob(kId1, "image/png") + "]").set("schema_version", "2").str(),
             kSchema},
        Case{"MemberFaultBeforeMissingKey", Header().drop("title").set("blobs", "[]").str(), VaultError::NoBlobs},
        Case{"SourceFaultBeforeLaterBlobFault",
             Header().set("fields", fields_with("name", field("ANA", "m\\q"))).set("blobs", "[" + blob(kId1, "image/png") + "]").str(),
             VaultError::ProfileSchema}),
    case_name);

// max_header_bytes is 65536 here; padding with trailing spaces brings the smallest header to
// exactly that size, so a 300-byte base would get 65236 spaces, and one byte more gives
// HeaderTooLarge.
TEST(HeaderSize, LimitIsExact) {
    std::string base = Header().str();
    // Spaces after the object are allowed, so the padding changes only the size and not the
    // verdict.
    std::string at_limit = base + std::string(max_header_bytes - base.size(), ' ');
    ASSERT_EQ(at_limit.size(), 65536u);
    EXPECT_TRUE(parse_header(text_of(at_limit)).has_value());

    std::string over = at_limit + " ";
    auto r = parse_header(text_of(over));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VaultError::HeaderTooLarge);

    // The size is judged before anything else, even for a text that is not JSON.
    std::string junk(65537, 'x');
    auto j = parse_header(text_of(junk));
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error(), VaultError::HeaderTooLarge);
}

// parse_header keeps blobs and trashed_blobs in text order, turns each id into 16 bytes whatever
// its case, and maps content types to ContentType; the tree it returns refers into the caller's
// text. validate_header gives the same lists without a tree and reports the same errors.
TEST(HeaderInfoResult, KeepsBlobsInOrderWithTheirTypes) {
    const std::string text =
        Header()
            .set("type", R"("membership")")
            .set("blobs", "[" + blob(kId2, "application/vnd.apple.pkpass", "77") + "," +
                              blob("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "application/pdf", "26214400") + "]")
            .set("trashed_blobs", "[" + trashed(kId2) + "," + trashed(kId1) + "]")
            .str();
    auto info = parse_header(text_of(text));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->doc_type, DocType::Membership);
    ASSERT_EQ(info->blobs.size(), 2u);
    // Dashes are dropped in the stored id, so kId2 reads back as 32 hex digits.
    EXPECT_EQ(vault_test::to_hex(info->blobs[0].blob_id), "0a1b2c3d000040008000000000000002");
    EXPECT_EQ(info->blobs[0].size, 77u);
    EXPECT_EQ(info->blobs[0].content_type, ContentType::Pkpass);
    // The upper-case id reads back in lower-case hex, the same bytes as kId1.
    EXPECT_EQ(vault_test::to_hex(info->blobs[1].blob_id), "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b");
    EXPECT_EQ(info->blobs[1].size, 26214400u);
    EXPECT_EQ(info->blobs[1].content_type, ContentType::Pdf);
    ASSERT_EQ(info->trashed_blobs.size(), 2u);
    // Trashed entries may carry the id of a blob that is still listed in blobs.
    EXPECT_EQ(info->trashed_blobs[0].blob_id, info->blobs[0].blob_id);
    EXPECT_EQ(info->trashed_blobs[1].blob_id, info->blobs[1].blob_id);
    EXPECT_EQ(info->trashed_blobs[1].size, 2048u);
    // The tree borrows the caller's text.
    ASSERT_TRUE(info->tree.is_object());
    // Nine members: the eight defaults plus trashed_blobs, since setting type and blobs did not
    // add to the count.
    EXPECT_EQ(info->tree.members.size(), 9u);

    auto checked = validate_header(text_of(text));
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->blobs, info->blobs);
    EXPECT_EQ(checked->trashed_blobs, info->trashed_blobs);
    // The result of validate_header holds a null tree, so it keeps nothing that refers into the
    // text.
    EXPECT_TRUE(checked->tree.is_null());

    auto bad = validate_header(text_of(Header().set("blobs", "[]").str()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), VaultError::NoBlobs);
}

TEST(HeaderDocType, EveryTypeRoundTrips) {
    // Each of the seven type spellings parses and as_str gives it back unchanged, tying DocType to
    // the accepted strings.
    for (std::string_view t : {"passport", "visa", "ine", "license", "insurance", "membership", "other"}) {
        auto info = parse_header(text_of(Header().set("type", q(t)).str()));
        ASSERT_TRUE(info.has_value()) << t;
        EXPECT_EQ(as_str(info->doc_type), t);
    }
}

TEST(HeaderSummaryView, TypeTitleAndExpiry) {
    auto s = summary(text_of(Header()
                                 .set("type", R"("visa")")
                                 .set("title", R"("Visado \"Schengen\" Espa\u00f1a")")
                                 .set("expires_on", R"("2031-12-31")")
                                 .str()));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->doc_type, DocType::Visa);
    // The literal is split after \xB1 because a following a would be read as one more hex digit of
    // that escape.
    EXPECT_EQ(str(s->title.span()), "Visado \"Schengen\" Espa\xC3\xB1" "a");
    ASSERT_TRUE(s->expires_on.has_value());
    EXPECT_EQ(str(s->expires_on->span()), "2031-12-31");

    auto none = summary(text_of(Header().str()));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->expires_on.has_value());
    EXPECT_EQ(str(none->title.span()), "Pasaporte de Ana");

    // A header missing title yields HeaderSchema rather than a summary without a title.
    auto bad = summary(text_of(Header().drop("title").str()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), VaultError::HeaderSchema);
}

// field_value has two layers: an error when the header fails its checks, else an optional that is
// empty when the key is absent. The value comes back decoded, whatever order the field's members
// are written in, and keys match exactly, so Surname and the empty key find nothing.
TEST(HeaderFieldValue, FindsTheDecodedValue) {
    const std::string text =
        Header()
            .set("fields", R"({"surname":)" + field("GARC\\u00cdA", "mrz", "true") + R"(,"given_names":)" +
                               field("ANA MAR\\u00cdA") + R"(,"number":{"source":"ocr","verified":false,"value":"X1\/2"}})")
            .str();
    struct Row {
        std::string_view key;
        std::optional<std::string_view> value;
    };
    // Literals are split after \x8D so the following A is not read as part of the escape.
    const Row rows[] = {
        {"surname", "GARC\xC3\x8D" "A"},
        {"given_names", "ANA MAR\xC3\x8D" "A"},
        {"number", "X1/2"},
        {"expiry_date", std::nullopt},
        {"Surname", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        auto v = field_value(text_of(text), r.key);
        ASSERT_TRUE(v.has_value()) << r.key;
        ASSERT_EQ(v->has_value(), r.value.has_value()) << r.key;
        if (r.value) {
            EXPECT_EQ(str((*v)->span()), *r.value);
        }
    }

    // The default header has an empty fields object, so no key is found and the result is an empty
    // optional, not an error.
    auto empty = field_value(text_of(Header().str()), "surname");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());

    // A header that fails its checks gives its error, not a value.
    auto bad = field_value(text_of(Header().set("fields", fields_with("surname", field("X", "ocr", "true"))).str()),
                           "surname");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), VaultError::HeaderSchema);
}

}  // namespace
}  // namespace vault_core::document
