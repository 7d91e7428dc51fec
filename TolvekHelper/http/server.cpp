#include "TolvekHelper/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <stdexcept>


#include "TolvekHelper/http/caller.hpp"
#include "vault-core/src/canon/text.hpp"

namespace tolvek {

namespace {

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

void sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // No SIGPIPE when the browser has gone away; the answer just ends.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Sends `file` whole as it lies in the kernel's cache; like sendAll, a send
// that fails ends the answer silently. sendfile cannot be told not to raise
// SIGPIPE: the signal is held back on this thread while it runs, and one
// raised by a browser that went away is taken back before the mask returns.
void sendFile(int fd, const UnlinkedFile& file) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    off_t offset = 0;
    bool broken = false;
    while (static_cast<std::uint64_t>(offset) < file.size()) {
        const ssize_t n = ::sendfile(fd, file.fd(), &offset, file.size() - static_cast<std::uint64_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
    }
    if (broken && !sigismember(&old, SIGPIPE)) {
        const timespec now{};
        (void)::sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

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

}  // namespace

std::optional<HttpRequest> readRequest(const Receive& receive) {
    // Both hold body bytes too, so both are wiped like the body.
    WipedBytes buf(httpReceiveChunk);
    WipedString got;
    std::size_t end = WipedString::npos;
    for (;;) {
        ssize_t n = receive(buf.data(), buf.size());
        if (n <= 0) return std::nullopt;
        // Only the new bytes and the three before them can complete the mark.
        std::size_t from = got.size() >= 3 ? got.size() - 3 : 0;
        got.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        end = got.find(headEnd, from);
        if (end != WipedString::npos) break;
        if (got.size() > httpMaxHead) return std::nullopt;
    }
    auto req = parseHead(std::string_view(got).substr(0, end));
    if (!req) return std::nullopt;

    const std::size_t limit = req->path == "/v1/capture" ? httpMaxCaptureBody : httpMaxBody;
    long long length = 0;
    if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
        auto v = parseLength(it->second);
        if (!v || *v < 0 || static_cast<unsigned long long>(*v) > limit) return std::nullopt;
        length = *v;
    }
    const auto want = static_cast<std::size_t>(length);
    std::size_t bodyStart = end + headEnd.size();
    std::size_t already = std::min(got.size() - bodyStart, want);
    req->body.reserve(want);
    req->body.assign(got.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                     got.begin() + static_cast<std::ptrdiff_t>(bodyStart + already));
    got.clear();
    while (req->body.size() < want) {
        std::size_t ask = std::min(want - req->body.size(), httpReceiveChunk);
        ssize_t n = receive(buf.data(), ask);
        if (n <= 0) return std::nullopt;
        req->body.insert(req->body.end(), buf.data(), buf.data() + n);
    }
    return req;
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

struct LocalServer::Context {
    HelperConfig config;
    std::shared_ptr<RequestHandler> host;
    std::uint16_t port = 0;
    std::chrono::milliseconds receiveTimeout = httpReceiveTimeout;

    void respond(int fd, int status, std::span<const std::uint8_t> body, const std::optional<std::string>& type,
                 const std::optional<std::string>& origin) const {
        // Answers carry opened profiles, trip parts and headers: the copy made
        // for sending is wiped once sent.
        sendAll(fd, responseBytes(status, body, type, origin));
    }

    void respondJson(int fd, int status, const Json& json, const std::optional<std::string>& origin) const {
        WipedString text;
        try {
            text = json.dump();
        } catch (const std::exception&) {
            // A text that is not valid UTF-8 cannot be written as JSON.
            text = R"({"error":{"code":"E_INTERNAL"}})";
        }
        respond(fd, status, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                std::string("application/json"), origin);
    }

    // Step 6 of a connection: the route's answer, or its failure as a code.
    void route(int fd, const HttpRequest& req, const std::string& origin) const {
        const CallerConnection caller(fd);  // long work stops when this client goes
        std::optional<PlatformError> failed;
        try {
            if (req.path == "/v1/rpc") {
                Json body = Json::parse(req.body.begin(), req.body.end());
                if (!body.is_object() && !body.is_array()) throw std::runtime_error("rpc body");
                auto d = Dict::make(body);
                if (!d) {
                    failed = d.error();
                } else {
                    std::vector<Json> args;
                    if (const Json* a = d->find("args"); a && a->is_array()) args = a->get<std::vector<Json>>();
                    auto method = d->string("method");
                    if (!method) {
                        failed = method.error();
                    } else if (auto r = host->call(*method, args)) {
                        respondJson(fd, 200, okBody(std::move(*r)), origin);
                        return;
                    } else {
                        failed = r.error();
                    }
                }
            } else if (req.path == "/v1/capture") {
                std::optional<std::string> session;
                if (auto it = req.headers.find("x-tolvek-session"); it != req.headers.end()) session = it->second;
                if (auto r = host->capture(req.body, session)) {
                    respondJson(fd, 200, okBody(std::move(*r)), origin);
                    return;
                } else {
                    failed = r.error();
                }
            } else if (req.path == "/v1/open") {
                Json body = Json::parse(req.body.begin(), req.body.end());
                auto d = Dict::make(body);
                if (!d) {
                    failed = d.error();
                } else if (auto r = host->openBlob(*d)) {
                    // The document's plaintext is sent from its one copy: the
                    // deleted file, or the host's buffer, wiped when it goes.
                    if (r->file.valid()) {
                        sendAll(fd, responseHead(200, static_cast<std::size_t>(r->file.size()), safeType(r->mime),
                                                 origin));
                        sendFile(fd, r->file);
                        // The browser has its answer now; letting go of a
                        // large file's cached pages comes after.
                        ::shutdown(fd, SHUT_WR);
                        return;
                    }
                    sendAll(fd, responseHead(200, r->bytes.size(), safeType(r->mime), origin));
                    sendAll(fd, std::string_view(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size()));
                    return;
                } else {
                    failed = r.error();
                }
            } else {
                respondJson(fd, 404, errorBody("E_ARG"), origin);
                return;
            }
        } catch (const std::exception&) {
            respondJson(fd, 200, errorBody("E_INTERNAL"), origin);
            return;
        }
        // Only the code leaves the process, never the detail.
        respondJson(fd, 200, errorBody(failed ? failed->code : "E_INTERNAL"), origin);
    }

    void serve(int fd) const {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(receiveTimeout.count() % 1000 * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto req = readRequest([fd](std::uint8_t* into, std::size_t cap) -> ssize_t {
            for (;;) {
                ssize_t n = ::recv(fd, into, cap, 0);
                if (n < 0 && errno == EINTR) continue;
                return n;
            }
        });
        if (!req) {
            respondJson(fd, 400, errorBody("E_ARG"), std::nullopt);
            return;
        }
        auto originIt = req->headers.find("origin");
        auto hostIt = req->headers.find("host");
        const std::string p = std::to_string(port);
        bool allowed = originIt != req->headers.end() && config.origins.contains(originIt->second) &&
                       hostIt != req->headers.end() &&
                       (hostIt->second == "127.0.0.1:" + p || hostIt->second == "localhost:" + p);
        if (!allowed) {
            respondJson(fd, 403, errorBody("E_ORIGIN"), std::nullopt);
            return;
        }
        const std::string& origin = originIt->second;
        if (req->method == "OPTIONS") {
            respond(fd, 204, {}, std::nullopt, origin);
            return;
        }
        auto marker = req->headers.find("x-tolvek-helper");
        if (req->method != "POST" || marker == req->headers.end() || marker->second != "1") {
            respondJson(fd, 403, errorBody("E_ORIGIN"), origin);
            return;
        }
        route(fd, *req, origin);
    }
};

LocalServer::LocalServer(HelperConfig config, std::shared_ptr<RequestHandler> host,
                         std::chrono::milliseconds receiveTimeout)
    : ctx_(std::make_shared<Context>(Context{std::move(config), std::move(host), 0, receiveTimeout})) {}

LocalServer::~LocalServer() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept thread
    if (acceptThread_.joinable()) acceptThread_.join();
    if (fd_ >= 0) ::close(fd_);
}

PStatus LocalServer::start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
}

void LocalServer::acceptLoop() {
    while (!stopping_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;  // a failed accept is ignored
        // Each connection is its own task; it keeps the context alive.
        std::thread([ctx = ctx_, c] {
            ctx->serve(c);
            ::close(c);
        }).detach();
    }
}

void LocalServer::serve(int connection) const { ctx_->serve(connection); }

}  // namespace tolvek
