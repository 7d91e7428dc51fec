// The HTTP front's request reader and checks over any bytes a local process
// can send: the reader alone, fed in pieces of a size taken from the input,
// and a whole connection (read, origin and host checks, routing, answer)
// over a socket pair. Nothing may crash, and whatever the reader accepts
// keeps its limits.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "TolvekHelper/http/server.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void readerInPieces(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    std::size_t at = 0;
    auto req = tolvek::readRequest([&](std::uint8_t* into, std::size_t cap) -> ssize_t {
        if (at == size) return 0;
        std::size_t n = std::min({cap, piece, size - at});
        std::copy_n(data + at, n, into);
        at += n;
        return static_cast<ssize_t>(n);
    });
    if (!req) return;
    check(!req->method.empty() && !req->path.empty());
    check(req->body.size() <= (req->path == "/v1/capture" ? tolvek::httpMaxCaptureBody : tolvek::httpMaxBody));
    for (const auto& [name, value] : req->headers) {
        check(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
        check(value.empty() || (value.front() != ' ' && value.back() != ' '));
    }
}

// Answers every route as for an unknown session or method: the front's own
// work is what is fuzzed.
class NoVault final : public tolvek::RequestHandler {
public:
    tolvek::PResult<tolvek::Json> call(const std::string&, const std::vector<tolvek::Json>&) override {
        return tolvek::host_fail("E_UNSUPPORTED", "método");
    }
    tolvek::PStatus captureSession(const std::optional<std::string>&) override {
        return tolvek::host_fail("E_SESSION", "handle");
    }
    tolvek::PResult<tolvek::Json> capture(std::span<const std::uint8_t>, const std::optional<std::string>&) override {
        return tolvek::host_fail("E_SESSION", "handle");
    }
    tolvek::PResult<tolvek::OpenedDocument> openBlob(const tolvek::Dict&) override {
        return tolvek::host_fail("E_SESSION", "handle");
    }
};

void wholeConnection(const std::uint8_t* data, std::size_t size) {
    static const auto server = [] {
        tolvek::HelperConfig config;
        config.port = 58440;
        config.originList = {"http://localhost:8084"};
        config.origins = {"http://localhost:8084"};
        return std::make_shared<tolvek::LocalServer>(config, std::make_shared<NoVault>());
    }();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // Larger inputs than the socket buffer would block this single thread.
    const std::size_t n = std::min<std::size_t>(size, 65536);
    check(::send(fds[0], data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
    ::shutdown(fds[0], SHUT_WR);
    server->serve(fds[1]);
    ::close(fds[1]);
    char answer[512];
    ssize_t got = ::recv(fds[0], answer, sizeof answer, 0);
    ::close(fds[0]);
    check(got > 12 && std::string(answer, 9) == "HTTP/1.1 ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readerInPieces(data, size);
    wholeConnection(data, size);
    return 0;
}
