/*
 * Classifies how the process was started and manages its XDG autostart entry. The LaunchPolicy
 * functions are pure path and time rules. sinceConsoleLogin reads the user accounting database,
 * otherCopyRunning scans /proc for processes of this user running the same executable, and
 * DesktopFacts::ofProcess gathers the values the classes work from. AutostartLoginItem writes the
 * entry once and records that in the user defaults, so a later removal by the user is respected.
 * DesktopLaunch combines the login-item argument with the age of the console login to decide
 * whether this is a login launch.
 */
#include "TolvekHelper/shell/launch.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ranges>

#include "vault-core/src/canon/text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace LaunchPolicy {

bool isLoginLaunch(bool markedAsLoginItem, std::optional<double> sinceConsoleLogin) {
    if (markedAsLoginItem) return true;
    // A negative age, meaning a login recorded later than now, is ignored. The window is
    // exclusive, so exactly 90 seconds is not a login launch.
    return sinceConsoleLogin && *sinceConsoleLogin >= 0 && *sinceConsoleLogin < loginWindow;
}

bool opensWebOnLaunch(bool firstLaunch, bool loginLaunch) { return firstLaunch || !loginLaunch; }

bool needsMove(std::string_view bundlePath, std::string_view home) {
    // Purely lexical: "/Applications/../tmp/x" becomes "/tmp/x" and needs a move, and links are
    // not followed.
    const std::string path = fs::path(bundlePath).lexically_normal().string();
    if (path.starts_with("/Applications/")) return false;
    std::string own = (fs::path(home) / "Applications").lexically_normal().string();
    while (own.ends_with('/')) own.pop_back();
    return !path.starts_with(own + "/");
}

std::optional<std::string> dmgVolume(std::string_view path) {
    const std::string normal = fs::path(path).lexically_normal().string();
    std::vector<std::string> pieces;
    // Empty pieces are dropped, and a relative "Volumes/Disk/x" also gives "/Volumes/Disk";
    // "/Volumes" alone gives nothing.
    for (auto piece : normal | std::views::split('/')) {
        if (!piece.empty()) pieces.emplace_back(piece.begin(), piece.end());
    }
    if (pieces.size() < 2 || pieces[0] != "Volumes") return std::nullopt;
    return "/Volumes/" + pieces[1];
}

}  // namespace LaunchPolicy

namespace {

std::string userName() {
    // Empty when there is no entry or it does not fit in 16 KiB; sinceConsoleLogin then returns
    // nothing.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

// A fixed-size record field up to its first NUL.
template <std::size_t N>
std::string_view field(const char (&f)[N]) {
    // A full record field need not end in NUL; strnlen stops at N, so the view never runs past the
    // array.
    return {f, strnlen(f, N)};
}

bool localConsoleLine(std::string_view line) {
    // Matches "console", "tty2" or ":0", but not "pts/0", so terminal and remote sessions do not
    // count as logins.
    return line == "console" || line.starts_with("tty") || line.starts_with(":");
}

fs::path exeOf(const fs::path& procEntry) {
    std::error_code ec;
    // An unreadable link gives an empty path, which never equals this process's non-empty path.
    fs::path p = fs::read_symlink(procEntry / "exe", ec);
    if (ec) return {};
    // A program replaced by an upgrade while running is still the same program.
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    // Example: "/usr/bin/tk (deleted)" compares equal to "/usr/bin/tk".
    if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return s;
}

// Double-quoted as an Exec argument, then escaped as a desktop entry string.
std::string execQuoted(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DesktopFacts DesktopFacts::ofProcess(const std::vector<std::string>& args) {
    DesktopFacts f;
    f.bundleId = std::string(LoginItem::bundleID);
    f.dev = HelperMode::dev();
    f.env = processEnvironment();
    f.args = args;
    f.configHome = UserDefaults::configHome(f.env);
    // Read from the exe link; an empty result makes entryText return nothing, because an empty
    // path is not absolute.
    f.program = exeOf("/proc/self");
    return f;
}

bool installedIdentity(const DesktopFacts& facts) {
    if (facts.bundleId != LoginItem::bundleID || facts.dev) return false;
    // Without an environment lookup the opt-out cannot be set.
    auto no = facts.env ? facts.env("TK_NO_LOGIN_ITEM") : std::nullopt;
    return !(no && *no == "1");
}

std::optional<double> sinceConsoleLogin(const std::string& utmpFile, const std::string& user, double now) {
    if (user.empty()) return std::nullopt;
    // The accounting functions keep one open file per process; start-up is
    // the only caller.
    if (::utmpxname(utmpFile.empty() ? _PATH_UTMPX : utmpFile.c_str()) != 0) return std::nullopt;
    ::setutxent();
    std::optional<double> latest;
    while (const utmpx* e = ::getutxent()) {
        // Only user-process records count, so boot and logout records are skipped.
        if (e->ut_type != USER_PROCESS) continue;
        if (field(e->ut_user) != user || !localConsoleLine(field(e->ut_line))) continue;
        // Seconds with microseconds as the fraction; the latest matching login wins, not the
        // first.
        const double at = static_cast<double>(e->ut_tv.tv_sec) + static_cast<double>(e->ut_tv.tv_usec) / 1e6;
        if (!latest || at > *latest) latest = at;
    }
    ::endutxent();
    // Restores the default file so later accounting calls in the process read the system's file
    // again.
    if (!utmpFile.empty()) ::utmpxname(_PATH_UTMPX);
    if (!latest) return std::nullopt;
    // Example: a latest login at 1000.5 and now at 1060 give 59.5, inside the 90-second window.
    return now - *latest;
}

bool otherCopyRunning() {
    const fs::path own = exeOf("/proc/self");
    // Without its own executable path nothing can be compared, so no other copy is reported.
    if (own.empty()) return false;
    const uid_t uid = ::getuid();
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only numeric /proc entries are processes, and this process is skipped by its pid.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }) || name == self)
            continue;
        struct stat st {};
        // The owner of /proc/<pid> is the process's user; copies run by other users are ignored.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        if (exeOf(entry.path()) == own) return true;
    }
    return false;
}

fs::path AutostartLoginItem::entryPath() const {
    // With no config home there is no entry path; enabled() then reports off and unregister()
    // counts the removal as done.
    if (facts_.configHome.empty()) return {};
    return facts_.configHome / "autostart" / (facts_.bundleId + ".desktop");
}

bool AutostartLoginItem::enabled() const {
    const fs::path path = entryPath();
    if (path.empty()) return false;
    std::ifstream in(path);
    if (!in) return false;
    // Keys count only inside the [Desktop Entry] group; lines in any other group are skipped until
    // that header appears again.
    bool inMain = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
            while (!s.empty() && s.front() == ' ') s.erase(s.begin());
            return s;
        };
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // A file in which neither key is switched off counts as on, even with no Exec line.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

std::optional<std::string> AutostartLoginItem::entryText() const {
    const std::string program = facts_.program.string();
    // The entry is UTF-8 text made of lines, so a path that is not UTF-8 or that holds control
    // characters such as a newline is refused.
    if (!facts_.program.is_absolute() || !vault_core::canon::is_valid_utf8(program)) return std::nullopt;
    if (std::ranges::any_of(program, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tolvekara\n"
           "Exec=" + execQuoted(program) + " " + std::string(loginItemArgument) + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemOutcome AutostartLoginItem::registerOnFirstLaunch() {
    if (!applies()) return LoginItemOutcome::skipped;
    // An entry that is already on is reported before the registered flag is looked at.
    if (enabled()) return LoginItemOutcome::alreadyOn;
    // Registered once: an entry the user removed or switched off stays so.
    if (defaults_->get(loginItemRegisteredKey) == true) return LoginItemOutcome::skipped;
    const fs::path path = entryPath();
    auto text = entryText();
    if (path.empty() || !text) return LoginItemOutcome::failed;
    // The autostart folder is shared with other programs: made when missing,
    // its mode left as the user has it.
    std::error_code ec;
    // writePrivate then leaves the entry at mode 0600.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return LoginItemOutcome::failed;
    if (!HelperFiles::writePrivate({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}, path))
        return LoginItemOutcome::failed;
    // The flag is set only after a successful write, so a failed attempt is tried again on the
    // next call.
    defaults_->set(loginItemRegisteredKey, true);
    return LoginItemOutcome::registered;
}

bool AutostartLoginItem::unregister() {
    // Unlike applies(), neither development mode nor TK_NO_LOGIN_ITEM blocks removal; only a
    // different identifier does.
    if (facts_.bundleId != LoginItem::bundleID) return false;
    // Dropping the flag lets a later registerOnFirstLaunch write the entry again.
    defaults_->remove(loginItemRegisteredKey);
    const fs::path path = entryPath();
    if (path.empty()) return true;
    // A missing file already counts as off; after any other unlink error, success depends on
    // whether the entry still reads as on.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    return !enabled();
}

bool DesktopLaunch::markedAsLoginItem() const {
    // Only the arguments after the program path: the path itself could hold the word.
    return std::ranges::find(facts_.args | std::views::drop(1), std::string(loginItemArgument)) !=
           (facts_.args | std::views::drop(1)).end();
}

bool DesktopLaunch::isLoginLaunch() {
    // Wall-clock seconds since the epoch, the same scale as the accounting timestamps.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both inputs are evaluated on every call, so the accounting file is read even when the
    // argument alone decides the answer.
    return LaunchPolicy::isLoginLaunch(markedAsLoginItem(), sinceConsoleLogin(facts_.utmpFile, userName(), now));
}

}  // namespace tolvek
