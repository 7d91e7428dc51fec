// The idle rule at its boundaries on a hand-driven clock, and the desktop's
// own idle time from a virtual X display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "TolvekHelper/host/idle_lock.hpp"
#include "TolvekHelper/tests/support/xvfb.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

struct FakeIdle final : DesktopIdleSource {
    double seconds = 0;
    int asked = 0;
    double secondsSinceLastUserInput() override {
        ++asked;
        return seconds;
    }
};

struct Rig {
    std::shared_ptr<FakeIdle> source = std::make_shared<FakeIdle>();
    BootClock::time_point t{1000s};
    double loss = IdleLock::heartbeatLossSeconds;
    IdleLock lock{source, [this] { return loss; }, [this] { return t; }};
};

TEST(IdleLock, RuleAtItsBoundaries) {
    struct Case {
        const char* name;
        double inputIdle;
        std::chrono::nanoseconds sinceBeat;
        std::optional<double> browserIdle;
        bool locks;
    } cases[] = {
        {"right after creation", 0, 0ns, std::nullopt, false},
        {"90 s without heartbeat", 1, 90s, std::nullopt, false},
        {"90.001 s without heartbeat", 1, 90001ms, std::nullopt, true},
        {"input idle exactly 900 s", 900, 0ns, std::nullopt, true},
        {"input idle 899.9 s", 899.9, 1s, std::nullopt, false},
        {"browser idle 900 s", 0, 1s, 900.0, true},
        {"browser idle just under 900 s", 0, 1s, 899.999, false},
        {"browser idle 0", 0, 1s, 0.0, false},
    };
    for (const auto& c : cases) {
        Rig r;
        r.source->seconds = c.inputIdle;
        r.t += c.sinceBeat;
        EXPECT_EQ(r.lock.shouldLock(c.browserIdle), c.locks) << c.name;
    }
}

TEST(IdleLock, BeatOpensANewWindowAndTheLossIsReadEachTime) {
    Rig r;
    r.t += 100s;
    EXPECT_TRUE(r.lock.shouldLock(std::nullopt));
    r.lock.beat();
    EXPECT_FALSE(r.lock.shouldLock(std::nullopt));
    r.t += 30s;
    r.loss = 29;
    EXPECT_TRUE(r.lock.shouldLock(std::nullopt));
    r.loss = 30;
    EXPECT_FALSE(r.lock.shouldLock(std::nullopt));
    EXPECT_EQ(r.source->asked, 4);
}

TEST(BootClock, CountsAtLeastAsFarAsTheMonotonicClock) {
    // Both start at boot; only the boot clock goes on during suspend.
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    const auto boot = BootClock::now().time_since_epoch();
    EXPECT_GE(boot, steady);
    EXPECT_LT(BootClock::now().time_since_epoch() - boot, 1s);
}

TEST(SystemIdleSource, ReadsTheXServersIdleTime) {
    tolvek_test::Xvfb x;
    ASSERT_TRUE(x.ok());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    SystemIdleSource source;
    ASSERT_EQ(tolvek_test::xdotool(x.display(), "mousemove 10 10"), 0);
    std::this_thread::sleep_for(1200ms);
    const double before = source.secondsSinceLastUserInput();
    EXPECT_GE(before, 1.0);
    EXPECT_LT(before, 60.0);
    ASSERT_EQ(tolvek_test::xdotool(x.display(), "mousemove 20 20"), 0);
    EXPECT_LT(source.secondsSinceLastUserInput(), before);
}

}  // namespace
}  // namespace tolvek
