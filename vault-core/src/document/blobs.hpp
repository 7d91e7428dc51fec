#pragma once
// Blob-level rules shared by sealing, opening and rekeying a document: the
// stored blob list, the leading-byte check of each content type, and the
// in-place edit of a header text that gives its blobs new ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/document/header.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/json.hpp"

namespace vault_core::document {

// One stored blob: its id and the byte length of its envelope, which is
// always the plaintext's length plus the AEAD overhead.
struct StoredBlob {
    Id blob_id{};
    std::uint64_t envelope_size = 0;

    friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

// Envelope bytes of a blob whose plaintext has `plaintext_size` bytes.
constexpr std::uint64_t envelope_size_for(std::uint64_t plaintext_size) {
    return plaintext_size + envelope::aead::kOverheadBytes;
}

// Whether a plaintext starts the way its declared type must: a JPEG with
// FF D8 FF, a PDF with "%PDF-", a wallet pass (a zip archive) with
// 50 4B 03 04. "E_BLOB_TYPE" otherwise, shorter plaintexts included.
Status check_magic(ContentType type, std::span<const std::uint8_t> plaintext);

// The 36-byte text of an id: lower-case hex, '-' after bytes 4, 6, 8, 10.
std::string blob_id_text(const Id& id);

// A copy of the header `text` in guarded memory where the k-th "blob_id" of
// the top-level "blobs" array is replaced by the text of `new_ids[k]` and the
// value of "trashed_blobs", when present, by "[]"; every other byte stays.
// `tree` is the parsed form of `text` (it borrows it). Any mismatch between
// the tree and what the edit needs is "E_HEADER_SCHEMA".
Result<SecretBytes> rewrite_blob_ids(const SecretBytes& text, const json::Value& tree, std::span<const Id> new_ids);

}  // namespace vault_core::document
