#include "TolvekHelper/host/idle_lock.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

namespace tolvek {
namespace {

// A bus that does not answer must not hold up the idle check for long.
constexpr std::uint64_t busTimeoutUs = 1'000'000;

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

// A connection per check: nothing is left open to a bus or a desktop that
// may go away, and concurrent checks share nothing.
struct Bus {
    sd_bus* bus = nullptr;
    explicit Bus(bool system) {
        if ((system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus)) < 0) {
            bus = nullptr;
            return;
        }
        sd_bus_set_method_call_timeout(bus, busTimeoutUs);
    }
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

struct Reply {
    sd_bus_message* m = nullptr;
    sd_bus_error error{};  // zeroed as SD_BUS_ERROR_NULL would, without its C compound literal
    ~Reply() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(m);
    }
};

// A desktop's idle monitor: one method without arguments whose answer is
// milliseconds since the last input, of the unsigned type `type`.
std::optional<double> askMonitor(const char* service, const char* path, const char* interface, const char* method,
                                 char type) {
    Bus b(false);
    if (!b.bus) return std::nullopt;
    // Only a monitor that already runs is asked: the question must not
    // start a desktop's service.
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(b.bus, &call, service, path, interface, method) < 0) return std::nullopt;
    sd_bus_message_set_auto_start(call, 0);
    Reply r;
    const int rc = sd_bus_call(b.bus, call, 0, &r.error, &r.m);
    sd_bus_message_unref(call);
    if (rc < 0) return std::nullopt;
    if (type == 't') {
        std::uint64_t ms = 0;
        if (sd_bus_message_read(r.m, "t", &ms) < 0) return std::nullopt;
        return static_cast<double>(ms) / 1000.0;
    }
    std::uint32_t ms = 0;
    if (sd_bus_message_read(r.m, "u", &ms) < 0) return std::nullopt;
    return static_cast<double>(ms) / 1000.0;
}

constexpr const char* login1 = "org.freedesktop.login1";

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace idle_sources {

std::optional<double> mutter() {
    return askMonitor("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                      "org.gnome.Mutter.IdleMonitor", "GetIdletime", 't');
}

// KDE answers in milliseconds (Plasma under Wayland refuses the call). Read
// as milliseconds, an implementation that answered in seconds would look
// less idle, never more: it could delay this rule, never lock early.
std::optional<double> screenSaver() {
    return askMonitor("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "GetSessionIdleTime", 'u');
}

std::optional<double> x11() {
    if (!x11Session()) return std::nullopt;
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

// The idle hint of this user's graphical ("display") session, with the time
// of its last change on the monotonic clock. logind's overall hint would be
// held false by any idle inhibitor, the agent's own among them.
std::optional<double> logind() {
    Bus b(true);
    if (!b.bus) return std::nullopt;
    std::string session;
    {
        Reply user;
        const char* userPath = nullptr;
        if (sd_bus_call_method(b.bus, login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser",
                               &user.error, &user.m, "u", static_cast<std::uint32_t>(::getuid())) < 0 ||
            sd_bus_message_read(user.m, "o", &userPath) < 0)
            return std::nullopt;
        Reply display;
        const char* id = nullptr;
        const char* path = nullptr;
        if (sd_bus_get_property(b.bus, login1, userPath, "org.freedesktop.login1.User", "Display", &display.error,
                                &display.m, "(so)") < 0 ||
            sd_bus_message_read(display.m, "(so)", &id, &path) < 0)
            return std::nullopt;
        if (!id || !*id) return std::nullopt;  // no graphical session
        session = path;
    }
    Reply r;
    int hint = 0;
    if (sd_bus_get_property_trivial(b.bus, login1, session.c_str(), "org.freedesktop.login1.Session", "IdleHint",
                                    &r.error, 'b', &hint) < 0)
        return std::nullopt;
    if (!hint) return 0.0;
    std::uint64_t sinceUs = 0;
    timespec ts{};
    if (sd_bus_get_property_trivial(b.bus, login1, session.c_str(), "org.freedesktop.login1.Session",
                                    "IdleSinceHintMonotonic", &r.error, 't', &sinceUs) < 0 ||
        ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return std::nullopt;
    const std::uint64_t nowUs =
        static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
    return nowUs > sinceUs ? static_cast<double>(nowUs - sinceUs) / 1e6 : 0.0;
}

}  // namespace idle_sources

double SystemIdleSource::secondsSinceLastUserInput() {
    for (auto source : {&idle_sources::mutter, &idle_sources::screenSaver, &idle_sources::x11, &idle_sources::logind}) {
        if (auto idle = source()) return *idle;
    }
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
