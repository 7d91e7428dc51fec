#pragma once
// The agent's only listener: HTTP/1.1 on 127.0.0.1, one request per
// connection. It checks where a request comes from, answers preflights, routes
// "/v1/rpc", "/v1/capture" and "/v1/open" to the vault host and writes every
// answer with fixed CORS and private-network headers. Every local process can
// reach it, so it serves only processes of the account it runs as (the
// others are refused as soon as they connect), and whatever those send, it
// holds a bounded number of connections, threads and body bytes, and each
// request has one deadline.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "TolvekHelper/http/body_budget.hpp"
#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/http/request_reader.hpp"
#include "TolvekHelper/http/sender.hpp"
#include "TolvekHelper/shell/config.hpp"

namespace tolvek {

inline constexpr std::chrono::milliseconds httpReceiveTimeout{30000};
// The system's most (the kernel caps it at net.core.somaxconn): a client
// whose handshake finds the backlog full is dropped and tries again only a
// second later, and a burst of a browser's calls and other local clients
// easily queues more than a few dozen while the accept thread is busy.
inline constexpr int httpListenBacklog = SOMAXCONN;
// A client that has sent nothing is left to the kernel this long before it
// is accepted; one whose bytes come is accepted at once.
inline constexpr std::chrono::seconds httpAcceptDeferred{1};

// What any local process of the owner's can make the front spend, whatever
// it sends. One request's head and body together must arrive within this,
// however steadily the bytes trickle in (time its body waits for budget
// aside, which has a bound of the same length of its own). The page's
// uploads, which showed its session, are bounded by the receive time-out
// alone: a slow link or a busy desktop may take longer over 25 MiB.
inline constexpr std::chrono::milliseconds httpRequestDeadline{60000};
// Connections open at once. At the cap a new client takes the place of one
// that is draining, or else of one without a body being read for the page
// (which, and in what order, the accept loop's `toEvict` says); only when
// there is none does it wait in the listen backlog.
inline constexpr std::size_t httpMaxConnections = 512;
// Threads answering routed requests, made as needed and kept. Each frees
// into a glibc arena of its own; what large bodies built there goes back to
// the system each time answered requests have taken 16 MiB of body budget,
// so resident memory comes back after a burst.
inline constexpr std::size_t httpMaxWorkers = 32;
// Bodies longer than one receive are read in windows charged to this
// budget (the rules, and who goes first, are `BodyBudget`'s): so bodies
// being read hold memory in proportion to what their clients have sent,
// the page's uploads first. Shorter bodies are bounded by the connection
// count instead.
inline constexpr std::size_t httpBodyBudget = 64u << 20;
// Of it, the most that bodies which showed no session ("/v1/rpc",
// "/v1/open") hold together (body budget rule 1): the rest is room for the
// page's largest capture, whatever they hold.
inline constexpr std::size_t httpAnonymousShare = httpBodyBudget - httpMaxCaptureBody;
// The page's calls up to this size always have room beside its uploads,
// whatever their number, sizes and pace (body budget rule 2): a call sent
// during a long upload from a slow source is answered within seconds, not
// after the upload. The page's begun uploads hold and are owed at most the
// budget less such a call's charge (one byte of JSON may take
// `jsonParsedPerByte` more once built), which still lets two of the largest
// run side by side. A larger call may wait for an upload to end.
inline constexpr std::size_t httpCallRoom = 1u << 20;
inline constexpr std::size_t httpPagesMost = httpBodyBudget - httpCallRoom * (1 + jsonParsedPerByte);
static_assert(2 * httpMaxCaptureBody <= httpPagesMost);
// A window of a body that showed no session must be filled within this plus
// its bytes at the lease rate (body budget rule 7): twice the time a
// browser sending at 256 KiB/s needs, and five seconds more for the pauses
// of a busy desktop.
inline constexpr std::chrono::milliseconds httpLeaseAllowance{5000};
inline constexpr std::size_t httpLeaseRate = 128u << 10;  // bytes a second
// A body that showed no session has its next window once this much of it
// (or all that is left) is here, unread (body budget rule 3): enough that a
// client must send real bytes to hold budget. A kernel that holds less for
// a socket not being read says when it holds all it will, and that is
// enough then.
inline constexpr std::size_t httpReadyBytes = httpReceiveChunk;
// A window of such a body whose client has sent nothing for this long goes
// to a body whose bytes are here when that needs it (body budget rule 8):
// longer than the pauses of a busy desktop.
inline constexpr std::chrono::milliseconds httpStallGrace{3000};
// Bodies that showed no session waiting for budget at once, unread; one more
// is refused (body budget rule 9). A browser keeps at most six requests
// open to one host.
inline constexpr std::size_t httpAnonymousInLine = 16;
// How often the sessions of the page's uploads holding or waiting for
// budget are looked at again (body budget rule 10): one whose session ended
// (a lock) gives its budget back within this, whatever window it is in.
inline constexpr std::chrono::milliseconds httpSessionsLookedAtAgain{500};
// How long accepting pauses when the process is out of descriptors or memory.
inline constexpr std::chrono::milliseconds httpAcceptBackoff{100};
// Of the workers, at most these wait at once for the core queue, for
// readings, for locks and for the owner's confirmation (RouteWait); the
// others stay for what waits for nothing (a heartbeat) and for reading
// which kind the next request is. A request of a kind whose workers are all
// taken is parked without a worker of its own; past this many such, it is
// answered "E_INTERNAL" at once. One parked for the request deadline is
// answered "E_INTERNAL" then, whatever holds its kind's places, and one
// whose client has gone is dropped when its turn comes: neither runs. A
// client that has shut its sending side counts as gone (a closed socket
// looks the same from here until an answer is sent). A browser keeps at
// most six requests open to one host.
inline constexpr std::size_t httpCoreQueueWorkers = 20;
inline constexpr std::size_t httpReadingWorkers = 4;
inline constexpr std::size_t httpLockWorkers = 4;
inline constexpr std::size_t httpConsentWorkers = 1;  // one prompt at a time
inline constexpr std::size_t httpMaxWaitingOfAKind = 64;
static_assert(httpCoreQueueWorkers + httpReadingWorkers + httpLockWorkers + httpConsentWorkers < httpMaxWorkers);
// Sending one answer may take this long plus its length at the lowest rate,
// however steadily the client reads.
inline constexpr std::chrono::milliseconds httpSendAllowance{30000};
inline constexpr std::size_t httpLowestSendRate = 256u << 10;  // bytes a second
// After its answer a connection's sending side is shut, and whatever the
// client still sends is read and dropped until it closes, for at most this
// long: closing with bytes unread would reset the connection and throw away
// the end of the answer still on its way.
inline constexpr std::chrono::milliseconds httpDrainTime{2000};

struct HttpLimits {
    std::chrono::milliseconds receiveTimeout = httpReceiveTimeout;  // each receive
    std::chrono::milliseconds requestDeadline = httpRequestDeadline;
    std::size_t maxConnections = httpMaxConnections;
    std::size_t maxWorkers = httpMaxWorkers;
    std::size_t bodyBudget = httpBodyBudget;
    std::size_t anonymousShare = httpAnonymousShare;
    std::size_t pagesMost = httpPagesMost;
    std::chrono::milliseconds leaseAllowance = httpLeaseAllowance;
    std::size_t leaseRate = httpLeaseRate;
    std::chrono::milliseconds stallGrace = httpStallGrace;
    std::size_t anonymousInLine = httpAnonymousInLine;
    std::size_t coreQueueWorkers = httpCoreQueueWorkers;
    std::size_t readingWorkers = httpReadingWorkers;
    std::size_t lockWorkers = httpLockWorkers;
    std::size_t consentWorkers = httpConsentWorkers;
    std::size_t maxWaiting = httpMaxWaitingOfAKind;  // of each kind
    std::chrono::milliseconds sendAllowance = httpSendAllowance;
    std::size_t sendRate = httpLowestSendRate;
    std::chrono::milliseconds drainTime = httpDrainTime;
};

// The body budget's rules, from these limits.
BudgetRules bodyBudgetRules(const HttpLimits& limits);

class LocalServer {
public:
    // Tests shorten the limits.
    LocalServer(HelperConfig config, std::shared_ptr<RequestHandler> host, HttpLimits limits = {});
    // The listener lives for the whole process in the agent; tests end it
    // here, after the requests being answered are done.
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Opens the listening socket and starts the accept thread: "E_ARG"
    // "socket" when no socket (or thread) could be made, "E_ARG" "bind" when
    // binding or listening failed.
    PStatus start();

    // The port listened on (the configured one; the kernel's pick when a test
    // asks for port 0).
    std::uint16_t port() const { return port_; }

    // Reads, checks, routes and answers one connection on the caller's
    // thread, waiting for each receive; the caller closes it.
    void serve(int connection) const;

    // Connections whose bodies wait, unread, for the body budget.
    std::size_t waitingForBudget() const;
    // Body budget held now, by bodies being read or answered.
    std::size_t budgetHeld() const;
    // Requests read whole and parked for a worker of their kind.
    std::size_t parked() const;

private:
    struct Context;
    struct Pool;
    struct AcceptLoop;
    // The accept thread's body, until the server ends.
    void acceptLoop();

    std::shared_ptr<Context> ctx_;
    std::unique_ptr<Pool> pool_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
};

}  // namespace tolvek
