/*
 * Builds HTTP answers and writes them to a connection. responseHead lays out the status line and
 * the fixed header lines, adding the cross-origin lines only when an origin is given.
 * responseBytes and jsonAnswer append the body after it in a WipedString. A Sender fixes one
 * deadline when it is made; send and sendFile then push bytes on the non-blocking socket, calling
 * room() to wait for writability, and once ok_ turns false every later send returns false at once.
 */
#include "TolvekHelper/http/sender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace tolvek {

namespace {

using Clock = std::chrono::steady_clock;

// Any status but 200 and 204 gets the reason "Error"; the status number itself is still sent as
// given.
const char* reason(int status) {
    if (status == 200) return "OK";
    if (status == 204) return "No Content";
    return "Error";
}

// A token character of HTTP (RFC 7230).
bool tokenChar(unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string safeType(const std::string& mime) {
    const std::size_t slash = mime.find('/');
    // Needs one slash, neither first nor last, and token characters elsewhere: "text/html" passes,
    // while "text/html; charset=utf-8" (space, ';') and "a/b/c" (second slash) become the neutral
    // type.
    const bool plain = slash != std::string::npos && slash > 0 && slash + 1 < mime.size() &&
                       std::ranges::all_of(mime, [&](unsigned char c) { return c == '/' || tokenChar(c); }) &&
                       mime.find('/', slash + 1) == std::string::npos;
    return plain ? mime : "application/octet-stream";
}

Json errorBody(std::string_view code) {
    Json o = Json::object();
    o["error"] = Json::object();
    o["error"]["code"] = code;
    return o;
}

Json okBody(Json result) {
    Json o = Json::object();
    o["ok"] = std::move(result);
    return o;
}

std::string responseHead(int status, std::size_t bodySize, const std::optional<std::string>& type,
                         const std::optional<std::string>& origin) {
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Length: " + std::to_string(bodySize) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (type) out += "Content-Type: " + *type + "\r\n";
    if (origin) {
        out += "Access-Control-Allow-Origin: " + *origin + "\r\nVary: Origin\r\n";
        out += "Access-Control-Allow-Methods: POST\r\n"
               "Access-Control-Allow-Headers: content-type, x-tolvek-helper, x-tolvek-session\r\n";
        out += "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n";
    }
    out += "\r\n";
    return out;
}

WipedString responseBytes(int status, std::span<const std::uint8_t> body, const std::optional<std::string>& type,
                          const std::optional<std::string>& origin) {
    WipedString out(responseHead(status, body.size(), type, origin));
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
}

WipedString jsonAnswer(int status, const Json& json, const std::optional<std::string>& origin) {
    WipedString text;
    try {
        text = json.dump();
    } catch (const std::exception&) {
        // A text that is not valid UTF-8 cannot be written as JSON.
        text = R"({"error":{"code":"E_INTERNAL"}})";
    }
    return responseBytes(status, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         std::string("application/json"), origin);
}

Sender::Sender(int fd, std::uint64_t total, std::chrono::milliseconds allowance, std::size_t lowestRate) : fd_(fd) {
    // The length at the lowest rate, in milliseconds, with lowestRate taken as bytes per second
    // and 0 treated as 1: 1,000,000 bytes at 100,000 per second adds 10,000 ms to the allowance.
    const auto atRate = std::chrono::milliseconds(total * 1000 / std::max<std::size_t>(lowestRate, 1));
    deadline_ = Clock::now() + allowance + atRate;
    const int flags = ::fcntl(fd, F_GETFL);
    // Made non-blocking so no single send can wait past the deadline; if the flags cannot be read,
    // the socket is left as it is.
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool Sender::send(std::string_view bytes) {
    std::size_t done = 0;
    while (ok_ && done < bytes.size()) {
        // No SIGPIPE when the browser has gone away; the answer just ends.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && room())) {
            ok_ = false;
        }
    }
    return ok_;
}

bool Sender::sendFile(const UnlinkedFile& file) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The old mask is kept so it can be restored exactly on every path.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    off_t offset = 0;
    bool broken = false;
    while (ok_ && static_cast<std::uint64_t>(offset) < file.size()) {
        // sendfile advances offset itself, so each call asks for whatever remains of the file.
        const ssize_t n = ::sendfile(fd_, file.fd(), &offset, file.size() - static_cast<std::uint64_t>(offset));
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && room()) continue;
        broken = n < 0 && errno == EPIPE;
        ok_ = false;
    }
    // A SIGPIPE already blocked before this call may not be this send's, so it is left pending;
    // otherwise the one just raised is consumed with a zero wait before unblocking would deliver
    // it.
    if (broken && !sigismember(&old, SIGPIPE)) {
        const timespec now{};
        (void)::sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok_;
}

bool Sender::room() const {
    for (;;) {
        // Rounding up makes a deadline less than 1 ms away still wait 1 ms rather than poll with
        // 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        // The wait is capped at 2^30 ms so it fits poll's int timeout.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        // A timeout returns false; an error or hangup event returns true, and the next send
        // reports the failure.
        return r > 0;
    }
}

}  // namespace tolvek
