#pragma once
// The accept thread, as a state and its steps: it accepts the clients of
// the agent's own account (refusing the others at once), makes room for
// them at the connection cap, reads heads and bodies of every open
// connection without blocking, asks the body budget for large bodies'
// windows, answers itself what never reaches the host and calls parked past
// their deadline, hands the rest to the workers, and drains and closes
// answered connections.

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "TolvekHelper/http/peer_account.hpp"
#include "TolvekHelper/http/worker_pool.hpp"

namespace tolvek {

// One connection the accept thread holds: its request being read, its large
// body waiting for its next bytes or for a window, or, once answered, being
// drained.
struct Connection {
    using Clock = std::chrono::steady_clock;

    int fd = -1;
    BodyBudget::Id serial = 0;  // descriptors are reused; this is not
    RequestReader reader;
    std::optional<WipedString> fixed;  // the answer, when the host never sees the request
    std::string origin;
    Clock::time_point started, lastBytes;
    // Its head showed a session the host knows: the page's upload.
    bool pages = false;
    // Its body is read in windows of the budget, as this kind.
    std::optional<BodyBudget::Kind> body;
    // Its events are off while its body waits in the budget's line, unread.
    bool inLine = false;
    // It waits, unread, until this many bytes are here (the socket's
    // receive low-water mark); `armedWith` were here when that began.
    std::size_t armed = 0, armedWith = 0;
    // Answered: what the client still sends is dropped until it closes or
    // this passes.
    std::optional<Clock::time_point> drainUntil;

    // When it is refused (or, draining, closed) unless something comes
    // first: the receive time-out, from its last bytes or from when it left
    // the line, and but for the page's uploads the request's deadline, with
    // its time in the line left out. While it waits in the line the budget
    // bounds that wait.
    Clock::time_point deadline(const HttpLimits& limits, const BodyBudget& budget) const {
        if (drainUntil) return *drainUntil;
        Clock::duration inLineBefore{0};
        auto from = lastBytes;
        if (body) {
            const BodyBudget::InLine l = budget.line(serial);
            if (l.waiting) return Clock::time_point::max();
            inLineBefore = l.waited;
            from = std::max(from, l.left);
        }
        const auto received = from + limits.receiveTimeout;
        return pages ? received : std::min(started + inLineBefore + limits.requestDeadline, received);
    }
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
    void refuseAnotherAccount(int fd);
    Connection* toEvict();
    void evict(Connection& c);
    Connection* hold(int fd);
    // Reading a request.
    void readable(Connection& c, std::uint32_t events);
    bool receive(Connection& c, bool woken);
    ssize_t receiveHead(Connection& c);
    void headRead(Connection& c);
    void complete(Connection& c);
    // The body budget.
    enum class Asked { go, wait, ended };
    Asked askWindow(Connection& c, bool full);
    bool stillThePages(Connection& c);
    void windowGiven(Connection& c, std::size_t end);
    void waitForBytes(Connection& c, std::size_t bytes, std::size_t here);
    void disarm(Connection& c);
    void dropBody(Connection& c, std::size_t alreadyBack = 0);
    void lookAgainAtThePages();
    void serveLine();
    void settle();
    // Deadlines.
    void expire();
    void expireParked();
    // Answering and closing.
    void finish(Connection& c, const WipedString& answer);
    void refuse(Connection& c);
    void drain(Connection& c, Clock::time_point until);
    void adopt();
    void closeNow(Connection& c);

    Pool& pool;
    const Context& ctx;
    const HttpLimits& limits;
    const int listener;
    const std::atomic<bool>& stopping;
    PeerAccount peers;
    std::unordered_map<int, std::unique_ptr<Connection>> conns;
    std::unordered_map<BodyBudget::Id, Connection*> windowed;  // those whose bodies the budget knows
    std::size_t draining = 0;
    BodyBudget::Id serials = 0;
    WipedBytes scratch;         // body bytes pass through it
    std::vector<int> answered;  // taken over from the workers
    bool accepting = true;
    std::optional<Clock::time_point> resumeAt;  // after a failed accept
    Clock::time_point nextScan = Clock::time_point::max();
    const WipedString unreadable, anotherAccount;
};

}  // namespace tolvek
