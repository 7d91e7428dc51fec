#include "vault-core/src/crypto/big_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "vault-core/src/crypto/ffi.hpp"

namespace vault_core::crypto::big_buffer {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::uintptr_t round_up(std::uintptr_t v, std::size_t to) { return (v + to - 1) / to * to; }

// The whole pages that hold n bytes; 0 when that does not fit with the two
// guards and the slack for alignment in the address space.
std::size_t data_pages(std::size_t n) {
    const std::size_t page = page_size();
    const std::size_t max = std::numeric_limits<std::size_t>::max() - 2 * page - kHugePage;
    if (n == 0 || n > max - page) return 0;
    return round_up(n, page);
}

}  // namespace

// Layout: [guard][data pages][guard]. The data pages start on a huge-page
// boundary, so every whole 2 MiB stretch of them can be one huge page, and
// the bytes are placed at their end, against the trailing guard.
std::uint8_t* map(std::size_t n) noexcept {
    const std::size_t page = page_size();
    const std::size_t pages = data_pages(n);
    if (pages == 0) return nullptr;
    const std::size_t span = pages + 2 * page;
    const std::size_t reserve = span + kHugePage;

    // Reserved without access (and so without a memory charge); only the
    // data pages become writable, which is where the system may refuse.
    void* raw = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t data = round_up(first + page, kHugePage);
    const std::uintptr_t lead = data - page;
    const std::uintptr_t end = data + pages + page;
    if (lead > first) ::munmap(raw, lead - first);
    if (first + reserve > end) ::munmap(reinterpret_cast<void*>(end), first + reserve - end);

    auto* bytes = reinterpret_cast<std::uint8_t*>(data);
    if (::mprotect(bytes, pages, PROT_READ | PROT_WRITE) != 0 || ::madvise(bytes, pages, MADV_DONTDUMP) != 0) {
        ::munmap(reinterpret_cast<void*>(lead), span);
        return nullptr;
    }
    // Without transparent huge pages in the kernel these are 4 KiB pages.
    (void)::madvise(bytes, pages, MADV_HUGEPAGE);
    // Over the locked-memory limit the pages stay unlocked, as with
    // libsodium; advised first, so that locking faults huge pages in.
    (void)::mlock(bytes, pages);
    return bytes + (pages - n);
}

void unmap(std::uint8_t* p, std::size_t n) noexcept {
    if (p == nullptr) return;
    const std::size_t page = page_size();
    const std::size_t pages = data_pages(n);
    std::uint8_t* data = p - (pages - n);
    // The whole data pages, in case anything wrote in front of the bytes.
    ffi::memzero({data, pages});
    ::munmap(data - page, pages + 2 * page);
}

}  // namespace vault_core::crypto::big_buffer
