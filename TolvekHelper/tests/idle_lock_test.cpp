// The idle rule at its boundaries on a hand-driven clock, and the desktop's
// own idle time: each source against a stand-in of its D-Bus service on a
// bus of the test's own, in the order they are asked; the X server's and
// GNOME's (Mutter, headless) for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TolvekHelper/capture/activity.hpp"
#include "TolvekHelper/host/idle_lock.hpp"
#include "TolvekHelper/tests/support/private_bus.hpp"
#include "TolvekHelper/tests/support/xvfb.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// A DesktopIdleSource that answers whatever `seconds` holds and counts each call in `asked`, so a
// test can check how often IdleLock reads the desktop's idle time.
struct FakeIdle final : DesktopIdleSource {
    double seconds = 0;
    int asked = 0;
    double secondsSinceLastUserInput() override {
        ++asked;
        return seconds;
    }
};

// Members initialise in declaration order, so source, t and loss exist before lock is built from
// them; the lambdas capture this, so the lock reads the current t and loss on every call, and a
// copied Rig would still point at the original's.
struct Rig {
    std::shared_ptr<FakeIdle> source = std::make_shared<FakeIdle>();
    // The clock starts at 1000 s; tests move it only by adding to t.
    BootClock::time_point t{1000s};
    double loss = IdleLock::heartbeatLossSeconds;
    IdleLock lock{source, [this] { return loss; }, [this] { return t; }};
};

// The cases pin the rule's edges with the default loss: exactly 90 s since the last beat does not
// lock but 90.001 s does, and both input idle and browser idle lock from exactly 900 s upward, so
// those two comparisons are inclusive.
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
    // Each case gets a fresh Rig, so the time of creation is the last beat; the first case shows
    // creation alone does not lock.
    for (const auto& c : cases) {
        Rig r;
        r.source->seconds = c.inputIdle;
        // Advancing t by sinceBeat is the only thing that separates now from that starting beat.
        r.t += c.sinceBeat;
        EXPECT_EQ(r.lock.shouldLock(c.browserIdle), c.locks) << c.name;
    }
}

// Trace: 100 s after creation exceeds the loss, so it locks; beat() restarts the window from t; 30
// s later a loss of 29 locks (30 > 29) and a loss of 30 does not, so the threshold is read on each
// call and compared strictly.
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
    // The source is read on all four calls, even those the heartbeat alone decides.
    EXPECT_EQ(r.source->asked, 4);
}

TEST(BootClock, CountsAtLeastAsFarAsTheMonotonicClock) {
    // Both start at boot; only the boot clock goes on during suspend.
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    const auto boot = BootClock::now().time_since_epoch();
    EXPECT_GE(boot, steady);
    // Two readings taken back to back must differ by under a second, so BootClock cannot be a
    // clock that leaps.
    EXPECT_LT(BootClock::now().time_since_epoch() - boot, 1s);
}

// DISPLAY points at the test's own X server, and the Wayland variables are cleared so the session
// reads as plain X11.
TEST(SystemIdleSource, ReadsTheXServersIdleTime) {
    tolvek_test::Xvfb x;
    ASSERT_TRUE(x.ok());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    // A pointer move resets the server's idle time; after 1.2 s of sleep it must read at least 1
    // s, and 60 s is only a loose ceiling.
    ASSERT_EQ(tolvek_test::xdotool(x.display(), "mousemove 10 10"), 0);
    std::this_thread::sleep_for(1200ms);
    const auto before = idle_sources::x11();
    ASSERT_TRUE(before);
    EXPECT_GE(*before, 1.0);
    EXPECT_LT(*before, 60.0);
    ASSERT_EQ(tolvek_test::xdotool(x.display(), "mousemove 20 20"), 0);
    // value_or(1e9) makes a missing reading fail the comparison rather than throw.
    EXPECT_LT(idle_sources::x11().value_or(1e9), *before);
    // A Wayland session's X server sees only the input of X clients.
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(idle_sources::x11(), std::nullopt);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
}

// CLOCK_MONOTONIC in microseconds, the scale of logind's IdleSinceHintMonotonic; for example 5 s
// and 250 000 000 ns give 5 250 000.
std::uint64_t monotonicUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// logind as the idle rules see it: this user's graphical session with its
// own idle hint, and the overall hint, which an idle inhibitor holds false
// (as logind's does). Inhibit hands out one end of a pipe.
class FakeLogind {
public:
    // The one session object; the user's Display property names it while graphical is true.
    static constexpr const char* sessionPath = "/org/freedesktop/login1/session/c1";

    explicit FakeLogind(const std::string& address) : service_(address, "org.freedesktop.login1") {
        service_.on("/org/freedesktop/login1", [this](sd_bus_message* m) { return manager(m); });
        // When not graphical, Display answers an empty id and the root path, which the idle rules
        // read as no graphical session.
        service_.on(userPath(), [this](sd_bus_message* m) {
            if (!test::asksProperty(m, "Display")) return 0;
            return graphical ? sd_bus_reply_method_return(m, "v", "(so)", "c1", sessionPath)
                             : sd_bus_reply_method_return(m, "v", "(so)", "", "/");
        });
        service_.on(sessionPath, [this](sd_bus_message* m) {
            // The session's own hint ignores inhibitors; only the manager's overall hint below
            // consults them.
            if (test::asksProperty(m, "IdleHint")) return sd_bus_reply_method_return(m, "v", "b", idle ? 1 : 0);
            if (test::asksProperty(m, "IdleSinceHintMonotonic"))
                return sd_bus_reply_method_return(m, "v", "t", idleSinceUs.load());
            return 0;
        });
        ok_ = service_.start();
    }
    // Closing the kept read ends on destruction; the write ends went to the callers.
    ~FakeLogind() {
        for (int fd : locks_) ::close(fd);
    }
    bool ok() const { return ok_; }

    // These are atomics so the test can change the answers while the service is running.
    std::atomic<bool> graphical{true};
    std::atomic<bool> idle{false};
    std::atomic<std::uint64_t> idleSinceUs{0};

private:
    // For example, uid 1000 gives /org/freedesktop/login1/user/_1000.
    static std::string userPath() { return "/org/freedesktop/login1/user/_" + std::to_string(::getuid()); }

    // Whether a lock handed out is still held by someone.
    bool inhibited() {
        std::lock_guard l(mu_);
        for (int fd : locks_) {
            // A zero-timeout poll on a read end returns 0 while no data has arrived and the write
            // end is still open somewhere; once every holder closes it, POLLHUP makes poll return
            // 1 and that lock no longer counts.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return true;
        }
        return false;
    }

    int manager(sd_bus_message* m) {
        // GetUser knows only the calling user's own uid; any other uid gets NoSuchUser.
        if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetUser")) {
            std::uint32_t uid = 0;
            if (sd_bus_message_read(m, "u", &uid) < 0) return -EINVAL;
            if (uid != ::getuid()) return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSuchUser", "no");
            return sd_bus_reply_method_return(m, "o", userPath().c_str());
        }
        if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
            int ends[2];
            // O_CLOEXEC keeps both ends of the pipe out of any child process the test starts.
            if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
            {
                std::lock_guard l(mu_);
                // Under mu_, since inhibited() walks the same vector when IdleHint is asked.
                locks_.push_back(ends[0]);
            }
            // sd-bus duplicates an "h" argument into the message, so closing the local write end
            // leaves the caller's copy as the only one keeping the lock alive.
            const int r = sd_bus_reply_method_return(m, "h", ends[1]);
            ::close(ends[1]);
            return r;
        }
        if (test::asksProperty(m, "IdleHint"))
            return sd_bus_reply_method_return(m, "v", "b", idle && !inhibited() ? 1 : 0);
        return 0;
    }

    test::BusService service_;
    bool ok_ = false;
    // Guards locks_ between Inhibit calls and IdleHint reads.
    std::mutex mu_;
    std::vector<int> locks_;
};

// A desktop's idle monitor: one method that answers milliseconds, or refuses.
struct FakeMonitor {
    // Bus name, path, method and reply type are parameters so one struct can play both Mutter's
    // monitor ('t', 64-bit) and ScreenSaver's ('u', 32-bit); an empty ms makes every call fail
    // with NotSupported.
    FakeMonitor(const std::string& address, const char* name, const char* path, const char* method, char type,
                std::optional<std::uint64_t> ms)
        : service(address, name) {
        service.on(path, [=](sd_bus_message* m) {
            // A null interface matches the method name under any interface.
            if (!sd_bus_message_is_method_call(m, nullptr, method)) return 0;
            if (!ms) return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.NotSupported", "not here");
            // For 'u' the milliseconds are cast down to 32 bits.
            return type == 't' ? sd_bus_reply_method_return(m, "t", *ms)
                               : sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(*ms));
        });
        ok = service.start();
    }
    test::BusService service;
    bool ok = false;
};

TEST(SystemIdleSource, AsksEachSourceInTurn) {
    test::PrivateBus session, system;
    ASSERT_TRUE(session.ok() && system.ok());
    test::EnvVariable sessionVar("DBUS_SESSION_BUS_ADDRESS", session.address());
    test::EnvVariable systemVar("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    ::unsetenv("DISPLAY");
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ok());
    // logind reports the session idle since 100 s ago, which is what the refusing-monitor case
    // expects to read.
    logind.idleSinceUs = monotonicUs() - 100'000'000;  // 100 s ago

    // All ones marks a monitor left off the bus, kept apart from 0, which means a monitor that
    // refuses.
    constexpr std::uint64_t none = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::uint64_t mutterMs, screenSaverMs;  // none: the service is absent; 0: it refuses
        bool logindIdle, graphical;
        double atLeast, below;
    } cases[] = {
        {"GNOME first", 5000, 7000, true, true, 5.0, 5.001},
        {"then KDE", none, 7000, true, true, 7.0, 7.001},
        {"a refusing monitor passes on to logind", none, 0, true, true, 100.0, 110.0},
        {"logind's session is active", none, none, false, true, 0.0, 0.001},
        {"no graphical session: nothing answers", none, none, true, false, 0.0, 0.001},
    };
    // Trace: Mutter's 5000 ms wins as 5 s; without Mutter, ScreenSaver's 7000 ms gives 7 s; a
    // refusing ScreenSaver falls through to logind's 100 s, with 110 s as slack for slow runs; an
    // active or absent session yields 0.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Declared inside the loop, so each case's monitors leave the bus before the next case
        // starts.
        std::optional<FakeMonitor> mutter, screenSaver;
        auto ms = [](std::uint64_t v) { return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v); };
        if (k.mutterMs != none)
            mutter.emplace(session.address(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "GetIdletime", 't', ms(k.mutterMs));
        if (k.screenSaverMs != none)
            screenSaver.emplace(session.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "GetSessionIdleTime", 'u', ms(k.screenSaverMs));
        ASSERT_TRUE((!mutter || mutter->ok) && (!screenSaver || screenSaver->ok));
        logind.idle = k.logindIdle;
        logind.graphical = k.graphical;
        // A fresh source for each case, reading the buses as they stand now.
        const double idle = SystemIdleSource().secondsSinceLastUserInput();
        EXPECT_GE(idle, k.atLeast);
        EXPECT_LT(idle, k.below);
    }
    // The last case left graphical false.
    EXPECT_EQ(idle_sources::logind(), std::nullopt);  // still no graphical session
    {
        // Neither bus answers at all.
        test::EnvVariable noSession("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvek-bus");
        test::EnvVariable noSystem("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvek-bus");
        EXPECT_EQ(idle_sources::mutter(), std::nullopt);
        EXPECT_EQ(idle_sources::logind(), std::nullopt);
        // When no source answers at all, the result is 0 seconds rather than an error.
        EXPECT_EQ(SystemIdleSource().secondsSinceLastUserInput(), 0.0);
    }
}

// While the agent reads a document it holds logind's idle inhibitor, which
// keeps logind's overall hint false; the session's own hint, the one read,
// still says how long the person has been away.
TEST(SystemIdleSource, TheAgentsOwnWorkDoesNotHideIdleness) {
    test::PrivateBus system;
    ASSERT_TRUE(system.ok());
    test::EnvVariable systemVar("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    FakeLogind logind(system.address());
    ASSERT_TRUE(logind.ok());
    logind.idle = true;
    // Idle for 1000 s by the session's own hint.
    logind.idleSinceUs = monotonicUs() - 1000'000'000;  // 1000 s ago

    // hold must stay alive to the end, since the overall-hint read below expects it to keep a lock
    // on the service.
    auto hold = beginActivity("Leer un documento");
    ASSERT_NE(hold, nullptr);
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    // Starting at 1 means a read that never writes the value fails the check.
    int overall = 1;
    sd_bus_error error{};
    ASSERT_GE(sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "IdleHint", &error, 'b', &overall),
              0);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    EXPECT_EQ(overall, 0);
    EXPECT_GE(idle_sources::logind().value_or(0), 1000.0);
}

// GNOME's own compositor, headless on a session bus of the test's own; a
// pointer moved through its remote-desktop interface is input like any other.
TEST(SystemIdleSource, ReadsGnomesIdleMonitor) {
    if (::access("/usr/bin/mutter", X_OK) != 0) GTEST_SKIP() << "mutter is not installed (scripts/install-deps)";
    test::TempDir runtime;
    test::PrivateBus session;
    ASSERT_TRUE(session.ok());
    test::EnvVariable sessionVar("DBUS_SESSION_BUS_ADDRESS", session.address());
    // Mutter runs with its runtime dir and home in a temporary directory and on the private
    // session bus, so it touches nothing of the host desktop.
    test::Child mutter({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "640x480"},
                       {{"XDG_RUNTIME_DIR", runtime.path().string()},
                        {"HOME", runtime.path().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", session.address()}},
                       {"DISPLAY", "WAYLAND_DISPLAY"});
    std::optional<double> first;
    // Polls up to 300 × 50 ms = 15 s until the idle monitor answers on the bus.
    for (int i = 0; i < 300 && !(first = idle_sources::mutter()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(first) << mutter.error();

    // The remote-desktop session lives as long as this connection.
    sd_bus* bus = nullptr;
    // sd_bus_open_user follows DBUS_SESSION_BUS_ADDRESS, here the private bus.
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    ASSERT_GE(sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", &error, &reply, ""),
              0)
        << error.message;
    ASSERT_GE(sd_bus_message_read(reply, "o", &path), 0);
    // Copied because the string belongs to reply, which is released on the next line.
    const std::string sessionPath = path;
    sd_bus_message_unref(reply);
    ASSERT_GE(sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", sessionPath.c_str(),
                                 "org.gnome.Mutter.RemoteDesktop.Session", "Start", &error, nullptr, ""),
              0)
        << error.message;
    // Waiting 1.2 s lets the idle time climb past 1 s before the pointer moves.
    std::this_thread::sleep_for(1200ms);
    const auto before = idle_sources::mutter();
    ASSERT_TRUE(before);
    EXPECT_GE(*before, 1.0);
    ASSERT_GE(sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", sessionPath.c_str(),
                                 "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionRelative", &error,
                                 nullptr, "dd", 5.0, 5.0),
              0)
        << error.message;
    std::optional<double> after;
    // Polls up to 40 × 25 ms = 1 s for the motion to reset the idle time.
    for (int i = 0; i < 40; ++i) {
        after = idle_sources::mutter();
        if (after && *after < *before) break;
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(after);
    // After the motion the idle time must be nearly zero, under half a second.
    EXPECT_LT(*after, 0.5);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

}  // namespace
}  // namespace tolvek
