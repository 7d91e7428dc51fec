#pragma once
// Runs a step on every way out of a scope. A failed ASSERT returns early:
// what the test holds back (a gate, an owner's answer) must still be let go,
// or the threads waiting on it would keep the test from ending.

#include <utility>

namespace tolvek::test {

template <class F>
class OnExit {
public:
    explicit OnExit(F step) : step_(std::move(step)) {}
    ~OnExit() { step_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F step_;
};

}  // namespace tolvek::test
