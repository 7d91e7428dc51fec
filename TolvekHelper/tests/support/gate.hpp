#pragma once
// Where a fake's call stops while the test looks at what goes on around it:
// the call passes the gate, the test waits until one has come to it, and
// lets them all through with release().

#include <condition_variable>
#include <mutex>

namespace tolvek::test {

class Gate {
public:
    enum State { open, closed };
    explicit Gate(State s = open) : closed_(s == closed) {}

    // Calls that come from now on wait for release().
    void close() {
        std::lock_guard l(mu_);
        closed_ = true;
    }
    // The fake's call: marks the gate entered and waits while it is closed.
    void pass() {
        std::unique_lock l(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !closed_; });
    }
    // Until a call has come to the gate (ever, not only since close()).
    void waitEntered() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return entered_; });
    }
    void release() {
        std::lock_guard l(mu_);
        closed_ = false;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_;
    bool entered_ = false;
};

}  // namespace tolvek::test
