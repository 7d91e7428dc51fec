#pragma once
// The body budget and its line: the one place that says how much of the
// shared budget a body being read may hold, when it has its next window,
// who goes first while several wait for one, and when what a body holds
// comes back.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tolvek {

struct BudgetRules {
    std::size_t total = 0;           // bytes of budget in all
    std::size_t anonymousShare = 0;  // the most bodies that showed no session hold together
    std::chrono::milliseconds leaseAllowance{0};
    std::size_t leaseRate = 1;  // bytes a second
};

// A body longer than it is worth counting is read in windows, each charged
// to the budget before its bytes are received: a body holds only what its
// client has sent, and as much again at the most (room for what comes
// next). Its charge comes back once it is answered, or at once when it
// ends otherwise.
//
// Who has a window, and who goes first:
// 1. A capture's head names a session the host knows (one naming any other
//    is answered without its body ever being charged): that is the owner's
//    page at work. Its bodies go ahead of every body that showed no
//    session, and never wait behind one: those ("/v1/rpc", "/v1/open", whose
//    sessions lie inside their JSON) hold at most `anonymousShare` together,
//    so the rest, room for the largest capture, is always there for the
//    page's, whatever other local processes send.
// 2. Among bodies of one kind the one that first asked for a window goes
//    first, its next windows too, and none overtakes one ahead of it that
//    waits: otherwise budget freed a little at a time goes to newcomers'
//    small windows, and a large window never fits.
// 3. A window is given only when afterwards every body being read can still
//    be had whole in that same order (the page's first, each giving its
//    charge back once answered, as those being answered now will first):
//    the budget is never spread over bodies none of which can end, and the
//    first in the line can always go on once those ahead of it have.
// 4. A window is a lease: it must be filled within `leaseAllowance` plus its
//    bytes at `leaseRate`, and the body's next bytes must have come by then
//    too (the lease runs until the next window is given, or the body waits
//    in the line), or the body is refused and its charge comes back.
//    A client that keeps sending, even slowly and with the pauses of a busy
//    desktop, fills each window in time; one that holds budget without
//    sending loses it within seconds.
// The accept thread opens bodies, asks for windows and serves the line; the
// charge of a body being answered comes back from whichever thread ends it.
class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;  // never reused
    enum class Kind : std::uint8_t {
        page,       // a capture whose session the host knows
        anonymous,  // a body whose session, if any, is inside it
    };
    // A window: the body may be received up to `end` bytes, and must be,
    // by `leaseEnd`.
    struct Window {
        std::size_t end = 0;
        Clock::time_point leaseEnd;
    };
    struct Granted {
        Id id = 0;
        Window window;
    };

    explicit BodyBudget(BudgetRules rules) : rules_(rules) {}

    // A body of `length` bytes will be read in windows.
    void open(Id id, Kind kind, std::size_t length);
    // Its next window, now that `received` bytes came and more are there:
    // given at once, or nothing when it must wait in the line (it is in it
    // then, and `serve` gives it later).
    std::optional<Window> ask(Id id, std::size_t received, Clock::time_point now);
    // The windows that may be given now to bodies in the line, in order.
    // Nothing is looked at unless budget or the line changed since.
    std::vector<Granted> serve(Clock::time_point now);
    // It is read whole: its charge (returned) stays held until it is given
    // back.
    std::size_t answering(Id id);
    // A body ends (answered, refused, or gone): what it holds comes back and
    // it leaves the line. Any thread; an id never opened is nothing.
    struct GivenBack {
        std::size_t held = 0;  // what came back
        bool waiting = false;  // bodies wait in the line: the accept thread is to serve it
    };
    GivenBack giveBack(Id id);

    std::size_t waiting() const;  // bodies in the line
    std::size_t held() const;     // budget held now

private:
    struct Body {
        Kind kind = Kind::page;
        std::size_t length = 0, charge = 0, held = 0;
        std::size_t received = 0;  // when it last asked
        std::uint64_t place = 0;   // in the order, from its first ask on (0: none yet)
        bool answering = false;
    };
    using Order = std::map<std::uint64_t, Id>;  // by place

    static std::size_t at(Kind k) { return static_cast<std::size_t>(k); }
    std::size_t share() const;
    std::size_t charge(Kind kind, std::size_t length) const;
    // Its next window: twice what came so far, at least one receive more,
    // and the whole rest once less than half of that would be left. Each
    // window copies the body once at most: all of them together about once.
    static std::size_t nextWindow(std::size_t received, std::size_t length);
    // What a window costs: its share of the body's whole charge.
    static std::size_t cost(const Body& b, std::size_t window);
    std::optional<Window> grant(Id id, Body& b, Clock::time_point now);
    bool completable() const;
    bool nobodyAhead(std::uint64_t place, Kind kind) const;

    const BudgetRules rules_;
    mutable std::mutex mu_;
    std::unordered_map<Id, Body> bodies_;
    // By kind, in order: bodies waiting for a window, and bodies being read
    // that hold some budget.
    std::array<Order, 2> lines_;
    std::array<Order, 2> reading_;
    std::uint64_t places_ = 0;
    std::array<std::size_t, 2> held_{};       // by kind, being read or answered
    std::array<std::size_t, 2> answering_{};  // by kind, of bodies read whole
    bool changed_ = false;                    // since the line was last served
};

}  // namespace tolvek
