#pragma once
// The mutexes of every lock of the core object (registry, database
// connection, in-process tables, outbox). They count what the calling thread
// holds, and the plain one remembers its holder, so that the rule "no host
// callback while a core mutex is held" can be checked from inside a callback.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace vault_platform {

namespace core_mutex_detail {
// How many core mutexes, of any object and either kind, this thread holds.
inline thread_local int held_here = 0;
}  // namespace core_mutex_detail

class CoreMutex {
public:
    CoreMutex() = default;
    CoreMutex(const CoreMutex&) = delete;
    CoreMutex& operator=(const CoreMutex&) = delete;

    void lock() {
        mu_.lock();
        ++core_mutex_detail::held_here;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        ++core_mutex_detail::held_here;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        --core_mutex_detail::held_here;
        mu_.unlock();
    }

    // Whether the calling thread holds the mutex. Only this thread ever
    // writes its own id here, so the answer is exact for the caller.
    bool held_by_this_thread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // How many core mutexes, of any object, the calling thread holds: the
    // callback proxies refuse to call the host while it is not 0.
    static int held_on_this_thread() { return core_mutex_detail::held_here; }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

// A core mutex that many threads may share (`lock_shared`) or one may hold
// alone (`lock`); counted like `CoreMutex` in both modes.
class CoreSharedMutex {
public:
    CoreSharedMutex() = default;
    CoreSharedMutex(const CoreSharedMutex&) = delete;
    CoreSharedMutex& operator=(const CoreSharedMutex&) = delete;

    void lock() {
        mu_.lock();
        ++core_mutex_detail::held_here;
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        ++core_mutex_detail::held_here;
        return true;
    }
    void unlock() {
        --core_mutex_detail::held_here;
        mu_.unlock();
    }
    void lock_shared() {
        mu_.lock_shared();
        ++core_mutex_detail::held_here;
    }
    bool try_lock_shared() {
        if (!mu_.try_lock_shared()) return false;
        ++core_mutex_detail::held_here;
        return true;
    }
    void unlock_shared() {
        --core_mutex_detail::held_here;
        mu_.unlock_shared();
    }

private:
    std::shared_mutex mu_;
};

}  // namespace vault_platform
