#pragma once
// What the HTTP front asks of the vault host. The host answers every route on
// the connection's own thread; it serialises core work itself.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {

// An open file whose name is already deleted: an answer sent straight from
// the kernel's copy of it (sendfile), never through the process's memory.
// Closed on release, which is when its bytes go.
class UnlinkedFile {
public:
    UnlinkedFile() = default;
    UnlinkedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    UnlinkedFile(UnlinkedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    UnlinkedFile& operator=(UnlinkedFile&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            size_ = other.size_;
        }
        return *this;
    }
    UnlinkedFile(const UnlinkedFile&) = delete;
    UnlinkedFile& operator=(const UnlinkedFile&) = delete;
    ~UnlinkedFile() { reset(); }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A document opened for the browser: its plaintext, held either in `bytes`
// (wiped on release) or, when `file` is valid, only in that deleted file,
// and its MIME type.
struct OpenedDocument {
    WipedBytes bytes;
    std::string mime;
    UnlinkedFile file;
};

// What answering a route may wait for. The front keeps workers for each
// kind apart, so that calls held up behind a busy core queue or an owner's
// prompt never leave a heartbeat, a lock, a reading or another core call
// without one.
enum class RouteWait {
    nothing,    // answered at once
    lock,       // a lock of everything: it waits only for the core call under way
    reading,    // a recognition or field extraction, within its own time budget
    coreQueue,  // a turn on the core queue, behind every call before it
    consent,    // the owner's confirmation, for as long as they take: one at a time
};

// A failure that is a `PlatformError` reaches the browser as its code; any
// exception thrown out of a route reaches it as "E_INTERNAL".
//
// What the front decides when a connection is accepted, when its head is
// read, and again later: a client of another account than the agent's is
// refused before anything of it is read. With the head alone, a request
// that never reaches the host gets its fixed answer (origin and host,
// preflight, method and marker, path, and a capture naming no session the
// host knows, which `captureSession` tells), and its body is dropped
// uncopied as it comes; any other has its body's
// kind for the budget: a capture is the page's, "/v1/rpc" and "/v1/open"
// show no session. The route decides all it always does once the body is
// whole (a capture's session again, on the core queue). A capture's session
// is looked at again each time it asks for budget, and every half second
// while it holds or waits for some: once ended, its budget comes back, its
// body is dropped from there on and it gets that fixed answer.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // What the route of a request will wait for: `path` is "/v1/rpc",
    // "/v1/capture" or "/v1/open", `method` the call's name ("" for the
    // last two). Asked before the route is taken.
    virtual RouteWait waits(std::string_view /*path*/, std::string_view /*method*/) { return RouteWait::nothing; }
    // One "/v1/rpc" call: method name and positional arguments.
    virtual PResult<Json> call(const std::string& method, const std::vector<Json>& args) = 0;
    // What a capture's "x-tolvek-session" header (absent: none) names: the
    // failure its route answers before anything else when it names no
    // session the host knows. Asked as soon as the head is read, on the
    // front's own thread, so it must not wait for the core queue.
    virtual PStatus captureSession(const std::optional<std::string>& session) = 0;
    // One "/v1/capture" upload and its "x-tolvek-session" header.
    virtual PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) = 0;
    // One "/v1/open" request.
    virtual PResult<OpenedDocument> openBlob(const Dict& request) = 0;
};

}  // namespace tolvek
