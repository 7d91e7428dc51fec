#include "TolvekHelper/host/serial_queue.hpp"

#include "vault-core/src/error.hpp"

namespace tolvek {

void SerialQueue::broken(const char* what) const { vault_core::invariant_failure(what + label_); }

void SerialQueue::mustHold() const {
    if (!onQueue()) broken("work stepped out of a queue it was not on: ");
}

void SerialQueue::acquire() {
    if (onQueue()) broken("synchronous work submitted from its own queue ");
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
    holder_.store(std::this_thread::get_id(), std::memory_order_release);
}

void SerialQueue::release() {
    {
        std::lock_guard lock(mu_);
        holder_.store(std::thread::id(), std::memory_order_release);
        ++serving_;
    }
    cv_.notify_all();
}

}  // namespace tolvek
