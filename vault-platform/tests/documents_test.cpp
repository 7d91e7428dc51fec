// Creating documents through the outbox: sealing, the pending list after a
// restart, confirmation and discard, on real files and a real database.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vault-platform/src/document.hpp"
#include "vault-platform/tests/support/document_fixture.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"

namespace vault_platform {
namespace {

using vault_test::FileBytes;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;

namespace fs = std::filesystem;

const PlatformError kDocWrite("E_FS_WRITE", "documento");

class Documents : public vault_test::DocumentFixture {
protected:
    std::vector<OutboxRow> rows() { return PlatformProbe::db(*platform).outbox_list(me.user_id, std::nullopt).value(); }
};

TEST_F(Documents, RealFilesAreSealedListedConfirmedAndOpenedUnchanged) {
    const Id doc = make_id(0x40);
    const FileBytes pdf = vault_test::sample_pdf();
    const FileBytes jpg = vault_test::sample_jpeg();
    const DocumentPrepared made = create_sample(doc, false);

    EXPECT_EQ(made.document_id, text(doc));
    EXPECT_EQ(made.dek_version, 1u);
    EXPECT_EQ(made.header_version, 1u);
    ASSERT_EQ(made.blobs.size(), 2u);
    EXPECT_EQ(made.blobs[0].size, pdf.size() + 46);
    EXPECT_EQ(made.blobs[1].size, jpg.size() + 46);
    ASSERT_EQ(made.blob_paths.size(), 2u);
    EXPECT_EQ(made.blob_paths[0], file_in(outbox(doc), make_id(0x50)).string());
    EXPECT_EQ(fs::file_size(made.blob_paths[0]), pdf.size() + 46);
    EXPECT_EQ(fs::file_size(made.blob_paths[1]), jpg.size() + 46);
    EXPECT_FALSE(fs::exists(scratch / "a.pdf")) << "the plaintext inputs go once the row is stored";
    EXPECT_FALSE(fs::exists(scratch / "a.jpg"));

    // A repeat answers from the row and leaves the new inputs alone.
    const std::string again_input = input("again.pdf", pdf);
    auto again = platform->document_prepare_create(session, text(family), text(owner_persona), text(doc), "{}",
                                                   {{text(make_id(0x50)), again_input}});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, made);
    EXPECT_TRUE(fs::exists(again_input));

    auto listed = platform->document_pending_list(session);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, std::vector<DocumentPrepared>{made});

    ASSERT_TRUE(platform->document_pending_done(session, text(doc)).has_value());
    ASSERT_TRUE(platform->document_pending_done(session, vault_test::upper(text(doc))).has_value()) << "repeatable";
    EXPECT_FALSE(fs::exists(outbox(doc)));
    EXPECT_EQ(entries(cache(doc)),
              (std::vector<std::string>{text(make_id(0x50)) + ".bin", text(make_id(0x51)) + ".bin"}));
    EXPECT_TRUE(platform->document_pending_list(session)->empty());

    const DocumentRowIn row = vault_test::row_of(made);
    const fs::path open_dir = dir / "open";
    for (const auto& [blob, want, ext, mime] : {std::tuple{make_id(0x50), pdf, ".pdf", "application/pdf"},
                                                std::tuple{make_id(0x51), jpg, ".jpg", "image/jpeg"}}) {
        auto opened = platform->document_open_blob(session, row, text(blob), open_dir.string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(opened->mime, mime);
        EXPECT_EQ(fs::path(opened->plaintext_path).extension(), ext);
        EXPECT_EQ(fs::path(opened->plaintext_path).parent_path(), open_dir);
        EXPECT_EQ(vault_test::read_file(opened->plaintext_path), want);
    }
}

TEST_F(Documents, AFailedSealingLeavesNoFileNoRowAndEveryInput) {
    const Id doc = make_id(0x41);
    const Id a = make_id(0x52);
    const Id b = make_id(0x53);
    struct Case {
        const char* name;
        std::vector<vault_test::DocEntry> declared;
        std::vector<std::pair<Id, FileBytes>> inputs;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"two declared, one given",
         {vault_test::pdf_entry(a, 10), vault_test::pdf_entry(b, 10)},
         {{a, vault_test::pdf_like(10)}},
         "E_HEADER_BLOB_MISMATCH"},
        {"out of header order",
         {vault_test::pdf_entry(a, 10), vault_test::pdf_entry(b, 10)},
         {{b, vault_test::pdf_like(10)}, {a, vault_test::pdf_like(10)}},
         "E_HEADER_BLOB_MISMATCH"},
        {"size other than declared",
         {vault_test::pdf_entry(a, 10), vault_test::pdf_entry(b, 10)},
         {{a, vault_test::pdf_like(10)}, {b, vault_test::pdf_like(11)}},
         "E_HEADER_BLOB_MISMATCH"},
        {"not the declared type",
         {vault_test::pdf_entry(a, 10), vault_test::jpeg_entry(b, 10)},
         {{a, vault_test::pdf_like(10)}, {b, vault_test::pdf_like(10)}},
         "E_BLOB_TYPE"},
        {"second input above 25 MiB",
         {vault_test::pdf_entry(a, 10), vault_test::pdf_entry(b, 10)},
         {{a, vault_test::pdf_like(10)}, {b, vault_test::pdf_like(26'214'401)}},
         "E_BLOB_TOO_LARGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlobInput> inputs;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            inputs.push_back(blob_input(c.inputs[i].first, "in" + std::to_string(i), c.inputs[i].second));
        }
        auto r = platform->document_prepare_create(session, text(family), text(owner_persona), text(doc),
                                                   vault_test::doc_header(c.declared), inputs);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_FALSE(fs::exists(outbox(doc)));
        EXPECT_TRUE(rows().empty());
        for (const auto& in : inputs) EXPECT_TRUE(fs::exists(in.plaintext_path));
    }
}

TEST_F(Documents, RefusedCreationsWriteNothing) {
    const Id doc = make_id(0x42);
    const Id a = make_id(0x52);
    const std::string header = vault_test::doc_header({vault_test::pdf_entry(a, 10)});
    const BlobInput in = blob_input(a, "in", vault_test::pdf_like(10));
    struct Case {
        const char* name;
        std::function<PResult<DocumentPrepared>()> call;
        PlatformError error;
    };
    const std::vector<Case> cases = {
        {"viewer",
         [&] {
             return platform->document_prepare_create(session, text(family), text(viewer_persona), text(doc), header,
                                                      {in});
         },
         PlatformError("E_PERM", "vault-core")},
        {"no persona key",
         [&] {
             return platform->document_prepare_create(session, text(family), text(make_id(0x22)), text(doc), header,
                                                      {in});
         },
         PlatformError("E_GRANT_MISSING", "vault-core")},
        {"bad family id before the session",
         [&] {
             return platform->document_prepare_create(session + 99, "x", text(owner_persona), text(doc), header, {in});
         },
         PlatformError("E_ARG", "uuid: formato")},
        {"unknown session",
         [&] {
             return platform->document_prepare_create(session + 99, text(family), text(owner_persona), text(doc),
                                                      header, {in});
         },
         PlatformError("E_SESSION", "session handle inválido")},
        {"bad blob id",
         [&] {
             return platform->document_prepare_create(session, text(family), text(owner_persona), text(doc), header,
                                                      {{"zz", in.plaintext_path}});
         },
         PlatformError("E_ARG", "uuid: formato")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.call();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(outbox(doc)));
        EXPECT_TRUE(fs::exists(in.plaintext_path));
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(Documents, AnInputAlreadyGoneIsNoErrorWhenInputsAreDeleted) {
    // Two blobs sealed from one file: the second deletion finds it gone.
    const Id doc = make_id(0x43);
    const Id a = make_id(0x52);
    const Id b = make_id(0x53);
    const std::string path = input("same.pdf", vault_test::pdf_like(10));
    const std::string header = vault_test::doc_header({vault_test::pdf_entry(a, 10), vault_test::pdf_entry(b, 10)});
    auto r = platform->document_prepare_create(session, text(family), text(owner_persona), text(doc), header,
                                               {{text(a), path}, {text(b), path}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Documents, PendingListAppliesTheAgeLimitToTheSecond) {
    const Id doc = make_id(0x44);
    const Handle bare = open_bare_session();  // same user, without the persona key
    struct Case {
        const char* name;
        bool with_key;
        std::int64_t age;
        bool listed;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"verified, exactly 30 days", true, 2'592'000, true, true},
        {"verified, one second more", true, 2'592'001, false, false},
        {"verified, from the future", true, -5'000, true, true},
        {"key missing, exactly 30 days", false, 2'592'000, false, true},
        {"key missing, one second more", false, 2'592'001, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        create_sample(doc, false);
        const std::int64_t created = rows().at(0).created_at;
        PlatformProbe::set_document_clock(*platform, [&] { return static_cast<std::uint64_t>(created + c.age); });
        auto listed = platform->document_pending_list(c.with_key ? session : bare);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(listed->size(), c.listed ? 1u : 0u);
        EXPECT_EQ(rows().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(fs::exists(outbox(doc)), c.kept);
        ASSERT_TRUE(platform->document_pending_discard(session, text(doc)).has_value());
    }
}

TEST_F(Documents, PendingListDiscardsRowsThatCannotBeResumed) {
    const Id doc = make_id(0x45);
    struct Case {
        const char* name;
        std::function<void(const DocumentPrepared&)> spoil;
    };
    const std::vector<Case> cases = {
        {"an outbox file one byte short",
         [](const DocumentPrepared& p) { fs::resize_file(p.blob_paths[1], fs::file_size(p.blob_paths[1]) - 1); }},
        {"an outbox file missing", [](const DocumentPrepared& p) { fs::remove(p.blob_paths[0]); }},
        {"a header that no longer opens",
         [&](const DocumentPrepared&) {
             vault_test::SideDb side(data / "tolvek.db");
             ASSERT_EQ(side.exec("UPDATE l_outbox SET header_ct = x'00'"), SQLITE_OK);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(create_sample(doc, false));
        auto listed = platform->document_pending_list(session);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(rows().empty());
        EXPECT_FALSE(fs::exists(outbox(doc)));
    }
}

TEST_F(Documents, WithoutARowDoneMovesNothingAndDiscardRemovesUnnamedEnvelopes) {
    // Envelopes left by a crash before the row was written: no one's to move
    // into the cache, but the document's discard takes them.
    const Id doc = make_id(0x46);
    const fs::path orphan = file_in(outbox(doc), make_id(0x57));
    vault_test::write_file(orphan, FileBytes(60, 1));
    vault_test::write_file(outbox(doc) / (text(make_id(0x58)) + ".part"), FileBytes(6, 1));
    ASSERT_TRUE(platform->document_pending_done(session, text(doc)).has_value());
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(cache(doc)));
    ASSERT_TRUE(platform->document_pending_discard(session, text(doc)).has_value());
    EXPECT_FALSE(fs::exists(outbox(doc)));
}

TEST_F(Documents, DoneReplacesTheDocumentsCacheFolderByItsOwnEnvelopes) {
    const Id doc = make_id(0x48);
    const std::vector<std::string> own = {text(make_id(0x50)) + ".bin", text(make_id(0x51)) + ".bin"};
    struct Case {
        const char* name;
        bool interrupted;  // an earlier done moved the first envelope and stopped
    };
    for (const Case c : {Case{"first done", false}, Case{"repeated after an interrupted move", true}}) {
        SCOPED_TRACE(c.name);
        const DocumentPrepared made = create_sample(doc, false);
        vault_test::write_file(file_in(cache(doc), make_id(0x59)), FileBytes(60, 1));  // an older copy's blob
        vault_test::write_file(cache(doc) / (text(make_id(0x5A)) + ".part"), FileBytes(6, 1));
        if (c.interrupted) fs::rename(made.blob_paths[0], file_in(cache(doc), make_id(0x50)));
        ASSERT_TRUE(platform->document_pending_done(session, text(doc)).has_value());
        EXPECT_EQ(entries(cache(doc)), own);
        EXPECT_FALSE(fs::exists(outbox(doc)));
        EXPECT_TRUE(rows().empty());
        ASSERT_TRUE(platform->document_cache_evict(session, text(doc)).has_value());
    }
}

TEST_F(Documents, DiscardRemovesTheFilesThenTheRow) {
    const Id doc = make_id(0x47);
    create_sample(doc, false);
    ASSERT_TRUE(platform->document_pending_discard(session, text(doc)).has_value());
    EXPECT_FALSE(fs::exists(outbox(doc)));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(cache(doc)));
}

}  // namespace
}  // namespace vault_platform
