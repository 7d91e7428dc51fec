/*
 * Exercises three blob helpers: check_magic, which accepts or refuses leading bytes for a declared
 * ContentType; blob_id_text, which prints a 16-byte Id; and rewrite_blob_ids, which takes header
 * text, the tree parse_header built from that same text and a list of new ids, and returns edited
 * text. The rewrite tests build their expected output by plain substring replacement on the input,
 * so any byte changed outside the ids and the trash value shows up as a mismatch.
 */
#include "vault-core/src/document/blobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::document {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;

// One table row: the declared type, the leading bytes and whether check_magic must accept them;
// name only labels a failure.
struct MagicCase {
    const char* name;
    ContentType type;
    Bytes plaintext;
    bool accepted;
};

TEST(CheckMagic, LeadingBytesOfEachType) {
    // Rows sit on the edge of each signature: the shortest accepted prefix, one byte short, one
    // byte changed, the right bytes under the wrong type, and no bytes at all.
    const std::vector<MagicCase> cases = {
        {"jpeg, shortest", ContentType::Jpeg, {0xFF, 0xD8, 0xFF}, true},
        {"jpeg, two bytes", ContentType::Jpeg, {0xFF, 0xD8}, false},
        {"jpeg, other marker", ContentType::Jpeg, {0xFF, 0xD8, 0xFE, 0x00}, false},
        {"pdf, shortest", ContentType::Pdf, bytes_of("%PDF-"), true},
        {"pdf, no dash", ContentType::Pdf, bytes_of("%PDF1.4"), false},
        {"pdf, lower case", ContentType::Pdf, bytes_of("%pdf-1.4"), false},
        {"jpeg declared as pdf", ContentType::Pdf, {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, false},
        {"pass, shortest", ContentType::Pkpass, {0x50, 0x4B, 0x03, 0x04}, true},
        {"pass, empty archive", ContentType::Pkpass, {0x50, 0x4B, 0x05, 0x06}, false},
        {"pdf declared as jpeg", ContentType::Jpeg, bytes_of("%PDF-1.7"), false},
        {"empty", ContentType::Pkpass, {}, false},
    };
    for (const MagicCase& c : cases) {
        auto st = check_magic(c.type, c.plaintext);
        EXPECT_EQ(st.has_value(), c.accepted) << c.name;
        // Each refusal in this table, whatever its cause, must be reported as BlobType and never
        // as another error.
        if (!st) {
            EXPECT_EQ(st.error(), VaultError::BlobType) << c.name;
        }
    }
}

TEST(BlobIdText, LowerCaseWithDashes) {
    Id id{};
    // Byte i is 0xA0 + i, so each pair of hex digits shows its position: byte 10 is 0xAA and
    // prints as "aa"; the expected text groups the 16 bytes as 4-2-2-2-6 in lower case.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(blob_id_text(id), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The next search starts just after the inserted text, so a replacement that itself contains
    // from is not replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The edit must touch only the ids and the trash, whatever the layout: the
// trash before the blobs (its splice moves every later byte), odd spacing,
// an escaped key and upper-case ids.
TEST(RewriteBlobIds, ChangesOnlyTheIdsAndTheTrash) {
    const std::string trash =
        R"([ {"blob_id":"0A1B2C3D-0000-4000-8000-000000000009","content_type":"image/jpeg","size":3,)"
        R"("trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-01T00:00:00Z"} ])";
    const std::string before =
        "{ \"schema_version\":1,\"type\":\"visa\",\"title\":\"Visa \\u00e9\",\"fields\":{},\"reminders\":[],\n"
        "  \"trashed_blobs\"  :\t" + trash + " ,\n"
        "  \"blobs\" : [ {\"blob\\u005fid\" : \"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\",\"content_type\":\"image/jpeg\","
        "\"size\":3},\n    {\"size\":5,\"content_type\":\"application/pdf\",\"blob_id\":"
        "\"0a1b2c3d-0000-4000-8000-000000000002\"} ],\n"
        "  \"created_at\":\"2024-01-01T00:00:00Z\",\"updated_at\":\"2024-01-01T00:00:00Z\"}";
    const SecretBytes text = SecretBytes::from_slice(bytes_of(before));
    // The tree refers into text, so the same text is handed to rewrite_blob_ids below and must
    // stay alive until then.
    auto info = parse_header(text.span());
    ASSERT_TRUE(info.has_value()) << info.error();

    Id first{}, second{};
    // Fills of 0x11 and 0xEE give ids that print as all 1s and all es, showing that ids are
    // written in list order and come out lower case even where the input was upper case.
    first.fill(0x11);
    second.fill(0xEE);
    const std::vector<Id> ids = {first, second};
    auto edited = rewrite_blob_ids(text, info->tree, ids);
    ASSERT_TRUE(edited.has_value()) << edited.error();

    // The whole trashed_blobs value becomes [], while its key, the spacing around it and the
    // escaped blobs key stay exactly as written.
    std::string expected = replace_all(before, trash, "[]");
    expected = replace_all(expected, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "11111111-1111-1111-1111-111111111111");
    expected = replace_all(expected, "0a1b2c3d-0000-4000-8000-000000000002", "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee");
    EXPECT_EQ(std::string(edited->span().begin(), edited->span().end()), expected);
}

// Without a trashed_blobs member nothing is added; only the id text changes, and a list of the
// wrong length is refused.
TEST(RewriteBlobIds, WithoutTrashOnlyIdsChange) {
    const std::string before =
        R"({"blobs":[{"blob_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","content_type":"image/jpeg","size":3}],)"
        R"("schema_version":1,"type":"visa","title":"t","fields":{},"reminders":[],)"
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
    const SecretBytes text = SecretBytes::from_slice(bytes_of(before));
    auto info = parse_header(text.span());
    ASSERT_TRUE(info.has_value());
    Id id{};
    id.fill(0x42);
    auto edited = rewrite_blob_ids(text, info->tree, std::vector<Id>{id});
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(std::string(edited->span().begin(), edited->span().end()),
              replace_all(before, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "42424242-4242-4242-4242-424242424242"));

    // A count that does not match the header's blobs is refused.
    EXPECT_EQ(rewrite_blob_ids(text, info->tree, std::vector<Id>{id, id}).error(), VaultError::HeaderSchema);
    EXPECT_EQ(rewrite_blob_ids(text, info->tree, std::vector<Id>{}).error(), VaultError::HeaderSchema);
}

}  // namespace
}  // namespace vault_core::document
