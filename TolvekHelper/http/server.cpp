#include "TolvekHelper/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "TolvekHelper/http/caller.hpp"
#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view headEnd = "\r\n\r\n";

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A decimal integer with an optional sign; nothing for any other text or one
// that does not fit 64 bits.
std::optional<long long> parseLength(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

// Parses the header block (without its blank line).
std::optional<HttpRequest> parseHead(std::string_view head) {
    if (!vault_core::canon::is_valid_utf8(head)) return std::nullopt;
    HttpRequest req;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    if (tokens.size() != 3) return std::nullopt;
    req.method = tokens[0];
    req.path = tokens[1];
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view h = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        req.headers[lower(trimSpaces(h.substr(0, colon)))] = std::string(trimSpaces(h.substr(colon + 1)));
    }
    return req;
}

// One answer's bytes on their way out, within one deadline for the whole
// answer: an allowance plus its length at the lowest rate a browser reads
// at, so a client that reads a few bytes now and then cannot hold a worker
// for longer than a fast one would need. Each send on the non-blocking
// socket takes what fits; between them the sender waits for room, never
// past the deadline. A send that fails, or the deadline, ends the answer
// silently.
class Sender {
public:
    Sender(int fd, std::uint64_t total, const HttpLimits& limits) : fd_(fd) {
        const auto atRate = std::chrono::milliseconds(total * 1000 / std::max<std::size_t>(limits.sendRate, 1));
        deadline_ = Clock::now() + limits.sendAllowance + atRate;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    bool send(std::string_view bytes) {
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

    // Sends `file` whole as it lies in the kernel's cache. sendfile cannot be
    // told not to raise SIGPIPE: the signal is held back on this thread
    // while it runs, and one raised by a browser that went away is taken
    // back before the mask returns.
    bool sendFile(const UnlinkedFile& file) {
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        off_t offset = 0;
        bool broken = false;
        while (ok_ && static_cast<std::uint64_t>(offset) < file.size()) {
            const ssize_t n = ::sendfile(fd_, file.fd(), &offset, file.size() - static_cast<std::uint64_t>(offset));
            if (n > 0) continue;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && room()) continue;
            broken = n < 0 && errno == EPIPE;
            ok_ = false;
        }
        if (broken && !sigismember(&old, SIGPIPE)) {
            const timespec now{};
            (void)::sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok_;
    }

private:
    // Waits until the socket takes more bytes: false once the deadline
    // passed or the connection failed.
    bool room() const {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    int fd_;
    Clock::time_point deadline_;
    bool ok_ = true;
};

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

// The MIME type comes from a sealed document header written by another
// family member: only a plain "type/subtype" of token characters is sent as
// written, anything else (a line break adding headers of its own, parameters,
// a second slash) as a neutral type.
std::string safeType(const std::string& mime) {
    const std::size_t slash = mime.find('/');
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
    // The bytes of one receive (at least one).
    void take(const std::uint8_t* data, std::size_t n);
    // From here on body bytes are only counted; those held are dropped.
    void discardBody() {
        keep_ = false;
        req_.body = WipedBytes();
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

void RequestReader::take(const std::uint8_t* data, std::size_t n) {
    if (state_ == State::body) {
        keep(data, std::min(n, length_ - received_));
        if (received_ == length_) state_ = State::done;
        return;
    }
    if (state_ != State::head) return;
    // Only the new bytes and the three before them can complete the mark.
    const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(reinterpret_cast<const char*>(data), n);
    const std::size_t end = head_.find(headEnd, from);
    if (end == WipedString::npos) {
        if (head_.size() > httpMaxHead) state_ = State::refused;
        return;
    }
    auto req = parseHead(std::string_view(head_).substr(0, end));
    if (!req) {
        state_ = State::refused;
        return;
    }
    const std::size_t limit = req->path == "/v1/capture" ? httpMaxCaptureBody : httpMaxBody;
    if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
        auto v = parseLength(it->second);
        if (!v || *v < 0 || static_cast<unsigned long long>(*v) > limit) {
            state_ = State::refused;
            return;
        }
        length_ = static_cast<std::size_t>(*v);
    }
    window_ = std::min(window_, length_);
    req_ = std::move(*req);
    state_ = State::body;
    const std::size_t bodyStart = end + headEnd.size();
    keep(reinterpret_cast<const std::uint8_t*>(head_.data()) + bodyStart,
         std::min(head_.size() - bodyStart, length_));
    head_ = WipedString();
    if (received_ == length_) state_ = State::done;
}

void RequestReader::keep(const std::uint8_t* data, std::size_t n) {
    received_ += n;
    if (!keep_ || n == 0) return;
    WipedBytes& body = req_.body;
    // Doubling, but never past the declared length (a window's room is
    // made when it is given).
    if (body.capacity() < body.size() + n)
        body.reserve(std::min(length_, std::max(body.size() + n, body.capacity() * 2)));
    body.insert(body.end(), data, data + n);
}

}  // namespace

std::optional<HttpRequest> readRequest(const Receive& receive) {
    // It holds body bytes too, so it is wiped like the body.
    WipedBytes buf(httpReceiveChunk);
    RequestReader reader;
    while (reader.reading()) {
        ssize_t n = receive(buf.data(), reader.room());
        if (n <= 0) return std::nullopt;
        reader.take(buf.data(), static_cast<std::size_t>(n));
    }
    if (reader.state() != RequestReader::State::done) return std::nullopt;
    return std::move(reader.request());
}

namespace {

// Everything before the body.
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

}  // namespace

WipedString responseBytes(int status, std::span<const std::uint8_t> body, const std::optional<std::string>& type,
                          const std::optional<std::string>& origin) {
    WipedString out(responseHead(status, body.size(), type, origin));
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
}

// Whether a routed request may go on to the host now that the kind of wait
// its route makes is known: at once, later (it waits, without a worker,
// for one of its kind), or never (too many of its kind wait already).
enum class Admission { go, later, refused };
using Admit = std::function<Admission(RouteWait)>;

struct LocalServer::Context {
    HelperConfig config;
    std::shared_ptr<RequestHandler> host;
    std::uint16_t port = 0;
    HttpLimits limits;

    // A JSON answer as bytes, ready to send.
    static WipedString jsonAnswer(int status, const Json& json, const std::optional<std::string>& origin) {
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

    void send(int fd, std::string_view bytes) const { Sender(fd, bytes.size(), limits).send(bytes); }

    void respondJson(int fd, int status, const Json& json, const std::optional<std::string>& origin) const {
        // Answers carry opened profiles, trip parts and headers: the copy
        // made for sending is wiped once sent.
        send(fd, jsonAnswer(status, json, origin));
    }

    // Steps 3 to 6 of a connection as far as they need only the head: the
    // answer of a request that never reaches the host, or nothing when it
    // goes to a route (its origin then in `origin`). Its body is never kept
    // either way, but it is still read before the answer, so a body that
    // does not arrive is answered as unreadable, as when it was read first.
    std::optional<WipedString> fixedAnswer(const HttpRequest& req, std::string& origin) const {
        auto originIt = req.headers.find("origin");
        auto hostIt = req.headers.find("host");
        const std::string p = std::to_string(port);
        bool allowed = originIt != req.headers.end() && config.origins.contains(originIt->second) &&
                       hostIt != req.headers.end() &&
                       (hostIt->second == "127.0.0.1:" + p || hostIt->second == "localhost:" + p);
        if (!allowed) return jsonAnswer(403, errorBody("E_ORIGIN"), std::nullopt);
        origin = originIt->second;
        if (req.method == "OPTIONS") return responseBytes(204, {}, std::nullopt, origin);
        auto marker = req.headers.find("x-tolvek-helper");
        if (req.method != "POST" || marker == req.headers.end() || marker->second != "1")
            return jsonAnswer(403, errorBody("E_ORIGIN"), origin);
        if (req.path != "/v1/rpc" && req.path != "/v1/capture" && req.path != "/v1/open")
            return jsonAnswer(404, errorBody("E_ARG"), origin);
        return std::nullopt;
    }

    // Step 6 of a connection: the route's answer, or its failure as a code.
    // Before the host is reached, `admit` is asked with what the route will
    // wait for; false when it said later: nothing was sent, and the request,
    // still whole, is to be routed again.
    bool route(int fd, HttpRequest& req, const std::string& origin, const Admit& admit) const {
        const CallerConnection caller(fd);  // long work stops when this client goes
        // One refused for want of a worker of its kind is answered as an
        // internal failure, as any the browser cannot act on.
        auto admitted = [&](std::string_view method) {
            const Admission a = admit(host->waits(req.path, method));
            if (a == Admission::refused) respondJson(fd, 200, errorBody("E_INTERNAL"), origin);
            return a;
        };
        std::optional<PlatformError> failed;
        try {
            if (req.path == "/v1/rpc") {
                Json body = parseRequestJson(req.body);
                if (!body.is_object() && !body.is_array()) throw std::runtime_error("rpc body");
                // The arguments move out of the body; nothing else reads them.
                std::vector<Json> args;
                if (body.is_object()) {
                    if (auto a = body.find("args"); a != body.end() && a->is_array()) {
                        auto& items = a->get_ref<Json::array_t&>();
                        args.reserve(items.size());
                        for (Json& item : items) args.push_back(std::move(item));
                    }
                }
                auto d = Dict::make(std::move(body));
                if (!d) {
                    failed = d.error();
                } else if (auto method = d->string("method"); !method) {
                    failed = method.error();
                } else {
                    if (const Admission a = admitted(*method); a != Admission::go) return a == Admission::refused;
                    if (auto r = host->call(*method, args)) {
                        respondJson(fd, 200, okBody(std::move(*r)), origin);
                        return true;
                    } else {
                        failed = r.error();
                    }
                }
            } else if (req.path == "/v1/capture") {
                if (const Admission a = admitted(""); a != Admission::go) return a == Admission::refused;
                std::optional<std::string> session;
                if (auto it = req.headers.find("x-tolvek-session"); it != req.headers.end()) session = it->second;
                if (auto r = host->capture(req.body, session)) {
                    respondJson(fd, 200, okBody(std::move(*r)), origin);
                    return true;
                } else {
                    failed = r.error();
                }
            } else if (req.path == "/v1/open") {
                if (const Admission a = admitted(""); a != Admission::go) return a == Admission::refused;
                auto d = Dict::make(parseRequestJson(req.body));
                if (!d) {
                    failed = d.error();
                } else if (auto r = host->openBlob(*d)) {
                    // The document's plaintext is sent from its one copy: the
                    // deleted file, or the host's buffer, wiped when it goes.
                    if (r->file.valid()) {
                        const std::string head =
                            responseHead(200, static_cast<std::size_t>(r->file.size()), safeType(r->mime), origin);
                        Sender out(fd, head.size() + r->file.size(), limits);
                        if (out.send(head) && out.sendFile(r->file)) {
                            // The browser has its answer now; letting go of a
                            // large file's cached pages comes after.
                            ::shutdown(fd, SHUT_WR);
                        }
                        return true;
                    }
                    const std::string head = responseHead(200, r->bytes.size(), safeType(r->mime), origin);
                    Sender out(fd, head.size() + r->bytes.size(), limits);
                    if (out.send(head))
                        out.send(std::string_view(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size()));
                    return true;
                } else {
                    failed = r.error();
                }
            }
        } catch (const std::exception&) {
            respondJson(fd, 200, errorBody("E_INTERNAL"), origin);
            return true;
        }
        // Only the code leaves the process, never the detail.
        respondJson(fd, 200, errorBody(failed ? failed->code : "E_INTERNAL"), origin);
        return true;
    }

    // The whole of one connection on the caller's thread.
    void serve(int fd) const {
        const auto started = Clock::now();
        auto last = started;
        RequestReader reader;
        std::optional<WipedString> fixed;
        std::string origin;
        WipedBytes buf(httpReceiveChunk);
        while (reader.reading()) {
            const auto until = std::min(started + limits.requestDeadline, last + limits.receiveTimeout);
            // Any stream socket may come here: a body only counted still
            // gets a buffer, though TCP drops it uncopied.
            const bool discarding = reader.discarding();
            ssize_t n = receiveBefore(fd, buf.data(), reader.room(), until,
                                      discarding ? MSG_TRUNC : 0);
            if (n <= 0) break;
            last = Clock::now();
            const bool inHead = reader.state() == RequestReader::State::head;
            if (discarding) {
                reader.skip(static_cast<std::size_t>(n));
                continue;
            }
            reader.take(buf.data(), static_cast<std::size_t>(n));
            if (inHead && (reader.state() == RequestReader::State::body || reader.state() == RequestReader::State::done)) {
                fixed = fixedAnswer(reader.request(), origin);
                if (fixed) reader.discardBody();
            }
        }
        if (reader.state() != RequestReader::State::done) {
            respondJson(fd, 400, errorBody("E_ARG"), std::nullopt);
        } else if (fixed) {
            send(fd, *fixed);
        } else {
            // Alone on its thread: nothing to wait for but the host.
            route(fd, reader.request(), origin, [](RouteWait) { return Admission::go; });
        }
    }

    // One receive on a blocking socket that waits no later than `until`:
    // the count, 0 when the peer closed, negative on failure or time-out.
    // With MSG_TRUNC the bytes are dropped in the kernel, uncopied.
    static ssize_t receiveBefore(int fd, std::uint8_t* into, std::size_t cap, Clock::time_point until, int flags) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return -1;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;
            ssize_t n = ::recv(fd, into, cap, MSG_DONTWAIT | flags);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }
};

// A request read whole and admitted, waiting for a worker.
struct Routed {
    int fd = -1;
    HttpRequest req;
    std::string origin;
    std::size_t budget = 0;        // of the body budget, held until answered
    Clock::time_point parkedAt{};  // when it was parked for a place of its kind
};

namespace {

// Whether a connection's client has closed it (or it failed). A browser
// closes the connection of a request it gives up on; a client that only
// shut its sending side looks the same, and counts as gone too.
bool clientGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Drops, uncopied, what the client sent, `turns` receives at the most:
// whether it has closed its side (or the connection failed) by then. TCP
// copies nothing with MSG_TRUNC, but the sanitizers take the buffer as
// written: each thread names one of its own, never a shared one.
bool dropUntilClosed(int fd, int turns) {
    thread_local std::array<std::uint8_t, httpReceiveChunk> sink;
    for (int i = 0; i < turns; ++i) {
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

// Whether a client whose answer is on its way has closed its side already:
// what it sent before is dropped (a few receives at the most). Then nothing
// is left unread, and the connection closes without a reset. Nothing is
// waited for: the accept thread watches those still open.
bool clientClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && dropUntilClosed(fd, 16);
}

// glibc's thresholds, fixed: left to itself, glibc raises both after the
// first large block freed, and then keeps up to 64 MiB free at the top of
// each thread's heap. Here a heap keeps at most 1 MiB free at its top, and
// blocks of up to 1 MiB (most bodies, and the values built from them) come
// from the heaps, where the next ones reuse their pages without faulting
// them in again; larger ones are mapped, and go back as soon as they are
// freed. A mapping threshold given in MALLOC_MMAP_THRESHOLD_ (as a benchmark
// does) stays.
constexpr int kTrimThreshold = 1 << 20;
constexpr int kMmapThreshold = 1 << 20;

void fixMallocThresholds() {
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

// What a 4 MiB JSON body builds takes some 50 MiB in the arena of the worker
// that read it, and comes free in pieces between blocks still in use: kept,
// every worker would hold that much resident for good after a burst. Freed
// memory goes back to the system each time the requests answered since the
// last time had taken this much body budget between them; trimming after
// every one would fault the reused pages of every thread in again.
constexpr std::size_t kTrimAfter = 16u << 20;

}  // namespace

// The workers and what the accept thread shares with them.
struct LocalServer::Pool {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Routed> queue;
    std::vector<std::thread> workers;  // grown by the accept thread only
    std::size_t idle = 0;              // workers waiting for a request
    std::size_t open = 0;              // connections accepted and not yet closed
    std::size_t budgetUsed = 0;
    // Connections with a large body that may not be read yet, in arrival
    // order: its bytes have not come, or they wait for body budget. Kept by
    // the accept thread.
    std::deque<std::pair<int, std::uint64_t>> budgetWaiters;
    // Connections a worker answered, for the accept thread to drain and close
    // (room for all of them is made up front).
    std::vector<int> answered;
    // Per kind of wait a route makes: the workers at such routes now, and
    // the requests, read whole, parked for a place among them without a
    // worker of their own, in arrival order.
    struct Lane {
        std::size_t busy = 0;
        std::deque<Routed> waiting;
    };
    std::array<Lane, 5> lanes;
    std::size_t waitingInLanes = 0;
    // Set while the accept thread waits for a connection to close or for body
    // budget: whoever frees one then wakes it.
    bool loopWaits = false;
    bool loopEnded = false;  // workers close what they answered themselves
    std::size_t sinceTrim = 0;  // body budget answered since memory was last trimmed
    bool stopping = false;
    int epoll = -1;
    int wake = -1;  // an eventfd

    ~Pool() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }

    void wakeLoop() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // A connection is closed: its slot and its budget are free again.
    void release(std::size_t budget) {
        bool wakeIt = false;
        {
            std::lock_guard lock(mu);
            --open;
            budgetUsed -= budget;
            wakeIt = loopWaits;
        }
        if (wakeIt) wakeLoop();
    }

    // A connection a worker has answered: its budget is free again, its
    // sending side is shut, and once its client has closed its own it is
    // closed: here when it has already, else by the accept thread, which
    // drains it meanwhile.
    void handOver(int fd, std::size_t budget) {
        ::shutdown(fd, SHUT_WR);
        if (clientClosed(fd)) {
            giveBack(budget);
            ::close(fd);
            release(0);
            return;
        }
        bool here = false;
        {
            std::lock_guard lock(mu);
            budgetUsed -= budget;
            here = loopEnded;
            if (!here) answered.push_back(fd);  // within the room made for every connection
        }
        if (!here) {
            wakeLoop();
            return;
        }
        ::close(fd);
        release(0);
    }

    // Body budget is free again.
    void giveBack(std::size_t budget) {
        if (budget == 0) return;
        bool wakeIt = false;
        {
            std::lock_guard lock(mu);
            budgetUsed -= budget;
            wakeIt = loopWaits;
        }
        if (wakeIt) wakeLoop();
    }

    // Adds an answered request's budget to what was answered since the last
    // trim: the sum, and from zero again once it reached kTrimAfter.
    std::size_t chargedSinceTrim(std::size_t budget) {
        std::lock_guard lock(mu);
        const std::size_t sum = sinceTrim += budget;
        if (sum >= kTrimAfter) sinceTrim = 0;
        return sum;
    }

    static Lane& laneOf(std::array<Lane, 5>& lanes, RouteWait w) { return lanes[static_cast<std::size_t>(w)]; }
    static std::size_t places(const HttpLimits& limits, RouteWait w) {
        switch (w) {
            case RouteWait::coreQueue: return limits.coreQueueWorkers;
            case RouteWait::reading: return limits.readingWorkers;
            case RouteWait::lock: return limits.lockWorkers;
            case RouteWait::consent: return limits.consentWorkers;
            case RouteWait::nothing: break;
        }
        return SIZE_MAX;
    }
    // A kind with a request parked and a place free for it; mu is held.
    std::optional<RouteWait> runnable(const HttpLimits& limits) {
        for (RouteWait w : {RouteWait::lock, RouteWait::reading, RouteWait::consent, RouteWait::coreQueue}) {
            const Lane& lane = laneOf(lanes, w);
            if (!lane.waiting.empty() && lane.busy < places(limits, w)) return w;
        }
        return std::nullopt;
    }

    // A parked request no longer to be run: its client has gone, or it was
    // parked longer than a request may take to arrive.
    static bool stale(const Routed& r, const HttpLimits& limits, Clock::time_point now) {
        return now - r.parkedAt > limits.requestDeadline || clientGone(r.fd);
    }
    // Ends a stale request without running it: a client still there is told
    // it failed, one that has gone is just closed.
    void dropParked(Routed& r, const Context& ctx) {
        r.req = HttpRequest();  // the body is wiped before the budget is given back
        if (clientGone(r.fd)) {
            ::close(r.fd);
            release(r.budget);
            return;
        }
        try {
            ctx.respondJson(r.fd, 200, errorBody("E_INTERNAL"), r.origin);
        } catch (const std::exception&) {
            // Out of memory for the answer: the connection just ends.
        }
        handOver(r.fd, r.budget);
    }

    void work(const Context& ctx) {
        const HttpLimits& limits = ctx.limits;
        // Parked requests found stale while a lane was full, ended outside the
        // lock; never more than one lane's worth.
        std::vector<Routed> dropped;
        dropped.reserve(limits.maxWaiting);
        for (;;) {
            Routed r;
            std::optional<RouteWait> held;  // the kind whose place this request has
            {
                std::unique_lock lock(mu);
                ++idle;
                ready.wait(lock, [&] {
                    return runnable(limits) || !queue.empty() || (stopping && waitingInLanes == 0);
                });
                --idle;
                // Those already read and waiting for a place go first.
                if (const auto w = runnable(limits)) {
                    Lane& lane = laneOf(lanes, *w);
                    r = std::move(lane.waiting.front());
                    lane.waiting.pop_front();
                    --waitingInLanes;
                    ++lane.busy;
                    held = w;
                    if (stopping) ready.notify_all();  // the others may end once none waits
                } else if (!queue.empty()) {
                    r = std::move(queue.front());
                    queue.pop_front();
                } else {
                    return;
                }
            }
            bool waits = false;
            if (held && stale(r, limits, Clock::now())) {
                std::lock_guard lock(mu);
                --laneOf(lanes, *held).busy;
                held.reset();
                dropped.push_back(std::move(r));
                r.fd = -1;
            } else {
                waits = route(ctx, r, held, dropped);
            }
            for (Routed& d : dropped) dropParked(d, ctx);
            dropped.clear();
            if (waits) continue;
            if (r.fd < 0) continue;  // dropped above
            if (held) {
                std::lock_guard lock(mu);
                --laneOf(lanes, *held).busy;
            }
            r.req = HttpRequest();  // the body is wiped before the budget is given back
            handOver(r.fd, 0);
            // Its budget stands for memory: given back once that memory is,
            // so that no body is built while a trim is still under way.
            if (chargedSinceTrim(r.budget) >= kTrimAfter) ::malloc_trim(0);
            giveBack(r.budget);
        }
    }

    // Routes one request, or parks it when its kind has no place free: true
    // then (the request is the lane's now). Parked requests found stale on
    // the way go to `dropped`.
    bool route(const Context& ctx, Routed& r, std::optional<RouteWait>& held, std::vector<Routed>& dropped) {
        const HttpLimits& limits = ctx.limits;
        for (;;) {
            std::optional<RouteWait> later;
            bool answered = true;
            try {
                answered = ctx.route(r.fd, r.req, r.origin, [&](RouteWait w) {
                    if (held) return Admission::go;
                    std::lock_guard lock(mu);
                    Lane& lane = laneOf(lanes, w);
                    if (lane.busy < places(limits, w)) {
                        ++lane.busy;
                        held = w;
                        return Admission::go;
                    }
                    if (lane.waiting.size() >= limits.maxWaiting) {
                        // Those whose clients went or whose time is up make room first.
                        const auto now = Clock::now();
                        for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
                            if (stale(*it, limits, now)) {
                                dropped.push_back(std::move(*it));
                                it = lane.waiting.erase(it);
                                --waitingInLanes;
                            } else {
                                ++it;
                            }
                        }
                        if (lane.waiting.size() >= limits.maxWaiting) return Admission::refused;
                    }
                    later = w;
                    return Admission::later;
                });
            } catch (const std::exception&) {
                // Out of memory while answering: the connection just ends.
            }
            if (answered || !later) return false;
            std::unique_lock lock(mu);
            Lane& lane = laneOf(lanes, *later);
            if (lane.busy < places(limits, *later)) {
                // A place came free since it was asked for: route it now.
                ++lane.busy;
                held = later;
                continue;
            }
            if (lane.waiting.size() >= limits.maxWaiting) {
                // Others were parked since it was asked for: refused, as it
                // would have been then.
                lock.unlock();
                try {
                    ctx.respondJson(r.fd, 200, errorBody("E_INTERNAL"), r.origin);
                } catch (const std::exception&) {
                    // Out of memory for the answer: the connection just ends.
                }
                return false;
            }
            try {
                r.parkedAt = Clock::now();
                lane.waiting.push_back(std::move(r));
                ++waitingInLanes;
                r.fd = -1;  // the lane's now
                wakeLoop();  // which answers it at its deadline
                return true;
            } catch (const std::bad_alloc&) {
                // No room to keep it waiting: the connection just ends.
                return false;
            }
        }
    }
};

LocalServer::LocalServer(HelperConfig config, std::shared_ptr<RequestHandler> host, HttpLimits limits)
    // The configured port until start() learns the real one, so a
    // connection served without the listener checks its host the same way.
    : ctx_(std::make_shared<Context>(Context{config, std::move(host), config.port, limits})),
      pool_(std::make_unique<Pool>()) {
    // Never moved once threads run in it.
    pool_->workers.reserve(limits.maxWorkers);
    pool_->answered.reserve(limits.maxConnections);
}

LocalServer::~LocalServer() {
    stopping_ = true;
    if (pool_->wake >= 0) pool_->wakeLoop();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(pool_->mu);
        pool_->stopping = true;
        pool_->loopEnded = true;  // also when it never ran
    }
    pool_->ready.notify_all();
    // Workers answer what is queued before they end.
    for (auto& t : pool_->workers) t.join();
    if (fd_ >= 0) ::close(fd_);
}

PStatus LocalServer::start() {
    // The workers free into heaps of their own (see kTrimAfter).
    fixMallocThresholds();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return host_fail("E_ARG", "socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx_->config.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, httpListenBacklog) != 0)
        return host_fail("E_ARG", "bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return host_fail("E_ARG", "bind");
    port_ = ntohs(addr.sin_port);
    ctx_->port = port_;
    pool_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    pool_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pool_->epoll < 0 || pool_->wake < 0) return host_fail("E_ARG", "socket");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pool_->wake;
    if (::epoll_ctl(pool_->epoll, EPOLL_CTL_ADD, pool_->wake, &ev) != 0) return host_fail("E_ARG", "socket");
    ev.data.fd = fd_;
    if (::epoll_ctl(pool_->epoll, EPOLL_CTL_ADD, fd_, &ev) != 0) return host_fail("E_ARG", "socket");
    try {
        // One worker from the start: the first request waits for no thread
        // to be made. The others come as requests overlap.
        pool_->workers.emplace_back([pool = pool_.get(), ctx = ctx_.get()] { pool->work(*ctx); });
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error&) {
        return host_fail("E_ARG", "socket");
    }
    return {};
}

namespace {

// One connection the accept thread holds: its request being read, its large
// body waiting for a window, or, once answered, being drained.
struct Connection {
    int fd = -1;
    std::uint64_t serial = 0;  // descriptors are reused; this is not
    RequestReader reader;
    std::optional<WipedString> fixed;  // the answer, when the host never sees the request
    std::string origin;
    Clock::time_point started, lastBytes;
    std::size_t budget = 0;  // what its body's windows took so far
    // In the budget line since `waitingSince`, its bytes there, unread: that
    // wait does not count against its deadline.
    bool waiting = false;
    Clock::time_point waitingSince;
    // Answered: what the client still sends is dropped until it closes or
    // this passes.
    std::optional<Clock::time_point> drainUntil;

    Clock::time_point deadline(const HttpLimits& limits) const {
        if (drainUntil) return *drainUntil;
        if (waiting) return waitingSince + limits.requestDeadline;
        return std::min(started + limits.requestDeadline, lastBytes + limits.receiveTimeout);
    }

    // What its whole body costs of the budget until answered: its bytes, and
    // for a route that reads it as JSON the values built from them too
    // (never more than the whole budget, so the largest still goes alone).
    std::size_t charge(const HttpLimits& limits) const {
        const std::size_t length = reader.length();
        if (reader.request().path == "/v1/capture") return length;
        return std::min(limits.bodyBudget, length * (1 + jsonParsedPerByte));
    }

    // Its next window: twice what came so far, at least one receive more,
    // and the whole rest once less than half of that would be left. Each
    // window copies the body once: all of them together copy it about once,
    // and a body never holds more than twice what it was sent.
    std::size_t nextWindow() const {
        const std::size_t received = reader.received(), length = reader.length();
        const std::size_t window = received + std::max(httpReceiveChunk, received);
        return length - std::min(length, window) < window / 2 ? length : window;
    }

    // What a window costs: its share of the whole charge.
    std::size_t cost(const HttpLimits& limits, std::size_t window) const {
        const std::size_t length = reader.length();
        if (window >= length) return charge(limits);
        return static_cast<std::size_t>(static_cast<std::uint64_t>(charge(limits)) * window / length);
    }

    // May make room for a new connection at the cap: answered and draining,
    // or its request unfinished and holding or waiting for no budget (a head
    // not yet whole, a short body, a large one not started).
    bool evictable() const { return drainUntil || (budget == 0 && !waiting); }
};

// Whether bytes (or the end) of a connection are there to be read.
bool bytesArriving(int fd) {
    std::uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

constexpr std::uint32_t readEvents = EPOLLIN;

}  // namespace

// The accept thread, as a state and its steps: it accepts, reads heads and
// bodies of every open connection without blocking, gives large bodies their
// windows of budget, answers itself what never reaches the host and calls
// parked past their deadline, hands the rest to the pool, and drains and
// closes answered connections.
struct LocalServer::AcceptLoop {
    AcceptLoop(Pool& pool, const Context& ctx, int listener, const std::atomic<bool>& stopping);
    void run();

private:
    // One turn: waits for events until the next deadline, then the steps.
    void turn();
    void onEvents(std::span<const epoll_event> events);
    void housekeeping();
    // When the loop ends: every connection closed.
    void closeAll();

    // Events and the connection table.
    void setEvents(int fd, std::uint32_t events);
    void pauseAccepting();
    void resumeAccepting(Clock::time_point now);
    void acceptSome();
    bool evictOne();
    Connection* hold(int fd, std::size_t budget);
    // Reading a request.
    void readable(Connection& c, std::uint32_t events);
    bool receive(Connection& c);
    void headRead(Connection& c);
    void complete(Connection& c);
    // The body budget.
    bool widen(Connection& c);
    void enterLine(Connection& c);
    void leaveLine(Connection& c);
    void service();
    // Deadlines.
    void expire();
    void expireParked();
    // Answering and closing.
    void finish(Connection& c, const WipedString& answer);
    void refuse(Connection& c);
    void drain(Connection& c);
    void adopt();
    void closeNow(Connection& c);

    Pool& pool;
    const Context& ctx;
    const HttpLimits& limits;
    const int listener;
    const std::atomic<bool>& stopping;
    std::unordered_map<int, std::unique_ptr<Connection>> conns;
    std::deque<std::pair<int, std::uint64_t>>& waiters;  // the budget line: changed under pool.mu, read by tests
    std::uint64_t serials = 0;
    WipedBytes scratch;         // body bytes pass through it
    std::vector<int> answered;  // taken over from the workers
    bool accepting = true;
    std::optional<Clock::time_point> resumeAt;  // after a failed accept
    Clock::time_point nextScan = Clock::time_point::max();
    std::vector<std::pair<std::size_t, std::size_t>> needs;  // of bodies being read: left to take, held
    const WipedString unreadable;
};

LocalServer::AcceptLoop::AcceptLoop(Pool& pool, const Context& ctx, int listener, const std::atomic<bool>& stopping)
    : pool(pool),
      ctx(ctx),
      limits(ctx.limits),
      listener(listener),
      stopping(stopping),
      waiters(pool.budgetWaiters),
      scratch(httpReceiveChunk),
      unreadable(Context::jsonAnswer(400, errorBody("E_ARG"), std::nullopt)) {
    answered.reserve(limits.maxConnections);
}

void LocalServer::AcceptLoop::run() {
    while (!stopping) turn();
    closeAll();
}

void LocalServer::AcceptLoop::turn() {
    const auto now = Clock::now();
    auto until = nextScan;
    if (resumeAt) until = std::min(until, *resumeAt);
    int timeout = -1;
    if (until != Clock::time_point::max())
        timeout = static_cast<int>(
            std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 60000));
    std::array<epoll_event, 64> events{};
    int n = ::epoll_wait(pool.epoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(httpAcceptBackoff);
        n = 0;
    }
    onEvents(std::span(events.data(), static_cast<std::size_t>(n)));
    housekeeping();
}

void LocalServer::AcceptLoop::onEvents(std::span<const epoll_event> events) {
    // New connections first: a client whose handshake finds the backlog
    // full retries only a second later.
    for (const epoll_event& e : events) {
        if (e.data.fd != listener) continue;
        try {
            acceptSome();
        } catch (const std::exception&) {
        }
    }
    for (const epoll_event& e : events) {
        const int fd = e.data.fd;
        try {
            if (fd == pool.wake) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(pool.wake, &count, sizeof count);
            } else if (auto it = conns.find(fd); fd != listener && it != conns.end()) {
                readable(*it->second, e.events);
            }
        } catch (const std::exception&) {
            // No memory for this connection's bytes: it ends unanswered.
            if (auto it = conns.find(fd); it != conns.end() && fd != listener && fd != pool.wake) closeNow(*it->second);
        }
    }
}

void LocalServer::AcceptLoop::housekeeping() {
    try {
        // Expired first: what that frees is let in at once, and the
        // deadlines of parked calls stay in `nextScan`.
        adopt();
        if (Clock::now() >= nextScan) expire();
        expireParked();
        service();
    } catch (const std::exception&) {
        // Out of memory for the bookkeeping: try again shortly.
        nextScan = std::min(nextScan, Clock::now() + httpAcceptBackoff);
    }
}

void LocalServer::AcceptLoop::closeAll() {
    while (!conns.empty()) closeNow(*conns.begin()->second);
    std::vector<int> left;
    {
        std::lock_guard lock(pool.mu);
        pool.loopEnded = true;  // from now on workers close what they answer
        left.swap(pool.answered);
    }
    for (int fd : left) {
        ::close(fd);
        pool.release(0);
    }
}

void LocalServer::AcceptLoop::setEvents(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(pool.epoll, EPOLL_CTL_MOD, fd, &ev);
}

void LocalServer::AcceptLoop::pauseAccepting() {
    if (accepting) setEvents(listener, 0);
    accepting = false;
}

void LocalServer::AcceptLoop::leaveLine(Connection& c) {
    if (!c.waiting) return;
    {
        // Out of the line now: one that ends behind a waiter that stays
        // at its front must not stay in it.
        std::lock_guard lock(pool.mu);
        std::erase(waiters, std::pair{c.fd, c.serial});
    }
    c.waiting = false;
}

// Closes a connection the accept thread holds, at once.
void LocalServer::AcceptLoop::closeNow(Connection& c) {
    ::epoll_ctl(pool.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    leaveLine(c);
    ::close(c.fd);
    const int fd = c.fd;
    const std::size_t budget = c.budget;
    conns.erase(fd);  // `c` goes with it
    pool.release(budget);
}

// A connection whose answer is sent: its sending side is shut, its body
// and budget go now, and it is closed once the client has closed its
// side or the drain time is up, so that no late byte of the client's
// resets it while the end of the answer is still on its way.
void LocalServer::AcceptLoop::drain(Connection& c) {
    leaveLine(c);
    ::shutdown(c.fd, SHUT_WR);
    c.reader = RequestReader();
    c.fixed.reset();
    if (c.budget > 0) {
        std::lock_guard lock(pool.mu);
        pool.budgetUsed -= c.budget;
        c.budget = 0;
    }
    c.drainUntil = Clock::now() + limits.drainTime;
    setEvents(c.fd, readEvents);
    nextScan = std::min(nextScan, *c.drainUntil);
}

void LocalServer::AcceptLoop::finish(Connection& c, const WipedString& answer) {
    // A short answer on a socket that has sent nothing yet: it fits the
    // send buffer, so this never waits.
    ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drain(c);
}

void LocalServer::AcceptLoop::refuse(Connection& c) {
    finish(c, unreadable);
}

// A request read whole: its fixed answer now, or a worker for it.
void LocalServer::AcceptLoop::complete(Connection& c) {
    if (c.fixed) {
        const WipedString answer = std::move(*c.fixed);
        finish(c, answer);
        return;
    }
    // Out of the loop's hands before a worker may close it.
    const int fd = c.fd;
    ::epoll_ctl(pool.epoll, EPOLL_CTL_DEL, fd, nullptr);
    bool spawn = false;
    try {
        std::lock_guard lock(pool.mu);
        pool.queue.push_back(Routed{fd, std::move(c.reader.request()), std::move(c.origin), c.budget});
        spawn = pool.queue.size() > pool.idle && pool.workers.size() < limits.maxWorkers;
    } catch (const std::bad_alloc&) {
        ::send(fd, unreadable.data(), unreadable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeNow(c);
        return;
    }
    conns.erase(fd);  // the worker owns the descriptor and the budget now
    if (spawn) {
        // Without a new thread the queued request waits for a busy one.
        try {
            pool.workers.emplace_back([p = &pool, c = &ctx] { p->work(*c); });
        } catch (const std::exception&) {
        }
    }
    pool.ready.notify_one();
}

// Whether `c` may have its next window now: the budget has room for it,
// and afterwards every body being read can still be had whole in some
// order (the one with the least left to take first), each giving its
// charge back once answered, as those being answered now will first.
// Then it holds the window's cost, and room for its bytes is made.
bool LocalServer::AcceptLoop::widen(Connection& c) {
    const std::size_t window = c.nextWindow();
    const std::size_t extra = c.cost(limits, window) - c.budget;
    needs.clear();
    std::size_t reading = 0;
    for (auto& [fd, o] : conns) {
        const std::size_t held = o->budget + (o.get() == &c ? extra : 0);
        if (held == 0) continue;
        needs.emplace_back(o->charge(limits) - held, held);
        reading += held;
    }
    if (reading > limits.bodyBudget) return false;
    std::size_t free = limits.bodyBudget - reading;
    std::ranges::sort(needs);
    for (const auto& [left, held] : needs) {
        if (left > free) return false;
        free += held;
    }
    {
        std::lock_guard lock(pool.mu);
        if (pool.budgetUsed + extra > limits.bodyBudget) return false;
        pool.budgetUsed += extra;
    }
    c.budget += extra;
    c.reader.allow(window);
    return true;
}

// Enters the budget line, its bytes there: it waits, unread, for a window.
void LocalServer::AcceptLoop::enterLine(Connection& c) {
    {
        std::lock_guard lock(pool.mu);
        waiters.emplace_back(c.fd, c.serial);
    }
    c.waiting = true;
    c.waitingSince = Clock::now();
    setEvents(c.fd, 0);  // only a reset or hang-up is reported while unread
}

// The head is read: decide what the body is for.
void LocalServer::AcceptLoop::headRead(Connection& c) {
    c.fixed = ctx.fixedAnswer(c.reader.request(), c.origin);
    if (c.fixed) {
        c.reader.discardBody();
        return;
    }
    // Past one receive, the rest of the body comes in windows of budget.
    if (c.reader.length() > httpReceiveChunk) c.reader.allow(c.reader.received());
}

void LocalServer::AcceptLoop::readable(Connection& c, std::uint32_t events) {
    if (c.drainUntil) {
        // One drop per turn, as for bodies answered without the host.
        if (dropUntilClosed(c.fd, 1)) closeNow(c);  // the client is done (or failed)
        return;
    }
    if (c.waiting) {
        if (events & (EPOLLERR | EPOLLHUP)) closeNow(c);
        return;
    }
    if (!receive(c)) return;
    if (c.reader.state() == RequestReader::State::done) {
        complete(c);
        return;
    }
    nextScan = std::min(nextScan, c.deadline(limits));
}

// A few receives at a time, so one fast sender does not hold up the rest:
// false when the request was refused (and answered) on the way.
bool LocalServer::AcceptLoop::receive(Connection& c) {
    for (int i = 0; i < 16 && c.reader.reading(); ++i) {
        if (c.reader.room() == 0) {
            // A window is asked for once its bytes are there, behind
            // those that wait for theirs already.
            if (!bytesArriving(c.fd)) break;
            if (!waiters.empty() || !widen(c)) {
                enterLine(c);
                break;
            }
        }
        // The body of a request answered without the host is dropped in
        // the kernel, never copied (the listener is TCP).
        const bool discarding = c.reader.discarding();
        ssize_t n = ::recv(c.fd, scratch.data(), c.reader.room(), MSG_DONTWAIT | (discarding ? MSG_TRUNC : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            refuse(c);  // closed or failed before the request was whole
            return false;
        }
        c.lastBytes = Clock::now();
        if (discarding) {
            // One drop per turn: on loopback each one also runs the
            // sender's transmission, which should not hold up the rest.
            c.reader.skip(static_cast<std::size_t>(n));
            break;
        }
        const bool inHead = c.reader.state() == RequestReader::State::head;
        c.reader.take(scratch.data(), static_cast<std::size_t>(n));
        // The thread keeps this buffer for good: what passed through it
        // (a scan, a title) must not outlive the request.
        vault_core::crypto::primitives::memzero(std::span(scratch.data(), static_cast<std::size_t>(n)));
        if (c.reader.state() == RequestReader::State::refused) {
            refuse(c);
            return false;
        }
        if (inHead && c.reader.state() != RequestReader::State::head) headRead(c);
    }
    return true;
}

// At the cap, room for a new client: the connection that is draining, or
// else that has sent nothing for longest of those whose requests are
// unfinished, hold no budget and have no bytes waiting to be read, is
// closed. False when there is none.
bool LocalServer::AcceptLoop::evictOne() {
    Connection* victim = nullptr;
    auto rank = [](const Connection& c) { return std::pair(!c.drainUntil, c.lastBytes); };
    for (auto& [fd, c] : conns) {
        if (!c->evictable() || (victim && rank(*victim) <= rank(*c))) continue;
        int pending = 0;
        // A request that has just come (the page's, behind its handshake)
        // is read, not cut.
        if (!c->drainUntil && ::ioctl(c->fd, FIONREAD, &pending) == 0 && pending > 0) continue;
        victim = c.get();
    }
    if (!victim) return false;
    if (victim->drainUntil) {
        // What it sent meanwhile goes first (a few receives at the most):
        // closed with bytes unread, the connection would be reset and the
        // end of its answer lost.
        (void)dropUntilClosed(victim->fd, 16);
    }
    closeNow(*victim);
    return true;
}

// A connection the accept thread watches from now on: accepted, or
// handed back by a worker. Without memory for it, it is closed.
Connection* LocalServer::AcceptLoop::hold(int fd, std::size_t budget) {
    try {
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        conn->serial = ++serials;
        conn->started = conn->lastBytes = Clock::now();
        conn->budget = budget;
        epoll_event ev{};
        ev.events = readEvents;
        ev.data.fd = fd;
        if (::epoll_ctl(pool.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::bad_alloc();
        Connection* c = conn.get();
        conns.emplace(fd, std::move(conn));
        return c;
    } catch (const std::bad_alloc&) {
        ::epoll_ctl(pool.epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        pool.release(budget);
        return nullptr;
    }
}

void LocalServer::AcceptLoop::acceptSome() {
    for (int i = 0; i < 64; ++i) {
        bool full = false;
        {
            std::lock_guard lock(pool.mu);
            full = pool.open >= limits.maxConnections;
        }
        // One place made per turn: the client it was made for is
        // accepted below, and a further one wakes the next turn (an
        // eviction now could be for nobody).
        if (full && i > 0) return;
        if (full && !evictOne()) {
            // Full of requests under way: further clients wait in the
            // backlog until one closes.
            std::lock_guard lock(pool.mu);
            pool.loopWaits = true;
            pauseAccepting();
            return;
        }
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory (or anything else): pause
            // instead of retrying at once; serving resumes by itself.
            pauseAccepting();
            resumeAt = Clock::now() + httpAcceptBackoff;
            return;
        }
        {
            std::lock_guard lock(pool.mu);
            ++pool.open;
        }
        Connection* conn = hold(c, 0);
        if (!conn) continue;
        nextScan = std::min(nextScan, conn->deadline(limits));
        // A browser sends its request right behind the handshake: it is
        // often there already, a wait for readiness saved.
        readable(*conn, 0);
    }
}

// Connections the workers answered: drained here, then closed.
void LocalServer::AcceptLoop::adopt() {
    {
        std::lock_guard lock(pool.mu);
        answered.assign(pool.answered.begin(), pool.answered.end());  // within its room
        pool.answered.clear();
    }
    for (int fd : answered) {
        if (Connection* c = hold(fd, 0)) {
            c->drainUntil = c->started + limits.drainTime;
            nextScan = std::min(nextScan, *c->drainUntil);
        }
    }
    answered.clear();
}

// Calls parked for a worker of their kind as long as a request may take
// are answered "E_INTERNAL" now, whatever holds their kind's places.
void LocalServer::AcceptLoop::expireParked() {
    std::vector<Routed> late;
    {
        std::lock_guard lock(pool.mu);
        if (pool.waitingInLanes == 0) return;
        const auto now = Clock::now();
        for (auto& lane : pool.lanes) {
            // Parked in order: the front has waited longest.
            while (!lane.waiting.empty() && now - lane.waiting.front().parkedAt >= limits.requestDeadline) {
                late.push_back(std::move(lane.waiting.front()));
                lane.waiting.pop_front();
                --pool.waitingInLanes;
            }
            if (!lane.waiting.empty())
                nextScan = std::min(nextScan, lane.waiting.front().parkedAt + limits.requestDeadline);
        }
    }
    for (Routed& r : late) {
        r.req = HttpRequest();  // the body is wiped before the budget is given back
        if (Connection* c = hold(r.fd, r.budget))
            finish(*c, Context::jsonAnswer(200, errorBody("E_INTERNAL"), r.origin));
    }
}

// Body budget and connection slots freed elsewhere: those in the budget
// line that may have their windows now go on, in the order they came;
// one that may not yet keeps its place.
void LocalServer::AcceptLoop::service() {
    std::vector<Connection*> line;
    {
        std::lock_guard lock(pool.mu);
        for (auto it = waiters.begin(); it != waiters.end();) {
            auto found = conns.find(it->first);
            if (found == conns.end() || found->second->serial != it->second || !found->second->waiting) {
                it = waiters.erase(it);  // ended meanwhile
                continue;
            }
            line.push_back(found->second.get());
            ++it;
        }
    }
    const auto now = Clock::now();
    for (Connection* c : line) {
        if (!widen(*c)) continue;
        leaveLine(*c);
        c->started += now - c->waitingSince;  // the wait for budget does not count
        c->lastBytes = now;                   // its receive time-out starts now
        setEvents(c->fd, readEvents);
        nextScan = std::min(nextScan, c->deadline(limits));
    }
    resumeAccepting(now);
}

// Paused at the cap, accepting goes on once a connection closes or one is
// draining, whose place a new client may take; paused after a failed
// accept, once the back-off is over.
void LocalServer::AcceptLoop::resumeAccepting(Clock::time_point now) {
    const bool draining =
        !accepting && std::ranges::any_of(conns, [](const auto& c) { return c.second->drainUntil.has_value(); });
    bool resume = false;
    {
        std::lock_guard lock(pool.mu);
        resume = !accepting && !resumeAt && (pool.open < limits.maxConnections || draining);
        pool.loopWaits = !waiters.empty() || (!accepting && !resume && !resumeAt);
    }
    if (resumeAt && now >= *resumeAt) {
        resumeAt.reset();
        resume = true;
    }
    if (resume) {
        setEvents(listener, EPOLLIN);
        accepting = true;
    }
}

void LocalServer::AcceptLoop::expire() {
    const auto now = Clock::now();
    nextScan = Clock::time_point::max();
    std::vector<Connection*> late;
    for (auto& [fd, c] : conns) {
        const auto d = c->deadline(limits);
        if (now >= d) {
            late.push_back(c.get());
        } else {
            nextScan = std::min(nextScan, d);
        }
    }
    // Not read whole in time: answered as unreadable. Drained long enough:
    // closed.
    for (Connection* c : late) {
        if (c->drainUntil) {
            closeNow(*c);
        } else {
            refuse(*c);
        }
    }
}

void LocalServer::acceptLoop() { AcceptLoop(*pool_, *ctx_, fd_, stopping_).run(); }

void LocalServer::serve(int connection) const { ctx_->serve(connection); }

std::size_t LocalServer::waitingForBudget() const {
    std::lock_guard lock(pool_->mu);
    return pool_->budgetWaiters.size();
}

}  // namespace tolvek
