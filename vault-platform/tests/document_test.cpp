/*
 * Tests the file helpers of `document`: the blob path layout, bounded reads of secrets and
 * envelopes, atomic replacing writes, touch, removal of a tree, conversion of blob lists, and
 * trimming of a blob cache. Each test builds its files in a fresh TempDir, calls one helper and
 * checks the outcome with plain POSIX and std::filesystem calls, so no test depends on another's
 * files. A few small helpers read a whole file, write a filled file, set an mtime, read permission
 * bits and list leftover ".part" files. The trim tests build a cache tree from FileSpec rows, then
 * compare the returned CacheTrimmed counters and the files left on disk with each case's
 * expectations.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/document.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::id_n;
namespace stdfs = std::filesystem;
using vault_test::Bytes;
using vault_test::TempDir;

// Reads every byte through istreambuf_iterator; if the file cannot be opened the stream yields end
// at once, so the result is an empty buffer, not an error, and an empty file and a missing one
// look the same here.
Bytes read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are created first so a test can name a deep path in one call; size 0 leaves an
// empty file, and every byte gets the same fill value.
void write_file(const stdfs::path& p, std::size_t size, std::uint8_t fill = 0x5A) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, static_cast<char>(fill));
}

// Sets access and modification time to the same second; AT_SYMLINK_NOFOLLOW makes it act on a link
// itself. In gtest an ASSERT inside a helper only returns from the helper, so the calling test
// carries on after a failure here.
void set_mtime(const stdfs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// lstat reports a link's own mode, not its target's; masking with 07777 drops the file-type bits
// so results compare directly with literals such as 0600. If lstat fails, the zeroed stat makes
// this return 0 after recording the failure.
mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Walks the whole tree, so a temporary file left in any subfolder is found;
// recursive_directory_iterator does not descend through folder links by default.
std::vector<std::string> part_files(const stdfs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
        if (e.path().extension() == ".part") out.push_back(e.path().string());
    }
    return out;
}

// The first id names the folder under the root and the second names the file, both as lowercase
// hyphenated text, and the file gets ".bin" appended.
TEST(BlobFiles, LayoutNamesFoldersAndFilesByIdText) {
    EXPECT_EQ(document::blob_file("/d/outbox", id_n(0xAB), id_n(0x01)),
              stdfs::path("/d/outbox/abababab-abab-abab-abab-abababababab/01010101-0101-0101-0101-010101010101.bin"));
}

TEST(ReadSecret, SizeLimitAndFailures) {
    TempDir dir;
    write_file(dir / "small", 3, 0x41);
    auto small = document::read_secret(dir / "small");
    ASSERT_TRUE(small) << small.error();
    // Three bytes of fill 0x41 come back as hex "414141", so the whole file was read with nothing
    // added.
    EXPECT_EQ(vault_test::to_hex(small->span()), "414141");

    write_file(dir / "empty", 0);
    auto empty = document::read_secret(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);

    // Sparse files of the exact limit and one byte more.
    for (std::uint64_t size : {document::kMaxPlaintextBytes, document::kMaxPlaintextBytes + 1}) {
        // The size goes into the name so the over-limit file can be reused further down for
        // read_secret_framed.
        const auto p = dir / ("big" + std::to_string(size));
        { std::ofstream touch_it(p); }
        stdfs::resize_file(p, size);
        auto r = document::read_secret(p);
        // At exactly kMaxPlaintextBytes the read succeeds and returns the full length; one byte
        // more is refused with E_BLOB_TOO_LARGE, so the limit is inclusive.
        if (size == document::kMaxPlaintextBytes) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), PlatformError("E_BLOB_TOO_LARGE", "vault-core"));
        }
    }

    // A pipe fails at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The three bad inputs are a missing path, a folder and a FIFO; each gives the same E_FS_READ
    // error from the plain and the framed read.
    for (const auto& bad : {dir / "missing", dir.path(), dir / "pipe"}) {
        SCOPED_TRACE(bad);
        auto r = document::read_secret(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_FS_READ", "documento"));
        auto f = document::read_secret_framed(bad, 30, 16);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), PlatformError("E_FS_READ", "documento"));
    }

    // With room around it: zeros, the file's bytes, zeros; the size limit
    // is the file's own.
    auto framed = document::read_secret_framed(dir / "small", 3, 2);
    // With 3 bytes before and 2 after, the 3-byte file gives 3 + 3 + 2 = 8 bytes: "000000", then
    // "414141", then "0000".
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_EQ(vault_test::to_hex(framed->span()), "0000004141410000");
    auto over = document::read_secret_framed(dir / ("big" + std::to_string(document::kMaxPlaintextBytes + 1)), 30, 16);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), PlatformError("E_BLOB_TOO_LARGE", "vault-core"));

    // A buffer big enough for pages of its own: the frame and the file's
    // bytes land in the same places.
    constexpr std::size_t kThreeMib = std::size_t{3} << 20;
    // 3 << 20 is 3,145,728 bytes of 0x43, so the framed buffer must be 30 + 3,145,728 + 16 =
    // 3,145,774 bytes long.
    write_file(dir / "photo", kThreeMib, 0x43);
    auto photo = document::read_secret_framed(dir / "photo", 30, 16);
    ASSERT_TRUE(photo) << photo.error();
    ASSERT_EQ(photo->size(), 30 + kThreeMib + 16);
    const auto bytes = photo->span();
    // The three ranges are checked one by one, so a payload shifted by any offset breaks at least
    // one of them.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 30, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(bytes.begin() + 30, bytes.end() - 16, [](auto b) { return b == 0x43; }));
    EXPECT_TRUE(std::all_of(bytes.end() - 16, bytes.end(), [](auto b) { return b == 0; }));
}

// read_envelope takes a byte limit and, unlike read_secret, does not itself refuse a longer file.
TEST(ReadEnvelope, WholeFileUpToItsLimitAndFsReadOnFailure) {
    TempDir dir;
    write_file(dir / "env", 10, 0x42);
    auto whole = document::read_envelope(dir / "env", 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 10u);
    // A longer file than any envelope: only one byte past the limit is
    // read, enough to be refused for its length and no more.
    auto capped = document::read_envelope(dir / "env", 4);
    ASSERT_TRUE(capped);
    // The call succeeds with five bytes of 0x42, limit plus one, which is enough for the caller to
    // see that the file is longer than 4.
    EXPECT_EQ(vault_test::to_hex(capped->span()), "4242424242");
    write_file(dir / "empty", 0);
    // An empty envelope file is a success with zero bytes, not a read failure.
    auto empty = document::read_envelope(dir / "empty", 10);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The same three unreadable inputs used for read_secret give E_FS_READ here too.
    for (const auto& bad : {dir / "missing", dir.path(), dir / "pipe"}) {
        auto r = document::read_envelope(bad, 10);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), PlatformError("E_FS_READ", "documento")) << bad;
    }
}

// Flushed or not, a write is the same atomic replacement of an owner-only
// file; only whether it outlives a power loss differs.
constexpr document::Durability kDurabilities[] = {document::Durability::Flushed, document::Durability::Scratch};

// Both durabilities run the same steps in their own TempDir: a first write that has to create two
// folder levels, a shorter replacement that proves the old bytes are truncated, and an empty
// replacement that still leaves a file.
TEST(WriteAtomic, CreatesFoldersReplacesAndLeavesNoPart) {
    for (const auto durability : kDurabilities) {
        SCOPED_TRACE(static_cast<int>(durability));
        TempDir dir;
        const auto target = document::blob_file(dir / "outbox", id_n(1), id_n(2));
        ASSERT_TRUE(document::write_atomic(target, Bytes{1, 2, 3}, durability));
        EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
        // 0600 on the new file, whatever the process umask.
        EXPECT_EQ(mode_of(target), 0600u);
        ASSERT_TRUE(document::write_atomic(target, Bytes{9}, durability));
        EXPECT_EQ(read_file(target), Bytes{9});
        ASSERT_TRUE(document::write_atomic(target, Bytes{}, durability));
        EXPECT_EQ(read_file(target), Bytes{});
        EXPECT_TRUE(part_files(dir.path()).empty());

        // A target without extension gets "<name>.part" as its temporary name.
        ASSERT_TRUE(document::write_atomic(dir / "open" / "plain", Bytes{7}, durability));
        EXPECT_EQ(read_file(dir / "open" / "plain"), Bytes{7});
        // The folder created on the way to the target is 0700.
        EXPECT_EQ(mode_of(dir / "open"), 0700u);
        EXPECT_TRUE(part_files(dir.path()).empty());
    }
}

// A 100-byte target of 0x11 is written first, so any later damage shows as a change of length or
// content.
TEST(WriteAtomic, FailureNeverLeavesAHalfWrittenTarget) {
    TempDir dir;
    const auto target = dir / "doc" / "blob.bin";
    ASSERT_TRUE(document::write_atomic(target, Bytes(100, 0x11)));

    // The file system refuses the bytes half-way (file size limit): the
    // target keeps its old content and the partial temporary file goes.
    {
        // The current limit and SIGXFSZ handler are saved; ignoring SIGXFSZ makes a write past
        // RLIMIT_FSIZE fail with an error instead of ending the process.
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // A 150-byte limit lets the 200-byte write go partly through before it fails.
        small.rlim_cur = 150;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = document::write_atomic(target, Bytes(200, 0x22));
        auto scratch = document::write_atomic(target, Bytes(200, 0x22), document::Durability::Scratch);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_FS_WRITE", "documento"));
        ASSERT_FALSE(scratch);
        EXPECT_EQ(scratch.error(), PlatformError("E_FS_WRITE", "documento"));
    }
    // The target still holds its original 100 bytes of 0x11 after both failed writes.
    EXPECT_EQ(read_file(target), Bytes(100, 0x11));
    EXPECT_TRUE(part_files(dir.path()).empty());

    // The parent is a file: no folder can be made.
    write_file(dir / "file", 1);
    // The parent path is a regular file, so creating the folder fails and write_atomic reports
    // E_FS_WRITE instead of writing anywhere else.
    auto r2 = document::write_atomic(dir / "file" / "x.bin", Bytes{1});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), PlatformError("E_FS_WRITE", "documento"));

    // The target is a non-empty folder: the rename fails and the folder stays.
    write_file(dir / "t.bin" / "inner", 1);
    // Renaming a file over a non-empty folder fails; only the failure and the folder's survival
    // are checked, not the error code.
    auto r3 = document::write_atomic(dir / "t.bin", Bytes{1});
    ASSERT_FALSE(r3);
    EXPECT_TRUE(stdfs::is_directory(dir / "t.bin"));
    // The bytes written before the rename failed are not left behind.
    EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(WriteAtomic, RacingWritersToOneTargetInstallOneWholeInput) {
    TempDir dir;
    const auto target = dir / "doc" / "blob.bin";
    // Large enough that the writes of two threads overlap in time.
    const Bytes first(256 * 1024, 0xA1);
    // The two inputs differ in length as well as fill, so a result that mixes them, or has one's
    // length and the other's bytes, matches neither.
    const Bytes second(200 * 1024, 0xB2);
    constexpr int kRounds = 100;
    int torn = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> failed{0};
        // Both threads add to one atomic counter, so a failure in either shows up as a non-zero
        // total.
        std::thread a([&] { failed += document::write_atomic(target, first) ? 0 : 1; });
        std::thread b([&] { failed += document::write_atomic(target, second) ? 0 : 1; });
        a.join();
        b.join();
        ASSERT_EQ(failed.load(), 0) << "round " << round;
        const Bytes got = read_file(target);
        // Torn rounds are counted rather than asserted inside the loop, so all 100 rounds run and
        // the total is reported once.
        if (got != first && got != second) ++torn;
    }
    EXPECT_EQ(torn, 0) << "targets that were neither input";
    EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(WriteAtomic, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    TempDir dir;
    const auto target = dir / "doc" / "blob.bin";
    const auto victim = dir / "victim";
    write_file(victim, 6, 0x56);
    ::chmod(victim.c_str(), 0644);
    stdfs::create_directories(target.parent_path());
    // Links at the name a fixed temporary file would have: to a file, and
    // dangling (which an O_CREAT open would create).
    stdfs::create_symlink(victim, dir / "doc" / "blob.part");
    // A dangling link named "other.part" for the second target; following it would create
    // "planted".
    stdfs::create_symlink(dir / "planted", dir / "doc" / "other.part");

    const Bytes secret(32, 0x5E);
    ASSERT_TRUE(document::write_atomic(target, secret));
    ASSERT_TRUE(document::write_atomic(dir / "doc" / "other.bin", secret));
    EXPECT_EQ(read_file(target), secret);
    EXPECT_EQ(mode_of(target), 0600u);
    // The victim keeps its six 0x56 bytes and its 0644 mode, so the write neither went through the
    // link nor changed the target's permissions.
    EXPECT_EQ(read_file(victim), Bytes(6, 0x56));
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(stdfs::exists(dir / "planted"));
    // The planted link is still there: it was neither replaced nor removed by the write.
    EXPECT_TRUE(stdfs::is_symlink(dir / "doc" / "blob.part"));
}

TEST(WriteAtomic, FilesAreOwnerOnlyAndNewFoldersPrivate) {
    TempDir dir;
    // With umask 022, files and folders made with default modes would be 0644 and 0755; 0600 and
    // 0700 below therefore come from the helper's own modes.
    const mode_t old = ::umask(022);
    const auto target = dir / "tk" / "blobs" / "doc" / "b.bin";
    // A leftover temporary file with wide bits must not widen the result.
    stdfs::create_directories(target.parent_path());
    ::chmod((dir / "tk").c_str(), 0755);
    // A leftover temporary file with 0666 bits at the name a temporary file would take.
    write_file(dir / "tk" / "blobs" / "doc" / "b.part", 5);
    ::chmod((dir / "tk" / "blobs" / "doc" / "b.part").c_str(), 0666);
    ASSERT_TRUE(document::write_atomic(target, Bytes{1}));
    // The result is 0600 even though a 0666 file was already at the temporary name.
    EXPECT_EQ(mode_of(target), 0600u);

    // outbox and d1 do not exist yet, so both are created by write_atomic and must be 0700.
    ASSERT_TRUE(document::write_atomic(dir / "tk" / "outbox" / "d1" / "x.bin", Bytes{1}));
    EXPECT_EQ(mode_of(dir / "tk" / "outbox"), 0700u);
    EXPECT_EQ(mode_of(dir / "tk" / "outbox" / "d1"), 0700u);
    EXPECT_EQ(mode_of(dir / "tk" / "outbox" / "d1" / "x.bin"), 0600u);
    // Existing folders are left as they are.
    EXPECT_EQ(mode_of(dir / "tk"), 0755u);
    ::umask(old);
}

// touch sets the modification time to now and leaves both content and access time alone.
TEST(Touch, SetsModificationTimeOnlyAndNeverCreates) {
    TempDir dir;
    const auto p = dir / "f.bin";
    write_file(p, 4);
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};  // atime 1000, mtime 2000
    // Flag 0 follows links, unlike set_mtime; here the path is a regular file, so it makes no
    // difference.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    const auto before = ::time(nullptr);
    document::touch(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    // One second of slack allows for the clock ticking between reading the time and the call.
    EXPECT_GE(st.st_mtim.tv_sec, before - 1);
    EXPECT_EQ(read_file(p).size(), 4u);

    // On a missing path touch creates no file; no return value is checked.
    document::touch(dir / "missing.bin");
    EXPECT_FALSE(stdfs::exists(dir / "missing.bin"));
}

TEST(RemoveDir, RemovesTreeAndMissingIsSuccess) {
    TempDir dir;
    write_file(dir / "outbox" / "a" / "b.bin", 3);
    // The whole tree, nested folder and file included, goes in one call.
    ASSERT_TRUE(document::remove_dir(dir / "outbox"));
    EXPECT_FALSE(stdfs::exists(dir / "outbox"));
    // Removing a folder that is already gone still succeeds, so repeated removals are harmless.
    ASSERT_TRUE(document::remove_dir(dir / "outbox"));
}

TEST(BlobLists, InterfaceConversion) {
    const std::vector<DocBlob> in = {{"0123ABCD-4567-89EF-0123-456789ABCDEF", 46}, {uuid::format(id_n(2)), 9}};
    // blobs_in accepts the upper-case id text and turns each entry into a BlobRef of id and size,
    // in order.
    auto pairs = document::blobs_in(in);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[1], (BlobRef{id_n(2), 9}));
    auto out = document::blobs_out(*pairs);
    ASSERT_EQ(out.size(), 2u);
    // Going back out gives the id as lowercase text, so the round trip normalizes case.
    EXPECT_EQ(out[0], (DocBlob{"0123abcd-4567-89ef-0123-456789abcdef", 46}));

    // One non-hex character in the middle entry fails the whole conversion with E_ARG; no partial
    // list is returned.
    auto bad = document::blobs_in({in[0], {"0123abcd-4567-89ef-0123-456789abcdeg", 1}, in[1]});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PlatformError("E_ARG", "uuid: hex"));
}

// A cache tree built from (document, file, size, mtime) entries.
struct FileSpec {
    // Byte passed to id_n; its formatted id names the document folder.
    std::uint8_t doc;
    const char* name;
    std::uint64_t size;
    // Absolute seconds, compared against kNow by trim_dir.
    std::int64_t mtime;
};

stdfs::path spec_path(const stdfs::path& cache, const FileSpec& f) {
    return cache / uuid::format(id_n(f.doc)) / f.name;
}

// The mtime is set after the bytes are written, because writing would move it to the current time.
void build(const stdfs::path& cache, const std::vector<FileSpec>& files) {
    for (const auto& f : files) {
        write_file(spec_path(cache, f), f.size);
        set_mtime(spec_path(cache, f), f.mtime);
    }
}

// A fixed "now" given to trim_dir, so every age in the cases is exact and does not depend on the
// clock.
constexpr std::int64_t kNow = 1'700'000'000;

struct TrimCase {
    const char* name;
    std::vector<FileSpec> files;
    std::set<std::uint8_t> keep;
    std::uint64_t max_age;
    std::uint64_t max_bytes;
    // Expected survivors are checked by name, so names are unique within a case.
    std::set<std::string> removed;  // file names
    // Expected {removed_files, freed_bytes, kept_bytes}, in the order the failure message prints
    // them.
    CacheTrimmed result;
};

TEST(TrimDir, ThresholdsAndOrder) {
    const std::uint64_t A = 1000;
    // The size rule removes files oldest first while the total is above max_bytes, then stops at
    // or below the low mark. Case three: 1200 > 1000, a goes (1000), b goes (800 = low), stop;
    // freed 400, kept 800. Case four: 1201, a goes (801, still above 800), b goes (800), stop;
    // freed 401. Case seven: after a, 501 is already low, but with max_age 3 the ages 10 and 4 are
    // too old, so b and c go by age.
    const std::vector<TrimCase> cases = {
        {"age rule below the size limit: only strictly older than A",
         {{1, "old.bin", 10, kNow - 1001}, {1, "edge.bin", 10, kNow - 1000}, {2, "young.bin", 10, kNow - 999},
          {3, "future.bin", 10, kNow + 50}},
         {}, A, 1000, {"old.bin"}, {1, 10, 30}},
        {"kept documents are never removed by age",
         {{1, "kept.bin", 10, kNow - 5000}, {2, "gone.bin", 10, kNow - 5000}},
         {1}, A, 1000, {"gone.bin"}, {1, 10, 10}},
        {"size rule down to exactly 80 percent, then the age rule",
         {{1, "a.bin", 200, kNow - 40}, {2, "b.bin", 200, kNow - 30}, {3, "c.bin", 400, kNow - 20},
          {4, "d.bin", 400, kNow - 10}},
         {}, A, 1000, {"a.bin", "b.bin"}, {2, 400, 800}},
        {"one byte above low keeps the size rule armed",
         {{1, "a.bin", 400, kNow - 40}, {2, "b.bin", 1, kNow - 30}, {3, "c.bin", 800, kNow - 20}},
         {}, A, 1000, {"a.bin", "b.bin"}, {2, 401, 800}},
        {"a total exactly at the limit never arms the size rule",
         {{1, "a.bin", 500, kNow - 20}, {2, "b.bin", 500, kNow - 10}},
         {}, A, 1000, {}, {0, 0, 1000}},
        {"size rule removes young files of others but never kept ones",
         {{1, "kept-old.bin", 1200, kNow - 90}, {2, "other.bin", 100, kNow - 10}},
         {1}, A, 1000, {"other.bin"}, {1, 100, 1200}},
        {"after the size rule stops the age rule still applies",
         {{1, "a.bin", 600, kNow - 5000}, {2, "b.bin", 500, kNow - 10}, {3, "c.bin", 1, kNow - 4}},
         {}, 3, 1000, {"a.bin", "b.bin", "c.bin"}, {3, 1101, 0}},
        {"low is (M / 10) * 8: M = 1009 gives 800, not 807",
         {{1, "a.bin", 300, kNow - 30}, {2, "b.bin", 5, kNow - 20}, {3, "c.bin", 804, kNow - 10}},
         {}, A, 1009, {"a.bin", "b.bin", "c.bin"}, {3, 1109, 0}},
    };
    // Case eight: with M = 1009, low is (1009 / 10) * 8 = 800. From 1109, removing a leaves 809
    // and b leaves 804, both above 800, so c goes too; a low of 807 would have stopped at 804.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto cache = dir / "blobs";
        build(cache, c.files);
        std::set<vault_core::Id> keep;
        // Case keep bytes become the ids whose folders trim_dir must leave alone.
        for (auto k : c.keep) keep.insert(id_n(k));
        auto r = document::trim_dir(cache, keep, kNow, c.max_age, c.max_bytes);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.result) << r->removed_files << " " << r->freed_bytes << " " << r->kept_bytes;
        for (const auto& f : c.files) {
            // Every file listed in the case exists exactly when its name is not in the removed
            // set.
            EXPECT_EQ(stdfs::exists(spec_path(cache, f)), !c.removed.contains(f.name)) << f.name;
        }
    }
}

TEST(TrimDir, FoldersEmptiedAreRemovedOthersStay) {
    TempDir dir;
    const auto cache = dir / "blobs";
    build(cache, {{1, "a.bin", 10, kNow - 5000},
                  {2, "b.bin", 10, kNow - 5000},
                  {2, "young.bin", 10, kNow},
                  {3, "k.bin", 10, kNow - 5000}});
    // A limit of 1 << 20 bytes is far above the 40 bytes present, so only the age rule acts.
    auto r = document::trim_dir(cache, {id_n(3)}, kNow, 1000, 1 << 20);
    ASSERT_TRUE(r);
    // Two old files removed (20 bytes); young.bin and the kept k.bin remain, 20 bytes.
    EXPECT_EQ(*r, (CacheTrimmed{2, 20, 20}));
    // Document 1 lost its only file, so its folder went; document 2 still holds young.bin and
    // stays.
    EXPECT_FALSE(stdfs::exists(cache / uuid::format(id_n(1))));
    EXPECT_TRUE(stdfs::exists(cache / uuid::format(id_n(2)) / "young.bin"));
    EXPECT_TRUE(stdfs::exists(cache / uuid::format(id_n(3)) / "k.bin"));
}

TEST(TrimDir, IgnoresWhatIsNotADocumentFolderFile) {
    TempDir dir;
    const auto cache = dir / "blobs";
    const std::int64_t old = kNow - 100'000;
    write_file(cache / "not-an-id" / "x.bin", 10);
    set_mtime(cache / "not-an-id" / "x.bin", old);
    write_file(cache / "loose.bin", 10);
    set_mtime(cache / "loose.bin", old);
    // A subfolder of a document folder is not a regular file.
    write_file(cache / uuid::format(id_n(1)) / "sub" / "y.bin", 10);
    set_mtime(cache / uuid::format(id_n(1)) / "sub" / "y.bin", old);
    // Links: one to a file, and one named like a document that leads out of
    // the cache. Neither target may be touched.
    write_file(dir / "outside" / "precious.bin", 10);
    set_mtime(dir / "outside" / "precious.bin", old);
    stdfs::create_directories(cache / uuid::format(id_n(2)));
    stdfs::create_symlink(dir / "outside" / "precious.bin", cache / uuid::format(id_n(2)) / "link.bin");
    stdfs::create_directory_symlink(dir / "outside", cache / uuid::format(id_n(3)));

    auto r = document::trim_dir(cache, {}, kNow, 1000, 1 << 20);
    ASSERT_TRUE(r);
    // kept_bytes is 0 as well, so none of these entries is even counted as cache content.
    EXPECT_EQ(*r, (CacheTrimmed{0, 0, 0}));
    EXPECT_TRUE(stdfs::exists(cache / "not-an-id" / "x.bin"));
    EXPECT_TRUE(stdfs::exists(cache / "loose.bin"));
    EXPECT_TRUE(stdfs::exists(cache / uuid::format(id_n(1)) / "sub" / "y.bin"));
    EXPECT_TRUE(stdfs::exists(dir / "outside" / "precious.bin"));
    EXPECT_TRUE(stdfs::is_symlink(cache / uuid::format(id_n(2)) / "link.bin"));
}

TEST(TrimDir, MissingCacheIsZeroAndUnlistableIsAnError) {
    TempDir dir;
    // A cache folder that does not exist is an empty cache: success with all counters zero.
    auto missing = document::trim_dir(dir / "blobs", {}, kNow, 1, 1);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (CacheTrimmed{0, 0, 0}));

    write_file(dir / "blobs", 1);  // a file where the folder should be
    // A regular file at the cache path cannot be listed and is reported as E_FS_READ.
    auto bad = document::trim_dir(dir / "blobs", {}, kNow, 1, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PlatformError("E_FS_READ", "documento"));
}

}  // namespace
}  // namespace vault_platform
