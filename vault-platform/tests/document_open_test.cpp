// Opening documents (header, summary, blob, one field to the clipboard) and
// the local blob cache with its trimming.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vault-platform/tests/support/document_fixture.hpp"
#include "vault-platform/tests/support/fake_clipboard.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace vault_platform {
namespace {

using vault_test::FileBytes;
using vault_test::HeaderParts;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;

namespace fs = std::filesystem;

const Id kPdf = vault_test::kSamplePdf;  // the blobs of `create_sample`
const Id kJpg = vault_test::kSampleJpg;
const PlatformError kUnknownSession("E_SESSION", "session handle inválido");

// Reads only the whole-second part of the modification time; if stat fails, a non-fatal failure is
// recorded and the zeroed struct yields 0.
std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
}

// Sets both access and modification time to `secs` with zero nanoseconds; the ASSERT only returns
// from this helper, so a failure does not stop the calling test.
void set_mtime(const fs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Whole seconds since the epoch on the system clock, the same scale as `mtime_of`, so the two can
// be compared directly.
std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Masks with 07777 so only permission, setuid, setgid and sticky bits remain, e.g. 0700 for a
// private directory.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class DocumentOpen : public vault_test::DocumentFixture {
protected:
    // Folder that receives plaintext copies; tests delete it between openings to check that
    // opening recreates it.
    fs::path open_dir() const { return dir / "open"; }

    // A confirmed one-PDF document with this header's extras.
    DocumentRowIn confirmed_with(const Id& doc, const HeaderParts& parts) {
        // Seals a creation whose header lists one PDF entry plus `parts`, then confirms it with
        // pending_done; on failure the checks are non-fatal and the row of a default
        // DocumentPrepared is returned.
        const FileBytes pdf = vault_test::sample_pdf();
        auto made = platform->document_prepare_create(
            session, text(family), text(owner_persona), text(doc),
            vault_test::doc_header({vault_test::pdf_entry(kPdf, pdf.size())}, parts), {blob_input(kPdf, "p.pdf", pdf)});
        EXPECT_TRUE(made.has_value()) << made.error();
        EXPECT_TRUE(platform->document_pending_done(session, text(doc)).has_value());
        return vault_test::row_of(made.value_or(DocumentPrepared{}));
    }
};

TEST_F(DocumentOpen, ABlobNeverCachedIsAReadErrorWhateverTheSession) {
    const DocumentRowIn row = vault_test::row_of(create_sample(make_id(0x40), false));  // still in the outbox
    // `session + 99` names no open session, yet the same read error is expected for both handles,
    // so a blob with no cached copy is reported before the handle matters.
    for (const Handle h : {session, session + 99}) {
        auto r = platform->document_open_blob(h, row, text(kPdf), open_dir().string());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_FS_READ", "documento"));
    }
}

TEST_F(DocumentOpen, ADamagedCachedCopyIsDroppedOtherFailuresKeepIt) {
    const Id doc = make_id(0x41);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    // `create_sample(doc, true)` leaves a cached envelope here, which each case below overwrites.
    const fs::path cached = file_in(cache(doc), kPdf);
    const FileBytes good = vault_test::read_file(cached);
    struct Case {
        const char* name;
        FileBytes content;
        Handle session_delta;
        PlatformError error;
        bool dropped;
    };
    FileBytes flipped = good;
    // Flipping one bit inside the envelope must fail authentication rather than yield altered
    // plaintext.
    flipped[40] ^= 0x01;
    const std::vector<Case> cases = {
        {"one byte flipped", flipped, 0, PlatformError("E_BLOB_AUTH", "vault-core"), true},
        {"one byte short", FileBytes(good.begin(), good.end() - 1), 0, PlatformError("E_BLOB_AUTH", "vault-core"),
         true},
        {"unknown session", good, 99, kUnknownSession, false},
        // Longer than any envelope can be: refused for its length like any
        // wrong length, without being read whole.
        {"past the largest envelope", [&] {
             FileBytes b = good;
             // Pads with 0x33 bytes to 4096 more than 26214400 + 46.
             b.resize(26214400 + 46 + 4096, 0x33);
             return b;
         }(),
         0, PlatformError("E_BLOB_AUTH", "vault-core"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A dropped copy is rewritten here by the next case, so every case starts with a file
        // present.
        vault_test::write_file(cached, c.content);
        auto r = platform->document_open_blob(session + c.session_delta, row, text(kPdf), open_dir().string());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        // Checked with the valid session: the copy survives exactly when the case says it is not
        // dropped, e.g. the unknown-session case keeps a good file.
        EXPECT_EQ(*platform->document_blob_cached(session, text(doc), text(kPdf)), !c.dropped);
        EXPECT_TRUE(entries(open_dir()).empty()) << "no plaintext file on failure";
    }
}

TEST_F(DocumentOpen, OpeningWritesAPrivateNewFileAndMarksTheCopyUsed) {
    const Id doc = make_id(0x42);
    const DocumentRowIn row = vault_test::row_of(create_sample(doc, true));
    const fs::path cached = file_in(cache(doc), kPdf);
    // An old timestamp makes the refresh visible: after opening, the copy's time must be at least
    // `before`.
    set_mtime(cached, 1000);

    // Under a permissive umask the modes come from the code alone; the
    // host's folder may also have been deleted since the last opening.
    const mode_t old_umask = ::umask(0);
    std::set<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        fs::remove_all(open_dir());
        const std::int64_t before = wall_now();
        auto r = platform->document_open_blob(session, row, text(kPdf), open_dir().string());
        ASSERT_TRUE(r.has_value()) << r.error();
        // Opening marks the cached copy as used by moving its modification time to now.
        EXPECT_GE(mtime_of(cached), before);
        EXPECT_EQ(fs::path(r->plaintext_path).parent_path(), open_dir());
        EXPECT_EQ(fs::path(r->plaintext_path).extension(), ".pdf");
        EXPECT_EQ(r->mime, "application/pdf");
        EXPECT_EQ(mode_of(open_dir()), 0700u);
        EXPECT_EQ(mode_of(r->plaintext_path), 0600u);
        // The folder was emptied before this opening, so exactly one entry means the plaintext
        // file and no leftover temporary.
        EXPECT_EQ(entries(open_dir()).size(), 1u) << "no temporary file left";
        paths.insert(r->plaintext_path);
    }
    ::umask(old_umask);
    // Both openings wrote into a fresh folder, yet their paths differ, so an opening never reuses
    // a name.
    EXPECT_EQ(paths.size(), 2u) << "every opening is a new file";
}

TEST_F(DocumentOpen, HeaderAndSummaryComeBackAsSealed) {
    HeaderParts with_expiry;
    with_expiry.expires_on = "2031-05-01";
    struct Case {
        const char* name;
        HeaderParts parts;
        std::optional<std::string> expires_on;
    };
    const std::vector<Case> cases = {{"with an expiry", with_expiry, "2031-05-01"}, {"without one", {}, std::nullopt}};
    // Each case seals its own document id, starting at 0x43.
    std::uint8_t n = 0x43;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DocumentRowIn row = confirmed_with(make_id(n++), c.parts);
        auto header = platform->document_open_header(session, row);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(*header,
                  vault_test::doc_header({vault_test::pdf_entry(kPdf, vault_test::sample_pdf().size())}, c.parts));
        auto summary = platform->document_open_summary(session, row);
        ASSERT_TRUE(summary.has_value()) << summary.error();
        // The summary carries the expiry only when the header parts set one; otherwise it is
        // nullopt.
        EXPECT_EQ(*summary, (DocumentSummarySensitive{"passport", "Pasaporte de Ana", c.expires_on}));
    }
}

TEST_F(DocumentOpen, CopyFieldChecksTheKeyFirstAndCallsTheClipboardUnlocked) {
    HeaderParts parts;
    // One field, `number`, whose value the clipboard should receive.
    parts.fields = R"({"number":{"value":"X1234567","source":"manual","verified":false}})";
    const DocumentRowIn row = confirmed_with(make_id(0x45), parts);
    vault_test::FakeClipboard clipboard;
    // Runs inside every clipboard call and fails if the platform still holds the core mutex at
    // that moment.
    clipboard.on_call = [&] {
        EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform)) << "clipboard under a core lock";
    };

    // A bad key fails before the session or the row are looked at.
    DocumentRowIn garbage;
    // A row id that is not a uuid, paired with an unknown session, proves the key is judged before
    // either.
    garbage.document_id = "not an id";
    for (const std::string& key :
         std::vector<std::string>{"a", std::string(33, 'a'), "Number", "num1", "num-ber", "n\xc3\xbamero", ""}) {
        SCOPED_TRACE(key);
        auto r = platform->document_copy_field(session + 99, garbage, key, clipboard);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_ARG", "field_key"));
    }
    for (const std::string& key : std::vector<std::string>{"ab", std::string(32, 'z'), "expiry_date", "_x"}) {
        SCOPED_TRACE(key);
        auto r = platform->document_copy_field(session + 99, garbage, key, clipboard);
        ASSERT_FALSE(r.has_value());
        // These keys pass the key check, so the failure moves on to the row's id.
        EXPECT_EQ(r.error().code, "E_ARG") << "passes the key check, fails on the row id";
        EXPECT_EQ(r.error().detail, "uuid: formato");
    }
    EXPECT_TRUE(clipboard.copies.empty());

    // A well-formed key absent from the row's fields gets the same field_key error, and nothing
    // reaches the clipboard.
    auto missing = platform->document_copy_field(session, row, "name", clipboard);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), PlatformError("E_ARG", "field_key"));
    EXPECT_TRUE(clipboard.copies.empty());

    ASSERT_TRUE(platform->document_copy_field(session, row, "number", clipboard).has_value());
    // Exactly one copy, carrying the field's stored value.
    EXPECT_EQ(clipboard.copies, (std::vector<vault_test::FakeClipboard::Copy>{{"X1234567", 60}}));

    clipboard.error = PlatformError("E_CLIPBOARD", "ocupado");
    auto refused = platform->document_copy_field(session, row, "number", clipboard);
    ASSERT_FALSE(refused.has_value());
    // The clipboard's error is passed through unchanged, not wrapped in a platform error.
    EXPECT_EQ(refused.error(), *clipboard.error) << "the clipboard's own error comes back";
}

TEST_F(DocumentOpen, CacheBlobEvictCycle) {
    const Id doc = make_id(0x46);
    const Id blob = make_id(0x56);
    // With an unknown handle, all three cache calls report the session error even with malformed
    // ids, so the session is checked first.
    EXPECT_EQ(platform->document_blob_cached(session + 99, "bad", "bad").error(), kUnknownSession);
    EXPECT_EQ(platform->document_cache_blob(session + 99, "bad", "bad", FileBytes{}).error(), kUnknownSession);
    EXPECT_EQ(platform->document_cache_evict(session + 99, "bad").error(), kUnknownSession);

    EXPECT_FALSE(*platform->document_blob_cached(session, text(doc), text(blob)));
    ASSERT_TRUE(platform->document_cache_blob(session, text(doc), text(blob), FileBytes(80, 7)).has_value());
    // An upper-case blob id finds the same file, so ids match regardless of case.
    EXPECT_TRUE(*platform->document_blob_cached(session, text(doc), vault_test::upper(text(blob))));
    // The bytes are stored as given: 80 bytes of 7 at the blob's cache path.
    EXPECT_EQ(vault_test::read_file(file_in(cache(doc), blob)), FileBytes(80, 7));
    ASSERT_TRUE(platform->document_cache_evict(session, text(doc)).has_value());
    EXPECT_FALSE(*platform->document_blob_cached(session, text(doc), text(blob)));
    // Evicting an already empty cache still succeeds.
    EXPECT_TRUE(platform->document_cache_evict(session, text(doc)).has_value()) << "nothing to evict is fine";
}

// A cache file of `size` bytes (sparse: trimming reads metadata only) last
// used at `mtime`.
void cache_file(const fs::path& path, std::uint64_t size, std::int64_t mtime) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, giving a sparse file of `size` bytes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    set_mtime(path, mtime);
}

TEST_F(DocumentOpen, TrimKeepsThirtyDaysToTheSecond) {
    // Trimming with no cache folder succeeds and reports a zero result.
    auto empty = platform->document_cache_trim(session, {}, 5'000'000);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, CacheTrimmed{}) << "no cache folder at all";

    const std::int64_t now = 10'000'000;
    const Id a = make_id(0x47);
    const Id kept = make_id(0x48);
    const Id lone = make_id(0x49);
    // Exactly 30 days old stays; the next file, one second older, goes.
    cache_file(file_in(cache(a), make_id(1)), 100, now - 2'592'000);
    cache_file(file_in(cache(a), make_id(2)), 200, now - 2'592'001);
    // Far older than 30 days, but kept because its document is in the keep list.
    cache_file(file_in(cache(kept), make_id(3)), 400, now - 9'000'000);
    // Stale, and the only file of its document, so the folder itself goes.
    cache_file(file_in(cache(lone), make_id(4)), 800, now - 3'000'000);

    // A malformed id in the keep list fails the whole call with E_ARG.
    EXPECT_EQ(platform->document_cache_trim(session, {"bad"}, now).error().code, "E_ARG");
    auto r = platform->document_cache_trim(session, {vault_test::upper(text(kept))}, static_cast<std::uint64_t>(now));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Two files removed, 200 + 800 = 1000 bytes freed, 100 + 400 = 500 bytes left.
    EXPECT_EQ(*r, (CacheTrimmed{2, 1000, 500}));
    EXPECT_EQ(entries(cache(a)), std::vector<std::string>{text(make_id(1)) + ".bin"});
    EXPECT_EQ(entries(cache(kept)).size(), 1u);
    EXPECT_FALSE(fs::exists(cache(lone))) << "an emptied folder goes";
}

TEST_F(DocumentOpen, TrimBringsAnOversizedCacheDownToEightyPercent) {
    constexpr std::uint64_t kFile = 50ull << 20;  // 12 files: 600 MiB
    const std::int64_t now = 10'000'000;
    const Id kept = make_id(0x4A);
    const Id other = make_id(0x4B);
    // The kept document's files are the oldest and still stay.
    cache_file(file_in(cache(kept), make_id(0)), kFile, now - 100);
    cache_file(file_in(cache(kept), make_id(1)), kFile, now - 99);
    // The other document's files are aged now-90 to now-81, so trimming removes 0x10 first.
    for (std::uint8_t i = 0; i < 10; ++i)
        cache_file(file_in(cache(other), make_id(static_cast<std::uint8_t>(0x10 + i))), kFile, now - 90 + i);

    auto r = platform->document_cache_trim(session, {text(kept)}, static_cast<std::uint64_t>(now));
    ASSERT_TRUE(r.has_value()) << r.error();
    // 629,145,600 bytes; four removals reach 419,430,400 <= 429,496,728.
    EXPECT_EQ(*r, (CacheTrimmed{4, 4 * kFile, 8 * kFile}));
    EXPECT_EQ(entries(cache(kept)).size(), 2u);
    std::vector<std::string> newest;
    for (std::uint8_t i = 4; i < 10; ++i) newest.push_back(text(make_id(static_cast<std::uint8_t>(0x10 + i))) + ".bin");
    EXPECT_EQ(entries(cache(other)), newest);
}

TEST_F(DocumentOpen, NotificationIdsAndNewIds) {
    const Id doc = make_id(0x4C);
    auto a = VaultPlatform::notification_id(text(doc), 0);
    ASSERT_TRUE(a.has_value()) << a.error();
    // 32 lower-case hex characters.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Upper-case input gives the same id, and another index gives a different one.
    EXPECT_EQ(*VaultPlatform::notification_id(vault_test::upper(text(doc)), 0), *a);
    EXPECT_NE(*VaultPlatform::notification_id(text(doc), 1), *a);
    EXPECT_EQ(VaultPlatform::notification_id("nope", 0).error(), PlatformError("E_ARG", "uuid: formato"));

    const std::string id = VaultPlatform::new_uuid();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 of the canonical 8-4-4-4-12 form is the version digit, here 4.
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(uuid::parse(id).has_value());
    // Formatting the parsed id reproduces it, so new_uuid already writes the canonical lower-case
    // form.
    EXPECT_EQ(id, uuid::format(*uuid::parse(id))) << "lower case";
    EXPECT_NE(VaultPlatform::new_uuid(), id);
}

}  // namespace
}  // namespace vault_platform
