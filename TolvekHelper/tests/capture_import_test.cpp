// Capture import over real uploads made by the inputs script: kinds told by
// their leading bytes, the size limit at its exact boundary, private files
// with fresh names, and photos re-encoded upright without their metadata.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/import.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"

namespace tolvek {
namespace {

using test::captureInput;
using test::readBytes;
using Bytes = std::vector<std::uint8_t>;

// Copies each character of `text` into a byte vector, without a terminating zero, so bodies can be
// written as string literals.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Stands in for the host's folder lookup: creates root/tmp/capture (0700)
// and counts how often it was asked.
struct Folder {
    // Scratch directory under which every lookup creates tmp/capture; set from the fixture's
    // ScratchDir.
    std::filesystem::path root;
    // Raised once per call of a lookup made by `lookup()`, so a test can prove an import refused
    // its body before it asked for the folder.
    int asked = 0;
    // The returned callable captures `this`, so this Folder must outlive every import that uses
    // it. Each call creates the directory (which also succeeds when it already exists), sets its
    // mode, and returns the first error_code it meets.
    CaptureFolder lookup() {
        return [this]() -> std::expected<std::filesystem::path, std::error_code> {
            ++asked;
            auto dir = root / "tmp" / "capture";
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) return std::unexpected(ec);
            // Set after creation so the folder ends up exactly owner_all (0700) whatever the
            // umask; EveryImportIsANewPrivateFile checks that mode.
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            if (ec) return std::unexpected(ec);
            return dir;
        };
    }
    // The same path `lookup()` builds, computed here without raising `asked`.
    std::filesystem::path dir() const { return root / "tmp" / "capture"; }
    // Counts the folder's entries, temporary files included; gives 0 when no lookup has created
    // the folder yet.
    std::size_t files() const {
        if (!std::filesystem::exists(dir())) return 0;
        // Counts entries as the distance from the first to the default-constructed end iterator.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir()), {}));
    }
};

// `scratch` is declared before `folder`, so it is constructed first and `folder` can take its path
// in its initializer.
class CaptureImport : public ::testing::Test {
protected:
    test::ScratchDir scratch;
    Folder folder{scratch.path()};

    // Runs one import that must fail and returns its PlatformError, so a refusal can be checked
    // with one EXPECT_EQ.
    PlatformError refusal(const Bytes& body) {
        auto r = importCapture(body, folder.lookup());
        EXPECT_FALSE(r.has_value());
        // Returned when the import succeeded or failed with an error_code; in both cases an
        // expectation has already recorded the failure.
        const PlatformError none("", "");
        if (r) return none;
        // The error is a variant of PlatformError and std::error_code; file-system failures arrive
        // as the latter, as FileSystemFailuresArePassedOnUnchanged shows.
        EXPECT_TRUE(std::holds_alternative<PlatformError>(r.error()));
        return std::holds_alternative<PlatformError>(r.error()) ? std::get<PlatformError>(r.error()) : none;
    }
};

TEST_F(CaptureImport, SizeLimitHoldsAtItsExactBoundary) {
    // An empty body is refused with E_FS_READ, not E_BLOB_TYPE.
    EXPECT_EQ(refusal({}), PlatformError::Vault("E_FS_READ", "documento"));

    // One byte over the limit and starting with the PDF magic, so only its size can be the reason
    // for the refusal.
    Bytes over(tkMaxBlobBytes + 1, 'x');
    // Five characters of the literal, without its terminating zero.
    std::copy_n("%PDF-", 5, over.begin());
    EXPECT_EQ(refusal(over), PlatformError::Vault("E_BLOB_TOO_LARGE", "documento"));
    // Refused before the capture folder is even looked up.
    EXPECT_EQ(folder.asked, 0);

    // Exactly tkMaxBlobBytes bytes, still a PDF: accepted, so the limit includes its own value.
    over.pop_back();
    auto stored = importCapture(over, folder.lookup());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size, static_cast<std::int64_t>(tkMaxBlobBytes));
    EXPECT_EQ(std::filesystem::file_size(stored->path), tkMaxBlobBytes);
}

TEST_F(CaptureImport, KindIsToldByLeadingBytesOnly) {
    const Bytes zipHeader{0x50, 0x4B, 0x03, 0x04};
    auto zipWith = [&](std::string_view rest) {
        Bytes b = zipHeader;
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes body;
        const char* contentType;  // nullptr: refused with E_BLOB_TYPE
        const char* extension;
    };
    // A PDF needs "%PDF-" with its dash. A pass needs the full four-byte zip header and
    // "pass.json" anywhere after it. Image magic over bytes that do not decode is refused just
    // like plain text.
    const Case cases[] = {
        {"pdf with anything after the dash", bytesOf("%PDF-not really a pdf"), "application/pdf", ".pdf"},
        {"pdf magic without the dash", bytesOf("%PDF1.7 ..."), nullptr, nullptr},
        {"zip holding pass.json in stored data", zipWith("....data pass.json more"), "application/vnd.apple.pkpass",
         ".pkpass"},
        {"zip without pass.json", zipWith("manifest.json signature"), nullptr, nullptr},
        {"pass.json without a zip header", bytesOf("PK\x03 pass.json"), nullptr, nullptr},
        {"jpeg magic over garbage", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5}, nullptr, nullptr},
        {"png magic over garbage", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}, nullptr, nullptr},
        {"plain text", bytesOf("hello"), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each case, so a refusal is shown to leave no file behind, not even a
        // partial one.
        const auto before = folder.files();
        auto r = importCapture(c.body, folder.lookup());
        if (!c.contentType) {
            ASSERT_FALSE(r.has_value());
            // std::get throws if the error holds an error_code, which also fails the case.
            EXPECT_EQ(std::get<PlatformError>(r.error()), PlatformError::Vault("E_BLOB_TYPE", "documento"));
            EXPECT_EQ(folder.files(), before);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->contentType, c.contentType);
        EXPECT_TRUE(r->path.ends_with(c.extension));
        // PDFs and passes are stored byte for byte, unlike images, which are re-encoded.
        EXPECT_EQ(readBytes(r->path), c.body);  // stored exactly as received
        EXPECT_EQ(r->size, static_cast<std::int64_t>(c.body.size()));
    }
}

TEST_F(CaptureImport, EveryImportIsANewPrivateFile) {
    const Bytes body = bytesOf("%PDF-1.4 same bytes");
    auto a = importCapture(body, folder.lookup());
    auto b = importCapture(body, folder.lookup());
    ASSERT_TRUE(a && b);
    // Identical bodies still get two names, so a name never comes from the content.
    EXPECT_NE(a->path, b->path);
    // A lowercase version-4 UUID (the fixed '4' and a variant nibble of 8 to b) followed by the
    // extension.
    const std::regex name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.pdf");
    for (const auto& doc : {*a, *b}) {
        const std::filesystem::path p(doc.path);
        EXPECT_TRUE(p.is_absolute());
        EXPECT_EQ(p.parent_path(), folder.dir());
        EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p.filename();
        struct stat st {};
        ASSERT_EQ(::stat(doc.path.c_str(), &st), 0);
        // Only the permission bits are compared: read and write for the owner, nothing for anyone
        // else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat dirSt {};
    ASSERT_EQ(::stat(folder.dir().c_str(), &dirSt), 0);
    EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
    // Nothing but the two captures: no temporary file is left behind.
    EXPECT_EQ(folder.files(), 2u);
}

TEST_F(CaptureImport, FileSystemFailuresArePassedOnUnchanged) {
    const Bytes body = bytesOf("%PDF-1.4");
    // A lookup that fails: its error_code comes back unchanged, not mapped to a PlatformError.
    auto noFolder = importCapture(body, [] {
        return std::expected<std::filesystem::path, std::error_code>(
            std::unexpected(std::make_error_code(std::errc::permission_denied)));
    });
    ASSERT_FALSE(noFolder.has_value());
    EXPECT_EQ(std::get<std::error_code>(noFolder.error()), std::make_error_code(std::errc::permission_denied));

    // A "folder" that is a regular file: the write itself fails.
    const auto notADir = scratch.path() / "file";
    { std::ofstream(notADir) << "x"; }
    // The lookup succeeds but names a regular file, so creating a file inside it fails with
    // ENOTDIR.
    auto r = importCapture(body, [&] { return std::expected<std::filesystem::path, std::error_code>(notADir); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<std::error_code>(r.error()), std::make_error_code(std::errc::not_a_directory));
}

// The stored JPEG decoded at full size, to look at its pixels.
Image stored(const PickedDocument& doc) {
    // The limit 100000 is far above any side used here (at most 2500), so the stored size is what
    // is seen.
    auto im = decodeThumbnail(readBytes(doc.path), 100000);
    EXPECT_TRUE(im.has_value());
    return im ? *im : Image{};
}

// Rows are taken as three bytes per pixel; the loose thresholds leave room for JPEG loss.
bool reddish(const Image& im, int x, int y) {
    const auto* p = im.row(y) + x * 3;
    return p[0] > 200 && p[1] < 80 && p[2] < 80;
}

// Orientation 6 turns the 4000 x 3000 photo into 3000 x 4000; fitting the long side to 2500 scales
// by 0.625, so 3000 becomes 1875.
TEST_F(CaptureImport, PhotosBecomeUprightJpegsWithoutMetadata) {
    // 4000 x 3000 recorded with orientation 6: stored 1875 x 2500, upright.
    auto photo = importCapture(readBytes(captureInput("photo_o6.jpg")), folder.lookup());
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->contentType, "image/jpeg");
    EXPECT_TRUE(photo->path.ends_with(".jpg"));
    const Bytes jpeg = readBytes(photo->path);
    EXPECT_EQ(photo->size, static_cast<std::int64_t>(jpeg.size()));
    const std::string_view exif("Exif");
    // No "Exif" bytes anywhere means no EXIF segment was carried into the re-encoded file.
    EXPECT_EQ(std::search(jpeg.begin(), jpeg.end(), exif.begin(), exif.end()), jpeg.end());
    Image im = stored(*photo);
    EXPECT_EQ(im.width, 1875);
    EXPECT_EQ(im.height, 2500);
    // The block drawn at the stored top-left now lies top-right.
    EXPECT_TRUE(reddish(im, im.width - 20, 20));
    EXPECT_FALSE(reddish(im, 20, 20));

    // A small PNG with transparency keeps its size; transparent turns white.
    auto png = importCapture(readBytes(captureInput("alpha.png")), folder.lookup());
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->contentType, "image/jpeg");
    Image small = stored(*png);
    // 60 x 40 is below the size limit, so it is not resized.
    EXPECT_EQ(small.width, 60);
    EXPECT_EQ(small.height, 40);
    const auto* left = small.row(20) + 5 * 3;
    // At x=5 the source is transparent: all three channels above 240, that is, near white.
    EXPECT_GT(std::min({left[0], left[1], left[2]}), 240);
    const auto* right = small.row(20) + 50 * 3;
    // At x=50 the source is opaque blue: high blue, low red.
    EXPECT_GT(right[2], 200);
    EXPECT_LT(right[0], 60);
}

TEST_F(CaptureImport, OversizedDecodesAreRefusedAsNoImage) {
    for (const char* name : {"bomb_huge.png", "claims_gigapixel.jpg"}) {
        SCOPED_TRACE(name);
        // Decodes that would be too large are refused with the same code as an unknown kind.
        EXPECT_EQ(refusal(readBytes(captureInput(name))), PlatformError::Vault("E_BLOB_TYPE", "documento"));
    }
}

}  // namespace
}  // namespace tolvek
