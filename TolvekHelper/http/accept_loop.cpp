#include "TolvekHelper/http/accept_loop.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <new>
#include <tuple>

#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {

namespace {

constexpr std::uint32_t readEvents = EPOLLIN;

// The socket's receive low-water mark: it is reported readable only once
// this many bytes are here, or the kernel takes no more until some are
// read, or the client closed or failed.
bool lowWater(int fd, std::size_t bytes) {
    const int n = static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX));
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n) == 0;
}

std::size_t bytesHere(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

LocalServer::AcceptLoop::AcceptLoop(Pool& pool, const Context& ctx, int listener, const std::atomic<bool>& stopping)
    : pool(pool),
      ctx(ctx),
      limits(ctx.limits),
      listener(listener),
      stopping(stopping),
      peers(::geteuid()),
      scratch(httpReceiveChunk),
      unreadable(jsonAnswer(400, errorBody("E_ARG"), std::nullopt)),
      anotherAccount(jsonAnswer(403, errorBody("E_ORIGIN"), std::nullopt)) {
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
    until = std::min({until, pool.budget.nextDue(), pool.budget.pagesDue()});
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
        if (const auto now = Clock::now(); now >= pool.budget.nextDue()) pool.budget.expire(now);
        lookAgainAtThePages();
        settle();
        expireParked();
        serveLine();
        resumeAccepting(Clock::now());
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
        pool.release();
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

// Its body's bytes go, its budget comes back (`alreadyBack` of it came back
// when the budget refused it) and it leaves the line. This thread alone
// gives windows, and serves the line only after a trim that is due.
void LocalServer::AcceptLoop::dropBody(Connection& c, std::size_t alreadyBack) {
    if (!c.body) return;
    disarm(c);
    c.reader.discardBody();
    windowed.erase(c.serial);
    pool.trimAfter(pool.budget.giveBack(c.serial).held + alreadyBack);
    c.body.reset();
    c.inLine = false;
}

void LocalServer::AcceptLoop::disarm(Connection& c) {
    if (c.armed > 0) lowWater(c.fd, 1);
    c.armed = c.armedWith = 0;
}

// Closes a connection the accept thread holds, at once.
void LocalServer::AcceptLoop::closeNow(Connection& c) {
    ::epoll_ctl(pool.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.armed = 0;  // no mark to take back on a socket that goes
    dropBody(c);
    if (c.drainUntil) --draining;
    ::close(c.fd);
    conns.erase(c.fd);  // `c` goes with it
    pool.release();
}

// A connection whose answer is sent: its sending side is shut, its body
// and budget go now, and it is closed once the client has closed its
// side or `until`, so that no late byte of the client's resets it while
// the end of the answer is still on its way.
void LocalServer::AcceptLoop::drain(Connection& c, Clock::time_point until) {
    dropBody(c);
    ::shutdown(c.fd, SHUT_WR);
    c.reader = RequestReader();
    c.fixed.reset();
    c.drainUntil = until;
    ++draining;
    setEvents(c.fd, readEvents);
    nextScan = std::min(nextScan, until);
}

void LocalServer::AcceptLoop::finish(Connection& c, const WipedString& answer) {
    // A short answer on a socket that has sent nothing yet: it fits the
    // send buffer, so this never waits.
    ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drain(c, Clock::now() + limits.drainTime);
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
    const std::size_t charged = c.body ? pool.budget.answering(c.serial) : 0;
    bool spawn = false;
    try {
        std::lock_guard lock(pool.mu);
        pool.queue.push_back(Routed{fd, std::move(c.reader.request()), std::move(c.origin),
                                    c.body ? c.serial : 0, charged});
        spawn = pool.queue.size() > pool.idle && pool.workers.size() < limits.maxWorkers;
    } catch (const std::bad_alloc&) {
        ::send(fd, unreadable.data(), unreadable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeNow(c);
        return;
    }
    // The worker owns the descriptor and the body's charge now.
    windowed.erase(c.serial);
    conns.erase(fd);
    if (spawn) {
        // Without a new thread the queued request waits for a busy one.
        try {
            pool.workers.emplace_back([p = &pool, c = &ctx] { p->work(*c); });
        } catch (const std::exception&) {
        }
    }
    pool.ready.notify_one();
}

// Its window is full: its next one, now that its bytes are here (or, for
// the page's, have begun to come). It reads on, waits (for its bytes, or
// in the budget's line, unread), or has ended. `full`: it was waiting for
// its bytes and the kernel says they are here, or as many as it will hold.
LocalServer::AcceptLoop::Asked LocalServer::AcceptLoop::askWindow(Connection& c, bool full) {
    std::uint8_t byte;
    const ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        refuse(c);  // closed or failed before the request was whole
        return Asked::ended;
    }
    if (*c.body == BodyBudget::Kind::page) {
        if (n < 0) return Asked::wait;
        if (!stillThePages(c)) return Asked::go;  // its body is dropped from here on
    }
    const std::size_t here = n > 0 ? bytesHere(c.fd) : 0;
    const auto now = Clock::now();
    const BodyBudget::Step step = pool.budget.ask(c.serial, c.reader.received(), here, full, now);
    settle();  // windows taken back for it
    switch (step.then) {
        case BodyBudget::Step::Then::read:
            windowGiven(c, step.bytes);
            return Asked::go;
        case BodyBudget::Step::Then::line:
            disarm(c);
            c.inLine = true;
            setEvents(c.fd, 0);  // only a reset or hang-up is reported meanwhile
            return Asked::wait;
        case BodyBudget::Step::Then::more:
            waitForBytes(c, step.bytes, here);
            return c.armed > 0 ? Asked::wait : askWindow(c, true);
        case BodyBudget::Step::Then::refused: break;
    }
    refuse(c);
    return Asked::ended;
}

// Until `bytes` are here: the kernel wakes the loop then. A socket that
// takes no mark is asked again as if they were.
void LocalServer::AcceptLoop::waitForBytes(Connection& c, std::size_t bytes, std::size_t here) {
    if (c.armed != bytes && !lowWater(c.fd, bytes)) {
        disarm(c);
        return;
    }
    if (c.armed == 0) c.armedWith = here;
    c.armed = bytes;
}

// A capture's session is looked at again whenever it asks for budget, and
// every so often while it holds or waits for it: once it has ended (a lock,
// an idle lock), the upload is no longer the page's. Its budget comes back
// and the rest of its body is dropped as it comes; then it gets the answer
// its route would give.
bool LocalServer::AcceptLoop::stillThePages(Connection& c) {
    auto refused = ctx.captureRefused(c.reader.request(), c.origin);
    if (!refused) return true;
    const bool wasInLine = c.inLine;
    dropBody(c);
    c.fixed = std::move(refused);
    c.reader.allow(c.reader.length());
    if (wasInLine) setEvents(c.fd, readEvents);  // its events were off
    return false;
}

void LocalServer::AcceptLoop::windowGiven(Connection& c, std::size_t end) {
    disarm(c);
    c.reader.allow(end);
    nextScan = std::min(nextScan, c.deadline(limits, pool.budget));
}

// Bodies the budget refused (its rules 7 to 9) are answered as unreadable;
// their budget is back already.
void LocalServer::AcceptLoop::settle() {
    for (const BodyBudget::Refused& r : pool.budget.refused()) {
        auto it = windowed.find(r.id);
        if (it == windowed.end()) continue;
        Connection& c = *it->second;
        dropBody(c, r.held);
        refuse(c);
    }
}

// The page's uploads whose sessions have ended hold and wait for nothing
// more, whatever window they are in: those behind them go on. When the
// budget says they are due (its rule 10), not at every turn: each look asks
// the host.
void LocalServer::AcceptLoop::lookAgainAtThePages() {
    for (const BodyBudget::Id id : pool.budget.pagesToLookAt(Clock::now())) {
        if (auto it = windowed.find(id); it != windowed.end()) stillThePages(*it->second);
    }
}

// Budget freed, or the line changed: those in it that may have their
// windows now read on, in the budget's order.
void LocalServer::AcceptLoop::serveLine() {
    for (bool again = true; again;) {
        again = false;
        for (const BodyBudget::Granted& g : pool.budget.serve(Clock::now())) {
            auto it = windowed.find(g.id);
            if (it == windowed.end()) continue;
            Connection& c = *it->second;
            c.inLine = false;
            try {
                setEvents(c.fd, readEvents);
                // One whose session ended meanwhile gives its window back
                // at once, for the next in the line.
                if (*c.body == BodyBudget::Kind::page && !stillThePages(c)) {
                    again = true;
                    continue;
                }
                windowGiven(c, g.end);
            } catch (const std::bad_alloc&) {
                closeNow(c);  // no room for the window's bytes: it ends unanswered
                again = true;
            }
        }
        settle();
    }
}

// The head is read: decide what the body is for.
void LocalServer::AcceptLoop::headRead(Connection& c) {
    const HttpRequest& req = c.reader.request();
    c.fixed = ctx.fixedAnswer(req, c.origin);
    if (c.fixed) {
        c.reader.discardBody();
        return;
    }
    // A capture that came this far named a session the host knows.
    c.pages = req.path == "/v1/capture";
    // Past one receive, the body comes in windows of budget, the first of
    // them too: nothing of it was read with the head.
    if (c.reader.length() > httpReceiveChunk) {
        const auto kind = c.pages ? BodyBudget::Kind::page : BodyBudget::Kind::anonymous;
        windowed.emplace(c.serial, &c);
        try {
            pool.budget.open(c.serial, kind, c.reader.length(), Clock::now());
        } catch (...) {
            windowed.erase(c.serial);
            throw;
        }
        c.body = kind;
        c.reader.allow(c.reader.received());
    }
}

void LocalServer::AcceptLoop::readable(Connection& c, std::uint32_t events) {
    if (c.drainUntil) {
        // One drop per turn, as for bodies answered without the host.
        if (dropUntilClosed(c.fd, 1)) closeNow(c);  // the client is done (or failed)
        return;
    }
    if (c.inLine) {
        if (events & (EPOLLERR | EPOLLHUP)) closeNow(c);
        return;
    }
    if (!receive(c, c.armed > 0 && (events & EPOLLIN))) return;
    if (c.reader.state() == RequestReader::State::done) {
        complete(c);
        return;
    }
    nextScan = std::min(nextScan, c.deadline(limits, pool.budget));
}

// One receive of the head: only its own bytes are taken, the body's stay in
// the kernel until the body has room for them, so that a connection holds
// no more than its head before its first window. What is taken is looked
// at first, as a receive would bring it; the body bytes that look brought
// are wiped at once, since only what is taken is wiped after it.
ssize_t LocalServer::AcceptLoop::receiveHead(Connection& c) {
    const ssize_t n = ::recv(c.fd, scratch.data(), httpReceiveChunk, MSG_DONTWAIT | MSG_PEEK);
    if (n <= 0) return n;
    const std::size_t part = c.reader.headPart(scratch.data(), static_cast<std::size_t>(n));
    vault_core::crypto::primitives::memzero(std::span(scratch.data() + part, static_cast<std::size_t>(n) - part));
    return ::recv(c.fd, scratch.data(), part, MSG_DONTWAIT);
}

// A few receives at a time, so one fast sender does not hold up the rest:
// false when the request was refused (and answered) on the way. `woken`:
// the kernel reported the bytes it waited for.
bool LocalServer::AcceptLoop::receive(Connection& c, bool woken) {
    for (int i = 0; i < 16 && c.reader.reading(); ++i) {
        if (c.reader.room() == 0) {
            const Asked a = askWindow(c, woken);
            woken = false;
            if (a == Asked::ended) return false;
            if (a == Asked::wait) break;
        }
        // The body of a request answered without the host is dropped in
        // the kernel, never copied (the listener is TCP).
        const bool discarding = c.reader.discarding();
        const bool inHead = c.reader.state() == RequestReader::State::head;
        const ssize_t n = inHead ? receiveHead(c)
                                 : ::recv(c.fd, scratch.data(), c.reader.room(),
                                          MSG_DONTWAIT | (discarding ? MSG_TRUNC : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            refuse(c);  // closed or failed before the request was whole
            return false;
        }
        c.lastBytes = Clock::now();
        if (c.body) pool.budget.progress(c.serial, c.lastBytes);
        if (discarding) {
            // One drop per turn: on loopback each one also runs the
            // sender's transmission, which should not hold up the rest.
            c.reader.skip(static_cast<std::size_t>(n));
            break;
        }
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

// Who makes room at the connection cap for a new client of the owner's,
// decided here alone. A connection answered and draining goes first. Then
// any other, whatever it holds or waits for, but the page's upload being
// read in windows, which holds only what the page sends: the one that sent
// nothing for longest, and bodies waiting in the budget's line (whose bytes
// are here) after every other. A request whose first bytes have come and
// wait unread (the page's, right behind its handshake) is read, not cut.
// Nothing when none may go: the new client waits in the listen backlog.
Connection* LocalServer::AcceptLoop::toEvict() {
    Connection* victim = nullptr;
    auto rank = [](const Connection& c) { return std::tuple(!c.drainUntil, c.inLine, c.lastBytes); };
    for (auto& [fd, c] : conns) {
        const bool pagesUpload = !c->drainUntil && c->body == BodyBudget::Kind::page;
        if (pagesUpload || (victim && rank(*victim) <= rank(*c))) continue;
        if (!c->drainUntil && !c->body && bytesHere(c->fd) > 0) continue;
        victim = c.get();
    }
    return victim;
}

void LocalServer::AcceptLoop::evict(Connection& c) {
    if (c.drainUntil) {
        // What it sent meanwhile goes first (a few receives at the most):
        // closed with bytes unread, the connection would be reset and the
        // end of its answer lost.
        (void)dropUntilClosed(c.fd, 16);
    }
    closeNow(c);
}

// A client of another account, or of one the kernel cannot name: answered
// as a request from elsewhere before anything of it is read, and closed at
// once. It never holds a slot, a place in a line or budget. What of its
// request is here already is dropped in the kernel first, never waited
// for: closed with bytes unread, the connection would be reset, and the
// client would see the reset rather than its answer's end.
void LocalServer::AcceptLoop::refuseAnotherAccount(int fd) {
    ::send(fd, anotherAccount.data(), anotherAccount.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)dropUntilClosed(fd, 1);
    ::close(fd);
}

// A connection the accept thread watches from now on: accepted, or
// handed back by a worker. Without memory for it, it is closed.
Connection* LocalServer::AcceptLoop::hold(int fd) {
    try {
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        conn->serial = ++serials;
        conn->started = conn->lastBytes = Clock::now();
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
        pool.release();
        return nullptr;
    }
}

void LocalServer::AcceptLoop::acceptSome() {
    // At the cap, the connection that would make room: looked for once, and
    // closed only for a client of the owner's. One place is made per turn;
    // a further client wakes the next.
    Connection* victim = nullptr;
    bool looked = false, madeRoom = false;
    for (int i = 0; i < 64; ++i) {
        bool full = false;
        {
            std::lock_guard lock(pool.mu);
            full = pool.open >= limits.maxConnections;
        }
        if (full && madeRoom) return;
        if (full && !looked) {
            victim = toEvict();
            looked = true;
        }
        if (full && !victim) {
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
        if (!peers.serves(c)) {
            refuseAnotherAccount(c);
            continue;
        }
        if (full) {
            evict(*victim);
            madeRoom = true;
        }
        looked = false;  // what it does may change who would go
        {
            std::lock_guard lock(pool.mu);
            ++pool.open;
        }
        Connection* conn = hold(c);
        if (!conn) continue;
        nextScan = std::min(nextScan, conn->deadline(limits, pool.budget));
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
        if (Connection* c = hold(fd)) {
            c->drainUntil = c->started + limits.drainTime;
            ++draining;
            nextScan = std::min(nextScan, *c->drainUntil);
        }
    }
    answered.clear();
}

// Calls parked for a worker of their kind until their deadline are
// answered "E_INTERNAL" now, whatever holds their kind's places.
void LocalServer::AcceptLoop::expireParked() {
    std::vector<Routed> late;
    {
        std::lock_guard lock(pool.mu);
        if (pool.waitingInLanes == 0) return;
        const auto now = Clock::now();
        for (auto& lane : pool.lanes) {
            // Parked in order: the front has waited longest.
            while (!lane.waiting.empty() && now >= Pool::parkedUntil(lane.waiting.front(), limits)) {
                late.push_back(std::move(lane.waiting.front()));
                lane.waiting.pop_front();
                --pool.waitingInLanes;
            }
            if (!lane.waiting.empty()) nextScan = std::min(nextScan, Pool::parkedUntil(lane.waiting.front(), limits));
        }
    }
    for (Routed& r : late) {
        pool.freeBody(r);
        if (Connection* c = hold(r.fd)) finish(*c, jsonAnswer(200, errorBody("E_INTERNAL"), r.origin));
    }
}

// Paused at the cap, accepting goes on once a connection closes or one is
// draining, whose place a new client may take; paused after a failed
// accept, once the back-off is over.
void LocalServer::AcceptLoop::resumeAccepting(Clock::time_point now) {
    bool resume = false;
    {
        std::lock_guard lock(pool.mu);
        resume = !accepting && !resumeAt && (pool.open < limits.maxConnections || draining > 0);
        pool.loopWaits = !accepting && !resume && !resumeAt;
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
        auto d = c->deadline(limits, pool.budget);
        if (now >= d && c->armed > 0 && !c->drainUntil) {
            // Waiting for its bytes, unread, it is still sending when more
            // came: its receive time-out starts again.
            if (const std::size_t here = bytesHere(c->fd); here > c->armedWith) {
                c->armedWith = here;
                c->lastBytes = now;
                d = c->deadline(limits, pool.budget);
            }
        }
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

}  // namespace tolvek
