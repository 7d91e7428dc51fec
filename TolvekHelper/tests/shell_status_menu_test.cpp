// The status menu as a model: its items and status line, the actions behind
// them, the icon data and the hint, with a recording view in place of the
// desktop; and the quit sequence with a vault host whose lock never returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "TolvekHelper/shell/status_menu.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared between the test and the view. The test can read what the view was told after ownership
// of the view has passed to the controller.
struct ViewLog {
    std::vector<std::string> calls;
    std::optional<StatusIconImage> icon;
};

// Turns each view call into a string: "install", "changed <index>", "hint" or "close". It also
// keeps the icon passed to install.
class RecordingView final : public StatusMenuView {
public:
    explicit RecordingView(std::shared_ptr<ViewLog> log) : log_(std::move(log)) {}
    void install(StatusMenuController&, const std::optional<StatusIconImage>& icon) override {
        log_->calls.push_back("install");
        log_->icon = icon;
    }
    void itemChanged(std::size_t index) override { log_->calls.push_back("changed " + std::to_string(index)); }
    void showHint(StatusMenuController&) override { log_->calls.push_back("hint"); }
    void closeHint() override { log_->calls.push_back("close"); }

private:
    std::shared_ptr<ViewLog> log_;
};

// The status line follows vaultUnlocked: false and true give the locked and unlocked titles, and
// nullopt hides the line and leaves its title empty. Every other item stays the same in all three
// cases.
TEST(StatusMenu, ItemsAndStatusLine) {
    struct Case {
        std::optional<bool> unlocked;
        std::string line;
        bool visible;
    } cases[] = {
        {false, "Tolvek bloqueada", true},
        {true, "Tolvek desbloqueada", true},
        {std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        StatusMenuActions a;
        a.vaultUnlocked = [&] { return c.unlocked; };
        // No view and no icon: building the model this way is enough to read menu().
        StatusMenuController m(a, nullptr, std::nullopt);
        // Seven items in order: a fixed title, the state line, a separator, open and lock, a
        // separator, then quit. Only quit has a key equivalent, and the two text lines and the
        // separators are disabled.
        struct Expected {
            std::string title;
            bool separator, enabled, visible;
            MenuAction action;
            std::string key;
        } expected[] = {
            {"Tolvekara está funcionando", false, false, true, MenuAction::none, ""},
            {c.line, false, false, c.visible, MenuAction::none, ""},
            {"", true, false, true, MenuAction::none, ""},
            {"Abrir Tolvekara…", false, true, true, MenuAction::openWeb, ""},
            {"Bloquear ahora", false, true, true, MenuAction::lockNow, ""},
            {"", true, false, true, MenuAction::none, ""},
            {"Salir de Tolvekara", false, true, true, MenuAction::quit, "q"},
        };
        // The exact count matters, because stateIndex and the "changed 1" checks in the next test
        // rely on these positions.
        ASSERT_EQ(m.menu().size(), std::size(expected));
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            const auto& item = m.menu()[i];
            const auto& e = expected[i];
            EXPECT_EQ(item.title, e.title) << i;
            EXPECT_EQ(item.separator, e.separator) << i;
            EXPECT_EQ(item.enabled, e.enabled) << i;
            EXPECT_EQ(item.visible, e.visible) << i;
            EXPECT_EQ(item.action, e.action) << i;
            EXPECT_EQ(item.keyEquivalent, e.key) << i;
        }
    }
}

// A view only hears "changed" when the state line's content actually changes. In this test, after
// install, the first refresh repeats the locked state and draws nothing; unlocking, then hiding,
// each give one "changed 1".
TEST(StatusMenu, RefreshFollowsTheSessionsAndActionsReachTheirClosures) {
    std::optional<bool> unlocked = false;
    std::vector<std::string> ran;
    StatusMenuActions a;
    a.vaultUnlocked = [&] { return unlocked; };
    a.openWeb = [&] { ran.push_back("openWeb"); };
    a.lockNow = [&] { ran.push_back("lockNow"); };
    a.quit = [&] { ran.push_back("quit"); };
    auto log = std::make_shared<ViewLog>();
    StatusMenuController m(a, std::make_unique<RecordingView>(log),
                           decodeStatusIcon(StatusIconData::png1x, StatusIconData::png2x));
    m.install();
    EXPECT_TRUE(log->icon.has_value());
    // stateIndex is the second item, which is index 1 in the table of the test above and in the
    // "changed 1" entries below.
    EXPECT_EQ(m.menu()[StatusMenuController::stateIndex].title, "Tolvek bloqueada");

    m.refresh();  // nothing changed, nothing redrawn
    unlocked = true;
    m.refresh();  // an unlock shows on the next refresh
    EXPECT_EQ(m.menu()[StatusMenuController::stateIndex].title, "Tolvek desbloqueada");
    unlocked = std::nullopt;
    m.refresh();
    EXPECT_FALSE(m.menu()[StatusMenuController::stateIndex].visible);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"install", "changed 1", "changed 1"}));

    // MenuAction::none runs nothing. Each of the other three actions runs its own closure once, so
    // the log holds three entries in activation order.
    for (auto action : {MenuAction::none, MenuAction::openWeb, MenuAction::lockNow, MenuAction::quit}) m.activate(action);
    EXPECT_EQ(ran, (std::vector<std::string>{"openWeb", "lockNow", "quit"}));

    // The hint closes once, by the button or by its timer, whichever is first.
    log->calls.clear();
    m.showHint();
    EXPECT_TRUE(m.hintShown());
    // The second closeHint reaches the view no more, which is why only one "close" follows the
    // first "hint".
    m.closeHint();
    m.closeHint();
    EXPECT_FALSE(m.hintShown());
    m.showHint();
    // Showing a hint while one is shown first closes the old one, which gives the "close" before
    // the last "hint".
    m.showHint();  // a new hint replaces the one shown
    EXPECT_EQ(log->calls, (std::vector<std::string>{"hint", "close", "hint", "close", "hint"}));
}

// Every broken pair makes decodeStatusIcon return nothing, and a controller given that empty
// result installs its view with no icon.
TEST(StatusMenu, IconDataThatCannotBeDecodedShowsTheTextInstead) {
    auto icon = decodeStatusIcon(StatusIconData::png1x, StatusIconData::png2x);
    ASSERT_TRUE(icon);
    // 0x89 is the first byte of the PNG file signature, so the 1x data decodes to PNG bytes.
    EXPECT_EQ(icon->png1x[0], 0x89);
    // Each case breaks one thing: the base64 alphabet, the order of the two sizes (so the decoder
    // tells them apart), the PNG content, the length, or the presence of the 2x image.
    struct Case {
        const char* name;
        std::string one, two;
    } cases[] = {
        {"not base64", "@@@@", std::string(StatusIconData::png2x)},
        {"sizes swapped", std::string(StatusIconData::png2x), std::string(StatusIconData::png1x)},
        {"not a PNG", "aGVsbG8gd29ybGQsIHRoaXMgaXMgbm90IGEgcG5nIGltYWdlIGF0IGFsbA==",
         std::string(StatusIconData::png2x)},
        {"truncated", std::string(StatusIconData::png1x.substr(0, 40)), std::string(StatusIconData::png2x)},
        {"empty", std::string(StatusIconData::png1x), ""},
    };
    for (const auto& c : cases) {
        auto broken = decodeStatusIcon(c.one, c.two);
        EXPECT_FALSE(broken) << c.name;
        auto log = std::make_shared<ViewLog>();
        // Empty actions are enough, because install calls none of them.
        StatusMenuController m({}, std::make_unique<RecordingView>(log), broken);
        m.install();
        EXPECT_FALSE(log->icon) << c.name;
    }
}

// A vault host whose lock waits until the test lets it go.
class GatedSessions final : public SessionControl {
public:
    // Reads the atomic without the mutex, so the test thread and the locking thread can both ask
    // at any time.
    bool hasOpenSessions() override { return open.load(); }
    // Counts the start and wakes waiters, then blocks until release(). Only after that does it
    // clear open and count the finish, so a lock that starts after release() runs straight
    // through.
    void lockAll() override {
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        open = false;
        ++finished_;
        cv_.notify_all();
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits up to 5 s for at least n locks to have started; returns false if that time runs out.
    bool waitStarted(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return started_ >= n; });
    }
    // Every lock that started has finished.
    bool waitDone() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return finished_ == started_; });
    }
    // Starts true, so the vault reads as unlocked until a lock has finished.
    std::atomic<bool> open{true};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int started_ = 0;
    int finished_ = 0;
    bool released_ = false;
};

// Records each URL instead of opening it, so the test can count what openWeb asked for.
class RecordingWorkspace final : public Workspace {
public:
    void open(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// vaultUnlocked mirrors hasOpenSessions, or is nullopt with no session control. lockNow runs
// lockAll away from the caller, so the state stays unlocked until the gated lock is released.
TEST(StatusActionThreads, OpenAndLockNeverWaitForTheCore) {
    auto sessions = std::make_shared<GatedSessions>();
    auto workspace = std::make_shared<RecordingWorkspace>();
    // The third argument is the closure that quit runs before exiting; here it is empty, since
    // quit is not used.
    auto a = HelperStatusActions::make(sessions, "http://localhost:8084", {}, workspace);
    EXPECT_EQ(a.vaultUnlocked(), true);
    a.openWeb();
    EXPECT_EQ(workspace->opened, (std::vector<std::string>{"http://localhost:8084"}));

    a.lockNow();  // returns while the lock is still waiting
    ASSERT_TRUE(sessions->waitStarted(1));
    // Still true: lockAll is blocked before it clears open.
    EXPECT_EQ(a.vaultUnlocked(), true);
    sessions->release();
    ASSERT_TRUE(sessions->waitDone());
    EXPECT_EQ(a.vaultUnlocked(), false);

    // No page configured: opening does nothing. No session control: no line.
    auto bare = HelperStatusActions::make(nullptr, std::nullopt, {}, workspace);
    bare.openWeb();
    bare.lockNow();
    // Still the one URL from before: with no web URL, openWeb opened nothing.
    EXPECT_EQ(workspace->opened.size(), 1u);
    EXPECT_EQ(bare.vaultUnlocked(), std::nullopt);
}

// Shared by the fake exit and the before-exit closure, which can run on another thread. mu guards
// order, and exited is fulfilled with the moment exit was called, so the test can wait for it and
// time it.
struct Ending {
    std::vector<std::string> order;
    std::mutex mu;
    std::promise<Clock::time_point> exited;
};

// quit returns at once. The exit follows on another thread once lockAll finishes or lockTimeout
// passes, whichever comes first. The before-exit closure runs before exit(0) in all three cases,
// and with no session control there is nothing to wait for.
TEST(StatusActionThreads, QuitEndsTheProcessAfterTheLockOrTheTimeout) {
    constexpr auto timeout = 300ms;
    struct Case {
        const char* name;
        bool blocked;
        bool withSessions;
    } cases[] = {{"core busy", true, true}, {"core free", false, true}, {"no session control", false, false}};
    for (const auto& c : cases) {
        auto sessions = std::make_shared<GatedSessions>();
        // Released beforehand, so lockAll returns as soon as it is called.
        if (!c.blocked) sessions->release();
        auto end = std::make_shared<Ending>();
        HelperStatusActions::QuitSeams seams;
        seams.lockTimeout = timeout;
        // Stands in for ending the process: it records the status and the time, so the test keeps
        // running.
        seams.exit = [end](int status) {
            std::lock_guard lock(end->mu);
            end->order.push_back("exit " + std::to_string(status));
            end->exited.set_value(Clock::now());
        };
        auto a = HelperStatusActions::make(c.withSessions ? sessions : nullptr, std::nullopt,
                                           [end] {
                                               std::lock_guard lock(end->mu);
                                               end->order.push_back("beforeExit");
                                           },
                                           nullptr, seams);
        auto exited = end->exited.get_future();
        const auto start = Clock::now();
        a.quit();
        // Measured from just before quit: the caller is back well before any lock could time out.
        EXPECT_LT(Clock::now() - start, timeout) << c.name;  // the menu is not held up
        ASSERT_EQ(exited.wait_for(5s), std::future_status::ready) << c.name;
        const auto took = exited.get() - start;
        if (c.blocked) {
            // With the core busy, the exit waits out the whole timeout but comes within 2 s after
            // it.
            EXPECT_GE(took, timeout) << c.name;
            EXPECT_LT(took, timeout + 2s) << c.name;
        } else {
            EXPECT_LT(took, timeout) << c.name;
        }
        {
            std::lock_guard lock(end->mu);
            EXPECT_EQ(end->order, (std::vector<std::string>{"beforeExit", "exit 0"})) << c.name;
        }
        // Let a lock still waiting finish before the fake goes away.
        sessions->release();
        EXPECT_TRUE(sessions->waitDone()) << c.name;
    }
}

}  // namespace
}  // namespace tolvek
