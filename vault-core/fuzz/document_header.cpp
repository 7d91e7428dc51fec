// The document header reader: the schema checks, the summary, field values,
// and the in-place rewrite of the blob list that rekeying does. Whatever one
// entry point accepts, the others must read the same way; a rewritten
// header must still pass, with the new ids in the old blobs' places.

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/header.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

// These are blob entries shared by the seeds. kBlob2's size, 26,214,400, is 25 MiB.
constexpr std::string_view kBlob1 = R"({"blob_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","content_type":"image/jpeg","size":1024})";
constexpr std::string_view kBlob2 =
    R"({"blob_id":"0a1b2c3d-0000-4000-8000-000000000002","content_type":"application/pdf","size":26214400,"label":"reverso"})";
// The trashed entry adds trashed_at and a purge_due_at with fractional seconds.
constexpr std::string_view kTrashed =
    R"({"blob_id":"0a1b2c3d-0000-4000-8000-000000000003","content_type":"application/vnd.apple.pkpass","size":2048,"trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00.5Z"})";

std::vector<Bytes> seeds() {
    // The smallest seed has only the keys also present in the others, one blob and one reminder.
    const std::string smallest = std::string(R"({"schema_version":1,"type":"passport","title":"Pasaporte de Ana",)") +
                                 R"("fields":{},"reminders":[30],"blobs":[)" + std::string(kBlob1) +
                                 R"(],"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
    // This seed covers escapes, fields with and without corrected_from, the optional dates, an
    // empty notes string, three reminders, two blobs and a trashed blob.
    const std::string everything =
        std::string(R"({"schema_version":1,"type":"other","title":"Seguro \u00e9 \"hogar\"",)") +
        R"("fields":{"expiry_date":{"value":"2030-05-01","source":"mrz","verified":true},)" +
        R"("name":{"value":"ANA","source":"ocr","verified":false,"corrected_from":{"position":1,"from":"\u00c1","to":"A"}}},)" +
        R"("expires_on":"2030-05-01","caution_from":"2030-02-01","notes":"",)" + R"("reminders":[30,7,1],"blobs":[)" +
        std::string(kBlob1) + "," + std::string(kBlob2) + R"(],"trashed_blobs":[)" + std::string(kTrashed) +
        R"(],"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00.123Z"})";
    // This seed has leading and trailing whitespace and a tab, keys in another order, empty
    // reminders and no trashed list.
    const std::string spaced = " \n{ \"updated_at\" : \"2024-01-02T00:00:00Z\" ,\t\"blobs\":[" + std::string(kBlob2) +
                               R"(], "reminders":[], "fields":{}, "title":"t", "type":"visa", "schema_version":1, )" +
                               R"("created_at":"2024-01-01T00:00:00Z"} )";
    std::vector<Bytes> out{vault_fuzz::bytes_of(smallest), vault_fuzz::bytes_of(everything),
                           vault_fuzz::bytes_of(spaced)};
    // Every seed must itself pass validation, so a broken seed is caught where it is made.
    for (const auto& s : out) FUZZ_CHECK(document::validate_header(s).has_value());
    return out;
}

// The comparison uses HeaderBlob's own equality.
bool same_blobs(const std::vector<document::HeaderBlob>& a, const std::vector<document::HeaderBlob>& b) {
    return a == b;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    auto info = document::parse_header(text);
    auto checked = document::validate_header(text);
    // Both readers must agree on accepting the input, and on the error when they reject it.
    FUZZ_CHECK(info.has_value() == checked.has_value());
    if (!info) {
        FUZZ_CHECK(info.error() == checked.error());
        // Summary must reject whatever the full readers reject.
        FUZZ_CHECK(!document::summary(text).has_value());
        return 0;
    }
    FUZZ_CHECK(same_blobs(info->blobs, checked->blobs) && same_blobs(info->trashed_blobs, checked->trashed_blobs));
    FUZZ_CHECK(info->doc_type == checked->doc_type);
    // An accepted header always has at least one live blob, each within the size limit.
    FUZZ_CHECK(!info->blobs.empty());
    FUZZ_CHECK(vault_fuzz::all_strings_decode(info->tree));
    for (const auto& b : info->blobs) FUZZ_CHECK(b.size <= document::max_blob_size);

    auto summary = document::summary(text);
    FUZZ_CHECK(summary.has_value());
    FUZZ_CHECK(summary->doc_type == info->doc_type);
    // A present expires_on is 10 characters, as in "2030-05-01".
    if (summary->expires_on) FUZZ_CHECK(summary->expires_on->size() == 10);
    // Results are ignored. Each lookup, including one with an empty key, only has to return
    // without failing a check.
    for (std::string_view key : {"name", "expiry_date", "number", ""}) {
        (void)document::field_value(text, key);
    }

    // New ids for every blob: the rewritten header passes again, with those
    // ids in order and nothing else of the blobs changed.
    std::vector<Id> ids(info->blobs.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each id is a single repeated byte, 0xA0 + i, so the second blob gets all 0xA1. The value
        // wraps past 0xFF only after the 96th blob.
        ids[i].fill(static_cast<std::uint8_t>(0xA0 + i));
    }
    // The tree handed over must borrow the very text that is rewritten.
    const auto secret_text = SecretBytes::from_slice(text);
    // Parsing again from the secret copy makes the tree point into the same text that
    // rewrite_blob_ids is given.
    auto own = document::parse_header(secret_text.span());
    FUZZ_CHECK(own.has_value());
    // The rewrite takes the text, the tree parsed from it and one new id per live blob, in order.
    auto rewritten = document::rewrite_blob_ids(secret_text, own->tree, ids);
    FUZZ_CHECK(rewritten.has_value());
    auto again = document::validate_header(rewritten->span());
    FUZZ_CHECK(again.has_value());
    // The rewritten header keeps the same number of live blobs and must have no trashed blobs,
    // whatever the input had.
    FUZZ_CHECK(again->blobs.size() == info->blobs.size() && again->trashed_blobs.empty());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each blob gets its new id in its old place, with its size and content type unchanged.
        FUZZ_CHECK(again->blobs[i].blob_id == ids[i]);
        FUZZ_CHECK(again->blobs[i].size == info->blobs[i].size);
        FUZZ_CHECK(again->blobs[i].content_type == info->blobs[i].content_type);
    }
    return 0;
}
