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
        ++held_here_;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        ++held_here_;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        --held_here_;
        mu_.unlock();
    }

    // Whether the calling thread holds the mutex. Only this thread ever
    // writes its own id here, so the answer is exact for the caller.
    bool held_by_this_thread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // How many core mutexes, of any object, the calling thread holds: the
    // callback proxies refuse to call the host while it is not 0.
    static int held_on_this_thread() { return held_here_; }

private:
    static inline thread_local int held_here_ = 0;
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace vault_platform
