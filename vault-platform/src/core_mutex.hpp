#pragma once
// The mutex of every lock of the core object (registry, database connection,
// in-process tables). It remembers which thread holds it, so that the rule
// "no host callback while a core mutex is held" can be checked from inside a
// callback.

#include <atomic>
#include <mutex>
#include <thread>

namespace vault_platform {

class CoreMutex {
public:
    CoreMutex() = default;
    CoreMutex(const CoreMutex&) = delete;
    CoreMutex& operator=(const CoreMutex&) = delete;

    void lock() {
        mu_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mu_.unlock();
    }

    // Whether the calling thread holds the mutex. Only this thread ever
    // writes its own id here, so the answer is exact for the caller.
    bool held_by_this_thread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace vault_platform
