// Changes of stored documents: header edits and added blobs, re-keys from the
// cache, their pending list, done and discard, and a creation and a change of
// one document sharing its outbox folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vault-platform/tests/support/document_fixture.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace vault_platform {
namespace {

using vault_test::DocEntry;
using vault_test::FileBytes;
using vault_test::HeaderParts;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;

namespace fs = std::filesystem;

const Id kPdf = vault_test::kSamplePdf;  // the blobs of `create_sample`
const Id kJpg = vault_test::kSampleJpg;
// Id of the third blob that add_blob puts into the sample.
const Id kAdded = make_id(0x5A);

class DocumentUpdates : public vault_test::DocumentFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first; the sample bytes below are needed by every helper and
        // test.
        DocumentFixture::SetUp();
        pdf = vault_test::sample_pdf();
        jpg = vault_test::sample_jpeg();
    }

    // Reads the stored change rows of the user for all documents; value() throws if the read
    // fails.
    std::vector<UpdateRow> rows() { return PlatformProbe::db(*platform).update_list(me.user_id, std::nullopt).value(); }

    std::vector<DocEntry> sample_entries() const {
        // The sample's header entries: the PDF then the JPEG, with their plaintext sizes.
        return {vault_test::pdf_entry(kPdf, pdf.size()), vault_test::jpeg_entry(kJpg, jpg.size())};
    }

    // The sample with a third blob (a JPEG) added.
    PResult<DocumentUpdatePrepared> add_blob(const DocumentRowIn& row, const std::string& op) {
        // Keeps the sample's two blobs and appends kAdded with the JPEG's size; the one input
        // supplies the bytes for that new entry.
        auto entries = sample_entries();
        entries.push_back(vault_test::jpeg_entry(kAdded, jpg.size()));
        // false asks for no key rotation and 7 is the row version the prepared change carries.
        return platform->document_prepare_update(session, text(family), op, row, false, 7,
                                                 vault_test::doc_header(entries),
                                                 {blob_input(kAdded, "added.jpg", jpg)});
    }

    FileBytes pdf;
    FileBytes jpg;
    // Two distinct op ids, so a second prepare is a new operation rather than a repeat of the
    // first.
    std::string op1 = text(make_id(0x61));
    std::string op2 = text(make_id(0x62));
};

TEST_F(DocumentUpdates, AHeaderOnlyEditKeepsTheKeyAndUploadsNothing) {
    const Id doc = make_id(0x40);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    HeaderParts edited;
    edited.title = "Pasaporte de Ana (nuevo)";
    const std::string header = vault_test::doc_header(sample_entries(), edited);

    // No inputs and the same blob list: nothing is sealed, and the outbox folder is never created.
    auto up = platform->document_prepare_update(session, text(family), op1, row, false, 7, header, {});
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_TRUE(up->upload_blob_ids.empty());
    EXPECT_TRUE(up->upload_paths.empty());
    EXPECT_FALSE(fs::exists(outbox(doc)));
    // The key wrap and its version stay; only the header version moves on by one.
    EXPECT_EQ(up->dek_wrap, row.dek_wrap);
    EXPECT_EQ(up->dek_version, row.dek_version);
    EXPECT_EQ(up->header_version, row.header_version + 1);
    EXPECT_EQ(up->row_version, 7u);
    EXPECT_EQ(up->op_id, op1);
    EXPECT_EQ(up->blobs, row.blobs);

    // The same op id answers from the row, whatever else is passed.
    const auto extra = blob_input(kAdded, "extra.jpg", jpg);
    auto again =
        platform->document_prepare_update(session, text(family), vault_test::upper(op1), row, true, 9, "{}", {extra});
    // The upper-cased op id is taken as the same operation, and the stored result is returned
    // unchanged even with rotation, version, header and inputs all different.
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *up);
    // The repeat touched no input: the extra plaintext file is still there.
    EXPECT_TRUE(fs::exists(extra.plaintext_path));

    ASSERT_TRUE(platform->document_update_done(session, text(doc)).has_value());
    EXPECT_TRUE(rows().empty());
    // Done with nothing uploaded leaves the document's two cached blobs as they were.
    EXPECT_EQ(entries(cache(doc)).size(), 2u);
    auto opened = platform->document_open_header(session, vault_test::row_of(*up, row.cp_version));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Opening the header with the new row returns the edited header text byte for byte.
    EXPECT_EQ(*opened, header);
}

TEST_F(DocumentUpdates, DoneMovesTheUploadsAndPrunesTheCacheToTheNewList) {
    const Id doc = make_id(0x41);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    HeaderParts parts;
    parts.trash = {vault_test::jpeg_entry(kJpg, jpg.size())};
    const auto input = blob_input(kAdded, "added.jpg", jpg);
    // The new header drops the JPEG from the blob list into trash and lists kAdded beside the PDF.
    auto up = platform->document_prepare_update(
        session, text(family), op1, row, false, 3,
        vault_test::doc_header({vault_test::pdf_entry(kPdf, pdf.size()), vault_test::jpeg_entry(kAdded, jpg.size())},
                               parts),
        {input});
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(up->upload_blob_ids, std::vector<std::string>{text(kAdded)});
    EXPECT_EQ(up->upload_paths, std::vector<std::string>{file_in(outbox(doc), kAdded).string()});
    // The sealed envelope is 46 bytes longer than the JPEG it holds.
    EXPECT_EQ(fs::file_size(up->upload_paths[0]), jpg.size() + 46);
    // The input's plaintext file is removed once it has been sealed.
    EXPECT_FALSE(fs::exists(input.plaintext_path));

    // A stray ".part" in the cache, which done must not keep.
    vault_test::write_file(cache(doc) / (text(kAdded) + ".part"), FileBytes(3, 0));
    ASSERT_TRUE(platform->document_update_done(session, text(doc)).has_value());
    ASSERT_TRUE(platform->document_update_done(session, text(doc)).has_value()) << "repeatable";
    EXPECT_FALSE(fs::exists(outbox(doc)));
    // After done the cache holds exactly the new list: the trashed JPEG and the ".part" are gone,
    // and the upload moved in from the outbox.
    EXPECT_EQ(entries(cache(doc)), (std::vector<std::string>{text(kPdf) + ".bin", text(kAdded) + ".bin"}));
    EXPECT_TRUE(rows().empty());

    // The added blob opens from its new place with the new row and decrypts to the JPEG's bytes.
    auto opened = platform->document_open_blob(session, vault_test::row_of(*up, row.cp_version), text(kAdded),
                                               (dir / "open").string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(vault_test::read_file(opened->plaintext_path), jpg);
}

TEST_F(DocumentUpdates, ARefusedChangeLeavesTheEarlierOneIntact) {
    const Id doc = make_id(0x42);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    auto earlier = add_blob(row, op1);
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    const FileBytes earlier_file = vault_test::read_file(earlier->upload_paths[0]);
    auto entries3 = sample_entries();
    entries3.push_back(vault_test::jpeg_entry(kAdded, jpg.size()));

    struct Case {
        const char* name;
        std::function<PResult<DocumentUpdatePrepared>()> call;
        PlatformError error;
    };
    // The cached JPEG's bytes are kept so cases that remove or damage it can put it back before
    // the next case runs.
    const fs::path cached_jpg = file_in(cache(doc), kJpg);
    const FileBytes cached = vault_test::read_file(cached_jpg);
    const std::vector<Case> cases = {
        {"the key must be rotated first",
         [&] {
             return platform->document_prepare_update(session, text(family), op2, row, true, 7,
                                                      vault_test::doc_header(entries3),
                                                      {blob_input(kAdded, "b.jpg", jpg)});
         },
         PlatformError("E_DOC_ROTATE_REQUIRED", "vault-core")},
        {"a header that breaks the schema",
         [&] { return platform->document_prepare_update(session, text(family), op2, row, false, 7, "{}", {}); },
         PlatformError("E_HEADER_SCHEMA", "vault-core")},
        {"an added file that is not a JPEG",
         [&] {
             return platform->document_prepare_update(session, text(family), op2, row, false, 7,
                                                      vault_test::doc_header(entries3),
                                                      {blob_input(kAdded, "b.jpg", vault_test::pdf_like(jpg.size()))});
         },
         PlatformError("E_BLOB_TYPE", "vault-core")},
        {"an added file of another size",
         [&] {
             return platform->document_prepare_update(
                 session, text(family), op2, row, false, 7, vault_test::doc_header(entries3),
                 {blob_input(kAdded, "b.jpg", FileBytes(jpg.begin(), jpg.end() - 1))});
         },
         PlatformError("E_HEADER_BLOB_MISMATCH", "vault-core")},
        {"an added file that cannot be read",
         [&] {
             return platform->document_prepare_update(session, text(family), op2, row, false, 7,
                                                      vault_test::doc_header(entries3),
                                                      {{text(kAdded), (scratch / "absent").string()}});
         },
         PlatformError("E_FS_READ", "documento")},
        {"an added file that is a pipe nobody writes into",
         [&] {
             const fs::path pipe = scratch / "pipe";
             if (!fs::exists(pipe)) {
                 // The FIFO is made only the first time the case runs, since mkfifo fails on an
                 // existing path.
                 EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             }
             return platform->document_prepare_update(session, text(family), op2, row, false, 7,
                                                      vault_test::doc_header(entries3), {{text(kAdded), pipe.string()}});
         },
         PlatformError("E_FS_READ", "documento")},
        {"no input for the added blob",
         [&] {
             return platform->document_prepare_update(session, text(family), op2, row, false, 7,
                                                      vault_test::doc_header(entries3), {});
         },
         PlatformError("E_HEADER_BLOB_MISMATCH", "vault-core")},
        {"a re-key without the JPEG in the cache",
         [&] {
             // The cached JPEG is restored right after the call, so later cases again see an
             // intact cache.
             fs::remove(cached_jpg);
             auto r = platform->document_prepare_rekey(session, text(family), op2, row, 7);
             vault_test::write_file(cached_jpg, cached);
             return r;
         },
         PlatformError("E_BLOB_NOT_CACHED", "rekey")},
        {"a re-key over a damaged cached JPEG",
         [&] {
             FileBytes bad = cached;
             // Flipping one bit in the middle leaves the size intact, so the failure comes from
             // authentication, not from reading.
             bad[bad.size() / 2] ^= 1;
             vault_test::write_file(cached_jpg, bad);
             auto r = platform->document_prepare_rekey(session, text(family), op2, row, 7);
             vault_test::write_file(cached_jpg, cached);
             return r;
         },
         PlatformError("E_BLOB_AUTH", "vault-core")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.call();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        // After each refusal the pending list still holds exactly the earlier change, its single
        // outbox file and its unchanged bytes.
        auto listed = platform->document_update_pending_list(session);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(*listed, std::vector<DocumentUpdatePrepared>{*earlier});
        EXPECT_EQ(entries(outbox(doc)), std::vector<std::string>{text(kAdded) + ".bin"})
            << "only the earlier change's file";
        EXPECT_EQ(vault_test::read_file(earlier->upload_paths[0]), earlier_file);
    }

    // Without an earlier change, a failed re-key leaves nothing behind
    // either, although it had written the PDF's new envelope already.
    ASSERT_TRUE(platform->document_update_discard(session, text(doc)).has_value());
    // Removed for good, so the re-key fails after sealing the PDF, which is listed first.
    fs::remove(cached_jpg);
    auto r = platform->document_prepare_rekey(session, text(family), op2, row, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PlatformError("E_BLOB_NOT_CACHED", "rekey"));
    EXPECT_FALSE(fs::exists(outbox(doc)));
    EXPECT_TRUE(rows().empty());
}

TEST_F(DocumentUpdates, ARekeyGivesEveryBlobANewIdUnderANewKey) {
    const Id doc = make_id(0x44);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    auto first = platform->document_prepare_rekey(session, text(family), op1, row, 5);
    ASSERT_TRUE(first.has_value()) << first.error();
    // A re-key moves both the key version and the header version on by one.
    EXPECT_EQ(first->dek_version, row.dek_version + 1);
    EXPECT_EQ(first->header_version, row.header_version + 1);
    EXPECT_NE(first->dek_wrap, row.dek_wrap);
    ASSERT_EQ(first->blobs.size(), 2u);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 2; ++i) {
        // Sizes carry over but every blob id is new, and every new blob is uploaded.
        EXPECT_EQ(first->blobs[i].size, row.blobs[i].size);
        EXPECT_NE(first->blobs[i].blob_id, row.blobs[i].blob_id);
        ids.push_back(first->blobs[i].blob_id);
    }
    EXPECT_EQ(first->upload_blob_ids, ids);

    // Envelopes of an attempt whose row was never written go with the
    // replaced re-key.
    vault_test::write_file(file_in(outbox(doc), make_id(0x5E)), FileBytes(60, 1));
    // A second re-key of the same row with a new op id replaces the first one.
    auto second = platform->document_prepare_rekey(session, text(family), op2, row, 5);
    ASSERT_TRUE(second.has_value()) << second.error();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(second->blobs[i].blob_id, first->blobs[i].blob_id);
    std::vector<std::string> want;
    for (const auto& id : second->upload_blob_ids) want.push_back(id + ".bin");
    // The expected names are sorted for the comparison with entries().
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(outbox(doc)), want) << "the replaced re-key's files and the unnamed ones are gone";

    ASSERT_TRUE(platform->document_update_done(session, text(doc)).has_value());
    // Done moves exactly the second re-key's envelopes into the cache.
    EXPECT_EQ(entries(cache(doc)), want);
    const DocumentRowIn rekeyed = vault_test::row_of(*second, 1);
    // Each new blob opens under the new key and gives back the original PDF or JPEG bytes.
    for (const auto& [i, plain] : {std::pair{0, pdf}, std::pair{1, jpg}}) {
        auto opened = platform->document_open_blob(session, rekeyed, second->blobs[static_cast<std::size_t>(i)].blob_id,
                                                   (dir / "open").string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(vault_test::read_file(opened->plaintext_path), plain);
    }
}

TEST_F(DocumentUpdates, ACreationAndAChangeOfOneDocumentNeverRemoveEachOthersFiles) {
    const std::set<std::string> creation_files = {text(kPdf) + ".bin", text(kJpg) + ".bin"};
    const std::string change_file = text(kAdded) + ".bin";
    struct Step {
        const char* name;
        bool creation_first;  // which operation ends first
        bool done;            // done (else discard) for both
    };
    const std::vector<Step> steps = {
        {"change discarded, then creation", false, false},
        {"creation discarded, then change", true, false},
        {"creation done, then change", true, true},
        {"change done, then creation", false, true},
    };
    // Each step uses a new document id, so no step sees another's folders or rows.
    std::uint8_t n = 0x70;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const Id doc = make_id(n++);
        // false leaves the creation pending, so the PDF and JPEG envelopes stay in the outbox
        // beside the change's.
        const DocumentRowIn row = vault_test::row_of(create_sample(doc, false));
        ASSERT_TRUE(add_blob(row, op1).has_value());
        // Three envelopes: the creation's two and the change's kAdded.
        ASSERT_EQ(entries(outbox(doc)).size(), 3u);
        // A sealing whose row was never written left an envelope: the first
        // operation to end takes it, whichever it is and however it ends.
        vault_test::write_file(file_in(outbox(doc), make_id(0x5F)), FileBytes(60, 1));

        auto end_creation = [&] {
            return s.done ? platform->document_pending_done(session, text(doc))
                          : platform->document_pending_discard(session, text(doc));
        };
        auto end_change = [&] {
            return s.done ? platform->document_update_done(session, text(doc))
                          : platform->document_update_discard(session, text(doc));
        };
        const auto out_files = [&] {
            auto e = entries(outbox(doc));
            return std::set<std::string>(e.begin(), e.end());
        };
        // Whichever operation ends first, the outbox is left with exactly the other's files and
        // the other is still listed as complete.
        if (s.creation_first) {
            ASSERT_TRUE(end_creation().has_value());
            EXPECT_EQ(out_files(), std::set<std::string>{change_file});
            auto listed = platform->document_update_pending_list(session);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ(listed->size(), 1u) << "the change is still complete";
            ASSERT_TRUE(end_change().has_value());
        } else {
            ASSERT_TRUE(end_change().has_value());
            EXPECT_EQ(out_files(), creation_files);
            auto listed = platform->document_pending_list(session);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ(listed->size(), 1u) << "the creation is still complete";
            ASSERT_TRUE(end_creation().has_value());
        }
        EXPECT_FALSE(fs::exists(outbox(doc)));
        if (s.done) {
            // The creation's done makes the document's cache its own
            // envelopes; a change confirmed earlier lost its cached blob.
            auto want = creation_files;
            // A change finished before the creation's done loses its cached blob; finished after
            // it, kAdded is added to the creation's files.
            if (s.creation_first) want.insert(change_file);
            auto e = entries(cache(doc));
            EXPECT_EQ(std::set<std::string>(e.begin(), e.end()), want);
        } else {
            // With both discarded no cache folder was ever made.
            EXPECT_FALSE(fs::exists(cache(doc)));
        }
    }
}

// A sealing's envelopes are in the outbox before its row names them. A sweep
// from another caller in between (another user's wipe, a discard or a re-key
// of the same document) must wait for the row and never take them for
// leftovers: whatever the order, every pending row ends naming files that
// exist.
TEST_F(DocumentUpdates, ThreadsSweepingBesideASealingWaitForItsRow) {
    using Sweep = std::function<PStatus(const Id& doc, const DocumentRowIn& row)>;
    const Sweep wipe_other_user = [&](const Id&, const DocumentRowIn&) {
        // Wipes a different user's local data, which must not take this user's envelopes.
        return platform->wipe_local(text(make_id(0x99)));
    };
    struct Case {
        const char* name;
        bool creation;  // the sealing creates the document, else it changes it
        Sweep sweep;
    };
    const std::vector<Case> cases = {
        {"another user's wipe during a creation", true, wipe_other_user},
        {"discard of the creation", true,
         [&](const Id& doc, const DocumentRowIn&) { return platform->document_pending_discard(session, text(doc)); }},
        {"another user's wipe during a change", false, wipe_other_user},
        {"discard of the change", false,
         [&](const Id& doc, const DocumentRowIn&) { return platform->document_update_discard(session, text(doc)); }},
        {"re-key of the document during a change", false,
         [&](const Id&, const DocumentRowIn& row) -> PStatus {
             // Re-keys from the cache with the row read before the change, under op2 and row
             // version 8.
             auto r = platform->document_prepare_rekey(session, text(family), op2, row, 8);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
    };
    std::uint8_t n = 0xA0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Id doc = make_id(n++);
        DocumentRowIn row;
        // Only a change needs a confirmed document; for a creation the row stays default and the
        // sweeps ignore it.
        if (!c.creation) row = vault_test::row_of(create_sample(doc, true));

        std::thread sweeper;
        PStatus swept;
        bool paused = false;
        // Hook the platform calls after a sealing writes its envelopes; std::exchange lets only
        // the first call start a sweeper.
        PlatformProbe::pauses(*platform).outbox_written = [&](const vault_core::Id& sealed) {
            if (std::exchange(paused, true)) return;
            // The thread captures the case, doc, row and swept by reference; all outlive it
            // because it is joined here or after the sealing returns.
            sweeper = std::thread([&] { swept = c.sweep(doc, row); });
            // While the sealing holds the document's outbox lock the sweep
            // cannot come in between; otherwise it is let run to its end.
            if (!PlatformProbe::outbox_held(*platform, sealed)) sweeper.join();
        };
        if (c.creation) {
            (void)create_sample(doc, false);
        } else {
            auto changed = add_blob(row, op1);
            EXPECT_TRUE(changed.has_value()) << changed.error();
        }
        // Joins a sweeper left running while the sealing held the lock.
        if (sweeper.joinable()) sweeper.join();
        ASSERT_TRUE(paused) << "the sealing wrote no envelope";
        // The hook is cleared before anything else, since it captures this iteration's locals by
        // reference.
        PlatformProbe::pauses(*platform).outbox_written = nullptr;
        EXPECT_TRUE(swept.has_value()) << swept.error();

        // Each pending creation and change row must name only envelopes that still exist in the
        // outbox.
        const auto creations = PlatformProbe::db(*platform).outbox_list(me.user_id, doc).value();
        for (const auto& created : creations) {
            for (const auto& b : created.blobs) EXPECT_TRUE(fs::exists(file_in(outbox(doc), b.blob_id)));
        }
        const auto changes = PlatformProbe::db(*platform).update_list(me.user_id, doc).value();
        for (const auto& changed : changes) {
            for (const auto& id : changed.uploads) EXPECT_TRUE(fs::exists(file_in(outbox(doc), id)));
        }
    }
    store->clear_log();  // the wipes' own calls: no document operation called the store
}

// Runs `f` while the process cannot read `path`'s folder: as root, with the
// effective user switched to "nobody" (root would pass any mode bits).
template <class F>
auto without_access(const fs::path& folder, F f) {
    // Without root, clearing the folder's mode bits is enough; afterwards they are set to
    // owner_all (0700), not to their earlier value.
    if (::geteuid() != 0) {
        fs::permissions(folder, fs::perms::none);
        auto r = f();
        fs::permissions(folder, fs::perms::owner_all);
        return r;
    }
    // Root ignores mode bits, so the effective user is switched away for the call and back to 0
    // afterwards.
    EXPECT_EQ(::seteuid(65534), 0);
    auto r = f();
    EXPECT_EQ(::seteuid(0), 0);
    return r;
}

TEST_F(DocumentUpdates, DoneKeepsTheRowWhenTheOutboxCannotBeExamined) {
    // Only "does not exist" means "already moved"; any other failure to look
    // must not be taken for it, or the row would go with the blobs unmoved.
    std::uint8_t n = 0x80;
    for (const bool creation : {true, false}) {
        for (const char* fault : {"ENOTDIR", "EACCES"}) {
            SCOPED_TRACE(std::string(creation ? "creation " : "change ") + fault);
            const Id doc = make_id(n++);
            // A change needs a confirmed document; a creation test keeps the creation pending.
            const DocumentRowIn row = vault_test::row_of(create_sample(doc, !creation));
            if (!creation) {
                ASSERT_TRUE(add_blob(row, op1).has_value());
            }
            auto done = [&] {
                return creation ? platform->document_pending_done(session, text(doc))
                                : platform->document_update_done(session, text(doc));
            };
            auto row_count = [&] {
                // Counts creation rows of all documents; earlier iterations end with a successful
                // done, so only this document's row remains.
                return creation ? PlatformProbe::db(*platform).outbox_list(me.user_id, std::nullopt)->size()
                                : rows().size();
            };

            PStatus r;
            // The outbox is moved aside and a one-byte file put at its path, so examining it fails
            // with ENOTDIR; the folder is put back afterwards.
            if (std::string_view(fault) == "ENOTDIR") {
                const fs::path away = outbox(doc).string() + ".away";
                fs::rename(outbox(doc), away);
                vault_test::write_file(outbox(doc), FileBytes(1, 0));
                r = done();
                fs::remove(outbox(doc));
                fs::rename(away, outbox(doc));
            } else {
                r = without_access(outbox(doc), done);
            }
            ASSERT_FALSE(r.has_value());
            // Both faults are reported as E_FS_WRITE and the row is still there.
            EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "documento"));
            EXPECT_EQ(row_count(), 1u);

            // With the folder back, the same done now finishes: row gone and outbox removed.
            ASSERT_TRUE(done().has_value()) << "finished once the folder is readable";
            EXPECT_EQ(row_count(), 0u);
            EXPECT_FALSE(fs::exists(outbox(doc)));
        }
    }
}

TEST_F(DocumentUpdates, PendingListDiscardsAChangeWhoseUploadIsNotInItsBlobList) {
    const Id doc = make_id(0x45);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    ASSERT_TRUE(add_blob(row, op1).has_value());
    UpdateRow stored = rows().at(0);
    // The stored row is given an upload id that its blob list does not name.
    stored.uploads.push_back(make_id(0x5F));
    ASSERT_TRUE(PlatformProbe::db(*platform).update_put(me.user_id, stored).has_value());

    auto listed = platform->document_update_pending_list(session);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // Listing drops the inconsistent change: its row and its outbox go, and it is not returned.
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(outbox(doc)));
    EXPECT_EQ(entries(cache(doc)).size(), 2u) << "the confirmed document's cache is not the change's";
}

TEST_F(DocumentUpdates, WithoutAChangeDoneDoesNothingAndDiscardTakesOnlyUnnamedEnvelopes) {
    const Id doc = make_id(0x46);
    create_sample(doc, false);  // a pending creation is no change
    // An envelope named by neither the pending creation nor any change.
    const fs::path orphan = file_in(outbox(doc), make_id(0x5F));
    vault_test::write_file(orphan, FileBytes(60, 1));
    ASSERT_TRUE(platform->document_update_done(session, text(doc)).has_value());
    // Done without a change touches nothing: both creation envelopes and the orphan remain.
    EXPECT_EQ(entries(outbox(doc)).size(), 3u);
    ASSERT_TRUE(platform->document_update_discard(session, text(doc)).has_value());
    // Discard without a change removes only the orphan and leaves the creation's envelopes.
    EXPECT_EQ(entries(outbox(doc)), (std::vector<std::string>{text(kPdf) + ".bin", text(kJpg) + ".bin"}));
    EXPECT_FALSE(fs::exists(cache(doc)));
    EXPECT_EQ(platform->document_pending_list(session)->size(), 1u) << "the creation is untouched";
}

TEST_F(DocumentUpdates, APrepareTakesUnnamedEnvelopesButNotAPendingCreationsFiles) {
    const Id doc = make_id(0x47);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, false));
    const fs::path orphan = file_in(outbox(doc), make_id(0x5F));
    vault_test::write_file(orphan, FileBytes(60, 1));
    // Preparing the change removes the orphan but keeps the pending creation's PDF and JPEG.
    ASSERT_TRUE(add_blob(row, op1).has_value());
    EXPECT_EQ(entries(outbox(doc)),
              (std::vector<std::string>{text(kPdf) + ".bin", text(kJpg) + ".bin", text(kAdded) + ".bin"}));
    // Both operations stay pending, each with its own files in the shared outbox.
    EXPECT_EQ(platform->document_pending_list(session)->size(), 1u);
    EXPECT_EQ(platform->document_update_pending_list(session)->size(), 1u);
}

}  // namespace
}  // namespace vault_platform
