// What the canonical encoder and decoder leave in, and ask of, the ordinary
// heap. This program replaces the global allocation functions so that it can
// look into every block the moment it is freed, and see how large the
// blocks it hands out are.

#include "vault-core/src/canon/canon.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// A marker that stands for key material written into an encoder.
constexpr std::uint8_t kMarker[32] = {0x5E, 0xC7, 0x31, 0x9A, 0x44, 0xD0, 0x0B, 0x7F, 0xE2, 0x18, 0x66,
                                      0xAB, 0x3C, 0x91, 0x05, 0xF4, 0x2D, 0x88, 0x7A, 0xC3, 0x10, 0x59,
                                      0xBE, 0x6F, 0x01, 0xDA, 0x93, 0x27, 0x4E, 0xB5, 0x7C, 0xE9};

std::atomic<bool> g_watch{false};
std::atomic<int> g_freed_with_marker{0};
std::atomic<std::size_t> g_largest_alloc{0};

void inspect_freed(void* p, std::size_t n) noexcept {
    if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (std::search(b, b + n, std::begin(kMarker), std::end(kMarker)) != b + n) g_freed_with_marker.fetch_add(1);
}

struct Watch {
    Watch() {
        g_freed_with_marker = 0;
        g_largest_alloc = 0;
        g_watch = true;
    }
    ~Watch() { g_watch = false; }
};

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (g_watch.load(std::memory_order_relaxed)) {
        std::size_t prev = g_largest_alloc.load();
        while (n > prev && !g_largest_alloc.compare_exchange_weak(prev, n)) {
        }
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr) inspect_freed(p, malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
    inspect_freed(p, n);
    std::free(p);
}

namespace vault_core::canon {
namespace {

const std::span<const std::uint8_t> marker(kMarker);
const std::array<std::uint8_t, 32> marker_array = [] {
    std::array<std::uint8_t, 32> a{};
    std::copy(std::begin(kMarker), std::end(kMarker), a.begin());
    return a;
}();

// Written early, then pushed through several regrowths by later writes.
Encoder encoder_holding_marker(bool record_error) {
    auto e = Encoder::message_v1("tk1/seal/cc-device");
    e.bytes(marker_array).vbytes(marker);
    std::vector<std::uint8_t> filler(5000, 0x11);
    for (int i = 0; i < 4; ++i) e.vbytes(filler);
    if (record_error) e.str(std::string("\0", 1));
    return e;
}

TEST(CanonMemory, DetectorSeesAnOrdinaryBufferFreedWithTheMarker) {
    Watch w;
    { std::vector<std::uint8_t> plain(marker.begin(), marker.end()); }
    EXPECT_EQ(g_freed_with_marker.load(), 1);
}

TEST(CanonMemory, FinishSecretLeavesNoCopyInFreedMemory) {
    for (bool with_error : {false, true}) {
        Watch w;
        auto out = encoder_holding_marker(with_error).finish_secret();
        EXPECT_EQ(out.has_value(), !with_error);
        EXPECT_EQ(g_freed_with_marker.load(), 0) << (with_error ? "error path" : "success path");
    }
}

TEST(CanonMemory, ReleasedEncoderLeavesNoCopyInFreedMemory) {
    Watch w;
    { auto e = encoder_holding_marker(false); }
    EXPECT_EQ(g_freed_with_marker.load(), 0);
}

TEST(CanonMemory, ForgedArrayCountOverShortInputIsTruncated) {
    std::vector<std::uint8_t> input = {0xFF, 0xFF, 0x00, 0x01, 0x02};
    Watch w;
    Decoder d(input);
    auto got = d.arr([](Decoder& x) { return x.u8(); }, [](std::uint8_t v) { return std::array<std::uint8_t, 1>{v}; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), VaultError::CanonTruncated);
    EXPECT_LE(g_largest_alloc.load(), Decoder::kMaxArrayReserve);
}

}  // namespace
}  // namespace vault_core::canon
