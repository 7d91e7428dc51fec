// Launch classification, first run, user defaults and the autostart login
// item, over real files: a user accounting fixture written with pututxline,
// real processes for the running-copy check, and desktop-file-validate on
// the entry the agent writes.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "TolvekHelper/shell/launch.hpp"
#include "TolvekHelper/tests/support/net.hpp"

// Lets posix_spawn hand the test's own environment to the spawned child.
extern char** environ;

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads the whole file as bytes. A missing file gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unlike a plain lstat, stat follows links. The 0777 mask keeps only the permission bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The cases show that a marked launch always counts as a login. An unmarked one counts only when
// since lies in [0, 90): 0.0 and 89.9 count, while 90.0, 4000, a negative value (a login in the
// future) and no value do not.
TEST(LaunchPolicy, LoginLaunchAndOpeningThePage) {
    struct Case {
        bool marked;
        std::optional<double> since;
        bool login;
    } cases[] = {
        {false, std::nullopt, false}, {false, 0.0, true},   {false, 89.9, true}, {false, 90.0, false},
        {false, 4000.0, false},       {false, -0.5, false}, {true, 4000.0, true}, {true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchPolicy::isLoginLaunch(c.marked, c.since), c.login) << c.marked << " " << c.since.value_or(-1);
    }
    // Only a login launch after the first run keeps the page closed.
    EXPECT_TRUE(LaunchPolicy::opensWebOnLaunch(true, true));
    EXPECT_TRUE(LaunchPolicy::opensWebOnLaunch(true, false));
    EXPECT_TRUE(LaunchPolicy::opensWebOnLaunch(false, false));
    EXPECT_FALSE(LaunchPolicy::opensWebOnLaunch(false, true));
}

// By the cases, no move is needed when the lexically normalised bundle path lies strictly below
// /Applications or below home/Applications. Prefixes are compared by component, so
// "/ApplicationsOld" and another user's home both need a move. A trailing slash on home is
// ignored. dmgVolume returns /Volumes/<name> only for a path beneath such a volume, after
// collapsing "//" and ".". "/private/Volumes" is not treated as a volume.
TEST(LaunchPolicy, MovePathRules) {
    struct Case {
        const char* bundle;
        const char* home;
        bool needsMove;
        std::optional<std::string> volume;
    } cases[] = {
        {"/Applications/Tolvekara.app", "/Users/ana", false, std::nullopt},
        {"/Applications/Utilities/Tolvekara.app", "/Users/ana", false, std::nullopt},
        {"/Users/ana/Applications/Tolvekara.app", "/Users/ana", false, std::nullopt},
        {"/Users/ana/Applications/Tolvekara.app", "/Users/ana/", false, std::nullopt},
        {"/Users/ana/Downloads/Tolvekara.app", "/Users/ana", true, std::nullopt},
        {"/ApplicationsOld/Tolvekara.app", "/Users/ana", true, std::nullopt},
        {"/Applications", "/Users/ana", true, std::nullopt},
        {"/Applications/../tmp/Tolvekara.app", "/Users/ana", true, std::nullopt},
        {"/tmp/./../Applications/Tolvekara.app", "/Users/ana", false, std::nullopt},
        {"/Users/bob/Applications/Tolvekara.app", "/Users/ana", true, std::nullopt},
        {"/Volumes/Tolvekara/Tolvekara.app", "/Users/ana", true, "/Volumes/Tolvekara"},
        {"/Volumes//Tolvekara 1.2/./Tolvekara.app", "/Users/ana", true, "/Volumes/Tolvekara 1.2"},
        {"/Volumes", "/Users/ana", true, std::nullopt},
        {"/private/Volumes/X/Tolvekara.app", "/Users/ana", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchPolicy::needsMove(c.bundle, c.home), c.needsMove) << c.bundle << " " << c.home;
        EXPECT_EQ(LaunchPolicy::dmgVolume(c.bundle), c.volume) << c.bundle;
    }
}

// type holds a utmpx ut_type such as USER_PROCESS, and line holds the terminal name compared
// against local lines.
struct Login {
    short type;
    std::string user;
    std::string line;
    double agoSeconds;  // before the test's `now`; negative: in the future
};

// Writes the entries as login records would be written.
void writeUtmp(const fs::path& file, const std::vector<Login>& entries, double now) {
    // Creates or truncates the file, so each case starts from an empty accounting file.
    std::ofstream(file).flush();
    // Points the libc utmpx calls at this file. The system path is restored after writing so other
    // code is unaffected.
    ASSERT_EQ(::utmpxname(file.c_str()), 0);
    ::setutxent();
    // Gives each record its own ut_id and ut_pid. pututxline replaces a record with a matching
    // ut_id, so without distinct ids later entries would overwrite earlier ones.
    int id = 0;
    for (const auto& e : entries) {
        utmpx u{};
        u.ut_type = e.type;
        u.ut_pid = 1000 + id;
        u.ut_id[0] = static_cast<char>('a' + id++);
        std::strncpy(u.ut_user, e.user.c_str(), sizeof u.ut_user);
        std::strncpy(u.ut_line, e.line.c_str(), sizeof u.ut_line);
        // For example, now 1800000000 and ago 89.9 give 1799999910.1, which splits into tv_sec
        // 1799999910 and tv_usec 100000 after rounding. A negative ago places the login after now.
        const double at = now - e.agoSeconds;
        // 1.8e9 stays below 2^31 − 1 (2147483647), so the 32-bit seconds field holds it.
        u.ut_tv.tv_sec = static_cast<std::int32_t>(at);
        u.ut_tv.tv_usec = static_cast<std::int32_t>(std::lround((at - static_cast<double>(u.ut_tv.tv_sec)) * 1e6));
        ASSERT_NE(::pututxline(&u), nullptr) << std::strerror(errno);
    }
    ::endutxent();
    ::utmpxname(_PATH_UTMPX);
}

// The fixed now makes the expected ages independent of the clock, since sinceConsoleLogin is given
// now rather than reading the time.
TEST(ConsoleLogin, LatestLocalLoginOfThisUser) {
    TempDir t;
    // The last case shows that only USER_PROCESS records of exactly this user count. "anabel" does
    // not match "ana", so names are compared exactly. Only local lines such as console, ttyN and
    // ":0" count; pts/0 does not.
    const double now = 1'800'000'000.0;
    const std::string me = "ana";
    struct Case {
        const char* name;
        std::vector<Login> entries;
        std::optional<double> since;
        bool loginLaunch;
    } cases[] = {
        {"none", {}, std::nullopt, false},
        {"89.9 s", {{USER_PROCESS, me, "console", 89.9}}, 89.9, true},
        {"90 s", {{USER_PROCESS, me, "console", 90.0}}, 90.0, false},
        {"future", {{USER_PROCESS, me, "tty2", -5.0}}, -5.0, false},
        {"latest of several", {{USER_PROCESS, me, ":0", 500.0}, {USER_PROCESS, me, "tty2", 30.0}, {USER_PROCESS, me, "console", 4000.0}},
         30.0, true},
        {"not local, not mine, not a login",
         {{USER_PROCESS, me, "pts/0", 10.0},
          {USER_PROCESS, "bob", "console", 10.0},
          {USER_PROCESS, "anabel", "console", 10.0},
          {DEAD_PROCESS, me, "console", 10.0},
          {LOGIN_PROCESS, me, "tty3", 10.0}},
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        const fs::path file = t.path() / (std::string(c.name) + ".utmp");
        writeUtmp(file, c.entries, now);
        // since is now minus the time of the latest qualifying record. In "latest of several" that
        // gives 30, the smallest of 500, 30 and 4000.
        auto since = sinceConsoleLogin(file.string(), me, now);
        ASSERT_EQ(since.has_value(), c.since.has_value()) << c.name;
        if (since) {
            // A tolerance is needed because record times are stored to the microsecond.
            EXPECT_NEAR(*since, *c.since, 1e-5) << c.name;
        }
        EXPECT_EQ(LaunchPolicy::isLoginLaunch(false, since), c.loginLaunch) << c.name;
    }
    // A missing accounting file gives no login time rather than an error.
    EXPECT_EQ(sinceConsoleLogin((t.path() / "missing").string(), me, now), std::nullopt);
}

// The check assumes no other copy of this test binary is running when it starts.
TEST(OtherCopy, SameProgramOfThisUserOnly) {
    EXPECT_FALSE(otherCopyRunning());
    // Another program does not count.
    pid_t sleeper = -1;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, sleepPath, nullptr, nullptr, argv, environ), 0);
    EXPECT_FALSE(otherCopyRunning());
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    // A second process of this very program does.
    pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    // The forked child is a copy of this test program. It waits in pause until killed and never
    // returns into the test code.
    if (copy == 0) {
        for (;;) ::pause();
    }
    EXPECT_TRUE(otherCopyRunning());
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    // Once waitpid has reaped the child, it no longer counts.
    EXPECT_FALSE(otherCopyRunning());
}

TEST(UserDefaults, FlagsSurviveAndStayPrivate) {
    TempDir t;
    const fs::path file = t.path() / "config" / "Tolvekara-prod" / "defaults.json";
    // Fresh UserDefaults instances see what d wrote, so the flags live in the file. d.get also
    // sees the file after it is overwritten from outside, so reads are not cached.
    UserDefaults d(file);
    EXPECT_EQ(d.get("firstRunDone"), std::nullopt);
    EXPECT_TRUE(d.remove("firstRunDone"));
    // Removing a flag when there is no file succeeds and creates neither the folder nor the file.
    EXPECT_FALSE(fs::exists(file.parent_path()));  // removing nothing writes nothing

    ASSERT_TRUE(d.set("firstRunDone", true));
    ASSERT_TRUE(d.set("loginItemRegistered", false));
    EXPECT_EQ(UserDefaults(file).get("firstRunDone"), true);
    EXPECT_EQ(UserDefaults(file).get("loginItemRegistered"), false);
    EXPECT_EQ(modeOf(file), 0600u);
    // The 0700 folder and 0600 file come from set itself, since the test makes neither.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    ASSERT_TRUE(d.remove("loginItemRegistered"));
    EXPECT_EQ(d.get("loginItemRegistered"), std::nullopt);
    EXPECT_EQ(d.get("firstRunDone"), true);
    // Only the file itself is in the folder: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

    // A damaged file reads as no flags, and the next change replaces it.
    std::ofstream(file) << "{\"firstRunDone\": tr";
    EXPECT_EQ(d.get("firstRunDone"), std::nullopt);
    ASSERT_TRUE(d.set("firstRunDone", true));
    EXPECT_EQ(d.get("firstRunDone"), true);
    // Flags of a later version are kept; a flag of the wrong type counts as absent.
    std::ofstream(file) << R"({"later": [1, 2], "firstRunDone": "yes"})";
    EXPECT_EQ(d.get("firstRunDone"), std::nullopt);
    ASSERT_TRUE(d.set("loginItemRegistered", true));
    // After a set, the unknown "later" key is still in the file, so writes merge into the existing
    // content rather than replacing it with only known flags.
    EXPECT_NE(readAll(file).find("\"later\""), std::string::npos);

    // A folder that cannot be made leaves the flag unset.
    std::ofstream(t.path() / "blocked") << "x";
    // A regular file where a folder should be makes set return false.
    EXPECT_FALSE(UserDefaults(t.path() / "blocked" / "Tolvekara-prod" / "defaults.json").set("firstRunDone", true));

    auto env = [](std::map<std::string, std::string> m) -> EnvLookup {
        return [m](std::string_view k) -> std::optional<std::string> {
            auto it = m.find(std::string(k));
            if (it == m.end()) return std::nullopt;
            return it->second;
        };
    };
    // An absolute XDG_CONFIG_HOME is used as it is. A relative one falls back to HOME/.config. The
    // folder is named "Tolvekara-prod" unless dev is set, in which case it is "Tolvekara".
    EXPECT_EQ(UserDefaults::fileFor(env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}), false),
              "/x/cfg/Tolvekara-prod/defaults.json");
    EXPECT_EQ(UserDefaults::fileFor(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}), true),
              "/h/.config/Tolvekara/defaults.json");
}

// Answers only TK_NO_LOGIN_ITEM. nullopt stands for an unset variable.
EnvLookup envWith(std::optional<std::string> noLoginItem) {
    return [noLoginItem](std::string_view k) -> std::optional<std::string> {
        if (k == "TK_NO_LOGIN_ITEM") return noLoginItem;
        return std::nullopt;
    };
}

// The facts of an installed, non-dev agent with the real identifier and an absolute program path,
// so by default the login item applies.
DesktopFacts factsIn(const fs::path& configHome, const fs::path& program = "/usr/bin/tolvek-helper") {
    DesktopFacts f;
    f.bundleId = std::string(LoginItem::bundleID);
    f.env = envWith(std::nullopt);
    f.args = {program.string()};
    f.configHome = configHome;
    f.program = program;
    return f;
}

struct Validation {
    int status;
    std::string output;
};

// Runs desktop-file-validate through the shell with stderr merged into the output. The status is
// -1 if popen fails or the tool does not exit normally.
Validation validate(const fs::path& entry) {
    std::string out;
    FILE* p = ::popen(("desktop-file-validate '" + entry.string() + "' 2>&1").c_str(), "r");
    if (!p) return {-1, "popen"};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns a wait status, which is why WIFEXITED and WEXITSTATUS decode it.
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The command line a desktop runs for the entry: [Desktop Entry] Exec,
// unescaped by GLib's key-file reader, field codes expanded, split by GLib.
std::vector<std::string> execOf(const fs::path& entry) {
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        // Field codes first ("%%" is a percent sign), then the quoting.
        std::string line = exec ? exec : "";
        // Erases one percent sign of each "%%" pair, then steps past the one left. For example,
        // "50%% back" becomes "50% back", and "%%%%" becomes "%%".
        for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
        gchar** argv = nullptr;
        // Shell-style splitting undoes the quoting in the Exec value. If parsing fails, out stays
        // empty and the caller's comparison fails.
        if (exec && g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    // Freed on every path, whether or not the file loaded.
    g_key_file_free(kf);
    return out;
}

// By the cases, the item applies only with the real identifier, outside dev, and when
// TK_NO_LOGIN_ITEM is not exactly "1". installedApp follows the same rule, and the entry is
// written only when the item applies.
TEST(LoginItem, OnlyTheInstalledAgentRegisters) {
    TempDir t;
    struct Case {
        const char* name;
        std::string id;
        bool dev;
        std::optional<std::string> noLoginItem;
        bool applies;
    } cases[] = {
        {"installed", std::string(LoginItem::bundleID), false, std::nullopt, true},
        {"development", std::string(LoginItem::bundleID), true, std::nullopt, false},
        {"other identifier", "com.example.other", false, std::nullopt, false},
        {"switched off", std::string(LoginItem::bundleID), false, "1", false},
        {"0 is not 1", std::string(LoginItem::bundleID), false, "0", true},
        {"yes is not 1", std::string(LoginItem::bundleID), false, "yes", true},
    };
    for (const auto& c : cases) {
        // Each case gets its own config folder, so one case's entry or flags cannot affect
        // another.
        const fs::path config = t.path() / c.name;
        DesktopFacts f = factsIn(config);
        f.bundleId = c.id;
        f.dev = c.dev;
        f.env = envWith(c.noLoginItem);
        auto defaults = std::make_shared<UserDefaults>(config / "Tolvekara-prod" / "defaults.json");
        AutostartLoginItem item(f, defaults);
        DesktopLaunch launch(f, defaults);
        EXPECT_EQ(item.applies(), c.applies) << c.name;
        EXPECT_EQ(launch.installedApp(), c.applies) << c.name;
        EXPECT_EQ(item.registerOnFirstLaunch(), c.applies ? LoginItemOutcome::registered : LoginItemOutcome::skipped)
            << c.name;
        EXPECT_EQ(fs::exists(config / "autostart" / "com.zenthaval.tolvekara.helper.desktop"), c.applies) << c.name;
    }
}

TEST(LoginItem, RegisteredOnceAndTheUsersChoiceHolds) {
    TempDir t;
    const fs::path config = t.path() / "config";
    // Characters that the entry must quote or escape.
    const fs::path program = t.path() / "Tolv ek $HOME \"q\" `x` 50% back\\slash" / "tolvek-helper";
    auto defaults = std::make_shared<UserDefaults>(config / "Tolvekara-prod" / "defaults.json");
    AutostartLoginItem item(factsIn(config, program), defaults);
    const fs::path entry = config / "autostart" / "com.zenthaval.tolvekara.helper.desktop";
    ASSERT_EQ(item.entryPath(), entry);
    // With no entry on disk the item reports itself as off.
    EXPECT_FALSE(item.enabled());

    ASSERT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::registered);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(defaults->get("loginItemRegistered"), true);
    auto v = validate(entry);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(v.output.find("error"), std::string::npos) << v.output;
    // Reading the path back from Exec gives exactly the odd path, which shows the quoting and
    // escaping round-trip.
    EXPECT_EQ(execOf(entry), (std::vector<std::string>{program.string(), "--login-item"}));

    // A second call changes nothing and reports alreadyOn.
    EXPECT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::alreadyOn);

    // Switched off in the desktop's settings, or deleted: never turned on again.
    for (const char* off : std::initializer_list<const char*>{"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n", nullptr}) {
        // The steps build on each other: the second entry carries both added lines. Each time, the
        // stored loginItemRegistered flag makes registration skip without touching the file.
        if (off) {
            std::ofstream(entry, std::ios::app) << off;
        } else {
            fs::remove(entry);
        }
        const std::string before = fs::exists(entry) ? readAll(entry) : "";
        EXPECT_FALSE(item.enabled()) << (off ? off : "deleted");
        EXPECT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::skipped);
        EXPECT_EQ(fs::exists(entry) ? readAll(entry) : "", before);
    }

    // Unregistering forgets the flag, so a later start registers again.
    EXPECT_TRUE(item.unregister());
    EXPECT_EQ(defaults->get("loginItemRegistered"), std::nullopt);
    EXPECT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::registered);
    EXPECT_TRUE(item.unregister());
    EXPECT_FALSE(fs::exists(entry));
    // Returns true when there is neither an entry nor a flag left to remove.
    EXPECT_TRUE(item.unregister());  // nothing left to remove

    // Another identifier changes nothing.
    ASSERT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::registered);
    DesktopFacts other = factsIn(config, program);
    other.bundleId = "com.example.other";
    // With another identifier, unregister returns false and leaves both the entry and the flag.
    EXPECT_FALSE(AutostartLoginItem(other, defaults).unregister());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(defaults->get("loginItemRegistered"), true);
}

TEST(LoginItem, EnabledByHandIsLeftAsItIs) {
    TempDir t;
    const fs::path config = t.path() / "config";
    auto defaults = std::make_shared<UserDefaults>(config / "Tolvekara-prod" / "defaults.json");
    AutostartLoginItem item(factsIn(config), defaults);
    fs::create_directories(config / "autostart");
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/tolvek-helper\n";
    std::ofstream(item.entryPath()) << mine;
    // A hand-written entry at the expected path counts as on. It is neither rewritten nor recorded
    // in the flags.
    EXPECT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::alreadyOn);
    EXPECT_EQ(defaults->get("loginItemRegistered"), std::nullopt);
    EXPECT_EQ(readAll(item.entryPath()), mine);
}

TEST(LoginItem, UnwritableProgramPathFails) {
    TempDir t;
    // The three paths are relative, contain the byte 0xff (never valid UTF-8), or contain a
    // newline.
    for (const fs::path& program : {fs::path("relative/tolvek-helper"), fs::path("/opt/bad\xff/tolvek-helper"),
                                   fs::path("/opt/new\nline/tolvek-helper")}) {
        // The same config folder is reused on each pass, which works because a failed registration
        // writes nothing.
        const fs::path config = t.path() / "config";
        auto defaults = std::make_shared<UserDefaults>(config / "Tolvekara-prod" / "defaults.json");
        AutostartLoginItem item(factsIn(config, program), defaults);
        EXPECT_EQ(item.registerOnFirstLaunch(), LoginItemOutcome::failed) << program;
        EXPECT_FALSE(fs::exists(item.entryPath())) << program;
        EXPECT_EQ(defaults->get("loginItemRegistered"), std::nullopt) << program;
    }
}

TEST(LaunchContext, FirstRunAndLoginMark) {
    TempDir t;
    const fs::path config = t.path() / "config";
    auto defaults = std::make_shared<UserDefaults>(config / "Tolvekara-prod" / "defaults.json");
    DesktopFacts f = factsIn(config);
    // An empty accounting file means no console login is found, so only the arguments can mark a
    // login launch.
    f.utmpFile = (t.path() / "empty.utmp").string();
    std::ofstream(f.utmpFile).flush();
    DesktopLaunch plain(f, defaults);
    EXPECT_TRUE(plain.isFirstRun());
    plain.markFirstRunDone();
    // A new DesktopLaunch over the same defaults sees the flag that markFirstRunDone stored.
    EXPECT_FALSE(DesktopLaunch(f, defaults).isFirstRun());
    EXPECT_FALSE(plain.isLoginLaunch());

    // "--login-item" as a later argument marks the launch as a login.
    f.args = {"/usr/bin/tolvek-helper", "--login-item"};
    EXPECT_TRUE(DesktopLaunch(f, defaults).isLoginLaunch());
    f.args = {"/opt/--login-item"};  // the program's own path is no mark
    EXPECT_FALSE(DesktopLaunch(f, defaults).isLoginLaunch());
}

}  // namespace
}  // namespace tolvek
