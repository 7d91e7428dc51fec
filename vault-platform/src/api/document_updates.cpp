// Changes of stored documents: header edits and added blobs under the
// current key (update), or the same content under a new key with new blob
// ids (rekey). A change is known by the caller's op id; it waits as sealed
// blobs in "outbox/<document>" and a row of l_outbox_update (one per
// document) until the host reports whether the backend applied it.
//
// A prepare with a new op id replaces the document's earlier change, but only
// once the new one has passed every check (an update's inputs are checked by
// their size and first bytes; a rekey re-seals every cached blob first): a
// refused call leaves the earlier change as it was.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "vault-core/src/document/open.hpp"
#include "vault-core/src/document/rekey.hpp"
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

BlobList blob_list(const std::vector<vdoc::StoredBlob>& blobs) {
    BlobList out;
    out.reserve(blobs.size());
    for (const auto& b : blobs) out.push_back(BlobRef{b.blob_id, b.envelope_size});
    return out;
}

// The parsed ids of a change's arguments, in the order they are checked.
struct ChangeIds {
    vault_core::Id family;
    vault_core::Id op;
    vdoc::DocumentRow row;
};

PResult<ChangeIds> parse_change(std::string_view family_id, std::string_view op_id, const DocumentRowIn& in) {
    ChangeIds out{};
    VAULT_TRY_SET(out.family, uuid::parse(family_id));
    VAULT_TRY_SET(out.op, uuid::parse(op_id));
    VAULT_TRY_SET(out.row.document_id, uuid::parse(in.document_id));
    VAULT_TRY_SET(out.row.persona_id, uuid::parse(in.persona_id));
    BlobList blobs;
    VAULT_TRY_SET(blobs, document::blobs_in(in.blobs));
    out.row.blobs = stored(blobs);
    out.row.cp_version = in.cp_version;
    out.row.dek_version = in.dek_version;
    out.row.header_version = in.header_version;
    out.row.dek_wrap = in.dek_wrap;
    out.row.header_ct = in.header_ct;
    return out;
}

// What sealing will check of each input, checked without holding a
// plaintext: the file opens, its size is allowed and the declared one, and
// its first bytes fit the declared type. Same errors, same order per input.
PStatus precheck_inputs(std::span<const vdoc::HeaderBlob> expected, const std::vector<BlobInput>& inputs) {
    for (std::size_t i = 0; i < inputs.size() && i < expected.size(); ++i) {
        // Held by the document's outbox lock: nothing here may wait on a pipe.
        const auto file = document::open_regular(inputs[i].plaintext_path);
        if (!file) return std::unexpected(document::fs_err(VaultError::FsRead));
        const auto [fd, size] = *file;
        std::array<std::uint8_t, 8> head{};
        std::size_t got = 0;
        PStatus r = {};
        if (size > document::kMaxPlaintextBytes) {
            r = std::unexpected(PlatformError::from(vault_core::VaultError::BlobTooLarge));
        } else if (size != expected[i].size) {
            r = std::unexpected(PlatformError::from(vault_core::VaultError::HeaderBlobMismatch));
        } else {
            const std::size_t want = std::min<std::size_t>(head.size(), static_cast<std::size_t>(size));
            while (got < want) {
                const ssize_t n = ::read(fd, head.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got < want) {
                r = std::unexpected(document::fs_err(VaultError::FsRead));
            } else {
                r = from_core(vdoc::check_magic(expected[i].content_type, std::span(head.data(), got)));
            }
        }
        sodium_memzero(head.data(), head.size());
        ::close(fd);
        if (!r) return r;
    }
    return {};
}

}  // namespace

DocumentUpdatePrepared VaultPlatform::update_out(const UpdateRow& row) const {
    DocumentUpdatePrepared out;
    out.document_id = uuid::format(row.document_id);
    out.op_id = uuid::format(row.op_id);
    out.family_id = uuid::format(row.family_id);
    out.persona_id = uuid::format(row.persona_id);
    out.dek_version = row.dek_version;
    out.dek_wrap = row.dek_wrap;
    out.header_version = row.header_version;
    out.row_version = static_cast<std::uint64_t>(row.row_version);
    out.header_ct = row.header_ct;
    out.blobs = document::blobs_out(row.blobs);
    for (const auto& id : row.uploads) {
        out.upload_blob_ids.push_back(uuid::format(id));
        out.upload_paths.push_back(docfiles::path_text(blob_path(document::kOutboxFolder, row.document_id, id)));
    }
    return out;
}

PResult<DocumentUpdatePrepared> VaultPlatform::document_prepare_update(Handle session, std::string_view family_id,
                                                                       std::string_view op_id, const DocumentRowIn& row,
                                                                       bool dek_rotate_required,
                                                                       std::uint64_t row_version,
                                                                       std::string_view header_json,
                                                                       const std::vector<BlobInput>& blobs) {
    auto ids = parse_change(family_id, op_id, row);
    if (!ids) return std::unexpected(ids.error());
    const vault_core::Id doc = ids->row.document_id;
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());

    // From the repeat check to the row: no sweep of another call takes the
    // new envelopes before the row names them.
    auto hold = outbox_locks_.document(doc);
    auto earlier = db_.update_list(*user, doc);
    if (!earlier) return std::unexpected(earlier.error());
    if (!earlier->empty() && earlier->front().op_id == ids->op) return update_out(earlier->front());

    auto sealer = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<vdoc::DocumentSealer> {
        return from_core(vdoc::DocumentSealer::update(s, ids->row, dek_rotate_required, bytes_of(header_json)));
    });
    if (!sealer) return std::unexpected(sealer.error());

    // The uploads: the inputs must name exactly the blobs the new header
    // adds, in its order, and be what it declares. All checked before the
    // earlier change is given up.
    std::vector<vault_core::Id> uploads;
    for (const auto& input : blobs) {
        auto id = uuid::parse(input.blob_id);
        if (!id) return std::unexpected(id.error());
        uploads.push_back(*id);
    }
    const auto expected = sealer->expected();
    if (uploads.size() != expected.size())
        return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderBlobMismatch));
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        if (uploads[i] != expected[i].blob_id)
            return std::unexpected(PlatformError::from(vault_core::VaultError::HeaderBlobMismatch));
    }
    if (auto r = precheck_inputs(expected, blobs); !r) return std::unexpected(r.error());

    const auto outbox = doc_dir(document::kOutboxFolder, doc);
    // The earlier change's uploads go (if any reached the backend, they stay
    // there unreferenced), and so do envelopes of a sealing whose row was
    // never written; a pending creation's files stay.
    if (auto r = sweep_outbox(doc, OutboxOp{*user, OutboxOp::Table::Update}); !r) return std::unexpected(r.error());
    if (!earlier->empty()) {
        if (auto r = db_.update_delete(*user, doc); !r) return std::unexpected(r.error());
    }

    std::vector<vault_core::Id> written;
    auto sealed = seal_to_outbox(std::move(*sealer), doc, blobs, written);
    if (!sealed) {
        if (auto r = docfiles::remove_blobs(outbox, written); !r) return std::unexpected(r.error());
        return std::unexpected(sealed.error());
    }

    UpdateRow out;
    out.document_id = doc;
    out.op_id = ids->op;
    out.family_id = ids->family;
    out.persona_id = ids->row.persona_id;
    out.cp_version = row.cp_version;
    out.dek_version = row.dek_version;
    out.header_version = sealed->header_version;
    out.row_version = static_cast<std::int64_t>(row_version);
    out.dek_wrap = row.dek_wrap;
    out.header_ct = std::move(sealed->header_ct);
    out.blobs = blob_list(sealed->blobs);
    out.uploads = std::move(uploads);
    out.created_at = static_cast<std::int64_t>(local_db::now());
    if (auto put = db_.update_put(*user, out); !put) return std::unexpected(put.error());
    hold.release();

    for (const auto& input : blobs) {
        if (auto d = docfiles::delete_input(input.plaintext_path); !d) return std::unexpected(d.error());
    }
    return update_out(out);
}

PResult<DocumentUpdatePrepared> VaultPlatform::document_prepare_rekey(Handle session, std::string_view family_id,
                                                                      std::string_view op_id, const DocumentRowIn& row,
                                                                      std::uint64_t row_version) {
    auto ids = parse_change(family_id, op_id, row);
    if (!ids) return std::unexpected(ids.error());
    const vault_core::Id doc = ids->row.document_id;
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());

    // As for an update, from the repeat check to the row.
    auto hold = outbox_locks_.document(doc);
    auto earlier = db_.update_list(*user, doc);
    if (!earlier) return std::unexpected(earlier.error());
    if (!earlier->empty() && earlier->front().op_id == ids->op) return update_out(earlier->front());

    auto rekey = registry_.read(session, [&](const vault_core::CoreSession& s) -> PResult<vdoc::DocumentRekey> {
        return from_core(vdoc::DocumentRekey::create(s, ids->row));
    });
    if (!rekey) return std::unexpected(rekey.error());

    // One cached envelope at a time: read, re-seal, write under its new id.
    // New ids are fresh for every attempt, so nothing of an earlier change
    // is overwritten.
    const auto outbox = doc_dir(document::kOutboxFolder, doc);
    std::vector<vault_core::Id> written;
    auto reseal_all = [&]() -> PStatus {
        for (const auto& [old_blob, new_id] : rekey->blobs()) {
            auto envelope = docfiles::read_all(blob_path(document::kCacheFolder, doc, old_blob.blob_id));
            if (!envelope) return platform_fail(PlatformCode::BlobNotCached, "rekey");
            auto resealed = from_core(rekey->reseal_next(*envelope));
            if (!resealed) return std::unexpected(resealed.error());
            if (auto w = document::write_atomic(blob_path(document::kOutboxFolder, doc, new_id), *resealed); !w)
                return w;
            written.push_back(new_id);
            if (pauses_.outbox_written) pauses_.outbox_written(doc);
        }
        return {};
    };
    auto done = [&]() -> PResult<vdoc::RekeyedDocument> {
        if (auto r = reseal_all(); !r) return std::unexpected(r.error());
        return from_core(std::move(*rekey).finish());
    }();
    if (!done) {
        if (auto r = docfiles::remove_blobs(outbox, written); !r) return std::unexpected(r.error());
        return std::unexpected(done.error());
    }

    {
        // As for an update: the earlier change's uploads and unnamed
        // envelopes go, the new ones just written stay.
        auto gone = sweep_outbox(doc, OutboxOp{*user, OutboxOp::Table::Update}, written);
        if (gone && !earlier->empty()) gone = db_.update_delete(*user, doc);
        if (!gone) {
            (void)docfiles::remove_blobs(outbox, written);
            return std::unexpected(gone.error());
        }
    }

    UpdateRow out;
    out.document_id = doc;
    out.op_id = ids->op;
    out.family_id = ids->family;
    out.persona_id = ids->row.persona_id;
    out.cp_version = done->cp_version;
    out.dek_version = done->dek_version;
    out.header_version = done->header_version;
    out.row_version = static_cast<std::int64_t>(row_version);
    out.dek_wrap = std::move(done->dek_wrap);
    out.header_ct = std::move(done->header_ct);
    out.blobs = blob_list(done->blobs);
    out.uploads = std::move(written);
    out.created_at = static_cast<std::int64_t>(local_db::now());
    if (auto put = db_.update_put(*user, out); !put) return std::unexpected(put.error());
    return update_out(out);
}

PResult<std::vector<DocumentUpdatePrepared>> VaultPlatform::document_update_pending_list(Handle session) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto rows = db_.update_list(*user, std::nullopt);
    if (!rows) return std::unexpected(rows.error());

    std::vector<DocumentUpdatePrepared> out;
    for (const auto& row : *rows) {
        // As for creations: judged under the document's lock, and only while
        // the row is still the change listed (one confirmed, discarded or
        // replaced under a new op id since is not this list's to judge).
        auto hold = outbox_locks_.document(row.document_id);
        auto current = db_.update_list(*user, row.document_id);
        if (!current) return std::unexpected(current.error());
        if (current->empty() || current->front() != row) continue;

        bool complete = true;
        for (const auto& id : row.uploads) {
            const auto it =
                std::find_if(row.blobs.begin(), row.blobs.end(), [&](const BlobRef& b) { return b.blob_id == id; });
            if (it == row.blobs.end() ||
                docfiles::regular_size(blob_path(document::kOutboxFolder, row.document_id, id)) != it->size) {
                complete = false;
                break;
            }
        }
        vdoc::DocumentRow ref{row.document_id,    row.persona_id, row.cp_version, row.dek_version,
                              row.header_version, row.dek_wrap,   row.header_ct,  stored(row.blobs)};
        auto verified = api::verify_pending(registry_, session, ref);
        if (!verified) return std::unexpected(verified.error());

        switch (api::pending_decision(*verified, complete, row.created_at, doc_clock_())) {
            case api::PendingDecision::Return:
                out.push_back(update_out(row));
                break;
            case api::PendingDecision::Keep:
                break;
            case api::PendingDecision::Discard: {
                if (auto r = docfiles::remove_blobs(doc_dir(document::kOutboxFolder, row.document_id), row.uploads);
                    !r) {
                    return std::unexpected(r.error());
                }
                if (auto r = db_.update_delete(*user, row.document_id); !r) return std::unexpected(r.error());
                break;
            }
        }
    }
    return out;
}

PStatus VaultPlatform::document_update_done(Handle session, std::string_view document_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    auto hold = outbox_locks_.document(*doc);
    auto rows = db_.update_list(*user, *doc);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return {};
    const UpdateRow& row = rows->front();

    const auto cache = doc_dir(document::kCacheFolder, *doc);
    if (auto r = docfiles::move_blobs(doc_dir(document::kOutboxFolder, *doc), cache, row.uploads); !r) return r;
    // The folder goes with what no other pending operation names: a pending
    // creation of the document may share it.
    if (auto r = sweep_outbox(*doc, OutboxOp{*user, OutboxOp::Table::Update}); !r) return r;

    // The cache keeps exactly the new blob list: replaced and trashed blobs
    // and leftover temporary files go.
    std::set<std::string> keep;
    for (const auto& b : row.blobs) keep.insert(docfiles::blob_name(b.blob_id));
    if (auto r = docfiles::prune(cache, keep); !r) return r;
    return db_.update_delete(*user, *doc);
}

PStatus VaultPlatform::document_update_discard(Handle session, std::string_view document_id) {
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());
    auto doc = uuid::parse(document_id);
    if (!doc) return std::unexpected(doc.error());
    // This change's uploads go, and so do envelopes that no pending
    // operation names; a pending creation's files stay. With no change
    // pending only the unnamed ones go.
    auto hold = outbox_locks_.document(*doc);
    if (auto r = sweep_outbox(*doc, OutboxOp{*user, OutboxOp::Table::Update}); !r) return r;
    return db_.update_delete(*user, *doc);
}

}  // namespace vault_platform
