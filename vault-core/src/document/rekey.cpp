#include "vault-core/src/document/rekey.hpp"

#include <limits>
#include <ostream>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/envelope/aead.hpp"

namespace vault_core::document {

DocumentRekey::DocumentRekey(Key32 old_dek, Key32 new_dek, std::vector<std::pair<HeaderBlob, Id>> pairs,
                             std::vector<std::uint8_t> header_ct, std::vector<std::uint8_t> dek_wrap,
                             const DocumentRow& row)
    : old_dek_(std::move(old_dek)),
      new_dek_(std::move(new_dek)),
      pairs_(std::move(pairs)),
      header_ct_(std::move(header_ct)),
      dek_wrap_(std::move(dek_wrap)),
      document_id_(row.document_id),
      cp_version_(row.cp_version),
      old_dek_version_(row.dek_version),
      new_dek_version_(row.dek_version + 1),
      new_header_version_(row.header_version + 1) {}

Result<DocumentRekey> DocumentRekey::create(const CoreSession& session, const DocumentRow& row) {
    auto key = detail::writable_key(session, row.persona_id);
    if (!key) return fail(key.error());
    auto old = detail::open_header_with_dek(session, row);
    if (!old) return fail(old.error());
    constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
    if (row.dek_version == last || row.header_version == last) return fail(VaultError::Arg);

    const std::vector<HeaderBlob>& blobs = old->info.blobs;
    std::vector<Id> new_ids;
    new_ids.reserve(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) new_ids.push_back(crypto::random::uuid_v4());
    auto edited = rewrite_blob_ids(old->text, old->info.tree, new_ids);
    if (!edited) return fail(VaultError::HeaderSchema);
    {
        auto check = parse_header(edited->span());
        if (!check) return fail(check.error());
        if (check->blobs.size() != blobs.size() || !check->trashed_blobs.empty()) return fail(VaultError::HeaderSchema);
    }

    Key32 new_dek = Key32::random();
    const std::uint32_t dek_version = row.dek_version + 1;
    auto header_ct = envelope::aead::seal(new_dek, edited->span(),
                                Aad::DocumentHeader{row.document_id, row.persona_id, dek_version, row.header_version + 1});
    if (!header_ct) return fail(header_ct.error());
    auto dek_wrap = envelope::aead::seal((*key)->cp, new_dek.span(),
                               Aad::DekWrap{row.document_id, row.persona_id, (*key)->cp_version, dek_version});
    if (!dek_wrap) return fail(dek_wrap.error());

    std::vector<std::pair<HeaderBlob, Id>> pairs;
    pairs.reserve(blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) pairs.emplace_back(blobs[i], new_ids[i]);
    return DocumentRekey(std::move(old->dek), std::move(new_dek), std::move(pairs), std::move(*header_ct),
                         std::move(*dek_wrap), row);
}

Result<std::vector<std::uint8_t>> DocumentRekey::reseal_next(std::span<const std::uint8_t> envelope) {
    if (next_ >= pairs_.size()) return fail(VaultError::Arg);
    const auto& [blob, new_id] = pairs_[next_];
    if (envelope.size() != envelope_size_for(blob.size)) return fail(VaultError::BlobAuth);
    auto plain = envelope::aead::open(envelope, old_dek_, Aad::DocumentBlob{document_id_, blob.blob_id, old_dek_version_});
    if (!plain) {
        const VaultError e = plain.error();
        return fail(e == VaultError::AeadAuth || e == VaultError::EnvLength ? VaultError::BlobAuth : e);
    }
    if (auto st = check_magic(blob.content_type, plain->span()); !st) return fail(st.error());
    auto sealed = envelope::aead::seal(new_dek_, plain->span(), Aad::DocumentBlob{document_id_, new_id, new_dek_version_});
    if (!sealed) return fail(sealed.error());
    ++next_;
    return sealed;
}

Result<RekeyedDocument> DocumentRekey::finish() && {
    // Used up either way: both keys go with this local.
    DocumentRekey done = std::move(*this);
    if (done.next_ != done.pairs_.size()) return fail(VaultError::Arg);
    RekeyedDocument out;
    out.blobs.reserve(done.pairs_.size());
    for (const auto& [blob, new_id] : done.pairs_) out.blobs.push_back({new_id, envelope_size_for(blob.size)});
    out.header_ct = std::move(done.header_ct_);
    out.dek_wrap = std::move(done.dek_wrap_);
    out.cp_version = done.cp_version_;
    out.header_version = done.new_header_version_;
    out.dek_version = done.new_dek_version_;
    return out;
}

std::string DocumentRekey::debug() const { return "DocumentRekey(blobs=" + std::to_string(pairs_.size()) + ")"; }

std::ostream& operator<<(std::ostream& os, const DocumentRekey& r) { return os << r.debug(); }

}  // namespace vault_core::document
