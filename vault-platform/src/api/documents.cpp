// Creating documents: sealing into the outbox, the pending creations after a
// restart, and their confirmation or discard. A creation is known by its
// document id; its sealed blobs wait in "outbox/<document>" and its row in
// l_outbox until the host says whether the backend inserted the document.
// The plaintext inputs are deleted only once the row holding their sealed
// copies is stored, so no failure loses them before that.

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "vault-core/src/document/open.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/document_files.hpp"
#include "vault-platform/src/api/pending_rule.hpp"
#include "vault-platform/src/document.hpp"

namespace vault_platform {

namespace {

namespace vdoc = vault_core::document;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<vdoc::StoredBlob> stored(const BlobList& blobs) {
    std::vector<vdoc::StoredBlob> out;
    out.reserve(blobs.size());
    for (const auto& b : blobs) out.push_back({b.blob_id, b.size});
    return out;
}

std::vector<vault_core::Id> ids_of(const BlobList& blobs) {
    std::vector<vault_core::Id> out;
    out.reserve(blobs.size());
    for (const auto& b : blobs) out.push_back(b.blob_id);
    return out;
}

}  // namespace

std::filesystem::path VaultPlatform::doc_dir(std::string_view folder, const vault_core::Id& document_id) const {
    return data_dir_ / folder / uuid::format(document_id);
}

std::filesystem::path VaultPlatform::blob_path(std::string_view folder, const vault_core::Id& document_id,
                                               const vault_core::Id& blob_id) const {
    return doc_dir(folder, document_id) / docfiles::blob_name(blob_id);
}

PResult<vdoc::SealedDocument> VaultPlatform::seal_to_outbox(vdoc::DocumentSealer sealer,
                                                            const vault_core::Id& document_id,
                                                            const std::vector<BlobInput>& inputs,
                                                            std::vector<vault_core::Id>& written) {
    const auto expected = sealer.expected();
    if (inputs.size() != expected.size())
        return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderBlobMismatch));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto id = uuid::parse(inputs[i].blob_id);
        if (!id) return std::unexpected(id.error());
        if (*id != expected[i].blob_id)
            return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderBlobMismatch));
        // The plaintext is read into guarded memory with room around it and
        // sealed where it lies: one buffer of the blob's size, wiped when it
        // goes at the end of this block.
        auto buffer = document::read_secret_framed(inputs[i].plaintext_path, vault_core::envelope::aead::kCiphertextOffset,
                                                   vault_core::crypto::aead_tag_bytes);
        if (!buffer) return std::unexpected(buffer.error());
        if (auto st = from_core(sealer.seal_next_in_place(buffer->mut_span())); !st) return std::unexpected(st.error());
        if (auto w = document::write_atomic(blob_path(document::kOutboxFolder, document_id, *id), buffer->span()); !w) {
            return std::unexpected(w.error());
        }
        written.push_back(*id);
        if (pauses_.outbox_written) pauses_.outbox_written(document_id);
    }
    return from_core(std::move(sealer).finish());
}

DocumentPrepared VaultPlatform::prepared_out(const OutboxRow& row) const {
    DocumentPrepared out;
    out.document_id = uuid::format(row.op_id);
    out.family_id = uuid::format(row.family_id);
    out.persona_id = uuid::format(row.persona_id);
    out.cp_version = row.cp_version;
    out.dek_version = 1;
    out.header_version = 1;
    out.dek_wrap = row.dek_wrap;
    out.header_ct = row.header_ct;
    out.blobs = document::blobs_out(row.blobs);
    for (const auto& b : row.blobs) {
        out.blob_paths.push_back(docfiles::path_text(blob_path(document::kOutboxFolder, row.op_id, b.blob_id)));
    }
    return out;
}

PResult<DocumentPrepared> VaultPlatform::document_prepare_create(Handle session, std::string_view family_id,
                                                                 std::string_view persona_id,
                                                                 std::string_view document_id,
                                                                 std::string_view header_json,
                                                                 const std::vector<BlobInput>& blobs) {
    auto family = uuid::parse(family_id);
    if (!family) return std::unexpected(family.error());
    auto persona = uuid::parse(persona_id);
    if (!persona) return std::unexpected(persona.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());

    // From the repeat check to the row: no sweep takes the envelopes before
    // the row names them, and two calls with one id never both seal.
    auto hold = outbox_locks_.document(*doc);
    // A repeat answers from what was stored: same bytes, no new key, and the
    // plaintext files given to it stay where they are.
    auto existing = db_.outbox_list(*user, *doc);
    if (!existing) return std::unexpected(existing.error());
    if (!existing->empty()) return prepared_out(existing->front());

    auto sealer = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<vdoc::DocumentSealer> {
        return from_core(vdoc::DocumentSealer::create(s, *persona, *doc, bytes_of(header_json)));
    });
    if (!sealer) return std::unexpected(sealer.error());

    std::vector<vault_core::Id> written;
    auto sealed = seal_to_outbox(std::move(*sealer), *doc, blobs, written);
    if (!sealed) {
        if (auto r = docfiles::remove_blobs(doc_dir(document::kOutboxFolder, *doc), written); !r)
            return std::unexpected(r.error());
        return std::unexpected(sealed.error());
    }

    OutboxRow row;
    row.op_id = *doc;
    row.family_id = *family;
    row.persona_id = *persona;
    row.cp_version = sealed->cp_version;
    row.dek_wrap = std::move(sealed->dek_wrap);
    row.header_ct = std::move(sealed->header_ct);
    for (const auto& b : sealed->blobs) row.blobs.push_back(BlobRef{b.blob_id, b.envelope_size});
    if (auto put = db_.outbox_put(*user, row); !put) return std::unexpected(put.error());
    hold.release();

    for (const auto& input : blobs) {
        if (auto d = docfiles::delete_input(input.plaintext_path); !d) return std::unexpected(d.error());
    }
    return prepared_out(row);
}

PResult<std::vector<DocumentPrepared>> VaultPlatform::document_pending_list(Handle session) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto rows = db_.outbox_list(*user, std::nullopt);
    if (!rows) return std::unexpected(rows.error());

    std::vector<DocumentPrepared> out;
    for (const auto& row : *rows) {
        // Judged under the document's lock, and only while the row is still
        // the creation listed: one confirmed, discarded or made anew since
        // (a new sealing under the same id) is not this list's to judge.
        auto hold = outbox_locks_.document(row.op_id);
        auto current = db_.outbox_list(*user, row.op_id);
        if (!current) return std::unexpected(current.error());
        if (current->empty() || current->front() != row) continue;

        bool complete = true;
        for (const auto& b : row.blobs) {
            if (docfiles::regular_size(blob_path(document::kOutboxFolder, row.op_id, b.blob_id)) != b.size) {
                complete = false;
                break;
            }
        }
        vdoc::DocumentRow ref{row.op_id, row.persona_id, row.cp_version, 1,
                              1,         row.dek_wrap,   row.header_ct,  stored(row.blobs)};
        auto verified = api::verify_pending(registry_, session, ref);
        if (!verified) return std::unexpected(verified.error());

        switch (api::pending_decision(*verified, complete, row.created_at, doc_clock_())) {
            case api::PendingDecision::Return:
                out.push_back(prepared_out(row));
                break;
            case api::PendingDecision::Keep:
                break;
            case api::PendingDecision::Discard: {
                const auto ids = ids_of(row.blobs);
                if (auto r = docfiles::remove_blobs(doc_dir(document::kOutboxFolder, row.op_id), ids); !r) {
                    return std::unexpected(r.error());
                }
                if (auto r = db_.outbox_delete(*user, row.op_id); !r) return std::unexpected(r.error());
                break;
            }
        }
    }
    return out;
}

PStatus VaultPlatform::document_pending_done(Handle session, std::string_view document_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto hold = outbox_locks_.document(*doc);
    auto rows = db_.outbox_list(*user, *doc);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};

    // Only this creation's own files move: an update of the same document
    // may have its blobs waiting in the same folder. Files already moved by
    // an interrupted earlier call are skipped, and a same-named copy in the
    // cache is replaced.
    const auto ids = ids_of(rows->front().blobs);
    const auto outbox = doc_dir(document::kOutboxFolder, *doc);
    const auto cache = doc_dir(document::kCacheFolder, *doc);
    const bool to_move = std::ranges::any_of(ids, [&](const vault_core::Id& id) {
        return docfiles::look(outbox / docfiles::blob_name(id)) != docfiles::Seen::Missing;
    });
    if (to_move) {
        // The document's cache becomes exactly this creation's envelopes:
        // whatever an earlier copy left there goes first. Files an
        // interrupted earlier call already moved are this creation's own and
        // stay.
        if (auto r = docfiles::sweep(cache, std::set<vault_core::Id>(ids.begin(), ids.end())); !r) return r;
        if (auto r = docfiles::move_blobs(outbox, cache, ids); !r) return r;
    }
    // The folder goes with what no other pending operation names.
    if (auto r = sweep_outbox(*doc, OutboxOp{*user, OutboxOp::Table::Creation}); !r) return r;
    return db_.outbox_delete(*user, *doc);
}

PStatus VaultPlatform::document_pending_discard(Handle session, std::string_view document_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    // This creation's files go, and so do envelopes that no pending
    // operation names (a sealing whose row was never written); the files of
    // a pending change of the document, or of another user's operation on
    // it, stay. With no row of its own only the unnamed ones go.
    auto hold = outbox_locks_.document(*doc);
    if (auto r = sweep_outbox(*doc, OutboxOp{*user, OutboxOp::Table::Creation}); !r) return r;
    return db_.outbox_delete(*user, *doc);
}

PStatus VaultPlatform::sweep_outbox(const vault_core::Id& document_id, const OutboxOp& ending,
                                    std::span<const vault_core::Id> also_keep) {
    auto live = db_.outbox_live_files(document_id, ending);
    if (!live) return std::unexpected(live.error());
    std::set<vault_core::Id> keep;
    if (auto it = live->find(document_id); it != live->end()) keep = std::move(it->second);
    keep.insert(also_keep.begin(), also_keep.end());
    return docfiles::sweep(doc_dir(document::kOutboxFolder, document_id), keep);
}

}  // namespace vault_platform
