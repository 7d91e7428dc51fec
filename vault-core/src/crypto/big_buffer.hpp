#pragma once
// Pages of our own for blob-sized secrets (a document's plaintext or its
// envelope, up to 25 MiB and change), where libsodium's allocator costs more
// than the cryptography: it fills the whole buffer before use, and its 4 KiB
// pages each fault on first touch (thousands per buffer, several
// microseconds each on a virtual machine). Keys and other small secrets stay
// in libsodium's guarded memory.
//
// What these pages keep from libsodium's: a no-access guard page on either
// side, the bytes ending right at the trailing one (an overrun faults at
// once); excluded from core dumps; locked against swapping where the
// process's limit allows (best effort, as libsodium does); wiped before they
// are given back. What they give up: libsodium's canary in front of the
// bytes, checked when freed, which would catch an underrun that stops short
// of the leading guard page. These buffers are only ever reached through
// spans of their exact length. What they add: they ask for transparent huge
// pages, so a 25 MiB buffer faults a dozen times instead of 6,400, and they
// start as zeros from the kernel, so nothing fills them first.

#include <cstddef>
#include <cstdint>

namespace vault_core::crypto::big_buffer {

// Secrets this long or longer live in these pages: at least one huge page.
inline constexpr std::size_t kMinBytes = std::size_t{2} << 20;

// `n` bytes of zeros (n >= 1), aligned to nothing in particular, or null
// when the system refuses the memory (or `n` cannot be laid out).
std::uint8_t* map(std::size_t n) noexcept;

// Wipes the pages `map(n)` gave at `p` and unmaps them with their guards;
// null is ignored.
void unmap(std::uint8_t* p, std::size_t n) noexcept;

}  // namespace vault_core::crypto::big_buffer
