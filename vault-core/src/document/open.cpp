#include "vault-core/src/document/open.hpp"

#include <algorithm>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/watermarks.hpp"

namespace vault_core::document {

namespace {

// An authentication failure is reported as the failing envelope's own error.
VaultError rename_auth(VaultError e, VaultError as) { return e == VaultError::AeadAuth ? as : e; }

Result<const SessionCp*> readable_key(const CoreSession& session, IdView persona_id) {
    const SessionCp* key = session.cp_entry(persona_id);
    if (key == nullptr) return fail(VaultError::GrantMissing);
    return key;
}

// The wrap and versions of the row under an already found persona key.
Result<Key32> unwrap_with(const CoreSession& session, const SessionCp& key, const DocumentRow& row) {
    const std::array<Watermarks::CounterValue, 2> versions = {
        Watermarks::CounterValue{Counter::DekVersion, row.dek_version},
        Watermarks::CounterValue{Counter::HeaderVersion, row.header_version}};
    // Opening never moves a watermark: the raises are dropped.
    if (auto raises = session.watermarks().check_row({WatermarkKind::Document, row.document_id}, versions); !raises) {
        return fail(raises.error());
    }
    if (row.cp_version != key.cp_version) return fail(VaultError::DekWrapVersion);
    auto plain = envelope::aead::open(row.dek_wrap, key.cp,
                            Aad::DekWrap{row.document_id, row.persona_id, row.cp_version, row.dek_version});
    if (!plain) return fail(rename_auth(plain.error(), VaultError::DekWrapAuth));
    // A wrong length releases (and wipes) the plaintext.
    auto dek = Key32::from_secret(std::move(*plain));
    if (!dek) return fail(VaultError::Arg);
    return std::move(*dek);
}

}  // namespace

namespace detail {

Result<const SessionCp*> writable_key(const CoreSession& session, IdView persona_id) {
    auto key = readable_key(session, persona_id);
    if (!key) return key;
    if ((*key)->role == Role::Viewer) return fail(VaultError::Perm);
    return key;
}

Result<OpenedHeader> open_header_with_dek(const CoreSession& session, const DocumentRow& row) {
    auto dek = unwrap_dek(session, row);
    if (!dek) return fail(dek.error());
    auto text = envelope::aead::open(row.header_ct, *dek,
                           Aad::DocumentHeader{row.document_id, row.persona_id, row.dek_version, row.header_version});
    if (!text) return fail(rename_auth(text.error(), VaultError::HeaderAuth));
    auto info = parse_header(text->span());
    if (!info) return fail(info.error());

    // The stored list must be the header's, entry by entry; the trash has
    // no stored blobs.
    const auto& blobs = info->blobs;
    const bool same = std::equal(blobs.begin(), blobs.end(), row.blobs.begin(), row.blobs.end(),
                                 [](const HeaderBlob& h, const StoredBlob& s) {
                                     return h.blob_id == s.blob_id && envelope_size_for(h.size) == s.envelope_size;
                                 });
    if (!same) return fail(VaultError::HeaderBlobMismatch);
    return OpenedHeader{std::move(*dek), std::move(*text), std::move(*info)};
}

}  // namespace detail

Result<Key32> unwrap_dek(const CoreSession& session, const DocumentRow& row) {
    auto key = readable_key(session, row.persona_id);
    if (!key) return fail(key.error());
    return unwrap_with(session, **key, row);
}

Result<SecretBytes> open_header(const CoreSession& session, const DocumentRow& row) {
    auto opened = detail::open_header_with_dek(session, row);
    if (!opened) return fail(opened.error());
    return std::move(opened->text);
}

namespace {

// What opening a blob needs before it decrypts: the header's checks, the
// blob among the header's (not the trash) and the envelope's exact length.
struct BlobToOpen {
    detail::OpenedHeader header;
    ContentType content_type;
};

Result<BlobToOpen> blob_to_open(const CoreSession& session, const DocumentRow& row, IdView blob_id,
                                std::size_t envelope_size) {
    auto opened = detail::open_header_with_dek(session, row);
    if (!opened) return fail(opened.error());
    const auto& blobs = opened->info.blobs;
    const auto blob = std::find_if(blobs.begin(), blobs.end(), [&](const HeaderBlob& b) {
        return std::equal(b.blob_id.begin(), b.blob_id.end(), blob_id.begin());
    });
    if (blob == blobs.end()) return fail(VaultError::Arg);
    if (envelope_size != envelope_size_for(blob->size)) return fail(VaultError::BlobAuth);
    const ContentType type = blob->content_type;
    return BlobToOpen{std::move(*opened), type};
}

VaultError blob_open_error(VaultError e) {
    return e == VaultError::AeadAuth || e == VaultError::EnvLength ? VaultError::BlobAuth : e;
}

}  // namespace

Result<OpenedBlob> open_blob(const CoreSession& session, const DocumentRow& row, IdView blob_id,
                             std::span<const std::uint8_t> envelope) {
    auto blob = blob_to_open(session, row, blob_id, envelope.size());
    if (!blob) return fail(blob.error());
    auto plain = envelope::aead::open(envelope, blob->header.dek,
                                      Aad::DocumentBlob{row.document_id, blob_id, row.dek_version});
    if (!plain) return fail(blob_open_error(plain.error()));
    // The plaintext's leading bytes are not judged on opening: what was
    // sealed is handed back as it is.
    return OpenedBlob{std::move(*plain), blob->content_type};
}

Result<OpenedBlobInPlace> open_blob_in_place(const CoreSession& session, const DocumentRow& row, IdView blob_id,
                                             std::span<std::uint8_t> envelope) {
    auto blob = blob_to_open(session, row, blob_id, envelope.size());
    if (!blob) return fail(blob.error());
    auto plain = envelope::aead::open_in_place(envelope, blob->header.dek,
                                               Aad::DocumentBlob{row.document_id, blob_id, row.dek_version});
    if (!plain) return fail(blob_open_error(plain.error()));
    return OpenedBlobInPlace{*plain, blob->content_type};
}

}  // namespace vault_core::document
