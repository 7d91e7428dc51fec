#pragma once
// How this launch came about and what start-up does about it: the installed
// identity, another running copy, a launch at login, the first run, the login
// item (an XDG autostart entry) and the path rules of the move into an
// applications folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/shell/defaults.hpp"
#include "TolvekHelper/shell/files.hpp"
#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

// Rules over facts; no system access.
namespace LaunchPolicy {

// A console login at most this many seconds old (exclusive) marks a login launch.
inline constexpr double loginWindow = 90;

bool isLoginLaunch(bool markedAsLoginItem, std::optional<double> sinceConsoleLogin);
// False only for a login launch after the first run.
bool opensWebOnLaunch(bool firstLaunch, bool loginLaunch);

// The bundle path, with "." and ".." resolved lexically (no links followed),
// lies neither under "/Applications/" nor under "<home>/Applications/".
bool needsMove(std::string_view bundlePath, std::string_view home);
// "/Volumes/<name>" when the path, resolved the same way, lies on a mounted
// disk image's volume.
std::optional<std::string> dmgVolume(std::string_view path);

}  // namespace LaunchPolicy

// The autostart entry carries this argument, so a launch at login knows itself.
inline constexpr std::string_view loginItemArgument = "--login-item";

// User-defaults keys.
inline constexpr std::string_view firstRunDoneKey = "firstRunDone";
inline constexpr std::string_view loginItemRegisteredKey = "loginItemRegistered";

// What the desktop parts know of this process; the program fills it from
// itself, tests from fixtures.
struct DesktopFacts {
    std::string bundleId;                // the identity this program carries
    bool dev = false;                    // "--dev"
    EnvLookup env;
    std::vector<std::string> args;       // the command line
    std::filesystem::path configHome;    // ${XDG_CONFIG_HOME:-~/.config}
    std::filesystem::path program;       // absolute path of the executable
    std::string utmpFile;                // the user accounting file; empty: the system's

    static DesktopFacts ofProcess(const std::vector<std::string>& args);
};

// The installed identity: the right identifier, not development mode, and
// `TK_NO_LOGIN_ITEM` not exactly "1".
bool installedIdentity(const DesktopFacts& facts);

// Seconds from the latest local console login of `user` recorded in the
// accounting file (empty: the system's) to `now`; absent when there is none
// or the file cannot be read. Local console logins are user-process entries
// whose line is "console", a virtual terminal ("tty...") or an X display
// (":..."); terminals and remote sessions ("pts/...") do not count.
std::optional<double> sinceConsoleLogin(const std::string& utmpFile, const std::string& user, double now);

// Another process of this user runs the same executable as this one.
bool otherCopyRunning();

// The login item as `${configHome}/autostart/<bundle id>.desktop`. It is on
// when the file exists and is neither `Hidden=true` nor
// `X-GNOME-Autostart-enabled=false`.
class AutostartLoginItem final : public LoginItem {
public:
    AutostartLoginItem(DesktopFacts facts, std::shared_ptr<UserDefaults> defaults)
        : facts_(std::move(facts)), defaults_(std::move(defaults)) {}

    bool applies() const { return installedIdentity(facts_); }
    std::filesystem::path entryPath() const;
    bool enabled() const;
    // The entry's text for this program; absent when its path cannot be
    // written into an entry (not UTF-8, control characters).
    std::optional<std::string> entryText() const;

    LoginItemOutcome registerOnFirstLaunch() override;
    bool unregister() override;

private:
    DesktopFacts facts_;
    std::shared_ptr<UserDefaults> defaults_;
};

class DesktopLaunch final : public LaunchContext {
public:
    DesktopLaunch(DesktopFacts facts, std::shared_ptr<UserDefaults> defaults)
        : facts_(std::move(facts)), defaults_(std::move(defaults)) {}

    bool installedApp() override { return installedIdentity(facts_); }
    bool otherCopyRunning() override { return tolvek::otherCopyRunning(); }
    // Started by the autostart entry, or within the login window of a
    // console login.
    bool isLoginLaunch() override;
    bool markedAsLoginItem() const;
    bool isFirstRun() override { return defaults_->get(firstRunDoneKey) != true; }
    void markFirstRunDone() override { defaults_->set(firstRunDoneKey, true); }
    bool opensWebOnLaunch(bool firstLaunch, bool loginLaunch) override {
        return LaunchPolicy::opensWebOnLaunch(firstLaunch, loginLaunch);
    }

private:
    DesktopFacts facts_;
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace tolvek
