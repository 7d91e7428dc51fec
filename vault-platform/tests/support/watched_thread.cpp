#include "vault-platform/tests/support/watched_thread.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

namespace vault_test {

WatchedThread::WatchedThread(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          body();
          finished_ = true;
      }) {}

bool WatchedThread::waits_for_a_lock() {
    // A thread blocked on a mutex sleeps in the futex system call; the kernel
    // names the call a thread sleeps in. Several sightings in a row rule out
    // a short wait on some internal lock.
    constexpr int kSightings = 5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (finished_) return false;
        if (const pid_t tid = tid_; tid != 0) {
            std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long nr = -1;
            seen = (call >> nr) && nr == SYS_futex ? seen + 1 : 0;
            if (seen == kSightings) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the thread neither finished nor waited for a lock";
    return false;
}

void WatchedThread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace vault_test
