#pragma once
// Work submitted from many threads runs one piece at a time, in the order it
// arrived. Each piece runs on its caller's own thread once its turn has come
// (as a synchronous dispatch onto a serial queue does), so its value or
// exception simply returns. A piece may step out of the line while it waits
// for something that is not its to serialise (the network): the queue then
// serves the others, and the piece takes a new turn at the back before it
// goes on. Waiting for a turn while holding one could never finish, so it is
// a broken invariant and ends the process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace tolvek {

class SerialQueue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}
    // Nobody may hold or wait for a turn any more.
    ~SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Whether the calling thread holds the queue's turn.
    bool onQueue() const { return holder_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    // Waits for the turn, runs `work` and hands the turn on.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& work) {
        Turn turn(*this);
        return work();
    }

    // From work on this queue: hands the turn on while `wait` runs, then
    // waits for a new turn before returning. Whatever `wait` does, it does
    // outside the queue's order.
    template <typename F>
    std::invoke_result_t<F&> released(F&& wait) {
        Step step(*this);
        return wait();
    }

private:
    struct Turn {
        explicit Turn(SerialQueue& q) : q(q) { q.acquire(); }
        ~Turn() { q.release(); }
        SerialQueue& q;
    };
    struct Step {
        explicit Step(SerialQueue& q) : q(q) {
            q.mustHold();
            q.release();
        }
        ~Step() { q.acquire(); }
        SerialQueue& q;
    };

    void acquire();
    void release();
    void mustHold() const;
    [[noreturn]] void broken(const char* what) const;

    std::string label_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;     // the ticket the next caller draws
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
    std::atomic<std::thread::id> holder_{};
};

}  // namespace tolvek
