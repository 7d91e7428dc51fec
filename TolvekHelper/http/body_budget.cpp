#include "TolvekHelper/http/body_budget.hpp"

#include <algorithm>
#include <new>

#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/http/request_reader.hpp"

namespace tolvek {

std::size_t BodyBudget::share() const { return std::min(rules_.anonymousShare, rules_.total); }

// A capture costs its bytes. A body read as JSON costs what its values may
// take once built too, but never more than the share such bodies have, so
// the largest still goes, alone: one of over 3 MiB made to swell to the
// parser's bounds may build up to 13 MiB more than it was charged.
std::size_t BodyBudget::charge(Kind kind, std::size_t length) const {
    if (kind == Kind::page) return length;
    return std::min(share(), length * (1 + jsonParsedPerByte));
}

std::size_t BodyBudget::nextWindow(std::size_t received, std::size_t length) {
    const std::size_t window = received + std::max(httpReceiveChunk, received);
    return length - std::min(length, window) < window / 2 ? length : window;
}

std::size_t BodyBudget::cost(const Body& b, std::size_t window) {
    if (window >= b.length) return b.charge;
    return static_cast<std::size_t>(static_cast<std::uint64_t>(b.charge) * window / b.length);
}

BodyBudget::Clock::time_point BodyBudget::lease(const Body& b, std::size_t end, Clock::time_point now) const {
    if (b.kind == Kind::page) return Clock::time_point::max();
    const auto bytes =
        std::chrono::milliseconds((end - b.received) * 1000 / std::max<std::size_t>(rules_.leaseRate, 1));
    return now + rules_.leaseAllowance + bytes;
}

void BodyBudget::setDue(Id id, Body& b, Clock::time_point due) {
    if (b.due != Clock::time_point::max()) dues_.erase({b.due, id});
    b.due = due;
    if (due != Clock::time_point::max()) dues_.emplace(due, id);  // the one step that may throw
}

void BodyBudget::open(Id id, Kind kind, std::size_t length, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Body& b = bodies_[id];
    b.kind = kind;
    b.length = length;
    b.charge = charge(kind, length);
    b.lastBytes = now;
}

void BodyBudget::progress(Id id, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (auto it = bodies_.find(id); it != bodies_.end()) it->second.lastBytes = now;
}

BodyBudget::Step BodyBudget::ask(Id id, std::size_t received, std::size_t here, bool full, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return {Step::Then::refused, 0};
    Body& b = it->second;
    b.received = received;
    if (b.kind == Kind::anonymous) {
        const std::size_t rest = b.length - received;
        const std::size_t wanted = std::min(rest, rules_.readyBytes);
        // Unread, it holds what it held, and the lease of that runs on.
        if (!full && here < wanted) return {Step::Then::more, wanted};
        b.allHere = here >= rest;
    }
    return place(id, b, now);
}

// Its place is kept from its first ask that counted on: a body holding
// budget that asks again is never put behind one that came to the line
// after it (the order the budget was checked in when that one was let in).
BodyBudget::Step BodyBudget::place(Id id, Body& b, Clock::time_point now) {
    if (b.place == 0) b.place = ++places_;
    // From here on it holds or waits for budget.
    if (b.kind == Kind::page && pagesDue_ == Clock::time_point::max()) pagesDue_ = now + rules_.pagesLookedAt;
    if (nobodyAhead(b) && tryGrant(id, b, now)) return {Step::Then::read, windowEnd(b)};
    Order& line = lines_[at(b.kind)];
    // The bound is for newcomers: one holding budget has its place already.
    if (b.kind == Kind::anonymous && b.held == 0 && line.size() >= rules_.anonymousInLine)
        return {Step::Then::refused, 0};
    line.emplace(b.place, id);  // may throw: nothing changed yet
    try {
        // Rule 8: the page's waits as long as it takes.
        if (b.kind == Kind::anonymous) setDue(id, b, now + rules_.lineWait);
    } catch (...) {
        line.erase(b.place);
        throw;
    }
    b.state = State::waiting;
    b.waitingSince = now;
    return {Step::Then::line, 0};
}

// No body of its kind waits ahead of it (for one that showed no session,
// none unless its rest is all here: it ends at once), nor, for one that
// showed no session and holds nothing yet, a page body that waits for more
// than the page's own.
bool BodyBudget::nobodyAhead(const Body& b) const {
    const Order& pages = lines_[at(Kind::page)];
    if (b.kind == Kind::page) return pages.empty() || pages.begin()->first > b.place;
    if (b.held == 0 && pagesHoldBack()) return false;
    const Order& others = lines_[at(Kind::anonymous)];
    return b.allHere || others.empty() || others.begin()->first > b.place;
}

// Rule 5: the first page body waiting waits for more than the page's own.
bool BodyBudget::pagesHoldBack() const {
    const Order& pages = lines_[at(Kind::page)];
    return !pages.empty() && !waitsForThePages(bodies_.at(pages.begin()->second));
}

bool BodyBudget::tryGrant(Id id, Body& b, Clock::time_point now) {
    for (;;) {
        if (b.kind == Kind::anonymous && b.allHere ? grantRest(id, b, now) : grant(id, b, now)) return true;
        // Windows out of use are taken back only where that can help.
        if ((b.kind == Kind::page && waitsForThePages(b)) || !takeBackOne(id, now)) return false;
    }
}

bool BodyBudget::admitted(const Body& b) const { return b.kind == Kind::anonymous || b.held > 0; }

std::size_t BodyBudget::owed() const {
    std::size_t owed = 0;
    for (const auto& [place, id] : reading_[at(Kind::page)]) {
        const Body& b = bodies_.at(id);
        owed += b.charge - b.held;
    }
    return owed;
}

// Rule 5: whatever every other body held, nothing would be free for it
// until some of the page's own bodies end.
bool BodyBudget::waitsForThePages(const Body& b) const {
    return !admitted(b) && held_[at(Kind::page)] + owed() + b.charge > rules_.total;
}

bool BodyBudget::fits(const Body& b, std::size_t extra) const {
    const std::size_t held = held_[0] + held_[1];
    if (b.kind == Kind::page) return held + (admitted(b) ? extra : owed() + b.charge) <= rules_.total;
    return held + owed() + extra <= rules_.total && held_[at(b.kind)] + extra <= share();
}

bool BodyBudget::grant(Id id, Body& b, Clock::time_point now) {
    const std::size_t window = nextWindow(b.received, b.length);
    const std::size_t wanted = std::max(cost(b, window), b.held);
    const std::size_t extra = wanted - b.held;
    if (!fits(b, extra)) return false;
    const std::size_t k = at(b.kind);
    // Tried in place, and taken back when the bodies could not all end.
    const bool added = reading_[k].emplace(b.place, id).second;  // may throw
    const std::size_t before = b.held;
    b.held = wanted;
    held_[k] += extra;
    auto undo = [&] {
        if (added) reading_[k].erase(b.place);
        held_[k] -= extra;
        b.held = before;
    };
    if (!completable(b.kind)) {
        undo();
        return false;
    }
    try {
        setDue(id, b, lease(b, window, now));
    } catch (...) {
        undo();
        throw;
    }
    b.state = State::reading;
    b.lastBytes = now;  // its silence counts from when it may send
    return true;
}

std::size_t BodyBudget::windowEnd(const Body& b) {
    return b.state == State::ending ? b.length : nextWindow(b.received, b.length);
}

// All of its rest at once: it needs nothing more after this, so it is out
// of the order, and what it holds counts as coming back.
bool BodyBudget::grantRest(Id id, Body& b, Clock::time_point now) {
    const std::size_t extra = b.charge - b.held;
    if (!fits(b, extra)) return false;
    setDue(id, b, lease(b, b.length, now));  // may throw: nothing changed yet
    const std::size_t k = at(b.kind);
    reading_[k].erase(b.place);
    b.held = b.charge;
    held_[k] += extra;
    ending_[k] += b.held;
    b.state = State::ending;
    b.lastBytes = now;
    return true;
}

// Whether every body being read can end in the line's order, once `asker`
// has its window. The page's are owed what they still need and end
// whatever the others do. Bodies that showed no session must be able to
// end among themselves without what the page's uploads under way hold or
// are owed: those may take minutes, and these have leases and the line's
// bound of seconds, so two of them that share what is left are never both
// stuck until a slow upload ends. A page body is never kept waiting for
// them: one of them stuck by its window waits within those bounds. One
// that ends takes what it has left and gives back its whole charge, so
// those after it have that much more; one that showed no session also
// stays within its share.
bool BodyBudget::completable(Kind asker) const {
    const std::size_t page = at(Kind::page), anonymous = at(Kind::anonymous);
    const std::size_t held = held_[page] + held_[anonymous], ending = ending_[page] + ending_[anonymous];
    std::size_t free = rules_.total - held + ending;
    for (const auto& [place, id] : reading_[page]) {
        const Body& b = bodies_.at(id);
        if (b.charge - b.held > free) return false;
        free += b.held;
    }
    if (asker == Kind::page) return true;
    free = rules_.total - held - owed() + ending;
    std::size_t freeShare = share() - std::min(share(), held_[anonymous]) + ending_[anonymous];
    for (const auto& [place, id] : reading_[anonymous]) {
        const Body& b = bodies_.at(id);
        if (b.charge - b.held > std::min(free, freeShare)) return false;
        free += b.held;
        freeShare += b.held;
    }
    return true;
}

// Rule 7: the window of the body that showed no session and has sent
// nothing for longest, when that is `stallGrace` at least, is taken back
// for `asker`. Otherwise, when the first such window may come to be out
// of use, the line is to be served again.
bool BodyBudget::takeBackOne(Id asker, Clock::time_point now) {
    // Every such window's body is in the order: it had it from `grant`.
    Id stalest = 0;
    const Body* s = nullptr;
    for (const auto& [place, id] : reading_[at(Kind::anonymous)]) {
        const Body& b = bodies_.at(id);
        if (id == asker || b.state != State::reading) continue;
        if (!s || b.lastBytes < s->lastBytes) {
            stalest = id;
            s = &b;
        }
    }
    if (!s) return false;
    if (now - s->lastBytes < rules_.stallGrace) {
        retryAt_ = std::min(retryAt_, s->lastBytes + rules_.stallGrace);
        return false;
    }
    refused_.reserve(refused_.size() + 1);  // before it is taken out
    const std::size_t held = remove(stalest);
    refused_.push_back({stalest, held});
    return true;
}

std::vector<BodyBudget::Granted> BodyBudget::serve(Clock::time_point now) {
    std::vector<Granted> granted;
    std::lock_guard lock(mu_);
    if (!changed_ && now < retryAt_) return granted;
    // Room first: out of memory, nothing is granted and the line stays to
    // be served.
    granted.reserve(lines_[0].size() + lines_[1].size());
    refused_.reserve(refused_.size() + reading_[at(Kind::anonymous)].size());
    changed_ = false;
    retryAt_ = Clock::time_point::max();
    try {
        for (Kind kind : {Kind::page, Kind::anonymous}) {
            auto& line = lines_[at(kind)];
            // Bodies that showed no session and hold nothing yet wait
            // behind a page body that does.
            const bool pagesFirst = kind == Kind::anonymous && pagesHoldBack();
            bool blocked = false;
            for (auto it = line.begin(); it != line.end();) {
                const Id id = it->second;
                Body& b = bodies_.at(id);
                // Behind one that cannot go on, only a rest that is all here.
                const bool behind =
                    (blocked && !(kind == Kind::anonymous && b.allHere)) || (pagesFirst && b.held == 0);
                if (behind || !tryGrant(id, b, now)) {
                    blocked = true;
                    if (kind == Kind::page) break;
                    ++it;
                    continue;
                }
                it = line.erase(it);
                leaveLine(b, now);
                granted.push_back({id, windowEnd(b)});
            }
        }
    } catch (const std::bad_alloc&) {
        changed_ = true;  // the rest another time
    }
    return granted;
}

void BodyBudget::leaveLine(Body& b, Clock::time_point now) {
    b.waited += now - b.waitingSince;
    b.leftLine = now;
}

void BodyBudget::expire(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now >= retryAt_) changed_ = true;
    refused_.reserve(refused_.size() + dues_.size());
    while (!dues_.empty() && dues_.begin()->first <= now) {
        const Id id = dues_.begin()->second;
        const std::size_t held = remove(id);
        refused_.push_back({id, held});
    }
}

BodyBudget::Clock::time_point BodyBudget::nextDue() const {
    std::lock_guard lock(mu_);
    const auto due = dues_.empty() ? Clock::time_point::max() : dues_.begin()->first;
    return std::min(due, retryAt_);
}

BodyBudget::Clock::time_point BodyBudget::pagesDue() const {
    std::lock_guard lock(mu_);
    return pagesDue_;
}

std::vector<BodyBudget::Id> BodyBudget::pagesToLookAt(Clock::time_point now) {
    std::vector<Id> pages;
    std::lock_guard lock(mu_);
    if (now < pagesDue_) return pages;
    const Order& reading = reading_[at(Kind::page)];
    const Order& waiting = lines_[at(Kind::page)];
    pages.reserve(reading.size() + waiting.size());  // may throw: they are listed another time
    // One that holds budget and waits for more is in both, listed once.
    for (const auto& [place, id] : reading)
        if (bodies_.at(id).state != State::waiting) pages.push_back(id);
    for (const auto& [place, id] : waiting) pages.push_back(id);
    pagesDue_ = pages.empty() ? Clock::time_point::max() : now + rules_.pagesLookedAt;
    return pages;
}

std::vector<BodyBudget::Refused> BodyBudget::refused() {
    std::lock_guard lock(mu_);
    // The room made for refusals stays until one comes.
    if (refused_.empty()) return {};
    return std::exchange(refused_, {});
}

BodyBudget::InLine BodyBudget::line(Id id) const {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return {};
    return {it->second.state == State::waiting, it->second.waited, it->second.leftLine};
}

std::size_t BodyBudget::answering(Id id) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return 0;
    Body& b = it->second;
    if (b.state != State::ending) {
        reading_[at(b.kind)].erase(b.place);
        ending_[at(b.kind)] += b.held;
        b.state = State::ending;
    }
    setDue(id, b, Clock::time_point::max());  // never throws: only erases
    changed_ = true;  // it ends first now: others may go on
    return b.held;
}

std::size_t BodyBudget::remove(Id id) {
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return 0;
    Body& b = it->second;
    const std::size_t k = at(b.kind), held = b.held;
    lines_[k].erase(b.place);
    reading_[k].erase(b.place);
    if (b.due != Clock::time_point::max()) dues_.erase({b.due, id});
    if (b.state == State::ending) ending_[k] -= held;
    held_[k] -= held;
    bodies_.erase(it);
    changed_ = true;
    return held;
}

BodyBudget::GivenBack BodyBudget::giveBack(Id id) {
    std::lock_guard lock(mu_);
    const std::size_t held = remove(id);
    return {held, !lines_[0].empty() || !lines_[1].empty()};
}

std::size_t BodyBudget::waiting() const {
    std::lock_guard lock(mu_);
    return lines_[0].size() + lines_[1].size();
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mu_);
    return held_[0] + held_[1];
}

}  // namespace tolvek
