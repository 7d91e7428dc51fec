#pragma once
// Reading one request: the reader's limits, the request as read, and the
// reader that takes its bytes as they arrive, whoever receives them (a
// connection's own thread, or the accept thread for every connection).

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "TolvekHelper/bridge/wiped.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

inline constexpr std::size_t httpReceiveChunk = 65536;
inline constexpr std::size_t httpMaxHead = 16384;
inline constexpr std::size_t httpMaxBody = 4194304;
inline constexpr std::size_t httpMaxCaptureBody = tkMaxBlobBytes + 1;

// A request body's bytes, wiped before they are released. Past 1 MiB they
// lie in pages of their own that grow where they are (the kernel moves the
// pages, nothing is copied), so a large body growing window by window never
// holds its old and new room at once, only the pages its bytes were written
// to are resident, and all of them go back to the system once it is
// released, whatever else the heap holds.
class BodyBytes {
public:
    BodyBytes() = default;
    BodyBytes(BodyBytes&& other) noexcept;
    BodyBytes& operator=(BodyBytes&& other) noexcept;
    BodyBytes(const BodyBytes&) = delete;
    BodyBytes& operator=(const BodyBytes&) = delete;
    ~BodyBytes() { release(); }

    const std::uint8_t* data() const { return data_; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    // Room for `n` bytes in all; throws std::bad_alloc without it.
    void reserve(std::size_t n);
    // Appends within the room made, or grows it first.
    void append(const std::uint8_t* bytes, std::size_t n);

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    bool mapped_ = false;
};

struct HttpRequest {
    std::string method;                          // as sent, case-sensitive
    std::string path;                            // the whole target, undecoded
    std::map<std::string, std::string> headers;  // names lower-cased; the last one wins
    BodyBytes body;  // profiles and document scans travel here in the clear
};

// Receives at most `capacity` bytes into `into`: the count, 0 when the peer
// closed, negative on failure (a time-out included).
using Receive = std::function<ssize_t(std::uint8_t* into, std::size_t capacity)>;

// Reads one request with the reader's limits; nothing when it cannot be read
// or is refused.
std::optional<HttpRequest> readRequest(const Receive& receive);

// One request as its bytes arrive: the head up to its blank line, then the
// body, kept or only counted. Each receive is fed in as it came, so the head
// limit is checked after each one, and nothing is reserved for a declared
// length: the body grows with the bytes that actually arrive.
class RequestReader {
public:
    enum class State { head, body, done, refused };

    State state() const { return state_; }
    bool reading() const { return state_ == State::head || state_ == State::body; }
    // The most the next receive may take: in the body, within its window.
    std::size_t room() const {
        return state_ == State::head ? httpReceiveChunk : std::min(window_ - received_, httpReceiveChunk);
    }
    // Of `n` bytes that came, how many belong to the head: up to its blank
    // line when they hold its end, else all of them. A receiver that takes
    // only those leaves the body's first bytes where they were.
    std::size_t headPart(const std::uint8_t* data, std::size_t n) const;
    // The bytes of one receive (at least one).
    void take(const std::uint8_t* data, std::size_t n);
    // From here on body bytes are only counted; those held are dropped.
    void discardBody() {
        keep_ = false;
        req_.body = BodyBytes();
    }
    // The body is being counted, not kept: receives need not copy it.
    bool discarding() const { return state_ == State::body && !keep_; }
    // Counts `n` body bytes that were dropped unseen.
    void skip(std::size_t n) {
        received_ += std::min(n, length_ - received_);
        if (received_ == length_) state_ = State::done;
    }
    // Once the head is read: the request line, the headers and the body so far.
    HttpRequest& request() { return req_; }
    const HttpRequest& request() const { return req_; }
    // The declared body length, once the head is read.
    std::size_t length() const { return length_; }
    // Body bytes come so far, kept or counted.
    std::size_t received() const { return received_; }
    // From here on the body is received up to `window` bytes (at least what
    // came so far, at most its length), with room for them made at once.
    // Without a window it is received whole, its room doubling as it grows.
    void allow(std::size_t window) {
        window_ = std::clamp(window, received_, length_);
        if (keep_) req_.body.reserve(window_);
    }
    std::size_t window() const { return window_; }

private:
    void keep(const std::uint8_t* data, std::size_t n);

    State state_ = State::head;
    WipedString head_;  // may hold the first body bytes too, so it is wiped
    HttpRequest req_;
    std::size_t length_ = 0, received_ = 0;
    std::size_t window_ = SIZE_MAX;  // its length once the head is read
    bool keep_ = true;
};

}  // namespace tolvek
