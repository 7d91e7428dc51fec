#pragma once
// The body budget and its line: the one place that says how much of the
// shared budget a body being read may hold, when it has its next window,
// who goes first while several wait for one, when what a body holds comes
// back, and when the page's bodies are looked at again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvek {

struct BudgetRules {
    std::size_t total = 0;           // bytes of budget in all
    std::size_t anonymousShare = 0;  // the most bodies that showed no session hold together
    std::size_t pagesMost = 0;       // the most the page's begun bodies hold and are owed together
    std::chrono::milliseconds leaseAllowance{0};
    std::size_t leaseRate = 1;  // bytes a second
    std::chrono::milliseconds lineWait{0};    // the most such a body waits in the line
    std::size_t anonymousInLine = 0;          // the most bodies that showed no session waiting there
    std::chrono::milliseconds stallGrace{0};  // silence after which a window is not in use
    std::size_t readyBytes = 1;               // what must be here before such a body has a window
    std::chrono::milliseconds pagesLookedAt{0};  // how often the page's bodies are listed again
};

// A body longer than it is worth counting is read in windows, each charged
// to the budget before its bytes are received: a body holds only what its
// client has sent, and as much again at the most (room for what comes
// next). Its charge comes back once it is answered, or at once when it
// ends otherwise. Ready goes before stalled: budget, a place in the line
// and a connection slot go to bodies whose bytes are here; what a client
// holds without sending is taken back when such a body needs it.
//
// The rules. Elsewhere they are named by their numbers, never restated;
// `waitsFor` names the one that keeps a body in the line.
// 1. A capture whose head names a session the host knows is the owner's
//    page at work (one naming any other is answered without its body ever
//    being charged). Every other body showed no session ("/v1/rpc",
//    "/v1/open", whose sessions lie inside their JSON; the page's calls
//    among them, which look like any local process's): those hold at most
//    `anonymousShare` together, so the rest, room for the largest capture,
//    is there for the page's whatever other local processes send.
// 2. The page's begun bodies (rule 5) hold and are owed at most
//    `pagesMost` together: the rest, room for the largest call the page is
//    promised room for, is never theirs, so its calls up to that size have
//    room beside its uploads whatever their number, sizes and pace. One
//    that would pass it waits, holding nothing, until one of them ends.
// 3. A body that showed no session asks for its next window only once the
//    bytes it is for are here (`readyBytes` of them, or all that is left,
//    or as many as the kernel will hold): one that has sent only its first
//    bytes holds nothing, reserves nothing and has no place in the line,
//    whatever length it announced.
// 4. Among bodies of one kind the one that first asked for a window goes
//    first, its next windows too, and none overtakes one ahead of it that
//    waits: otherwise budget freed a little at a time goes to newcomers'
//    small windows, and a large window never fits. Three exceptions, for
//    bodies that showed no session: one whose whole rest is here ends at
//    once and gives its charge back, so it takes what is free now; one that
//    only the page's begun bodies keep waiting (it would not fit were every
//    other body's charge back) keeps nobody behind it waiting, for they may
//    end long before those do; and one that holds budget waits only behind
//    others that hold some (behind one that holds nothing, each would wait
//    for the other).
// 5. A window is given only when afterwards every body being read can
//    still be had whole in the order of rule 4, each giving its charge back
//    once answered, as those being answered now will first: the page's
//    among themselves, and those that showed no session among themselves,
//    not counting on what the page's begun bodies hold or are owed (those
//    may take minutes; these have leases and the line's bound). So the
//    first of each kind being read can always go on, and the budget is
//    never spread over bodies none of which can end. A page body begins
//    (has its first window) only once its whole charge fits beside what is
//    held and what the page's begun bodies are owed, within rule 2, and
//    where the bodies that showed no session being read can still end
//    counting what they are owed: it never strands a call under way. Once
//    begun it has its windows whenever it asks, for no other body takes
//    what it is owed.
// 6. A page body waiting keeps bodies that showed no session and hold
//    nothing yet waiting behind it, unless only the page's begun bodies
//    keep it waiting (rule 2): then those go when they fit in what is free
//    (rules 1, 3 to 5 as ever), so the page's calls are not held behind
//    its uploads. Once one of its own has ended and it waits for other
//    bodies, they wait behind it again, so it waits no longer than the
//    bodies then being read or answered take. One that holds budget goes
//    on whenever its next window fits: held back, it would keep what it
//    holds, unread, for the line's bound, and give the page nothing.
// 7. A window of a body that showed no session is a lease: it must be
//    filled within `leaseAllowance` plus its bytes at `leaseRate`, and the
//    body's next bytes must have come by then too (the lease runs until the
//    next window is given, or the body waits in the line), or the body is
//    refused and its charge comes back. The page's windows have no lease:
//    its uploads are bounded by the receive time-out and request deadline
//    only, never refused for their pace.
// 8. A body that needs budget and has its bytes here takes it from windows
//    of bodies that showed no session and have sent nothing for
//    `stallGrace` (the one silent longest first): they are refused. A
//    pause of a busy desktop is shorter; a client that holds a window
//    without sending loses it as soon as a ready body needs it. Nothing is
//    taken back for a body that only the page's begun bodies keep waiting.
// 9. A body that showed no session waits in the line for `lineWait` at the
//    most; at most `anonymousInLine` of them that hold nothing yet wait at
//    once, and one more is refused at once. The page's bodies wait as long
//    as it takes: for the page's own, each bounded by its receive time-out,
//    and for the others, each a lease.
// 10. A body is the page's only while its session lasts, and a session
//    ends in the host (a lock, an idle lock) without a word to anyone: so
//    every page body that holds or waits for budget, whatever window it is
//    in, is listed again every `pagesLookedAt` (`pagesToLookAt`), besides
//    each time it asks for a window, for its session to be looked at. One
//    whose session has ended gives back what it holds at once.
// The accept thread opens bodies, asks for windows, reports their bytes
// and serves the line; the charge of a body being answered comes back from
// whichever thread ends it.
class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;  // never reused
    enum class Kind : std::uint8_t {
        page,       // a capture whose session the host knows
        anonymous,  // a body whose session, if any, is inside it
    };
    // What a body's connection does once its window is full.
    struct Step {
        enum class Then : std::uint8_t {
            read,     // receive up to `bytes` of the body
            line,     // wait, unread, in the line: `serve` gives its window
            more,     // wait, unread, until `bytes` bytes are here
            refused,  // no room in the line: it is answered as unreadable
        };
        Then then = Then::read;
        std::size_t bytes = 0;
    };
    struct Granted {
        Id id = 0;
        std::size_t end = 0;  // the body may be received up to this
    };
    // Out of the budget without being asked, its charge back already: to be
    // answered as unreadable.
    struct Refused {
        Id id = 0;
        std::size_t held = 0;
    };
    // What keeps a body in the line, as of the line's last serving: the
    // rule that holds it.
    enum class Hold : std::uint8_t {
        nothing,    // it is not in the line
        order,      // rule 4: one of its kind ahead of it waits
        thePage,    // rule 6: a page body waits ahead of it
        pagesRoom,  // rules 2 and 4: only the page's begun bodies keep room from it
        room,       // rules 1 and 5: bodies being read or answered hold what it needs
    };
    // Its time in the line, which its request's deadline leaves out.
    struct InLine {
        bool waiting = false;
        Clock::duration waited{0};  // before now, in all
        Clock::time_point left{};   // when it last left it
    };

    explicit BodyBudget(BudgetRules rules) : rules_(rules) {}

    // A body of `length` bytes will be read in windows.
    void open(Id id, Kind kind, std::size_t length, Clock::time_point now);
    // Its window is full: `received` bytes came, and `here` more wait to be
    // read (`full`: the kernel takes no more of them until some are).
    Step ask(Id id, std::size_t received, std::size_t here, bool full, Clock::time_point now);
    // Bytes of it were received.
    void progress(Id id, Clock::time_point now);
    // The windows that may be given now to bodies in the line, in order.
    // Nothing is looked at unless budget or the line changed since, or a
    // window may have come to be out of use.
    std::vector<Granted> serve(Clock::time_point now);
    // Bodies whose lease or wait in the line is over leave the budget.
    void expire(Clock::time_point now);
    // When `expire` or `serve` may have something to do.
    Clock::time_point nextDue() const;
    // Bodies refused since last asked (rules 7 to 9).
    std::vector<Refused> refused();
    // The page's bodies that hold or wait for budget, when their sessions
    // are due to be looked at again (rule 10); nothing otherwise.
    std::vector<Id> pagesToLookAt(Clock::time_point now);
    // When that may list some.
    Clock::time_point pagesDue() const;
    InLine line(Id id) const;
    Hold waitsFor(Id id) const;
    // It is read whole: its charge (returned) stays held until it is given
    // back.
    std::size_t answering(Id id);
    // A body ends (answered, refused, or gone): what it holds comes back and
    // it leaves the line. Any thread; an id unknown is nothing.
    struct GivenBack {
        std::size_t held = 0;  // what came back
        bool waiting = false;  // bodies wait in the line: the accept thread is to serve it
    };
    GivenBack giveBack(Id id);

    std::size_t waiting() const;  // bodies in the line
    std::size_t held() const;     // budget held now

private:
    enum class State : std::uint8_t {
        idle,     // no window yet
        reading,  // has a window
        waiting,  // in the line
        ending,   // read whole, or its whole rest given: it needs nothing more
    };
    struct Body {
        Kind kind = Kind::page;
        State state = State::idle;
        std::size_t length = 0, charge = 0, held = 0;
        std::size_t received = 0;  // when it last asked
        bool allHere = false;      // and its whole rest was here
        std::uint64_t place = 0;   // in the order, from its first ask that counted (0: none yet)
        Clock::time_point lastBytes, waitingSince, leftLine;
        Clock::duration waited{0};
        Clock::time_point due = Clock::time_point::max();  // refused then, unless answered
    };
    using Order = std::map<std::uint64_t, Id>;  // by place
    // Rule 4, for bodies that showed no session: what those still in the
    // line ahead of a body keep waiting, added in order.
    struct Ahead {
        bool keepsNewcomers = false, keepsHolders = false;
        void add(const Body& a, bool onlyThePages);
        bool keeps(const Body& b) const;
    };

    static std::size_t at(Kind k) { return static_cast<std::size_t>(k); }
    // It has had a window: a body holds budget from then until it ends.
    static bool begun(const Body& b) { return b.held > 0; }
    std::size_t share() const;
    std::size_t pagesMost() const;
    std::size_t charge(Kind kind, std::size_t length) const;
    // Its next window: twice what came so far, at least one receive more,
    // and the whole rest once less than half of that would be left. Each
    // window copies the body once at most: all of them together about once.
    static std::size_t nextWindow(std::size_t received, std::size_t length);
    // What a window costs: its share of the body's whole charge.
    static std::size_t cost(const Body& b, std::size_t window);
    // Where the window it was just given ends.
    static std::size_t windowEnd(const Body& b);
    Clock::time_point lease(const Body& b, std::size_t end, Clock::time_point now) const;
    void setDue(Id id, Body& b, Clock::time_point due);
    // What the page's begun bodies being read are still owed.
    std::size_t owed() const;
    // Only the page's begun bodies keep room from it (rules 2 and 4).
    bool onlyThePages(const Body& b) const;
    // Rule 6: the first page body waiting keeps those that hold nothing yet
    // behind it.
    bool pagesHoldBack() const;
    // Rules 4 and 6: what ahead of it keeps it waiting, whatever room there
    // is (for one in the line or about to join it).
    Hold ahead(const Body& b) const;
    Step place(Id id, Body& b, Clock::time_point now);
    // Its next window, given if it can be, taking back windows out of use
    // to make room; false when it cannot.
    bool tryGrant(Id id, Body& b, Clock::time_point now);
    // Rules 1, 2 and 5: room for `extra` more beside what is held and owed.
    bool fits(const Body& b, std::size_t extra) const;
    // Rule 5: the bodies that showed no session being read can all still
    // end once `b` holds `extra` more.
    bool othersCanEnd(const Body& b, std::size_t extra) const;
    bool grant(Id id, Body& b, Clock::time_point now);
    bool grantRest(Id id, Body& b, Clock::time_point now);
    bool takeBackOne(Id asker, Clock::time_point now);
    void leaveLine(Body& b, Clock::time_point now);
    std::size_t remove(Id id);

    const BudgetRules rules_;
    mutable std::mutex mu_;
    std::unordered_map<Id, Body> bodies_;
    // By kind, in order: bodies waiting for a window, and bodies that may
    // need more budget and hold some.
    std::array<Order, 2> lines_;
    std::array<Order, 2> reading_;
    std::set<std::pair<Clock::time_point, Id>> dues_;
    std::vector<Refused> refused_;
    std::uint64_t places_ = 0;
    std::array<std::size_t, 2> held_{};    // by kind, being read or answered
    std::array<std::size_t, 2> ending_{};  // by kind, of bodies that need nothing more
    std::size_t pagesBegun_ = 0;           // the whole charges of the page's begun bodies
    bool changed_ = false;                 // since the line was last served
    // When a window may have come to be out of use for the line's first.
    Clock::time_point retryAt_ = Clock::time_point::max();
    // When the page's bodies are listed again (none: never).
    Clock::time_point pagesDue_ = Clock::time_point::max();
};

}  // namespace tolvek
