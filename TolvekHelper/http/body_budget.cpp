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

void BodyBudget::open(Id id, Kind kind, std::size_t length) {
    std::lock_guard lock(mu_);
    Body& b = bodies_[id];
    b.kind = kind;
    b.length = length;
    b.charge = charge(kind, length);
}

// No page body waits ahead of it, nor, for an anonymous one, any body.
bool BodyBudget::nobodyAhead(std::uint64_t place, Kind kind) const {
    const Order& pages = lines_[at(Kind::page)];
    if (kind == Kind::page) return pages.empty() || pages.begin()->first > place;
    const Order& others = lines_[at(Kind::anonymous)];
    return pages.empty() && (others.empty() || others.begin()->first > place);
}

std::optional<BodyBudget::Window> BodyBudget::ask(Id id, std::size_t received, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Body& b = bodies_.at(id);
    b.received = received;
    // Its place is kept from its first ask on: a body holding budget that
    // asks again is never put behind one that came to the line after it
    // (the order the budget was checked in when that one was let in).
    if (b.place == 0) b.place = ++places_;
    if (nobodyAhead(b.place, b.kind)) {
        if (auto w = grant(id, b, now)) return w;
    }
    lines_[at(b.kind)].emplace(b.place, id);
    return std::nullopt;
}

std::vector<BodyBudget::Granted> BodyBudget::serve(Clock::time_point now) {
    std::vector<Granted> granted;
    std::lock_guard lock(mu_);
    if (!changed_) return granted;
    // Room first: out of memory, nothing is granted and the line stays to
    // be served.
    granted.reserve(lines_[0].size() + lines_[1].size());
    changed_ = false;
    for (Kind kind : {Kind::page, Kind::anonymous}) {
        auto& line = lines_[at(kind)];
        while (!line.empty()) {
            const Id id = line.begin()->second;
            std::optional<Window> w;
            try {
                w = grant(id, bodies_.at(id), now);
            } catch (const std::bad_alloc&) {
                changed_ = true;  // the rest another time
                return granted;
            }
            if (!w) break;
            line.erase(line.begin());
            granted.push_back({id, *w});
        }
        if (!line.empty()) break;  // a page body waiting keeps the others waiting
    }
    return granted;
}

std::optional<BodyBudget::Window> BodyBudget::grant(Id id, Body& b, Clock::time_point now) {
    const std::size_t window = nextWindow(b.received, b.length);
    const std::size_t wanted = std::max(cost(b, window), b.held);
    const std::size_t extra = wanted - b.held;
    if (held_[0] + held_[1] + extra > rules_.total) return std::nullopt;
    const std::size_t k = at(b.kind);
    if (b.kind == Kind::anonymous && held_[k] + extra > share()) return std::nullopt;
    // Tried in place, and taken back when the bodies could not all end.
    const bool added = reading_[k].emplace(b.place, id).second;  // the one step that may throw
    const std::size_t before = b.held;
    b.held = wanted;
    held_[k] += extra;
    if (!completable()) {
        if (added) reading_[k].erase(b.place);
        held_[k] -= extra;
        b.held = before;
        return std::nullopt;
    }
    const auto lease =
        std::chrono::milliseconds((window - b.received) * 1000 / std::max<std::size_t>(rules_.leaseRate, 1));
    return Window{window, now + rules_.leaseAllowance + lease};
}

// Whether every body being read can end in the line's order (the page's
// first). One that ends takes what it has left and gives back its whole
// charge, so those after it have that much more; an anonymous one also
// stays within its share.
bool BodyBudget::completable() const {
    const std::size_t page = at(Kind::page), anonymous = at(Kind::anonymous);
    std::size_t free = rules_.total - held_[page] - held_[anonymous] + answering_[page] + answering_[anonymous];
    std::size_t freeShare = share() - std::min(share(), held_[anonymous]) + answering_[anonymous];
    for (const auto& [place, id] : reading_[page]) {
        const Body& b = bodies_.at(id);
        if (b.charge - b.held > free) return false;
        free += b.held;
    }
    for (const auto& [place, id] : reading_[anonymous]) {
        const Body& b = bodies_.at(id);
        if (b.charge - b.held > std::min(free, freeShare)) return false;
        free += b.held;
        freeShare += b.held;
    }
    return true;
}

std::size_t BodyBudget::answering(Id id) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(id);
    if (it == bodies_.end() || it->second.answering) return 0;
    Body& b = it->second;
    reading_[at(b.kind)].erase(b.place);
    answering_[at(b.kind)] += b.held;
    b.answering = true;
    changed_ = true;  // it ends first now: others may go on
    return b.held;
}

BodyBudget::GivenBack BodyBudget::giveBack(Id id) {
    std::lock_guard lock(mu_);
    std::size_t held = 0;
    if (auto it = bodies_.find(id); it != bodies_.end()) {
        const Body& b = it->second;
        held = b.held;
        const std::size_t k = at(b.kind);
        lines_[k].erase(b.place);
        reading_[k].erase(b.place);
        if (b.answering) answering_[k] -= b.held;
        held_[k] -= b.held;
        bodies_.erase(it);
        changed_ = true;
    }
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
