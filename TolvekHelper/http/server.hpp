#pragma once
// The agent's only listener: HTTP/1.1 on 127.0.0.1, one request per
// connection. It checks where a request comes from, answers preflights, routes
// "/v1/rpc", "/v1/capture" and "/v1/open" to the vault host and writes every
// answer with fixed CORS and private-network headers.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/shell/config.hpp"

namespace tolvek {

inline constexpr std::size_t httpReceiveChunk = 65536;
inline constexpr std::size_t httpMaxHead = 16384;
inline constexpr std::size_t httpMaxBody = 4194304;
inline constexpr std::size_t httpMaxCaptureBody = tkMaxBlobBytes + 1;
inline constexpr std::chrono::milliseconds httpReceiveTimeout{30000};
inline constexpr int httpListenBacklog = 32;

struct HttpRequest {
    std::string method;                          // as sent, case-sensitive
    std::string path;                            // the whole target, undecoded
    std::map<std::string, std::string> headers;  // names lower-cased; the last one wins
    WipedBytes body;  // profiles and document scans travel here in the clear
};

// Receives at most `capacity` bytes into `into`: the count, 0 when the peer
// closed, negative on failure (a time-out included).
using Receive = std::function<ssize_t(std::uint8_t* into, std::size_t capacity)>;

// Reads one request with the reader's limits; nothing when it cannot be read
// or is refused.
std::optional<HttpRequest> readRequest(const Receive& receive);

// One complete response, header lines in their fixed order.
WipedString responseBytes(int status, std::span<const std::uint8_t> body, const std::optional<std::string>& type,
                          const std::optional<std::string>& origin);

class LocalServer {
public:
    // `receiveTimeout` bounds each receive on a connection; tests shorten it.
    LocalServer(HelperConfig config, std::shared_ptr<RequestHandler> host,
                std::chrono::milliseconds receiveTimeout = httpReceiveTimeout);
    // The listener lives for the whole process in the agent; tests end it here.
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Opens the listening socket and starts the accept thread: "E_ARG"
    // "socket" when no socket could be made, "E_ARG" "bind" when binding or
    // listening failed.
    PStatus start();

    // The port listened on (the configured one; the kernel's pick when a test
    // asks for port 0).
    std::uint16_t port() const { return port_; }

    // Reads, checks, routes and answers one connection; the caller closes it.
    void serve(int connection) const;

private:
    struct Context;
    void acceptLoop();

    std::shared_ptr<Context> ctx_;  // shared with the connection tasks
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
};

}  // namespace tolvek
