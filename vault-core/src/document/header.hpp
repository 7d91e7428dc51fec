#pragma once
// The document header: the JSON text the web application writes for every
// document (type, title, expiry, reminders, read fields, blob list). The
// core refuses a header that breaks its schema before sealing it and checks
// it again on every opening. Checks run in a fixed order and the first
// failure decides the one error returned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/json.hpp"

namespace vault_core::document {

inline constexpr std::size_t max_header_bytes = 65536;
// Largest plaintext a blob may declare (25 MiB).
inline constexpr std::uint64_t max_blob_size = 26214400;

enum class DocType : std::uint8_t { Passport, Visa, Ine, License, Insurance, Membership, Other };

// "passport", "visa", "ine", "license", "insurance", "membership", "other".
std::string_view as_str(DocType t);

// "image/jpeg", "application/pdf", "application/vnd.apple.pkpass".
enum class ContentType : std::uint8_t { Jpeg, Pdf, Pkpass };

// One blob entry as the sealing rules use it; label and trash times are
// checked but not kept.
struct HeaderBlob {
    Id blob_id{};
    std::uint64_t size = 0;  // plaintext bytes
    ContentType content_type = ContentType::Jpeg;

    friend bool operator==(const HeaderBlob&, const HeaderBlob&) = default;
};

struct HeaderInfo {
    std::vector<HeaderBlob> blobs;          // order of "blobs"
    std::vector<HeaderBlob> trashed_blobs;  // order of "trashed_blobs"; empty when absent
    DocType doc_type = DocType::Other;
    json::Value tree;  // borrows the header text; Null from validate_header
};

// Checks a header text and returns what the sealing rules need, with the
// parsed tree. Errors: "E_HEADER_TOO_LARGE", "E_HEADER_SCHEMA",
// "E_HEADER_FORBIDDEN_KEY", "E_NO_BLOBS", "E_TOO_MANY_BLOBS", "E_BLOB_TYPE",
// "E_BLOB_TOO_LARGE", and "E_PROFILE_SCHEMA" for an undecodable "source" or
// "content_type" value.
Result<HeaderInfo> parse_header(std::span<const std::uint8_t> text);

// The same checks; the result holds no tree, so it does not borrow the text.
Result<HeaderInfo> validate_header(std::span<const std::uint8_t> text);

struct HeaderSummary {
    DocType doc_type = DocType::Other;
    SecretBytes title;                      // decoded
    std::optional<SecretBytes> expires_on;  // the 10 bytes "YYYY-MM-DD", when present
};

// Type, title and expiry of a checked header, for the document summary.
Result<HeaderSummary> summary(std::span<const std::uint8_t> text);

// The decoded "value" of the field whose key is `key`, or nothing when the
// header has no such field.
Result<std::optional<SecretBytes>> field_value(std::span<const std::uint8_t> text, std::string_view key);

}  // namespace vault_core::document
