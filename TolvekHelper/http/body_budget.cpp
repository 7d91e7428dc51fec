#include "TolvekHelper/http/body_budget.hpp"

#include <algorithm>
#include <new>

#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/http/request_reader.hpp"

namespace tolvek {

std::size_t BodyBudget::share() const { return std::min(rules_.anonymousShare, rules_.total); }

std::size_t BodyBudget::pagesMost() const { return std::min(rules_.pagesMost, rules_.total); }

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
    if (ahead(b) == Hold::nothing && tryGrant(id, b, now)) return {Step::Then::read, windowEnd(b)};
    Order& line = lines_[at(b.kind)];
    // The bound is for newcomers: one holding budget has its place already.
    if (b.kind == Kind::anonymous && b.held == 0 && line.size() >= rules_.anonymousInLine)
        return {Step::Then::refused, 0};
    line.emplace(b.place, id);  // may throw: nothing changed yet
    try {
        // Rule 9: the page's waits as long as it takes.
        if (b.kind == Kind::anonymous) setDue(id, b, now + rules_.lineWait);
    } catch (...) {
        line.erase(b.place);
        throw;
    }
    b.state = State::waiting;
    b.waitingSince = now;
    return {Step::Then::line, 0};
}

void BodyBudget::Ahead::add(const Body& a, bool onlyThePages) {
    if (onlyThePages) return;
    keepsNewcomers = true;
    keepsHolders = keepsHolders || a.held > 0;
}

bool BodyBudget::Ahead::keeps(const Body& b) const {
    return !b.allHere && (b.held > 0 ? keepsHolders : keepsNewcomers);
}

BodyBudget::Hold BodyBudget::ahead(const Body& b) const {
    if (b.kind == Kind::page) {
        const Order& pages = lines_[at(Kind::page)];
        return pages.empty() || pages.begin()->first >= b.place ? Hold::nothing : Hold::order;
    }
    if (b.held == 0 && pagesHoldBack()) return Hold::thePage;
    Ahead others;
    for (const auto& [place, id] : lines_[at(Kind::anonymous)]) {
        if (place >= b.place) break;
        const Body& a = bodies_.at(id);
        others.add(a, onlyThePages(a));
    }
    return others.keeps(b) ? Hold::order : Hold::nothing;
}

bool BodyBudget::pagesHoldBack() const {
    const Order& pages = lines_[at(Kind::page)];
    return !pages.empty() && !onlyThePages(bodies_.at(pages.begin()->second));
}

bool BodyBudget::tryGrant(Id id, Body& b, Clock::time_point now) {
    for (;;) {
        if (b.kind == Kind::anonymous && b.allHere ? grantRest(id, b, now) : grant(id, b, now)) return true;
        // Rule 8: windows out of use are taken back only where that can help.
        if (onlyThePages(b) || !takeBackOne(id, now)) return false;
    }
}

// The page's begun bodies are owed their whole charges: what they hold is
// part of it, and one being answered holds all of its own.
std::size_t BodyBudget::owed() const { return pagesBegun_ - held_[at(Kind::page)]; }

// Were every other body's charge back (the page's begun ones aside), it
// still would not fit: for a page body, within rule 2's bound; for one that
// showed no session, in the budget.
bool BodyBudget::onlyThePages(const Body& b) const {
    if (b.kind == Kind::page) return !begun(b) && pagesBegun_ + b.charge > pagesMost();
    return pagesBegun_ + b.charge > rules_.total;
}

// What is held and what the page's begun bodies are owed never pass the
// budget, so those always end, whatever the others do (rule 5): the page's
// share of that rule holds by this alone.
bool BodyBudget::fits(const Body& b, std::size_t extra) const {
    const std::size_t held = held_[0] + held_[1];
    if (b.kind == Kind::anonymous) return held + owed() + extra <= rules_.total && held_[at(b.kind)] + extra <= share();
    if (begun(b)) return held + extra <= rules_.total;  // owed already: always
    return pagesBegun_ + b.charge <= pagesMost() && held + owed() + b.charge <= rules_.total;
}

// Each body that showed no session being read, in order (`b` among them
// with `extra` more, whether it is in the order yet or not), must be able
// to take the rest of its charge from what would be free then, within the
// share: what is neither held nor owed to the page, and what those being
// answered and those ahead of it will have given back. Only called once
// `fits` has said yes, so nothing here is negative.
bool BodyBudget::othersCanEnd(const Body& b, std::size_t extra) const {
    const std::size_t page = at(Kind::page), anonymous = at(Kind::anonymous);
    const bool mine = b.kind == Kind::anonymous;
    // A page body beginning is owed the rest of its charge from now on.
    const std::size_t owedThen = owed() + (mine ? 0 : b.charge - extra);
    const std::size_t held = held_[page] + held_[anonymous] + extra;
    std::size_t free = rules_.total - held - owedThen + ending_[page] + ending_[anonymous];
    std::size_t freeShare = share() - held_[anonymous] - (mine ? extra : 0) + ending_[anonymous];
    auto ends = [&](std::size_t charge, std::size_t holds) {
        if (charge - holds > std::min(free, freeShare)) return false;
        free += holds;
        freeShare += holds;
        return true;
    };
    bool counted = !mine;
    for (const auto& [place, id] : reading_[anonymous]) {
        if (!counted && place >= b.place) {
            counted = true;
            if (!ends(b.charge, b.held + extra)) return false;
            if (place == b.place) continue;
        }
        const Body& a = bodies_.at(id);
        if (!ends(a.charge, a.held)) return false;
    }
    return counted || ends(b.charge, b.held + extra);
}

bool BodyBudget::grant(Id id, Body& b, Clock::time_point now) {
    const std::size_t window = nextWindow(b.received, b.length);
    const std::size_t wanted = std::max(cost(b, window), b.held);
    const std::size_t extra = wanted - b.held;
    if (!fits(b, extra)) return false;
    // A begun page body's windows change nothing the others count on.
    if (!(b.kind == Kind::page && begun(b)) && !othersCanEnd(b, extra)) return false;
    const std::size_t k = at(b.kind);
    const bool added = reading_[k].emplace(b.place, id).second;  // may throw: nothing changed yet
    try {
        setDue(id, b, lease(b, window, now));
    } catch (...) {
        if (added) reading_[k].erase(b.place);
        throw;
    }
    if (b.kind == Kind::page && !begun(b)) pagesBegun_ += b.charge;
    b.held = wanted;
    held_[k] += extra;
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

// Rule 8: the window of the body that showed no session and has sent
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
        // The page's in order, until one cannot go on.
        Order& pages = lines_[at(Kind::page)];
        for (auto it = pages.begin(); it != pages.end(); it = pages.erase(it)) {
            Body& b = bodies_.at(it->second);
            if (!tryGrant(it->second, b, now)) break;
            leaveLine(b, now);
            granted.push_back({it->second, windowEnd(b)});
        }
        // Then the others, each unless what is still in the line ahead of
        // it keeps it waiting.
        const bool pagesFirst = pagesHoldBack();
        Ahead others;
        Order& line = lines_[at(Kind::anonymous)];
        for (auto it = line.begin(); it != line.end();) {
            const Id id = it->second;
            Body& b = bodies_.at(id);
            const bool behind = (pagesFirst && b.held == 0) || others.keeps(b);
            if (!behind && tryGrant(id, b, now)) {
                it = line.erase(it);
                leaveLine(b, now);
                granted.push_back({id, windowEnd(b)});
                continue;
            }
            others.add(b, onlyThePages(b));
            ++it;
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

BodyBudget::Hold BodyBudget::waitsFor(Id id) const {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(id);
    if (it == bodies_.end() || it->second.state != State::waiting) return Hold::nothing;
    const Body& b = it->second;
    if (const Hold h = ahead(b); h != Hold::nothing) return h;
    return onlyThePages(b) ? Hold::pagesRoom : Hold::room;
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
    if (b.kind == Kind::page && begun(b)) pagesBegun_ -= b.charge;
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
