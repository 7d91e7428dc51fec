#pragma once
// A storage service on 127.0.0.1 that answers every request slowly: it reads
// the request, sends a 200 head, then one body byte per `every` (fast enough
// never to count as stalled), for at most `limit` per answer, so that no
// test waits on it for long. The transfer ends when the client gives up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace tolvek::test {

class TrickleStorage {
public:
    struct Shape {
        // The Content-Length announced; none: a chunked body of unknown length.
        std::optional<std::uint64_t> declaredLength = 1'000'000;
        std::chrono::milliseconds every{100};
        std::chrono::milliseconds limit{8000};
    };

    explicit TrickleStorage(Shape shape);
    TrickleStorage() : TrickleStorage(Shape{}) {}
    ~TrickleStorage();
    TrickleStorage(const TrickleStorage&) = delete;
    TrickleStorage& operator=(const TrickleStorage&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests read so far, and answers that ended because the client went
    // away (rather than the limit passing).
    int requests() const { return requests_; }
    int dropped() const { return dropped_; }
    // Waits until `n` requests have been read, at most `limit`.
    bool waitForRequests(int n, std::chrono::milliseconds limit) const;

private:
    void serve();
    void answer(int c);

    Shape shape_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

}  // namespace tolvek::test
