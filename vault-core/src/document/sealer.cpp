#include "vault-core/src/document/sealer.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"

namespace vault_core::document {

namespace {

bool has_id(const std::vector<HeaderBlob>& list, const Id& id) {
    return std::any_of(list.begin(), list.end(), [&](const HeaderBlob& b) { return b.blob_id == id; });
}

const HeaderBlob* find_id(const std::vector<HeaderBlob>& list, const Id& id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const HeaderBlob& b) { return b.blob_id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

DocumentSealer::DocumentSealer(Key32 dek, std::vector<HeaderBlob> blobs, std::vector<HeaderBlob> to_seal,
                               std::vector<std::uint8_t> header_ct, std::vector<std::uint8_t> dek_wrap,
                               IdView document_id, std::uint32_t cp_version, std::uint32_t dek_version,
                               std::uint32_t header_version)
    : dek_(std::move(dek)),
      blobs_(std::move(blobs)),
      to_seal_(std::move(to_seal)),
      header_ct_(std::move(header_ct)),
      dek_wrap_(std::move(dek_wrap)),
      cp_version_(cp_version),
      dek_version_(dek_version),
      header_version_(header_version) {
    std::copy(document_id.begin(), document_id.end(), document_id_.begin());
}

Result<DocumentSealer> DocumentSealer::create(const CoreSession& session, IdView persona_id, IdView document_id,
                                              std::span<const std::uint8_t> header) {
    auto key = detail::writable_key(session, persona_id);
    if (!key) return fail(key.error());
    auto info = parse_header(header);
    if (!info) return fail(info.error());

    Key32 dek = Key32::random();
    auto header_ct = envelope::aead::seal(dek, header, Aad::DocumentHeader{document_id, persona_id, 1, 1});
    if (!header_ct) return fail(header_ct.error());
    const std::uint32_t cp_version = (*key)->cp_version;
    auto dek_wrap = envelope::aead::seal((*key)->cp, dek.span(), Aad::DekWrap{document_id, persona_id, cp_version, 1});
    if (!dek_wrap) return fail(dek_wrap.error());

    std::vector<HeaderBlob> to_seal = info->blobs;
    return DocumentSealer(std::move(dek), std::move(info->blobs), std::move(to_seal), std::move(*header_ct),
                          std::move(*dek_wrap), document_id, cp_version, 1, 1);
}

Result<DocumentSealer> DocumentSealer::update(const CoreSession& session, const DocumentRow& row,
                                              bool dek_rotate_required, std::span<const std::uint8_t> header) {
    auto key = detail::writable_key(session, row.persona_id);
    if (!key) return fail(key.error());
    if (dek_rotate_required) return fail(VaultError::DocRotateRequired);
    auto old = detail::open_header_with_dek(session, row);
    if (!old) return fail(old.error());
    auto info = parse_header(header);
    if (!info) return fail(info.error());

    std::vector<HeaderBlob> to_seal;
    for (const HeaderBlob& blob : info->blobs) {
        if (const HeaderBlob* kept = find_id(old->info.blobs, blob.blob_id)) {
            // A kept blob is not sealed again, so it must be what is stored.
            if (kept->size != blob.size || kept->content_type != blob.content_type) {
                return fail(VaultError::HeaderBlobMismatch);
            }
        } else {
            if (has_id(old->info.trashed_blobs, blob.blob_id)) return fail(VaultError::HeaderSchema);
            to_seal.push_back(blob);
        }
    }
    // A blob leaves a document only through the trash.
    for (const HeaderBlob& blob : old->info.blobs) {
        if (!has_id(info->blobs, blob.blob_id) && !has_id(info->trashed_blobs, blob.blob_id)) {
            return fail(VaultError::HeaderSchema);
        }
    }
    if (row.header_version == std::numeric_limits<std::uint32_t>::max()) return fail(VaultError::Arg);

    const std::uint32_t header_version = row.header_version + 1;
    auto header_ct =
        envelope::aead::seal(old->dek, header, Aad::DocumentHeader{row.document_id, row.persona_id, row.dek_version, header_version});
    if (!header_ct) return fail(header_ct.error());
    return DocumentSealer(std::move(old->dek), std::move(info->blobs), std::move(to_seal), std::move(*header_ct),
                          row.dek_wrap, row.document_id, row.cp_version, row.dek_version, header_version);
}

Result<const HeaderBlob*> DocumentSealer::next_blob(std::span<const std::uint8_t> plaintext) const {
    if (next_ >= to_seal_.size()) return fail(VaultError::Arg);
    const HeaderBlob& blob = to_seal_[next_];
    if (plaintext.size() != blob.size) return fail(VaultError::HeaderBlobMismatch);
    if (auto st = check_magic(blob.content_type, plaintext); !st) return fail(st.error());
    return &blob;
}

Result<std::vector<std::uint8_t>> DocumentSealer::seal_next(std::span<const std::uint8_t> plaintext) {
    auto blob = next_blob(plaintext);
    if (!blob) return fail(blob.error());
    auto envelope =
        envelope::aead::seal(dek_, plaintext, Aad::DocumentBlob{document_id_, (*blob)->blob_id, dek_version_});
    if (!envelope) return fail(envelope.error());
    ++next_;
    return envelope;
}

Status DocumentSealer::seal_next_in_place(std::span<std::uint8_t> envelope) {
    if (next_ >= to_seal_.size()) return fail(VaultError::Arg);
    if (envelope.size() < envelope::aead::kOverheadBytes) return fail(VaultError::HeaderBlobMismatch);
    const auto plaintext = envelope.subspan(envelope::aead::kCiphertextOffset,
                                            envelope.size() - envelope::aead::kOverheadBytes);
    auto blob = next_blob(plaintext);
    if (!blob) return fail(blob.error());
    if (auto st = envelope::aead::seal_in_place(dek_, envelope,
                                                Aad::DocumentBlob{document_id_, (*blob)->blob_id, dek_version_});
        !st) {
        return fail(st.error());
    }
    ++next_;
    return {};
}

Result<SealedDocument> DocumentSealer::finish() && {
    // Used up either way: the key goes with this local.
    DocumentSealer done = std::move(*this);
    if (done.next_ != done.to_seal_.size()) return fail(VaultError::Arg);
    SealedDocument out;
    out.blobs.reserve(done.blobs_.size());
    for (const HeaderBlob& b : done.blobs_) out.blobs.push_back({b.blob_id, envelope_size_for(b.size)});
    out.header_ct = std::move(done.header_ct_);
    out.dek_wrap = std::move(done.dek_wrap_);
    out.cp_version = done.cp_version_;
    out.header_version = done.header_version_;
    return out;
}

std::string DocumentSealer::debug() const { return "DocumentSealer(blobs=" + std::to_string(to_seal_.size()) + ")"; }

std::ostream& operator<<(std::ostream& os, const DocumentSealer& s) { return os << s.debug(); }

}  // namespace vault_core::document
