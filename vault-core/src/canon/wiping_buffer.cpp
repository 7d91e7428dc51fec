#include "vault-core/src/canon/wiping_buffer.hpp"

#include "vault-core/src/crypto/primitives.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vault_core::canon {

WipingBuffer::WipingBuffer(WipingBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, {})), len_(std::exchange(other.len_, 0)) {}

WipingBuffer& WipingBuffer::operator=(WipingBuffer&& other) noexcept {
    if (this != &other) {
        release();
        storage_ = std::exchange(other.storage_, {});
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

void WipingBuffer::release() noexcept {
    if (!storage_.empty()) crypto::primitives::memzero(storage_);
    std::vector<std::uint8_t>().swap(storage_);
    len_ = 0;
}

std::vector<std::uint8_t> WipingBuffer::take() {
    // Shrinking keeps the block; its tail past len_ was never written.
    storage_.resize(len_);
    len_ = 0;
    return std::exchange(storage_, {});
}

void WipingBuffer::grow(std::size_t needed) {
    std::vector<std::uint8_t> fresh(std::max(needed, storage_.size() * 2));
    if (len_ > 0) std::memcpy(fresh.data(), storage_.data(), len_);
    if (!storage_.empty()) crypto::primitives::memzero(storage_);
    storage_.swap(fresh);
}

void WipingBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Every field is bounded, so len_ + bytes.size() cannot overflow.
    if (bytes.size() > storage_.size() - len_) grow(len_ + bytes.size());
    std::memcpy(storage_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

}  // namespace vault_core::canon
