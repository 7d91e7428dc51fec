#include "TolvekHelper/host/serial_queue.hpp"

#include "vault-core/src/error.hpp"

namespace tolvek {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void SerialQueue::syncFromQueue() const {
    vault_core::invariant_failure("synchronous work submitted from its own queue " + label_);
}

void SerialQueue::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

}  // namespace tolvek
