#pragma once
// The accept thread, as a state and its steps: it accepts, reads heads and
// bodies of every open connection without blocking, asks the body budget
// for large bodies' windows, answers itself what never reaches the host and
// calls parked past their deadline, hands the rest to the workers, and
// drains and closes answered connections.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "TolvekHelper/http/worker_pool.hpp"

namespace tolvek {

// One connection the accept thread holds: its request being read, its large
// body waiting for a window, or, once answered, being drained.
struct Connection {
    using Clock = std::chrono::steady_clock;

    int fd = -1;
    BodyBudget::Id serial = 0;  // descriptors are reused; this is not
    RequestReader reader;
    std::optional<WipedString> fixed;  // the answer, when the host never sees the request
    std::string origin;
    Clock::time_point started, lastBytes;
    bool windowed = false;  // its body is read in windows of the budget
    bool holds = false;     // and it has had one
    // In the budget line since `waitingSince`, its bytes there, unread.
    bool waiting = false;
    Clock::time_point waitingSince;
    Clock::duration inLine{0};  // all the time it spent so, which its deadline leaves out
    // Its window must be filled, and the next one asked for, by then (the
    // budget's lease): a filled window the client adds nothing to is
    // budget held without sending too.
    std::optional<Clock::time_point> leaseEnd;
    // Answered: what the client still sends is dropped until it closes or
    // this passes.
    std::optional<Clock::time_point> drainUntil;

    // When it is refused (or, draining, closed) unless something comes
    // first: while it waits in the line, that wait's own bound; otherwise
    // the request's deadline (time in the line left out), the receive
    // time-out, and the lease of the window it has.
    Clock::time_point deadline(const HttpLimits& limits) const {
        if (drainUntil) return *drainUntil;
        if (waiting) return waitingSince + limits.requestDeadline;
        auto d = std::min(started + inLine + limits.requestDeadline, lastBytes + limits.receiveTimeout);
        return leaseEnd ? std::min(d, *leaseEnd) : d;
    }

    // May make room for a new connection at the cap: answered and draining,
    // or its request unfinished and holding or waiting for no budget (a head
    // not yet whole, a short body, a large one not started).
    bool evictable() const { return drainUntil || (!holds && !waiting); }
};

struct LocalServer::AcceptLoop {
    using Clock = std::chrono::steady_clock;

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
    Connection* hold(int fd);
    // Reading a request.
    void readable(Connection& c, std::uint32_t events);
    bool receive(Connection& c);
    ssize_t receiveHead(Connection& c);
    void headRead(Connection& c);
    void complete(Connection& c);
    // The body budget.
    bool askWindow(Connection& c);
    void windowGiven(Connection& c, const BodyBudget::Window& w);
    void serveLine();
    // Deadlines.
    void expire();
    void expireParked();
    // Answering and closing.
    void finish(Connection& c, const WipedString& answer);
    void refuse(Connection& c);
    void drain(Connection& c, Clock::time_point until);
    void adopt();
    void closeNow(Connection& c);
    void forget(Connection& c);

    Pool& pool;
    const Context& ctx;
    const HttpLimits& limits;
    const int listener;
    const std::atomic<bool>& stopping;
    std::unordered_map<int, std::unique_ptr<Connection>> conns;
    std::unordered_map<BodyBudget::Id, Connection*> windowed;  // those whose bodies the budget knows
    std::size_t draining = 0;
    BodyBudget::Id serials = 0;
    WipedBytes scratch;         // body bytes pass through it
    std::vector<int> answered;  // taken over from the workers
    bool accepting = true;
    std::optional<Clock::time_point> resumeAt;  // after a failed accept
    Clock::time_point nextScan = Clock::time_point::max();
    const WipedString unreadable;
};

}  // namespace tolvek
