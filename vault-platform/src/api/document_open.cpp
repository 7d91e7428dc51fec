// Opening documents and the local blob cache. Keys never leave the core:
// the header comes back as text, a blob as a plaintext file in a folder the
// host owns, a field straight to the clipboard. The cache "blobs/<document>"
// holds envelopes exactly as the backend stores them; they are
// authenticated only when opened, and a copy that fails is dropped.

#include <unistd.h>

#include <set>
#include <utility>

#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/document/open.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/document_files.hpp"
#include "vault-platform/src/document.hpp"

namespace vault_platform {

namespace {

namespace vdoc = vault_core::document;

// How long the clipboard keeps a copied field.
constexpr std::uint32_t kClipboardTtlSecs = 60;

PResult<vdoc::DocumentRow> row_in(const DocumentRowIn& in) {
    vdoc::DocumentRow out;
    VAULT_TRY_SET(out.document_id, uuid::parse(in.document_id));
    VAULT_TRY_SET(out.persona_id, uuid::parse(in.persona_id));
    BlobList blobs;
    VAULT_TRY_SET(blobs, document::blobs_in(in.blobs));
    for (const auto& b : blobs) out.blobs.push_back({b.blob_id, b.size});
    out.cp_version = in.cp_version;
    out.dek_version = in.dek_version;
    out.header_version = in.header_version;
    out.dek_wrap = in.dek_wrap;
    out.header_ct = in.header_ct;
    return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Guarded bytes as ordinary text, refused unless valid UTF-8.
PResult<std::string> text_of(std::span<const std::uint8_t> bytes) {
    if (!vault_core::canon::is_valid_utf8(as_text(bytes))) {
        return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderSchema));
    }
    return std::string(as_text(bytes));
}

struct TypeNames {
    std::string_view extension;
    std::string_view mime;
};

TypeNames names_of(vdoc::ContentType type) {
    switch (type) {
        case vdoc::ContentType::Jpeg:
            return {"jpg", "image/jpeg"};
        case vdoc::ContentType::Pdf:
            return {"pdf", "application/pdf"};
        case vdoc::ContentType::Pkpass:
            return {"pkpass", "application/vnd.apple.pkpass"};
    }
    vault_core::invariant_failure("unknown content type");
}

bool valid_field_key(std::string_view key) {
    if (key.size() < 2 || key.size() > 32) return false;
    for (const char c : key) {
        if (c != '_' && (c < 'a' || c > 'z')) return false;
    }
    return true;
}

}  // namespace

PResult<std::string> VaultPlatform::document_open_header(Handle session, const DocumentRowIn& row) {
    auto ref = row_in(row);
    if (!ref) return std::unexpected(ref.error());
    return registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<std::string> {
        auto header = vdoc::open_header(s, *ref);
        if (!header) return std::unexpected(PlatformError::from(header.error()));
        return text_of(header->span());
    });
}

PResult<DocumentSummarySensitive> VaultPlatform::document_open_summary(Handle session, const DocumentRowIn& row) {
    auto ref = row_in(row);
    if (!ref) return std::unexpected(ref.error());
    return registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<DocumentSummarySensitive> {
        auto header = vdoc::open_header(s, *ref);
        if (!header) return std::unexpected(PlatformError::from(header.error()));
        auto summary = vdoc::summary(header->span());
        if (!summary) return std::unexpected(PlatformError::from(summary.error()));
        DocumentSummarySensitive out;
        out.doc_type = std::string(vdoc::as_str(summary->doc_type));
        VAULT_TRY_SET(out.title, text_of(summary->title.span()));
        if (summary->expires_on) {
            std::string date;
            VAULT_TRY_SET(date, text_of(summary->expires_on->span()));
            out.expires_on = std::move(date);
        }
        return out;
    });
}

PResult<OpenedBlob> VaultPlatform::document_open_blob(Handle session, const DocumentRowIn& row,
                                                      std::string_view blob_id, std::string_view open_dir) {
    vdoc::DocumentRow ref;
    VAULT_TRY_SET(ref.document_id, uuid::parse(row.document_id));
    VAULT_TRY_SET(ref.persona_id, uuid::parse(row.persona_id));
    vault_core::Id blob{};
    VAULT_TRY_SET(blob, uuid::parse(blob_id));
    VAULT_TRY_SET(ref, row_in(row));

    // Read before the session is looked at: a blob that is not cached is
    // "E_FS_READ" whatever the session. The envelope is read into guarded
    // memory and opened there: the plaintext is held once, in that buffer,
    // until it is written out and the buffer is wiped.
    const auto cached = blob_path(document::kCacheFolder, ref.document_id, blob);
    auto envelope = document::read_envelope(cached, document::kMaxPlaintextBytes + vault_core::envelope::aead::kOverheadBytes);
    if (!envelope) return std::unexpected(envelope.error());

    auto opened = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<vdoc::OpenedBlobInPlace> {
        return from_core(vdoc::open_blob_in_place(s, ref, blob, envelope->mut_span()));
    });
    if (!opened) {
        // A copy that does not authenticate may be damaged: drop it so the
        // host downloads it again.
        if (opened.error() == PlatformError::from(vault_core::VaultError::BlobAuth)) (void)::unlink(cached.c_str());
        return std::unexpected(opened.error());
    }
    document::touch(cached);

    const TypeNames names = names_of(opened->content_type);
    const std::filesystem::path target =
        std::filesystem::path(open_dir) /
        (uuid::format(vault_core::crypto::random::uuid_v4()) + "." + std::string(names.extension));
    // The host reads and deletes the file at once: it is not flushed.
    if (auto w = document::write_atomic(target, opened->plaintext, document::Durability::Scratch); !w)
        return std::unexpected(w.error());
    return OpenedBlob{docfiles::path_text(target), std::string(names.mime)};
}

PStatus VaultPlatform::document_copy_field(Handle session, const DocumentRowIn& row, std::string_view field_key,
                                           NativeClipboard& clipboard) {
    if (!valid_field_key(field_key)) return platform_fail(VaultError::Arg, "field_key");
    auto ref = row_in(row);
    if (!ref) return std::unexpected(ref.error());
    auto value = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<SecureText> {
        auto header = vdoc::open_header(s, *ref);
        if (!header) return std::unexpected(PlatformError::from(header.error()));
        auto field = vdoc::field_value(header->span(), field_key);
        if (!field) return std::unexpected(PlatformError::from(field.error()));
        if (!*field) return platform_fail(VaultError::Arg, "field_key");
        const auto text = as_text((*field)->span());
        if (!vault_core::canon::is_valid_utf8(text)) {
            return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderSchema));
        }
        return SecureText::from_text(text);
    });
    if (!value) return std::unexpected(value.error());
    // The registry lock is released: the host may take its time.
    return clipboard.copy(value->view(), kClipboardTtlSecs);
}

PStatus VaultPlatform::document_cache_blob(Handle session, std::string_view document_id, std::string_view blob_id,
                                           std::span<const std::uint8_t> blob_ct) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto blob = uuid::parse(blob_id);
    if (!blob) return std::unexpected(blob.error());
    // As a done's move into the cache: never while a wipe removes it.
    auto hold = outbox_locks_.document(*doc);
    return document::write_atomic(blob_path(document::kCacheFolder, *doc, *blob), blob_ct);
}

PResult<bool> VaultPlatform::document_blob_cached(Handle session, std::string_view document_id,
                                                  std::string_view blob_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto blob = uuid::parse(blob_id);
    if (!blob) return std::unexpected(blob.error());
    return docfiles::look(blob_path(document::kCacheFolder, *doc, *blob)) == docfiles::Seen::Present;
}

PStatus VaultPlatform::document_cache_evict(Handle session, std::string_view document_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto hold = outbox_locks_.document(*doc);
    return document::remove_dir(doc_dir(document::kCacheFolder, *doc));
}

PResult<CacheTrimmed> VaultPlatform::document_cache_trim(Handle session, const std::vector<std::string>& keep_documents,
                                                         std::uint64_t now) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    std::set<vault_core::Id> keep;
    for (const auto& text : keep_documents) {
        auto id = uuid::parse(text);
        if (!id) return std::unexpected(id.error());
        keep.insert(*id);
    }
    return document::trim_dir(data_dir_ / document::kCacheFolder, keep, now, document::kCacheMaxAgeSecs,
                              document::kCacheMaxBytes);
}

PResult<std::string> VaultPlatform::notification_id(std::string_view document_id, std::uint32_t reminder_offset) {
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    return vault_core::hashes::notif_id(*doc, reminder_offset).id;
}

std::string VaultPlatform::new_uuid() { return uuid::format(vault_core::crypto::random::uuid_v4()); }

}  // namespace vault_platform
