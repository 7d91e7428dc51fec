#pragma once
// What the parts of the front share: the server's fixed context (its
// configuration, host and limits, the checks and routes of one request) and
// a request on its way from the accept thread to the workers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "TolvekHelper/http/body_budget.hpp"
#include "TolvekHelper/http/server.hpp"

namespace tolvek {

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

    void send(int fd, std::string_view bytes) const;
    void respondJson(int fd, int status, const Json& json, const std::optional<std::string>& origin) const;

    // Steps 3 to 6 of a connection as far as they need only the head: the
    // answer of a request that never reaches the host, or nothing when it
    // goes to a route (its origin then in `origin`). Its body is never kept
    // either way, but it is still read before the answer, so a body that
    // does not arrive is answered as unreadable, as when it was read first.
    std::optional<WipedString> fixedAnswer(const HttpRequest& req, std::string& origin) const;
    // A capture's answer when its session is not one the host knows (any
    // more): the route's failure, as its first check would give it.
    std::optional<WipedString> captureRefused(const HttpRequest& req, const std::string& origin) const;

    // Step 6 of a connection: the route's answer, or its failure as a code.
    // Before the host is reached, `admit` is asked with what the route will
    // wait for; false when it said later: nothing was sent, and the request,
    // still whole, is to be routed again.
    bool route(int fd, HttpRequest& req, const std::string& origin, const Admit& admit) const;

    // The whole of one connection on the caller's thread.
    void serve(int fd) const;
};

// A request read whole and admitted, waiting for a worker.
struct Routed {
    int fd = -1;
    HttpRequest req;
    std::string origin;
    BodyBudget::Id body = 0;       // its charge, held until answered (none for a short body)
    std::size_t charged = 0;       // how much that is
    std::chrono::steady_clock::time_point parkedAt{};  // when it was parked for a place of its kind
};

}  // namespace tolvek
