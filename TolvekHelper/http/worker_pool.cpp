#include "TolvekHelper/http/worker_pool.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>

namespace tolvek {

namespace {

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

// What a 4 MiB JSON body builds takes some 50 MiB in the arena of the worker
// that read it, and comes free in pieces between blocks still in use: kept,
// every worker would hold that much resident for good after a burst; so do
// the heap's body buffers of hundreds of clients refused on the accept
// thread. Freed memory goes back to the system each time the bodies ended
// since the last time had taken this much body budget between them;
// trimming after every one would fault the reused pages of every thread in
// again.
constexpr std::size_t kTrimAfter = 16u << 20;

// Whether a client whose answer is on its way has closed its side already:
// what it sent before is dropped (a few receives at the most). Then nothing
// is left unread, and the connection closes without a reset. Nothing is
// waited for: the accept thread watches those still open.
bool clientClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && dropUntilClosed(fd, 16);
}

}  // namespace

// A browser closes the connection of a request it gives up on; a client
// that only shut its sending side looks the same, and counts as gone too.
bool clientGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// TCP copies nothing with MSG_TRUNC, but the sanitizers take the buffer as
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

BudgetRules bodyBudgetRules(const HttpLimits& limits) {
    return {.total = limits.bodyBudget,
            .anonymousShare = limits.anonymousShare,
            .pagesMost = limits.pagesMost,
            .leaseAllowance = limits.leaseAllowance,
            .leaseRate = limits.leaseRate,
            .lineWait = limits.requestDeadline,
            .anonymousInLine = limits.anonymousInLine,
            .stallGrace = limits.stallGrace,
            .readyBytes = httpReadyBytes,
            .pagesLookedAt = httpSessionsLookedAtAgain};
}

LocalServer::Pool::Pool(const HttpLimits& limits) : budget(bodyBudgetRules(limits)) {
    // Never moved once threads run in it.
    workers.reserve(limits.maxWorkers);
    answered.reserve(limits.maxConnections);
}

LocalServer::Pool::~Pool() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
}

void LocalServer::Pool::fixMallocThresholds() {
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void LocalServer::Pool::wakeLoop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
}

void LocalServer::Pool::release() {
    bool wakeIt = false;
    {
        std::lock_guard lock(mu);
        --open;
        wakeIt = loopWaits;
    }
    if (wakeIt) wakeLoop();
}

void LocalServer::Pool::giveBack(BodyBudget::Id body) {
    if (body != 0 && budget.giveBack(body).waiting) wakeLoop();
}

void LocalServer::Pool::handOver(int fd) {
    ::shutdown(fd, SHUT_WR);
    if (clientClosed(fd)) {
        ::close(fd);
        release();
        return;
    }
    bool here = false;
    {
        std::lock_guard lock(mu);
        here = loopEnded;
        if (!here) answered.push_back(fd);  // within the room made for every connection
    }
    if (!here) {
        wakeLoop();
        return;
    }
    ::close(fd);
    release();
}

void LocalServer::Pool::freeBody(Routed& r) {
    r.req = HttpRequest();  // the body is wiped before the budget is given back
    trimAfter(r.charged);
    giveBack(r.body);
    r.body = 0;
    r.charged = 0;
}

void LocalServer::Pool::trimAfter(std::size_t charged) {
    if (charged == 0) return;
    bool trim = false;
    {
        std::lock_guard lock(mu);
        sinceTrim += charged;
        trim = sinceTrim >= kTrimAfter;
        if (trim) sinceTrim = 0;
    }
    if (trim) ::malloc_trim(0);
}

std::size_t LocalServer::Pool::places(const HttpLimits& limits, RouteWait w) {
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
std::optional<RouteWait> LocalServer::Pool::runnable(const HttpLimits& limits) {
    for (RouteWait w : {RouteWait::lock, RouteWait::reading, RouteWait::consent, RouteWait::coreQueue}) {
        const Lane& lane = laneOf(lanes, w);
        if (!lane.waiting.empty() && lane.busy < places(limits, w)) return w;
    }
    return std::nullopt;
}

// A parked request no longer to be run: its client has gone, or it reached
// its deadline.
bool LocalServer::Pool::stale(const Routed& r, const HttpLimits& limits, Clock::time_point now) {
    return now >= parkedUntil(r, limits) || clientGone(r.fd);
}

// Ends a stale request without running it: a client still there is told
// it failed, one that has gone is just closed.
void LocalServer::Pool::dropParked(Routed& r, const Context& ctx) {
    freeBody(r);
    if (clientGone(r.fd)) {
        ::close(r.fd);
        release();
        return;
    }
    try {
        ctx.respondJson(r.fd, 200, errorBody("E_INTERNAL"), r.origin);
    } catch (const std::exception&) {
        // Out of memory for the answer: the connection just ends.
    }
    handOver(r.fd);
}

void LocalServer::Pool::work(const Context& ctx) {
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
            ready.wait(lock, [&] { return runnable(limits) || !queue.empty() || (stopping && waitingInLanes == 0); });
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
        freeBody(r);
        handOver(r.fd);
    }
}

// Routes one request, or parks it when its kind has no place free: true
// then (the request is the lane's now). Parked requests found stale on
// the way go to `dropped`.
bool LocalServer::Pool::route(const Context& ctx, Routed& r, std::optional<RouteWait>& held,
                              std::vector<Routed>& dropped) {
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
            r.fd = -1;   // the lane's now
            wakeLoop();  // which answers it at its deadline
            return true;
        } catch (const std::bad_alloc&) {
            // No room to keep it waiting: the connection just ends.
            return false;
        }
    }
}

}  // namespace tolvek
