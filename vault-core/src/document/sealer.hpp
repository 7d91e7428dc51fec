#pragma once
// Sealing a new document, or a new version of a document's header with its
// added blobs. The header is checked and sealed when the sealer is made;
// the blobs still to seal are then fed one at a time in header order, so at
// most one blob plaintext is in memory at once; `finish` hands back what the
// backend stores. Dropping a sealer at any point wipes its key.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/header.hpp"
#include "vault-core/src/document/open.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core::document {

// What a finished sealer hands back: the envelopes, every blob of the
// header (kept ones included) with its envelope size, and the versions.
struct SealedDocument {
    std::vector<std::uint8_t> header_ct;
    std::vector<std::uint8_t> dek_wrap;
    std::vector<StoredBlob> blobs;
    std::uint32_t cp_version = 0;
    std::uint32_t header_version = 0;
};

class DocumentSealer {
public:
    // A new document: a new DEK, `dek_version` and `header_version` 1.
    // "E_GRANT_MISSING", "E_PERM" (viewer), or the header rules' errors.
    static Result<DocumentSealer> create(const CoreSession& session, IdView persona_id, IdView document_id,
                                         std::span<const std::uint8_t> header);

    // A new header version of a stored document under its current DEK;
    // only the blobs the new header adds are sealed. Beside the errors of
    // opening: "E_DOC_ROTATE_REQUIRED" when the document must be rekeyed
    // first, "E_HEADER_BLOB_MISMATCH" for a kept blob whose size or type
    // changed, "E_HEADER_SCHEMA" for a blob dropped without going through
    // the trash or a trashed id brought back, "E_ARG" at the last version.
    static Result<DocumentSealer> update(const CoreSession& session, const DocumentRow& row, bool dek_rotate_required,
                                         std::span<const std::uint8_t> header);

    DocumentSealer(DocumentSealer&&) noexcept = default;
    DocumentSealer& operator=(DocumentSealer&&) noexcept = default;
    DocumentSealer(const DocumentSealer&) = delete;
    DocumentSealer& operator=(const DocumentSealer&) = delete;

    // The envelope of the next blob to seal: "E_ARG" when none is left,
    // "E_HEADER_BLOB_MISMATCH" for a length other than the declared size,
    // "E_BLOB_TYPE" for leading bytes that do not fit the declared type. A
    // failed step can be retried.
    Result<std::vector<std::uint8_t>> seal_next(std::span<const std::uint8_t> plaintext);

    // As `seal_next`, where the envelope is to be: `envelope` holds the
    // plaintext at envelope::aead::kCiphertextOffset, with room for the
    // container header and nonce before it and the tag after it (plaintext
    // size + 46 in all), and becomes the blob's envelope. The caller's buffer
    // is guarded memory; no second buffer of the blob's size is made.
    Status seal_next_in_place(std::span<std::uint8_t> envelope);

    // "E_ARG" unless every blob was sealed; the sealer is used up either way.
    Result<SealedDocument> finish() &&;

    // Blobs still to seal in all, counting those already done.
    std::size_t to_seal() const { return to_seal_.size(); }

    // The blobs to seal in all, in the order they must come (done ones too).
    std::span<const HeaderBlob> expected() const { return to_seal_; }

    // "DocumentSealer(blobs=N)".
    std::string debug() const;

private:
    DocumentSealer(Key32 dek, std::vector<HeaderBlob> blobs, std::vector<HeaderBlob> to_seal,
                   std::vector<std::uint8_t> header_ct, std::vector<std::uint8_t> dek_wrap, IdView document_id,
                   std::uint32_t cp_version, std::uint32_t dek_version, std::uint32_t header_version);
    // The blob `plaintext` must be next, checked against its length and
    // content type.
    Result<const HeaderBlob*> next_blob(std::span<const std::uint8_t> plaintext) const;

    Key32 dek_;
    std::vector<HeaderBlob> blobs_;
    std::vector<HeaderBlob> to_seal_;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> header_ct_;
    std::vector<std::uint8_t> dek_wrap_;
    Id document_id_{};
    std::uint32_t cp_version_;
    std::uint32_t dek_version_;
    std::uint32_t header_version_;
};
std::ostream& operator<<(std::ostream& os, const DocumentSealer& s);

}  // namespace vault_core::document
