#pragma once
// Where the agent reads documents: a small pool of worker processes
// (`tolvek-reader`, reader_worker.hpp), each with its engines loaded once
// and kept. A worker is a fresh program, started with nothing of the agent's
// memory, under CPU-time and address-space limits, and killed when a call
// runs out of time, when its caller's connection goes away, or when the
// agent locks. Poppler and Tesseract cannot be interrupted in the middle of
// a page; a process can, and a parser fault in it stays away from the keys:
// the worker confines itself (reader_sandbox.hpp) and dies with the agent.
// A worker that dies or says anything malformed is a reader failure
// ("E_OCR"), never the agent's; the next call starts a new one. An idle
// worker that ends is reaped at once.

#include <poll.h>
#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "TolvekHelper/capture/activity.hpp"
#include "TolvekHelper/capture/reader.hpp"

namespace tolvek {

struct RecognitionLimits {
    // A whole call, the wait for a free worker and its start included.
    std::chrono::milliseconds call{40'000};
    // Each step of a call: starting a worker when none is free, loading the
    // pages (drawing a PDF's), then reading each page.
    std::chrono::milliseconds step{20'000};
    // Workers at once; further calls wait for one within their own budget.
    std::size_t workers = 2;
    // A worker's address space. Not applied in sanitizer builds, whose
    // shadow memory alone reserves terabytes.
    std::uint64_t addressSpace = std::uint64_t{1} << 30;
    // A worker's CPU time over its life; it retires once it has used half.
    std::chrono::seconds cpuLifetime{1800};
};

class RecognitionPool {
public:
    using Activity = std::function<std::unique_ptr<ActivityHold>(std::string_view reason)>;
    struct Options {
        std::filesystem::path program;  // the worker program
        RecognitionLimits limits{};
        Activity activity = beginActivity;  // held while a call runs
    };

    // Starts the pool's own thread. The first worker that cannot be started
    // or dies before it is ready, and the first that runs without its file
    // sandbox, are each told in one line on standard error.
    explicit RecognitionPool(Options options);
    // Kills every worker and reaps it.
    ~RecognitionPool();
    RecognitionPool(const RecognitionPool&) = delete;
    RecognitionPool& operator=(const RecognitionPool&) = delete;

    // The agent's one pool, its workers the `tolvek-reader` beside the
    // running program. Made on first use and kept for the process's life.
    static std::shared_ptr<RecognitionPool> forAgent();

    // `DocumentReader::recognize` in a worker: "E_ARG" for a rotation or
    // region the reader does not take (before the file is touched),
    // "E_FS_READ" for a file that cannot be opened or read, the reader's own
    // failures, and "E_OCR" when the call or one of its steps runs out of
    // time, the caller's connection (`caller`, -1 for none) closes, the pool
    // is cancelled, or the worker fails.
    std::expected<ReadText, ReaderError> recognize(const std::filesystem::path& file, int rotate,
                                                   std::string_view region, int caller = -1);

    // Starts one worker and waits until its engines are loaded, unless one
    // is already there. Never fails.
    void warmUp();

    // Ends every recognition under way (each fails with "E_OCR") and every
    // worker, busy or idle, so no document stays in any worker's memory.
    // Later calls start new workers.
    void cancelAll();

    // The worker processes alive now.
    std::vector<pid_t> workers() const;

private:
    struct Worker {
        pid_t pid = -1;
        int socket = -1;
    };
    using Clock = std::chrono::steady_clock;

    std::optional<Worker> acquire(Clock::time_point deadline, int caller, std::uint64_t generation);
    std::optional<Worker> start(Clock::time_point deadline, int caller, std::uint64_t generation);
    std::expected<ReadText, ReaderError> run(Worker& worker, int file, int rotate, std::string_view region,
                                             Clock::time_point deadline, int caller, std::uint64_t generation);
    void release(Worker worker, std::uint64_t generation);
    void discard(Worker worker);

    // The pool's own thread. Every worker is started from it, because a
    // worker dies with the thread that started it and the calls come on
    // threads that end (the warm-up's at once); and it reaps an idle worker
    // as soon as its socket shows that it ended.
    void keep();
    struct Spawn;
    // posix_spawn on the pool's thread; its result.
    int spawnKept(Spawn& spawn);
    void wake();

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<Worker> idle_;
    std::map<pid_t, int> busy_;  // pid to socket: at work or starting
    std::size_t starting_ = 0;   // reserved places whose process is being made
    std::uint64_t generation_ = 0;  // moves on at every cancelAll

    std::mutex spawnTurn_;           // one start asks the pool's thread at a time
    Spawn* spawning_ = nullptr;      // the start it has to make, under mu_
    std::condition_variable spawned_;
    bool stopping_ = false;          // under mu_
    int wake_ = -1;                  // an eventfd that wakes the pool's thread
    std::vector<pollfd> watched_;    // the pool's thread's: the wake-up, then idle sockets
    std::vector<pid_t> watchedPids_;
    std::atomic<bool> toldBroken_{false};
    std::atomic<bool> toldUnsandboxed_{false};
    std::thread keeper_;             // last: it uses everything above
};

}  // namespace tolvek
