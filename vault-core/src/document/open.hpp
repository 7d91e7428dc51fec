#pragma once
// Opening a stored document: its key DEK from the wrap under the persona
// key, the header, and one blob. Each opening step names the envelope that
// failed to authenticate (wrap, header or blob), and every opening checks
// the row's versions against this device's watermarks without moving them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/header.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core::document {

// A stored document as the backend keeps it.
struct DocumentRow {
    Id document_id{};
    Id persona_id{};
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t header_version = 0;
    std::vector<std::uint8_t> dek_wrap;   // envelope type 3
    std::vector<std::uint8_t> header_ct;  // envelope type 1
    std::vector<StoredBlob> blobs;        // in header order
};

struct OpenedBlob {
    SecretBytes plaintext;
    ContentType content_type = ContentType::Jpeg;
};

// The document's key. "E_GRANT_MISSING" without the persona's key, the
// watermark check's error ("E_ROLLBACK", "E_ARG" for a version 0),
// "E_DEK_WRAP_VERSION" for a wrap under another key version,
// "E_DEK_WRAP_AUTH" for a wrap that does not authenticate.
Result<Key32> unwrap_dek(const CoreSession& session, const DocumentRow& row);

// The checked header text. Beside the errors of `unwrap_dek`:
// "E_HEADER_AUTH", the header rules' errors, and "E_HEADER_BLOB_MISMATCH"
// when the row's blob list is not the header's.
Result<SecretBytes> open_header(const CoreSession& session, const DocumentRow& row);

// One blob of the header's blob list (not the trash). Beside the errors of
// `open_header`: "E_ARG" for an id the list does not hold, "E_BLOB_AUTH" for
// an envelope of the wrong length or one that does not authenticate.
Result<OpenedBlob> open_blob(const CoreSession& session, const DocumentRow& row, IdView blob_id,
                             std::span<const std::uint8_t> envelope);

// A blob opened where its envelope lies: the plaintext is part of the
// caller's buffer, which must be guarded memory.
struct OpenedBlobInPlace {
    std::span<const std::uint8_t> plaintext;
    ContentType content_type = ContentType::Jpeg;
};

// As `open_blob`, decrypting inside `envelope`, so the plaintext never needs
// a second buffer of its size. On a forgery the plaintext part is wiped.
Result<OpenedBlobInPlace> open_blob_in_place(const CoreSession& session, const DocumentRow& row, IdView blob_id,
                                             std::span<std::uint8_t> envelope);

namespace detail {

// The persona key a writing operation uses: "E_GRANT_MISSING" without it,
// "E_PERM" for a viewer.
Result<const SessionCp*> writable_key(const CoreSession& session, IdView persona_id);

// What opening the header yields on the way, for the operations that go on
// to seal: the DEK, the checked text and what the header rules read from it
// (its tree borrows `text`, whose guarded buffer stays put when moved).
struct OpenedHeader {
    Key32 dek;
    SecretBytes text;
    HeaderInfo info;
};
Result<OpenedHeader> open_header_with_dek(const CoreSession& session, const DocumentRow& row);

}  // namespace detail

}  // namespace vault_core::document
