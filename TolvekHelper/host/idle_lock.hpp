#pragma once
// When every open vault session locks for inactivity: the computer has had
// no user input for 15 minutes, the web application stopped sending
// heartbeats, or the browser reports 15 minutes without input. The rule only
// answers; locking, the heartbeat procedure and the periodic check are the
// vault host's.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvek {

// Time since boot, suspend included (CLOCK_BOOTTIME): a heartbeat window
// keeps counting while the machine sleeps, and stepping the wall clock moves
// nothing.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Seconds since the user's last input on this computer.
class DesktopIdleSource {
public:
    virtual ~DesktopIdleSource() = default;
    virtual double secondsSinceLastUserInput() = 0;
};

// The desktop's own idle time, from the first source that answers, in this
// order: GNOME's idle monitor (Mutter) and the freedesktop screen saver (KDE)
// on the session bus; the X server's screen-saver extension in an X11
// session (under Wayland the X server only sees input to X clients); last,
// logind's idle hint of this user's graphical session, which the desktop sets
// only after its own idle delay, and some desktops never. 0 when none
// answers. Nothing the agent does itself (its logind inhibitor lock while it
// reads a document included) moves any of these: the session's own hint is
// read, not logind's overall one, which inhibitors hold false.
class SystemIdleSource final : public DesktopIdleSource {
public:
    double secondsSinceLastUserInput() override;
};

// Each source by itself: the seconds since the last input, or nothing when
// it does not answer.
namespace idle_sources {
std::optional<double> mutter();
std::optional<double> screenSaver();
std::optional<double> x11();
std::optional<double> logind();
}  // namespace idle_sources

class IdleLock {
public:
    // Input idle time, of the computer or of the browser, at which everything locks.
    static constexpr double idleLockSeconds = 900;
    // The default longest gap between heartbeats.
    static constexpr double heartbeatLossSeconds = 90;

    using Clock = std::function<BootClock::time_point()>;

    // The last beat is the time of creation.
    explicit IdleLock(
        std::shared_ptr<DesktopIdleSource> source, std::function<double()> heartbeatLoss = [] { return heartbeatLossSeconds; },
        Clock now = &BootClock::now);

    // Notes a heartbeat (or a session registration).
    void beat();

    // True when all sessions are to be locked now. The idle source is asked
    // outside the lock.
    bool shouldLock(std::optional<double> browserIdle);

private:
    std::shared_ptr<DesktopIdleSource> source_;
    std::function<double()> heartbeatLoss_;
    Clock now_;
    std::mutex lock_;
    BootClock::time_point lastBeat_;
};

}  // namespace tolvek
