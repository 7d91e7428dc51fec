#pragma once
// The encoder's growable byte buffer. Every block it gives back to the heap
// is wiped first, the old block on each growth included, so that nothing
// written into an encoder outlives it in freed memory. `take` hands the
// block itself to the caller without a copy, for output that is not secret.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vault_core::canon {

class WipingBuffer {
public:
    WipingBuffer() = default;
    explicit WipingBuffer(std::size_t capacity) : storage_(capacity) {}
    WipingBuffer(WipingBuffer&& other) noexcept;
    WipingBuffer& operator=(WipingBuffer&& other) noexcept;
    WipingBuffer(const WipingBuffer&) = delete;
    WipingBuffer& operator=(const WipingBuffer&) = delete;
    ~WipingBuffer() { release(); }

    void append(std::span<const std::uint8_t> bytes);
    // Wipes and frees the block; the buffer is empty afterwards.
    void release() noexcept;
    // The written bytes as a plain vector (no copy, no wipe); the buffer is
    // empty afterwards.
    std::vector<std::uint8_t> take();

    std::size_t size() const { return len_; }
    std::span<const std::uint8_t> span() const { return {storage_.data(), len_}; }

private:
    void grow(std::size_t needed);

    // The whole block, zero-filled when allocated; bytes [0, len_) are written.
    std::vector<std::uint8_t> storage_;
    std::size_t len_ = 0;
};

}  // namespace vault_core::canon
