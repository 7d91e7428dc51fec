#pragma once
// The workers that call the host and send its answers, and what the accept
// thread shares with them: the queue of requests read whole, the lanes of
// requests parked for a place of their kind, the connections answered, the
// count of those open, and the body budget.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TolvekHelper/http/body_budget.hpp"
#include "TolvekHelper/http/front.hpp"

namespace tolvek {

struct LocalServer::Pool {
    using Clock = std::chrono::steady_clock;

    explicit Pool(const HttpLimits& limits);
    ~Pool();

    // glibc's thresholds, fixed once before the first worker runs.
    static void fixMallocThresholds();

    std::mutex mu;
    std::condition_variable ready;
    std::deque<Routed> queue;
    std::vector<std::thread> workers;  // grown by the accept thread only
    std::size_t idle = 0;              // workers waiting for a request
    std::size_t open = 0;              // connections accepted and not yet closed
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
    // Set while the accept thread waits for a connection to close: whoever
    // closes one then wakes it.
    bool loopWaits = false;
    bool loopEnded = false;     // workers close what they answered themselves
    std::size_t sinceTrim = 0;  // body budget answered since memory was last trimmed
    bool stopping = false;
    int epoll = -1;
    int wake = -1;  // an eventfd
    // Bodies read in windows hold it; its own lock, taken alone.
    BodyBudget budget;

    void wakeLoop() const;
    // A connection is closed: its slot is free again.
    void release();
    // A connection a worker has answered: its sending side is shut, and
    // once its client has closed its own it is closed: here when it has
    // already, else by the accept thread, which drains it meanwhile.
    void handOver(int fd);
    // A body's charge comes back (waking the accept thread, when bodies
    // wait for it), once its memory is freed: see trimAfter.
    void giveBack(BodyBudget::Id body);
    // A routed request's body is done with: wiped and freed, then its
    // charge counted towards the trim and its budget given back, since the
    // budget stands for that memory. Its origin and descriptor stay.
    void freeBody(Routed& r);
    // Counts `charged`, the budget of a body whose memory was just freed, and
    // trims freed memory back to the system each time that count reaches
    // kTrimAfter. Called before the body's budget is given back, so that no
    // body is built while a trim is still under way.
    void trimAfter(std::size_t charged);

    // The one deadline of a parked request: the moment it has waited as
    // long as a request may take to arrive; from then on it is answered
    // "E_INTERNAL" instead of being run.
    static Clock::time_point parkedUntil(const Routed& r, const HttpLimits& limits) {
        return r.parkedAt + limits.requestDeadline;
    }

    void work(const Context& ctx);

private:
    static Lane& laneOf(std::array<Lane, 5>& lanes, RouteWait w) { return lanes[static_cast<std::size_t>(w)]; }
    static std::size_t places(const HttpLimits& limits, RouteWait w);
    std::optional<RouteWait> runnable(const HttpLimits& limits);
    static bool stale(const Routed& r, const HttpLimits& limits, Clock::time_point now);
    void dropParked(Routed& r, const Context& ctx);
    bool route(const Context& ctx, Routed& r, std::optional<RouteWait>& held, std::vector<Routed>& dropped);
};

// Whether a connection's client has closed it (or it failed).
bool clientGone(int fd);
// Drops, uncopied, what the client sent, `turns` receives at the most:
// whether it has closed its side (or the connection failed) by then.
bool dropUntilClosed(int fd, int turns);

}  // namespace tolvek
