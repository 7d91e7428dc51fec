#pragma once
// The desktop services that start-up drives but other parts of the agent
// provide: the login item, launch classification and first run, the move into
// the applications folder, opening the web page, the vault host, the
// recognition warm-up and the status menu. `ShellParts::interim()` gives
// the vault host and stand-ins for the desktop parts, so the agent runs
// without a desktop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/shell/config.hpp"

namespace tolvek {

enum class LoginItemOutcome { registered, alreadyOn, skipped, failed };

class LoginItem {
public:
    // The installed agent's identifier; the login item is registered under it.
    static constexpr std::string_view bundleID = "com.zenthaval.tolvekara.helper";

    virtual ~LoginItem() = default;
    // Forgets the registration; false when that failed.
    virtual bool unregister() = 0;
    virtual LoginItemOutcome registerOnFirstLaunch() = 0;
};

class LaunchContext {
public:
    virtual ~LaunchContext() = default;
    // Runs with the agent's installed identity.
    virtual bool installedApp() = 0;
    // Another process with the agent's identity runs.
    virtual bool otherCopyRunning() = 0;
    virtual bool isLoginLaunch() = 0;
    virtual bool isFirstRun() = 0;
    virtual void markFirstRunDone() = 0;
    virtual bool opensWebOnLaunch(bool firstLaunch, bool loginLaunch) = 0;
};

class AppMover {
public:
    virtual ~AppMover() = default;
    // May relaunch from the applications folder and end this process.
    virtual void offerIfNeeded() = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual void open(const std::string& url) = 0;
};

class StatusMenu {
public:
    virtual ~StatusMenu() = default;
    virtual void install() = 0;
    virtual void showHint() = 0;
    // Serves the menu on the calling (main) thread until the process ends;
    // a menu without an event loop of its own returns at once.
    virtual void run() {}
};

// What the status menu needs of the vault host: a vault host that offers it
// gets the status line and the lock and quit items; with one that does not,
// the status line stays hidden and quitting locks nothing.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    // Any vault session is open; reads the host's session table only.
    virtual bool hasOpenSessions() = 0;
    // Locks every session; runs on the core's queue and waits for it, so it
    // is never called from that queue.
    virtual void lockAll() = 0;
};

struct ShellParts {
    std::unique_ptr<LoginItem> loginItem;
    std::unique_ptr<LaunchContext> launch;
    std::unique_ptr<AppMover> mover;
    std::unique_ptr<Workspace> workspace;
    // Creates the vault host over the data folders; fails as the host does.
    std::function<PResult<std::shared_ptr<RequestHandler>>(const HelperConfig&)> makeHost;
    // Runs on a background thread; start-up does not wait for it.
    std::function<void()> warmUpRecognition;
    // The status menu for the host and page, with the line the quit item
    // writes before the process exits.
    std::function<std::unique_ptr<StatusMenu>(std::shared_ptr<RequestHandler> host,
                                              std::optional<std::string> webURL, std::function<void()> beforeExit)>
        makeStatusMenu;

    // The vault host over the data root, and stand-ins: no installed
    // identity (so no hand-over, page or first-run hint), nothing to register
    // or move, no menu and no recognition to warm up.
    static ShellParts interim();
};

}  // namespace tolvek
