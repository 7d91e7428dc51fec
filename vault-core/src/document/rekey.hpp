#pragma once
// Re-encrypting a stored document under a new DEK. Every blob gets a new id
// (so the new envelopes never overwrite the old ones in storage) and the
// trash is emptied; the header text is edited in place, every other byte
// kept. The stored blobs are fed one at a time in header order, each opened
// under the old DEK and sealed under the new one. Dropping a rekey at any
// point wipes both keys.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/header.hpp"
#include "vault-core/src/document/open.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core::document {

// What a finished rekey hands back: the new envelopes, the new blob ids
// with their envelope sizes in header order, and the versions.
struct RekeyedDocument {
    std::vector<std::uint8_t> header_ct;
    std::vector<std::uint8_t> dek_wrap;
    std::vector<StoredBlob> blobs;
    std::uint32_t cp_version = 0;
    std::uint32_t header_version = 0;
    std::uint32_t dek_version = 0;
};

class DocumentRekey {
public:
    // Opens the stored header, gives its blobs new ids, empties its trash
    // and seals it under a new DEK with `dek_version` and `header_version`
    // one higher. Beside the errors of opening: "E_GRANT_MISSING", "E_PERM"
    // (viewer), "E_ARG" when a version is at its maximum, "E_HEADER_SCHEMA"
    // when the text cannot be edited.
    static Result<DocumentRekey> create(const CoreSession& session, const DocumentRow& row);

    DocumentRekey(DocumentRekey&&) noexcept = default;
    DocumentRekey& operator=(DocumentRekey&&) noexcept = default;
    DocumentRekey(const DocumentRekey&) = delete;
    DocumentRekey& operator=(const DocumentRekey&) = delete;

    // The new envelope of the next stored blob: "E_ARG" when none is left,
    // "E_BLOB_AUTH" for an envelope of the wrong length or one that does not
    // authenticate under the old key, "E_BLOB_TYPE" for a plaintext whose
    // leading bytes do not fit its type. A failed step can be retried.
    Result<std::vector<std::uint8_t>> reseal_next(std::span<const std::uint8_t> envelope);

    // "E_ARG" unless every blob was re-sealed; the rekey is used up either way.
    Result<RekeyedDocument> finish() &&;

    // The blobs to re-seal in all: (old blob, new id) in header order.
    std::span<const std::pair<HeaderBlob, Id>> blobs() const { return pairs_; }

    // "DocumentRekey(blobs=N)".
    std::string debug() const;

private:
    DocumentRekey(Key32 old_dek, Key32 new_dek, std::vector<std::pair<HeaderBlob, Id>> pairs,
                  std::vector<std::uint8_t> header_ct, std::vector<std::uint8_t> dek_wrap, const DocumentRow& row);

    Key32 old_dek_;
    Key32 new_dek_;
    std::vector<std::pair<HeaderBlob, Id>> pairs_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> header_ct_;
    std::vector<std::uint8_t> dek_wrap_;
    Id document_id_{};
    std::uint32_t cp_version_;
    std::uint32_t old_dek_version_;
    std::uint32_t new_dek_version_;
    std::uint32_t new_header_version_;
};
std::ostream& operator<<(std::ostream& os, const DocumentRekey& r);

}  // namespace vault_core::document
