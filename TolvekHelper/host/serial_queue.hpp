#pragma once
// One worker thread that runs submitted work one piece at a time, in the
// order it arrived. Callers wait for their own work; its value or exception
// comes back to them. Waiting from the worker itself could never finish, so
// it is a broken invariant and ends the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace tolvek {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Work already queued runs first; nothing may wait on the queue any more.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    bool onQueue() const { return std::this_thread::get_id() == worker_.get_id(); }

    // Runs `work` on the worker thread and waits for it.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& work) {
        using R = std::invoke_result_t<F&>;
        if (onQueue()) syncFromQueue();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        std::future<R> done = task->get_future();
        submit([task] { (*task)(); });
        return done.get();
    }

private:
    [[noreturn]] void syncFromQueue() const;
    void submit(std::function<void()> work);
    void run();

    std::string label_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tolvek
