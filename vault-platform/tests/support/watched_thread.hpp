#pragma once
// A thread whose progress a test can watch from another one: whether it has
// finished, or sleeps waiting for a lock that some other thread holds. A test
// that forces an interleaving starts the operation on a watched thread and
// goes on once that operation either ran to its end or waits.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vault_test {

class WatchedThread {
public:
    explicit WatchedThread(std::function<void()> body);
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;
    ~WatchedThread() { join(); }

    // Waits until the thread has finished (false) or sleeps in a lock wait,
    // seen on several polls in a row (true). Fails the test, answering
    // false, when neither happens within 10 s.
    bool waits_for_a_lock();
    bool finished() const { return finished_.load(); }
    void join();

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace vault_test
