// Blob-sized secrets in pages of their own: exact length between guard
// pages, kept out of core dumps, locked where allowed, wiped before the pages
// go back, and memory the system refuses is an error, not the end of the
// process, wherever a secret's size comes from outside. What the kernel says
// about the pages is read from /proc/self/smaps.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/src/crypto/big_buffer.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/secret.hpp"

namespace {

// The bytes whose unmapping is watched, and what was seen when it came.
struct Watch {
    const std::uint8_t* from = nullptr;
    std::size_t len = 0;
    bool unmapped = false;
    bool all_zero = false;
};
Watch g_watch;

// While set, making blob-sized pages writable fails as when the system
// refuses the memory.
bool g_refuse_big_pages = false;

}  // namespace

// This program is linked with --wrap=munmap: every munmap passes here first.
extern "C" int __real_munmap(void* addr, std::size_t len);
extern "C" int __wrap_munmap(void* addr, std::size_t len) {
    const auto* start = static_cast<const std::uint8_t*>(addr);
    if (g_watch.from != nullptr && start <= g_watch.from && g_watch.from + g_watch.len <= start + len) {
        g_watch.unmapped = true;
        g_watch.all_zero = std::all_of(g_watch.from, g_watch.from + g_watch.len, [](std::uint8_t b) { return b == 0; });
    }
    return __real_munmap(addr, len);
}

// And with --wrap=mprotect: every mprotect passes here first.
extern "C" int __real_mprotect(void* addr, std::size_t len, int prot);
extern "C" int __wrap_mprotect(void* addr, std::size_t len, int prot) {
    if (g_refuse_big_pages && len >= vault_core::crypto::big_buffer::kMinBytes) {
        errno = ENOMEM;
        return -1;
    }
    return __real_mprotect(addr, len, prot);
}

namespace vault_core {
namespace {

using crypto::big_buffer::kMinBytes;

// One mapping of /proc/self/smaps.
struct Region {
    std::uintptr_t start = 0, end = 0;
    std::string perms;
    std::vector<std::string> flags;

    bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

// The mapping that holds `address`, if any.
std::optional<Region> region_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::optional<Region> current;
    for (std::string line; std::getline(smaps, line);) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            Region r;
            r.start = std::stoull(line.substr(0, dash), nullptr, 16);
            r.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            r.perms = line.substr(space + 1, 4);
            current = r;
        } else if (line.starts_with("VmFlags:") && current && current->start <= at && at < current->end) {
            std::istringstream words(line.substr(8));
            for (std::string w; words >> w;) current->flags.push_back(w);
            return current;
        }
    }
    return std::nullopt;
}

bool transparent_huge_pages() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

// Whether this process can lock n bytes: within its limit, and not under a
// sanitizer that turns mlock into nothing.
bool can_lock(std::size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool locked = ::mlock(p, n) == 0 && region_of(p).value_or(Region{}).has("lo");
    ::munmap(p, n);
    return locked;
}

TEST(BigSecret, ExactLengthBetweenGuardPagesOutOfCoreDumps) {
    for (const std::size_t n : {kMinBytes, kMinBytes + 1, std::size_t{26'214'440}}) {
        SCOPED_TRACE(n);
        const bool lockable = can_lock(n);
        auto s = SecretBytes::for_overwrite(n);
        ASSERT_TRUE(s) << s.error();
        ASSERT_EQ(s->size(), n);
        s->data()[0] = 0x11;
        s->data()[n - 1] = 0x22;
        EXPECT_EQ(s->span().front(), 0x11);
        EXPECT_EQ(s->span().back(), 0x22);

        const auto data = region_of(s->data());
        ASSERT_TRUE(data);
        EXPECT_EQ(data->perms, "rw-p");
        // The last byte is the last of its mapping: one more faults.
        EXPECT_EQ(data->end, reinterpret_cast<std::uintptr_t>(s->data() + n));
        EXPECT_TRUE(data->has("dd")) << "not excluded from core dumps";
        EXPECT_EQ(data->start % kMinBytes, 0u) << "huge pages need 2 MiB alignment";
        if (transparent_huge_pages()) {
            EXPECT_TRUE(data->has("hg"));
        }
        // Locked where the process may lock that much.
        EXPECT_EQ(data->has("lo"), lockable);

        for (const std::uintptr_t guard : {data->start - 1, data->end}) {
            const auto r = region_of(reinterpret_cast<const void*>(guard));
            ASSERT_TRUE(r) << std::hex << guard;
            EXPECT_EQ(r->perms, "---p") << std::hex << guard;
        }
    }

    // Fresh big pages are zeros, and a copy is the bytes it was given.
    const auto zeros = SecretBytes::zeroed(kMinBytes + 7);
    EXPECT_TRUE(std::all_of(zeros.span().begin(), zeros.span().end(), [](auto b) { return b == 0; }));
    std::vector<std::uint8_t> source(kMinBytes + 7);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    const auto copy = SecretBytes::from_slice(source);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), copy.span().begin(), copy.span().end()));
}

TEST(BigSecret, WipedBeforeItsPagesAreUnmapped) {
    const std::vector<std::uint8_t> secret(kMinBytes + 4096 + 3, 0xA5);
    SecretBytes held = SecretBytes::from_slice(secret);
    // A move hands the pages over; the emptied holder releases nothing.
    SecretBytes s = std::move(held);
    held = SecretBytes();
    const std::uint8_t* at = s.data();
    ASSERT_NE(region_of(at), std::nullopt);

    g_watch = {at, secret.size(), false, false};
    s = SecretBytes();  // releases the old buffer
    const Watch seen = g_watch;
    g_watch = {};
    EXPECT_TRUE(seen.unmapped);
    EXPECT_TRUE(seen.all_zero) << "unmapped with the secret still in it";
    EXPECT_EQ(region_of(at), std::nullopt);
}

TEST(BigSecret, RefusedMemoryIsAnError) {
    // More than the address space has, and a size whose layout overflows.
    for (const std::size_t n : {std::size_t{1} << 50, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(n);
        auto s = SecretBytes::for_overwrite(n);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), VaultError::Internal);
    }
}

// Decrypting or copying a secret whose size comes from outside (a blob's
// envelope, a header) reports refused memory as E_INTERNAL; the same calls
// work once the memory is there again.
TEST(BigSecret, RefusedMemoryForASizeFromOutsideIsAnError) {
    const Key32 key = Key32::random();
    const std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce{};
    const std::vector<std::uint8_t> plain(kMinBytes + 100, 0x5A);
    const auto sealed = crypto::primitives::aead_encrypt(key, nonce, plain, {});
    ASSERT_TRUE(sealed);
    const BoxKeyPair recipient = BoxKeyPair::generate();
    const auto boxed = crypto::primitives::box_seal(recipient.public_key(), plain);
    ASSERT_TRUE(boxed);
    const SecretBytes held = SecretBytes::from_slice(plain);

    g_refuse_big_pages = true;
    auto opened = crypto::primitives::aead_decrypt(key, nonce, *sealed, {});
    auto unboxed = crypto::primitives::box_seal_open(*boxed, recipient);
    auto copied = SecretBytes::copy_of(plain);
    auto spliced = SecretBytes::splice(held, 1, 2, {});
    g_refuse_big_pages = false;
    for (const auto* r : {&opened, &unboxed, &copied, &spliced}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), VaultError::Internal);
    }

    opened = crypto::primitives::aead_decrypt(key, nonce, *sealed, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->ct_eq(plain));
    unboxed = crypto::primitives::box_seal_open(*boxed, recipient);
    ASSERT_TRUE(unboxed);
    EXPECT_TRUE(unboxed->ct_eq(plain));
    copied = SecretBytes::copy_of(plain);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->ct_eq(plain));
    spliced = SecretBytes::splice(held, 1, 2, {});
    ASSERT_TRUE(spliced);
    EXPECT_EQ(spliced->size(), plain.size() - 1);
}

}  // namespace
}  // namespace vault_core
