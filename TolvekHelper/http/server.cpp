#include "TolvekHelper/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "TolvekHelper/http/accept_loop.hpp"
#include "TolvekHelper/http/caller.hpp"
#include "TolvekHelper/http/front.hpp"
#include "TolvekHelper/http/worker_pool.hpp"

namespace tolvek {

namespace {

using Clock = std::chrono::steady_clock;

// One receive on a blocking socket that waits no later than `until`:
// the count, 0 when the peer closed, negative on failure or time-out.
// With MSG_TRUNC the bytes are dropped in the kernel, uncopied.
ssize_t receiveBefore(int fd, std::uint8_t* into, std::size_t cap, Clock::time_point until, int flags) {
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

// The session a capture names in its "x-tolvek-session" header, if any.
std::optional<std::string> sessionOf(const HttpRequest& req) {
    if (auto it = req.headers.find("x-tolvek-session"); it != req.headers.end()) return it->second;
    return std::nullopt;
}

}  // namespace

void LocalServer::Context::send(int fd, std::string_view bytes) const {
    Sender(fd, bytes.size(), limits.sendAllowance, limits.sendRate).send(bytes);
}

void LocalServer::Context::respondJson(int fd, int status, const Json& json,
                                       const std::optional<std::string>& origin) const {
    // Answers carry opened profiles, trip parts and headers: the copy
    // made for sending is wiped once sent.
    send(fd, jsonAnswer(status, json, origin));
}

std::optional<WipedString> LocalServer::Context::fixedAnswer(const HttpRequest& req, std::string& origin) const {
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
    // What the capture route checks first, checked with the head: a
    // capture naming no session the host knows gets the route's answer and
    // never holds budget, so that captures holding budget are the page's
    // own, which go first.
    if (req.path == "/v1/capture") return captureRefused(req, origin);
    return std::nullopt;
}

std::optional<WipedString> LocalServer::Context::captureRefused(const HttpRequest& req,
                                                                const std::string& origin) const {
    if (auto known = host->captureSession(sessionOf(req)); !known)
        return jsonAnswer(200, errorBody(known.error().code), origin);
    return std::nullopt;
}

bool LocalServer::Context::route(int fd, HttpRequest& req, const std::string& origin, const Admit& admit) const {
    const CallerConnection caller(fd);  // long work stops when this client goes
    // One refused for want of a worker of its kind is answered as an
    // internal failure, as any the browser cannot act on.
    auto admitted = [&](std::string_view method) {
        const Admission a = admit(host->waits(req.path, method));
        if (a == Admission::refused) respondJson(fd, 200, errorBody("E_INTERNAL"), origin);
        return a;
    };
    std::optional<PlatformError> failed;
    // A route's JSON result: answered when it is one, kept as the failure
    // otherwise.
    auto answered = [&](PResult<Json> r) {
        if (!r) {
            failed = r.error();
            return false;
        }
        respondJson(fd, 200, okBody(std::move(*r)), origin);
        return true;
    };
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
                if (answered(host->call(*method, args))) return true;
            }
        } else if (req.path == "/v1/capture") {
            if (const Admission a = admitted(""); a != Admission::go) return a == Admission::refused;
            if (answered(host->capture(req.body, sessionOf(req)))) return true;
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
                    Sender out(fd, head.size() + r->file.size(), limits.sendAllowance, limits.sendRate);
                    if (out.send(head) && out.sendFile(r->file)) {
                        // The browser has its answer now; letting go of a
                        // large file's cached pages comes after.
                        ::shutdown(fd, SHUT_WR);
                    }
                    return true;
                }
                const std::string head = responseHead(200, r->bytes.size(), safeType(r->mime), origin);
                Sender out(fd, head.size() + r->bytes.size(), limits.sendAllowance, limits.sendRate);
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

void LocalServer::Context::serve(int fd) const {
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
        ssize_t n = receiveBefore(fd, buf.data(), reader.room(), until, discarding ? MSG_TRUNC : 0);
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

LocalServer::LocalServer(HelperConfig config, std::shared_ptr<RequestHandler> host, HttpLimits limits)
    // The configured port until start() learns the real one, so a
    // connection served without the listener checks its host the same way.
    : ctx_(std::make_shared<Context>(Context{config, std::move(host), config.port, limits})),
      pool_(std::make_unique<Pool>(limits)) {}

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
    // The workers free into heaps of their own.
    Pool::fixMallocThresholds();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return host_fail("E_ARG", "socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only clients whose first bytes are here are accepted, or those that
    // sent nothing for as long as a busy desktop may pause: room made at the
    // cap goes to a request, and a connection just accepted, whose request
    // is on its way, is never the idlest.
    const int deferred = static_cast<int>(httpAcceptDeferred.count());
    ::setsockopt(fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferred, sizeof deferred);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx_->config.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, httpListenBacklog) != 0)
        return host_fail("E_ARG", "bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return host_fail("E_ARG", "bind");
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

void LocalServer::acceptLoop() { AcceptLoop(*pool_, *ctx_, fd_, stopping_).run(); }

void LocalServer::serve(int connection) const { ctx_->serve(connection); }

std::size_t LocalServer::waitingForBudget() const { return pool_->budget.waiting(); }

std::size_t LocalServer::budgetHeld() const { return pool_->budget.held(); }

std::size_t LocalServer::parked() const {
    std::lock_guard lock(pool_->mu);
    return pool_->waitingInLanes;
}

}  // namespace tolvek
