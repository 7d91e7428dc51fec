#include "TolvekHelper/host/idle_lock.hpp"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

namespace tolvek {
namespace {

// A bus that does not answer must not hold up the idle check for long.
constexpr std::uint64_t busTimeoutUs = 2'000'000;

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// An X11 session: under Wayland the X server (XWayland) sees only the input
// that goes to X clients, so typing in a Wayland window would look idle.
bool x11Session() {
    if (!envSet("DISPLAY") || envSet("WAYLAND_DISPLAY")) return false;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return !type || std::string_view(type) != "wayland";
}

std::optional<double> x11IdleSeconds() {
    // A connection per check: nothing is left open to a server that may go away.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::optional<double> idle;
    int eventBase = 0, errorBase = 0;
    if (XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
                idle = static_cast<double>(info->idle) / 1000.0;
            XFree(info);
        }
    }
    XCloseDisplay(display);
    return idle;
}

// logind's idle hint: set by the session once it has gone idle; the time of
// that change is kept on the monotonic clock.
std::optional<double> logindIdleSeconds() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus, busTimeoutUs);
    std::optional<double> idle;
    sd_bus_error error{};
    int hint = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "IdleHint", &error, 'b', &hint) >= 0) {
        if (!hint) {
            idle = 0.0;
        } else {
            sd_bus_error_free(&error);
            std::uint64_t sinceUs = 0;
            timespec ts{};
            if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "IdleSinceHintMonotonic", &error, 't',
                                            &sinceUs) >= 0 &&
                ::clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
                const std::uint64_t nowUs =
                    static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
                idle = nowUs > sinceUs ? static_cast<double>(nowUs - sinceUs) / 1e6 : 0.0;
            }
        }
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return idle;
}

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

double SystemIdleSource::secondsSinceLastUserInput() {
    if (x11Session()) {
        if (auto idle = x11IdleSeconds()) return *idle;
    }
    if (auto idle = logindIdleSeconds()) return *idle;
    return 0;
}

IdleLock::IdleLock(std::shared_ptr<DesktopIdleSource> source, std::function<double()> heartbeatLoss, Clock now)
    : source_(std::move(source)), heartbeatLoss_(std::move(heartbeatLoss)), now_(std::move(now)), lastBeat_(now_()) {}

void IdleLock::beat() {
    const auto t = now_();
    std::lock_guard guard(lock_);
    lastBeat_ = t;
}

bool IdleLock::shouldLock(std::optional<double> browserIdle) {
    double elapsed;
    {
        std::lock_guard guard(lock_);
        elapsed = std::chrono::duration<double>(now_() - lastBeat_).count();
    }
    if (source_->secondsSinceLastUserInput() >= idleLockSeconds) return true;
    if (elapsed > heartbeatLoss_()) return true;
    return browserIdle && *browserIdle >= idleLockSeconds;
}

}  // namespace tolvek
