// The data root, its private folders and files, and the rules by which paths
// coming back from the web application are accepted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "TolvekHelper/shell/files.hpp"
#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns an EnvLookup over a fixed map, so rootFor sees only the variables a case lists. A name
// missing from the map reads as nullopt. The case that sets TK_DATA_DIR to "" checks that an empty
// value falls back to the default root, just as an unset one does.
EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Uses lstat, so a symlink reports its own mode, not its target's. The 07777 mask keeps the
// setuid, setgid and sticky bits, so an expected 0700 also requires those bits to be clear.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(HelperFiles, Root) {
    // Captured because a relative TK_DATA_DIR is resolved against the working directory, for
    // example "rel/data" becomes cwd/rel/data.
    const fs::path cwd = fs::current_path();
    // The cases trace these rules. An absolute TK_DATA_DIR is used as it is. An empty one falls
    // back to HOME/.local/share. An absolute XDG_DATA_HOME replaces HOME/.local/share, and a
    // relative one is ignored. The folder is named "Tolvekara-prod" unless dev is set, in which
    // case it is "Tolvekara".
    struct Case {
        std::map<std::string, std::string> env;
        bool dev;
        fs::path root;
    } cases[] = {
        {{{"TK_DATA_DIR", "/srv/tk"}, {"HOME", "/home/u"}}, false, "/srv/tk"},
        {{{"TK_DATA_DIR", "rel/data"}}, false, cwd / "rel/data"},
        {{{"TK_DATA_DIR", "~/x"}}, false, cwd / "~/x"},  // no tilde expansion
        {{{"TK_DATA_DIR", ""}, {"HOME", "/home/u"}}, false, "/home/u/.local/share/Tolvekara-prod"},
        {{{"HOME", "/home/u"}}, true, "/home/u/.local/share/Tolvekara"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/xdg"}}, true, "/data/xdg/Tolvekara"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, false, "/home/u/.local/share/Tolvekara-prod"},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperFiles::rootFor(envOf(c.env), c.dev), c.root);
    // Only an exact, case-sensitive "--dev" counts, at any position including the first.
    // Look-alikes such as "--dev=1", "-dev" and "--DEV" do not.
    EXPECT_TRUE(HelperMode::devIn({"/usr/bin/tolvek-helper", "--dev"}));
    EXPECT_TRUE(HelperMode::devIn({"--dev"}));
    EXPECT_FALSE(HelperMode::devIn({"tolvek-helper", "--dev=1", "-dev", "--DEV"}));
}

TEST(HelperFiles, FoldersAreMadePrivate) {
    TempDir t;
    const fs::path root = t.path() / "root";
    // A fresh root: every level is made, each 0700, whatever the umask.
    mode_t old = ::umask(0);
    auto capture = HelperFiles::dirUnder(root, "tmp/capture");
    ::umask(old);
    ASSERT_TRUE(capture);
    EXPECT_EQ(*capture, root / "tmp/capture");
    // Checks the root and the middle level as well as the leaf.
    for (const auto& p : {root, root / "tmp", root / "tmp/capture"}) EXPECT_EQ(modeOf(p), 0700u) << p;

    // An existing folder with wider permissions is tightened.
    fs::create_directories(root / "cd");
    fs::permissions(root / "cd", fs::perms(0755));
    ASSERT_TRUE(HelperFiles::dirUnder(root, "cd"));
    EXPECT_EQ(modeOf(root / "cd"), 0700u);

    // A file in the way is an error, not a folder.
    touch(root / "blocked");
    // A regular file at "blocked" makes dirUnder fail rather than replace the file.
    EXPECT_FALSE(HelperFiles::dirUnder(root, "blocked/inner"));
}

TEST(HelperFiles, PrepareMakesTheFoldersAndClearsTemp) {
    TempDir t;
    const fs::path root = t.path() / "data";
    // Puts a file inside tmp/open so prepareUnder has to remove a non-empty tmp tree, not just an
    // empty folder.
    ASSERT_TRUE(HelperFiles::dirUnder(root, "tmp/open"));
    touch(root / "tmp/open/plain.pdf");
    ASSERT_TRUE(HelperFiles::prepareUnder(root));
    EXPECT_EQ(modeOf(root / "tk"), 0700u);
    EXPECT_EQ(modeOf(root / "cd"), 0700u);
    EXPECT_FALSE(fs::exists(root / "tmp"));
    // Without "tmp" there is nothing to do.
    EXPECT_TRUE(HelperFiles::clearTempUnder(root));
    EXPECT_TRUE(fs::exists(root / "tk"));
    // A root that cannot be made fails.
    touch(t.path() / "file");
    EXPECT_FALSE(HelperFiles::prepareUnder(t.path() / "file" / "data"));
}

// The target starts at 0644, so the 0600 result shows the mode is set on replacement, not only on
// creation. The bytes include 0 and 255 to show binary content passes through unchanged.
TEST(HelperFiles, WritePrivateReplacesAtomicallyWithMode0600) {
    TempDir t;
    const fs::path f = t.path() / "key.bin";
    touch(f);
    fs::permissions(f, fs::perms(0644));
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
    ASSERT_TRUE(HelperFiles::writePrivate(bytes, f));
    EXPECT_EQ(modeOf(f), 0600u);
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
    // Nothing but the target is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
    // A write that cannot happen leaves the old file and no temporary one.
    EXPECT_FALSE(HelperFiles::writePrivate(bytes, t.path() / "missing" / "key.bin"));
    // Skipped for root, because root ignores directory permissions. A 0500 folder blocks creating
    // the temporary file, and 0700 is restored before the size check so TempDir can clean up. The
    // size check proves the original 5 bytes survived.
    if (::geteuid() != 0) {
        fs::permissions(t.path(), fs::perms(0500));
        EXPECT_FALSE(HelperFiles::writePrivate(std::vector<std::uint8_t>{9}, f));
        fs::permissions(t.path(), fs::perms(0700));
        EXPECT_EQ(fs::file_size(f), bytes.size());
    }
}

// The cases show how a path is judged. Lexical "." and "sub/.." are resolved. A file that does not
// exist yet is still accepted. The folder itself, with or without a trailing slash, is not a child
// of itself. An empty path is refused.
TEST(HelperFiles, DirectChild) {
    TempDir t;
    const fs::path capture = t.path() / "tmp/capture";
    fs::create_directories(capture / "sub");
    fs::create_directories(t.path() / "tmp/open");
    touch(capture / "a.jpg");
    touch(t.path() / "tmp/open/b.pdf");
    // A link inside capture that points into tmp/open.
    fs::create_symlink(t.path() / "tmp/open/b.pdf", capture / "link.pdf");
    const std::string c = capture.string();
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {c + "/a.jpg", true},
        {c + "/not-yet-written.jpg", true},
        {c + "/./a.jpg", true},
        {c + "/sub/a.jpg", false},
        {c, false},
        {c + "/", false},
        {c + "/../open/b.pdf", false},
        {c + "/sub/../a.jpg", true},
        {c + "/link.pdf", false},  // judged by where the link points
        {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(HelperFiles::isDirectChild(k.path, capture), k.ok) << k.path;
    // A relative path is taken from the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory is process-wide, so it is restored after the two relative checks to
    // keep other tests unaffected.
    fs::current_path(capture);
    EXPECT_TRUE(HelperFiles::isDirectChild("a.jpg", capture));
    EXPECT_FALSE(HelperFiles::isDirectChild("sub/a.jpg", capture));
    fs::current_path(cwd);
}

// The cases show that only root/tk/outbox/<one folder>/blob.bin is accepted. The name match is
// exact and case-sensitive. There must be exactly one folder level, with no ".." and no suffix
// such as ".part".
TEST(HelperFiles, OutboxBlob) {
    TempDir t;
    const fs::path root = t.path();
    const std::string o = (root / "tk/outbox").string();
    fs::create_directories(o + "/doc");
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {o + "/doc/blob.bin", true},
        {o + "/blob.bin", false},
        {o + "/doc/blob.BIN", false},
        {o + "/doc/deeper/blob.bin", false},
        {o + "/doc/../blob.bin", false},
        {o + "/doc/blob.bin.part", false},
        {o + "/../blobs/doc/blob.bin", false},
    };
    for (const auto& k : cases) EXPECT_EQ(HelperFiles::isOutboxBlobUnder(k.path, root), k.ok) << k.path;
}

}  // namespace
}  // namespace tolvek
