// The image library behind capture and reading: every EXIF orientation,
// colour models turned into RGB, and decompression bombs decoded in bounded
// memory or refused before any pixel.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "TolvekHelper/capture/image.hpp"
#include "TolvekHelper/capture/import.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace tolvek {
namespace {

using test::captureInput;
using test::readBytes;

const std::uint8_t* px(const Image& im, int x, int y) { return im.row(y) + x * 3; }
bool red(const std::uint8_t* p) { return p[0] > 200 && p[1] < 90 && p[2] < 90; }
bool white(const std::uint8_t* p) { return p[0] > 230 && p[1] > 230 && p[2] > 230; }

TEST(CaptureImage, EveryOrientationIsTurnedUpright) {
    // A 40 x 20 picture with a red block in its stored top-left corner.
    enum Corner { TL, TR, BR, BL };
    struct Case {
        const char* file;
        int width, height;
        Corner block;
    };
    const Case cases[] = {
        {"orient_1.jpg", 40, 20, TL}, {"orient_2.jpg", 40, 20, TR}, {"orient_3.jpg", 40, 20, BR},
        {"orient_4.jpg", 40, 20, BL}, {"orient_5.jpg", 20, 40, TL}, {"orient_6.jpg", 20, 40, TR},
        {"orient_7.jpg", 20, 40, BR}, {"orient_8.jpg", 20, 40, BL}, {"orient_8.png", 20, 40, BL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto im = decodeThumbnail(readBytes(captureInput(c.file)), 2500);
        ASSERT_TRUE(im.has_value());
        EXPECT_EQ(im->width, c.width);
        EXPECT_EQ(im->height, c.height);
        const int xs[] = {2, c.width - 3, c.width - 3, 2};
        const int ys[] = {2, 2, c.height - 3, c.height - 3};
        for (int k = 0; k < 4; ++k) {
            const auto* p = px(*im, xs[k], ys[k]);
            EXPECT_EQ(red(p), k == c.block) << "corner " << k;
            if (k != c.block) {
                EXPECT_TRUE(white(p)) << "corner " << k;
            }
        }
    }
}

TEST(CaptureImage, ColourModelsBecomeRgb) {
    auto cmyk = decodeThumbnail(readBytes(captureInput("cmyk.jpg")), 2500);
    ASSERT_TRUE(cmyk.has_value());
    const auto* blue = px(*cmyk, 30, 20);
    EXPECT_LT(blue[0], 40);
    EXPECT_LT(blue[1], 40);
    EXPECT_GT(blue[2], 200);

    auto palette = decodeThumbnail(readBytes(captureInput("palette.png")), 2500);
    ASSERT_TRUE(palette.has_value());
    EXPECT_TRUE(red(px(*palette, 3, 10)));
    const auto* lime = px(*palette, 25, 10);
    EXPECT_GT(lime[1], 200);
    EXPECT_LT(lime[0], 40);

    auto grey = decodeThumbnail(readBytes(captureInput("grey16.png")), 2500);
    ASSERT_TRUE(grey.has_value());
    const auto* top = px(*grey, 10, 0);
    const auto* bottom = px(*grey, 10, 19);
    EXPECT_EQ(top[0], top[1]);
    EXPECT_EQ(top[1], top[2]);
    EXPECT_LT(top[0], 20);      // gradient from black
    EXPECT_GT(bottom[0], 235);  // to white
}

TEST(CaptureImage, ScalingKeepsTheLongestSideAtTheLimit) {
    auto im = decodeThumbnail(readBytes(captureInput("text_page.png")), 1000);
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->height, 1000);
    EXPECT_EQ(im->width, 773);  // 1700 x 2200 brought to 1000 on its longest side
    auto jpeg = decodeThumbnail(readBytes(captureInput("photo_o6.jpg")), 600);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->width, 450);
    EXPECT_EQ(jpeg->height, 600);
}

// Runs `measure` in a forked child and hands back the figure it returns;
// -1 when the child could not report one. A child, so that what it allocates
// and its peaks are its own.
long inChild(const std::function<long()>& measure) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const long figure = measure();
        (void)!::write(fds[1], &figure, sizeof figure);
        ::_exit(0);
    }
    ::close(fds[1]);
    long figure = -1;
    if (::read(fds[0], &figure, sizeof figure) != sizeof figure) figure = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return figure;
}

// Peak resident memory of a child process that decodes the file, in KiB
// above what it had when it started.
long childPeakGrowthKiB(const std::filesystem::path& file, int maxPx) {
    const auto bytes = readBytes(file);
    return inChild([&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto im = decodeThumbnail(bytes, maxPx);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        return im ? after.ru_maxrss - before.ru_maxrss : -2;
    });
}

TEST(CaptureImage, BombsAreDecodedInBoundedMemoryOrRefused) {
    // 6000 x 6000: the whole bitmap would take 108 MB as RGB; decoding keeps
    // only the 2500 x 2500 result (19 MB) and a row.
    const long growth = childPeakGrowthKiB(captureInput("bomb_6000.png"), 2500);
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 60 * 1024) << growth;

    // Claims past the pixel limit are refused from their headers alone.
    for (const char* name : {"bomb_huge.png", "claims_gigapixel.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeThumbnail(readBytes(captureInput(name)), 2500).has_value());
    }
}

// How far the peak of a child process's address space (VmPeak) rose while
// it ran `work`, in KiB. Address space, not resident memory: an allocation
// that is never touched costs no resident page but is still the agent's to
// give.
long childAddressSpaceGrowthKiB(const std::function<void()>& work) {
    const auto peak = [] { return static_cast<long>(test::statusKiB(0, "VmPeak:")); };
    return inChild([&] {
        const long before = peak();
        work();
        return peak() - before;
    });
}

TEST(CaptureImage, SizesDeclaredPastTheBytesAreRefusedBeforeAnythingIsAllocated) {
    // An eXIf chunk claiming 2 GB - 1 in a PNG of 320 bytes (libpng allocates
    // an eXIf chunk's declared length before reading it), a text chunk
    // claiming 64 KiB, an APP1 segment claiming 65533 bytes.
    for (const char* name : {"exif_huge.png", "text_past_end.png", "app1_past_end.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeThumbnail(readBytes(captureInput(name)), 2500).has_value());
    }
    // Uploaded, the eXIf PNG is refused as no picture, and the process that
    // imported it asked for no more memory than a small picture costs.
    const auto upload = readBytes(captureInput("exif_huge.png"));
    test::ScratchDir folder;
    const long growth = childAddressSpaceGrowthKiB([&] {
        auto stored = importCapture(upload, [&]() -> std::expected<std::filesystem::path, std::error_code> {
            return folder.path();
        });
        const auto* refused = stored ? nullptr : std::get_if<PlatformError>(&stored.error());
        if (!refused || refused->code != "E_BLOB_TYPE") ::_exit(1);
    });
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 16 * 1024) << growth;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(CaptureImage, PngsCutShortAreRefused) {
    // The interlaced one is decoded whole; a cut inside its pixel data stops
    // libpng mid-image, and the sanitizer build's leak check sees whatever
    // that leaves behind.
    for (const char* name : {"interlaced.png", "palette.png"}) {
        SCOPED_TRACE(name);
        auto bytes = readBytes(captureInput(name));
        ASSERT_TRUE(decodeThumbnail(bytes, 2500).has_value());
        // Cut halfway through the first pixel data chunk.
        static constexpr std::string_view idat = "IDAT";
        const auto at = std::search(bytes.begin(), bytes.end(), idat.begin(), idat.end());
        ASSERT_NE(at, bytes.end());
        const auto length = static_cast<std::size_t>(at[-2]) << 8 | at[-1];
        bytes.resize(static_cast<std::size_t>(at - bytes.begin()) + 4 + length / 2);
        EXPECT_FALSE(decodeThumbnail(bytes, 2500).has_value());
    }
}

TEST(CaptureImage, TurnsAndLowerPart) {
    Image im = Image::blank(4, 2);
    im.row(0)[0] = 0;  // a dark top-left pixel (red channel)
    struct Case {
        int degrees, width, height, x, y;
    };
    for (const Case c : {Case{0, 4, 2, 0, 0}, Case{90, 2, 4, 1, 0}, Case{180, 4, 2, 3, 1}, Case{270, 2, 4, 0, 3},
                         Case{45, 4, 2, 0, 0}}) {
        SCOPED_TRACE(c.degrees);
        Image t = turned(im, c.degrees);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
        EXPECT_EQ(t.row(c.y)[c.x * 3], 0);
    }
    Image tall = Image::blank(3, 10);
    auto low = lowerPart(tall, 0.6);
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->height, 4);  // rows 6 to 9
    EXPECT_EQ(low->width, 3);
    EXPECT_FALSE(lowerPart(Image::blank(3, 0), 0.6).has_value());
}

}  // namespace
}  // namespace tolvek
