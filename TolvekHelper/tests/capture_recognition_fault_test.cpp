// Recognition when memory runs out half-way through a call: the worker, its
// place in the pool and its descriptors are given back, the call is a reader
// failure, and later calls are served as before. The failure is injected by
// this program's own allocation functions, which fail one chosen allocation
// on the calling thread; the worker is a script that speaks the protocol.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "TolvekHelper/capture/recognition.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace {

// The next allocation of at least this many bytes on this thread fails; 0
// for none.
thread_local std::size_t failNextOfAtLeast = 0;

void* allocate(std::size_t n) {
    if (failNextOfAtLeast != 0 && n >= failNextOfAtLeast) {
        failNextOfAtLeast = 0;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The buffer each call reads its worker's messages into: the first large
// allocation of a start, and of a call on a worker already started.
constexpr std::size_t kInboxBytes = 1 << 16;

// Ready, then an empty text for every job.
fs::path scriptedWorker(const fs::path& dir) {
    return test::workerScript(dir, "worker",
                              "frame(b'R\\1')\n"
                              "while s.recv(8):\n"
                              "    frame(b'T\\0' + struct.pack('>II', 0, 0))\n");
}

TEST(RecognitionOutOfMemory, TheWorkerAndItsPlaceAreGivenBack) {
    test::ScratchDir dir;
    std::ofstream(dir.path() / "page.png") << "read by nobody";
    RecognitionLimits limits;
    limits.workers = 1;  // a place that never came back would end recognition here
    RecognitionPool::Options options{scriptedWorker(dir.path()), limits};
    options.activity = nullptr;
    RecognitionPool pool(options);
    const fs::path page = dir.path() / "page.png";
    ASSERT_TRUE(pool.recognize(page, 0, "full").has_value());
    pool.cancelAll();
    const std::size_t descriptors = test::openDescriptors();

    // While a worker starts, and while one already started reads.
    for (const bool warm : {false, true, false, true}) {
        SCOPED_TRACE(warm ? "reading" : "starting");
        if (warm) {
            pool.warmUp();
            ASSERT_EQ(pool.workers().size(), 1u);
        }
        failNextOfAtLeast = kInboxBytes;
        EXPECT_EQ(pool.recognize(page, 0, "full").error().code, "E_OCR");
        EXPECT_EQ(failNextOfAtLeast, 0u) << "nothing failed";
        failNextOfAtLeast = 0;
        EXPECT_TRUE(pool.workers().empty());
        EXPECT_EQ(test::zombies().size(), 0u);
        EXPECT_EQ(test::openDescriptors(), descriptors);
    }
    const auto read = pool.recognize(page, 0, "full");
    ASSERT_TRUE(read.has_value()) << read.error().code;
    EXPECT_TRUE(read->pages.empty());
    EXPECT_EQ(pool.workers().size(), 1u);
}

}  // namespace
}  // namespace tolvek
