/*
 * Runs the real polkit stack for tests that run as root: a throwaway account, a private
 * dbus-daemon with polkitd on it, rule files in polkit's rules folder, pkttyagent on a
 * pseudo-terminal, and programs run as the account. Each child is forked with pipes whose ends
 * close on exec, so only the copies placed on fixed numbers survive into the new program. Output
 * is collected by short polls that append whatever is ready, via `drain` or each class's
 * `readSome`. Destructors signal, reap and forget their children, so a second cleanup does
 * nothing. A rule only takes effect if it exists before `startPolkit`, and a `TtyAgent` needs the
 * pid of a running subject.
 */
#include "TolvekHelper/tests/support/polkit.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// The process's own environment, which `environmentWith` copies for children.
extern char** environ;

namespace tolvek_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char polkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char passwordHelper[] = "/usr/lib/polkit-1/polkit-agent-helper-1";
constexpr char pkttyagent[] = "/usr/bin/pkttyagent";
constexpr char dbusDaemon[] = "/usr/bin/dbus-daemon";
constexpr char installedPolicy[] = "/usr/share/polkit-1/actions/org.tolvek.helper.policy";
constexpr char rulesDir[] = "/etc/polkit-1/rules.d";
constexpr char standardBusSocket[] = "/run/dbus/system_bus_socket";
// Every rule file this code writes starts with this; the stale-file scan in `PolkitRule` removes
// only files that match it. The leading "00-" sorts them ahead of most names in the folder.
constexpr char rulePrefix[] = "00-tolvek-test-";

// Gives an empty string when the file cannot be opened, so a missing file compares unequal to any
// non-empty text.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a system tool (found on PATH) with `input` on its standard input and
// its output discarded; answers its exit status (-1: it did not run).
int runTool(const std::vector<std::string>& argv, const std::string& input = "") {
    // Both pipe ends close on exec; only the copy `dup2` puts on standard input reaches the tool.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    // The read end is closed before this check, so it is released whether or not the fork worked.
    if (pid < 0) {
        ::close(in[1]);
        return -1;
    }
    // Closing the write end right after this is what gives the tool end-of-file on its input.
    if (!input.empty()) [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns -1 when a signal ended the tool, as well as when it could not be started; an exec
    // failure shows up as 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The environment of a child: ours, with `env` added or replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> out;
    // Example: with LANG=en_US in our environment and `env` {{"LANG","C"}}, the old entry is
    // dropped and LANG=C is appended at the end. An entry without '=' counts as a name on its own.
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const std::string name = s.substr(0, s.find('='));
        bool replaced = false;
        for (const auto& [k, v] : env) replaced = replaced || k == name;
        if (!replaced) out.push_back(s);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `strings`, so that vector must stay alive and unchanged until exec. The
// list ends with nullptr, as execve expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// In a child after fork: this process becomes `user` for good. Like every
// process started here it ends with the test program, even a killed one (a
// change of account clears that setting, so it is made afterwards).
bool becomeUser(uid_t uid, gid_t gid) {
    // The order matters: once setuid drops root, groups and gid can no longer be changed. Reading
    // getuid back confirms the switch took effect.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid &&
           ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

// Sends SIGTERM, then checks every 10 ms for up to 5 s before using SIGKILL. Setting `pid` to -1
// makes a repeat call a no-op and stops a later call from signalling a reused pid.
void endChild(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid = -1;
}

// Appends what `fd` has to `to`, waiting at most `timeoutMs` for it.
bool drain(int fd, std::string& to, int timeoutMs) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Returns false on timeout, end of file or error. Each call does a single read of up to 4096
    // bytes, so callers loop `while (drain(fd, s, 0))` to take everything that is ready now.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    to.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string randomPassword() {
    // Example: a random byte of 200 gives 200 % 57 = 29, and index 29 of this alphabet is 'E';
    // there are 57 letters, because `sizeof` also counts the terminating zero.
    static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[24];
    // An empty result tells `TestUser` that no password could be made.
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
    std::string p;
    for (unsigned char c : raw) p.push_back(alphabet[c % (sizeof alphabet - 1)]);
    return p;
}

// Signal 0 only probes. Any error except "no such process" (such as EPERM) still means the pid
// exists.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// ---- preconditions ----------------------------------------------------------

bool polkitTestsNeedRoot() { return ::geteuid() != 0; }

// Checks run in order and the first failure is reported: root, then each tool, then a
// byte-for-byte comparison of the installed policy with the repository's.
std::string polkitTestsBlocked(const fs::path& policyInRepository) {
    if (polkitTestsNeedRoot())
        return "they need root (to make a test account, start polkitd and write a rule file); CI runs them as root";
    for (const char* tool : {polkitd, passwordHelper, pkttyagent, dbusDaemon, "/usr/sbin/useradd", "/usr/sbin/chpasswd"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing: run scripts/install-deps";
    const std::string ours = readFile(policyInRepository);
    if (ours.empty()) return "cannot read " + policyInRepository.string();
    if (readFile(installedPolicy) != ours)
        return std::string(installedPolicy) + " is missing or differs from the repository's: run scripts/install-deps";
    return {};
}

// ---- the account ------------------------------------------------------------

TestUser::TestUser() {
    // An account that already exists is reused rather than recreated.
    if (!::getpwnam(name_.c_str()) &&
        runTool({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                 "/usr/sbin/nologin", name_}) != 0) {
        why_ = "useradd " + name_ + " failed";
        return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    // uid 0 is rejected, so `ok()` (uid_ != 0) cannot report root as a usable test account.
    if (!pw || pw->pw_uid == 0) {
        why_ = "no account " + name_;
        return;
    }
    password_ = randomPassword();
    // chpasswd reads "name:password" lines on standard input, so the password never appears in the
    // argument list.
    if (password_.empty() || runTool({"chpasswd"}, name_ + ":" + password_ + "\n") != 0) {
        why_ = "chpasswd failed";
        return;
    }
    // uid_ is set only after every step has worked, so each early return leaves `ok()` false.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

TestUser::~TestUser() {
    // Deletes whatever account has this name when the object ends, whether or not this object
    // created it.
    if (::getpwnam(name_.c_str())) runTool({"userdel", "--force", name_});
}

void TestUser::own(const fs::path& path) const {
    // lchown changes links themselves and does not follow them. If the top path fails, nothing
    // below it is touched.
    if (::lchown(path.c_str(), uid_, gid_) != 0) return;
    std::error_code ec;
    // The walk stops at its first error and does not descend through directory links. Failures on
    // single entries are ignored.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        [[maybe_unused]] int r = ::lchown(it->path().c_str(), uid_, gid_);
}

// ---- a process of the account --------------------------------------------------

UserProcess::UserProcess(const TestUser& user, const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    // Environment and argument arrays are built before fork, so the child only has to call dup2,
    // credential calls and exec.
    std::vector<std::string> envs = environmentWith(env);
    std::vector<std::string> args = argv;
    std::vector<char*> envp = pointers(envs), argp = pointers(args);
    int in[2], out[2], err[2];
    // If any pipe fails, pid_ and all descriptors stay -1 and no child is started.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Exit codes separate failures: 126 means it could not become the user or enter "/", 127
        // means execve failed. execve does no PATH search, so argv[0] must be a path.
        if (!becomeUser(uid, gid) || ::chdir("/") != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
}

// Kills only a child that no wait has reaped yet.
UserProcess::~UserProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_fd_, err_fd_})
        if (fd >= 0) ::close(fd);
}

void UserProcess::send(std::string_view text) {
    if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
}

// Lets the program see end-of-file on its standard input.
void UserProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Reads at most once per stream, up to 4096 bytes each. On a hangup the read returns 0 and nothing
// is appended.
void UserProcess::readSome(int timeoutMs) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) <= 0) return;
    char buf[4096];
    if (p[0].revents) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
    }
    if (p[1].revents) {
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
    }
}

// Each round polls for at most 50 ms. Example: with a limit of 120 ms the waits are 50, 50 and 20
// ms.
bool UserProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (reaped_) return false;
        int status = 0;
        // Once the child has exited, both pipes are read until neither has anything more, and the
        // text is looked for one last time.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            while (drain(out_fd_, out_, 0) || drain(err_fd_, err_, 0)) {
            }
            return out_.find(text) != std::string::npos;
        }
        readSome(static_cast<int>(std::min<long long>(left, 50)));
    }
    return true;
}

// Reads output while it waits, so a child that fills its pipe cannot stall before it exits.
std::optional<int> UserProcess::waitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (!reaped_) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() > deadline) return std::nullopt;
        readSome(20);
    }
    // The `||` keeps looping until neither pipe has data left.
    while (drain(out_fd_, out_, 0) || drain(err_fd_, err_, 0)) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

// ---- the bus and polkitd -----------------------------------------------------------

PrivateSystemBus::PrivateSystemBus(const fs::path& dir) : socket_(dir / "system_bus_socket") {
    // Both polkitd (as its own account) and the test's account connect.
    ::chmod(dir.c_str(), 0755);
    // The dbus config is written next to the socket, in `dir`.
    const fs::path config = dir / "system-bus.conf";
    // The system bus's default policy and the services' own rules; no
    // service directory, so nothing is ever started on demand.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
)";
    // dbus-daemon writes its address and then a newline to the descriptor given by
    // --print-address. Seeing that newline is taken as the sign that the bus is listening.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string configArg = "--config-file=" + config.string();
    const std::string log = (dir / "dbus-daemon.log").string();
    busPid_ = ::fork();
    if (busPid_ == 0) {
        // polkitd leaves when its bus goes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(ready[1], 3);  // dup2 leaves the copy open across exec
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execl(dbusDaemon, "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
                nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string address;
    const auto deadline = Clock::now() + 10s;
    // Polls in 100 ms steps for up to 10 s. A daemon that exits early is reaped here and busPid_
    // becomes -1, which ends the wait.
    while (address.find('\n') == std::string::npos && Clock::now() < deadline)
        if (!drain(ready[0], address, 100) && busPid_ > 0 && ::waitpid(busPid_, nullptr, WNOHANG) == busPid_) {
            busPid_ = -1;
            break;
        }
    ::close(ready[0]);
    // On failure the daemon's log goes into why_, and any daemon still running is stopped, so
    // `ok()` is false afterwards.
    if (address.find('\n') == std::string::npos) {
        why_ = "dbus-daemon did not start: " + readFile(log);
        endChild(busPid_);
    }
}

// polkitd is stopped before the bus it is connected to.
PrivateSystemBus::~PrivateSystemBus() {
    stopPolkit();
    endChild(busPid_);
}

bool PrivateSystemBus::startPolkit() {
    // Returns true if polkitd is already running and false if there is no bus; only in other cases
    // is a new polkitd started.
    if (polkitRuns() || !ok()) return polkitRuns();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> envs = environmentWith({{"DBUS_SYSTEM_BUS_ADDRESS", address()}});
    std::vector<char*> envp = pointers(envs);
    polkitPid_ = ::fork();
    if (polkitPid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execle(polkitd, "polkitd", nullptr, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    polkitOut_ = out[0];
    polkitText_.clear();
    const auto deadline = Clock::now() + 10s;
    // Waits up to 10 s, in 50 ms polls, for polkitd to say it owns its bus name. The text it
    // prints on the way stays in polkitText_.
    while (polkitText_.find("Acquired the name org.freedesktop.PolicyKit1") == std::string::npos) {
        if (Clock::now() > deadline || ::waitpid(polkitPid_, nullptr, WNOHANG) == polkitPid_) {
            // A polkitd reaped by the waitpid above no longer exists, so its pid is dropped before
            // stopPolkit; otherwise stopPolkit would signal a pid that may already be reused.
            if (::kill(polkitPid_, 0) != 0) polkitPid_ = -1;
            stopPolkit();
            return false;
        }
        drain(polkitOut_, polkitText_, 50);
    }
    return true;
}

// After the process is gone, its remaining output is read into polkitText_ so `polkitLog()` can
// still show it.
void PrivateSystemBus::stopPolkit() {
    endChild(polkitPid_);
    if (polkitOut_ >= 0) {
        while (drain(polkitOut_, polkitText_, 0)) {
        }
        ::close(polkitOut_);
        polkitOut_ = -1;
    }
}

// Reads only what is ready now, without waiting. After stopPolkit the descriptor is -1 and the
// saved text is returned unchanged.
std::string PrivateSystemBus::polkitLog() {
    while (drain(polkitOut_, polkitText_, 0)) {
    }
    return polkitText_;
}

// ---- the person's answer as a rule ---------------------------------------------------

PolkitRule::PolkitRule(const TestUser& user, const std::vector<std::string_view>& actions, std::string_view result) {
    // Rules of runs that were killed: the test process named in the file no
    // longer exists.
    std::error_code ec;
    // Example: "00-tolvek-test-4321-2.rules" gives owner 4321 from atoi, which stops at the '-'.
    // The file is removed only when no such process exists.
    for (const auto& entry : fs::directory_iterator(rulesDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(rulePrefix)) continue;
        const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(rulePrefix)));
        if (owner > 0 && !processExists(owner)) fs::remove(entry.path(), ec);
    }

    // Shared by every rule in this process, so two rules made by one test run still get different
    // file names.
    static std::atomic<int> serial{0};
    const std::string stem = rulePrefix + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    file_ = fs::path(rulesDir) / (stem + ".rules");
    std::string list;
    // Example: actions {"a.b", "c.d"} give "\"a.b\", \"c.d\"", a JavaScript array literal for
    // indexOf.
    for (auto a : actions) list += (list.empty() ? "\"" : ", \"") + std::string(a) + "\"";
    const std::string text = "// A tolvek-helper test's answer for its own account; removed when the test ends.\n"
                             "polkit.addRule(function(action, subject) {\n"
                             "    if (subject.user == \"" + user.name() + "\" && [" + list +
                             "].indexOf(action.id) >= 0)\n"
                             "        return polkit.Result." + std::string(result) + ";\n"
                             "});\n";
    // Written beside the folder and moved in, so polkitd never reads half a
    // file.
    const fs::path temp = fs::path(rulesDir).parent_path() / ("." + stem + ".tmp");
    {
        std::ofstream out(temp);
        out << text;
        // If writing fails, ok_ stays false.
        if (!out) return;
    }
    ::chmod(temp.c_str(), 0644);
    ok_ = ::rename(temp.c_str(), file_.c_str()) == 0;
    if (!ok_) ::unlink(temp.c_str());
}

PolkitRule::~PolkitRule() { ::unlink(file_.c_str()); }

// ---- pkttyagent --------------------------------------------------------------------------

TtyAgent::TtyAgent(const TestUser& user, const PrivateSystemBus& bus, pid_t subject, const std::string& lang) {
    // O_NOCTTY stops the master from becoming this test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    int notify[2], status[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) return;
    if (::pipe2(status, O_CLOEXEC) != 0) return;
    ::mkdir("/run/dbus", 0755);

    // LANGUAGE and LC_ALL are emptied, so that LANG alone decides the language of the prompts.
    std::vector<std::string> envs = environmentWith(
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"LANG", lang}, {"LANGUAGE", ""}, {"LC_ALL", ""},
         {"TERM", "dumb"}, {"HOME", "/"}});
    std::vector<std::string> args = {pkttyagent, "--process", std::to_string(subject), "--notify-fd", "3"};
    std::vector<char*> envp = pointers(envs), argp = pointers(args);
    const std::string target = bus.socket().string();
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();

    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(125);
        ::dup2(tty, STDIN_FILENO);
        ::dup2(tty, STDOUT_FILENO);
        ::dup2(tty, STDERR_FILENO);
        ::dup2(notify[1], 3);
        // A namespace of its own in which the standard socket path leads to
        // the private bus; its mounts vanish with the agent.
        const bool ns = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("tmpfs", "/run/dbus", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
                        ::symlink(target.c_str(), standardBusSocket) == 0;
        const char word = ns ? 'n' : 'x';
        // Reported before becoming the user, while the child is still root and able to mount.
        [[maybe_unused]] auto n = ::write(status[1], &word, 1);
        if (!becomeUser(uid, gid)) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(notify[1]);
    ::close(status[1]);
    std::string word;
    // Waits up to 5 s. If the child dies before writing, `word` stays empty and the fallback is
    // tried.
    drain(status[0], word, 5000);
    ::close(status[0]);
    if (word == "n") {
        helperBus_ = true;
    } else {
        // No namespace here: with no system bus on this machine, a link at
        // the standard path for as long as the agent lives.
        struct stat st {};
        // A link is made only when nothing at all is at the standard path, so an existing system
        // bus socket is never replaced. linkMade_ makes sure the destructor removes only a link
        // this object made.
        if (::lstat(standardBusSocket, &st) != 0 && errno == ENOENT &&
            ::symlink(target.c_str(), standardBusSocket) == 0)
            linkMade_ = helperBus_ = true;
    }
    // pkttyagent closes its notify descriptor once polkitd took its
    // registration (or when it ends).
    const auto deadline = Clock::now() + 10s;
    pollfd p{notify[0], POLLIN, 0};
    while (Clock::now() < deadline) {
        // Reading the terminal here keeps the agent from blocking on a full pseudo-terminal while
        // it registers.
        readSome(0);
        if (::poll(&p, 1, 50) > 0) {
            char c;
            // End-of-file on the notify pipe ends the wait; bytes the agent writes there are
            // ignored.
            if (::read(notify[0], &c, 1) <= 0) break;
        }
    }
    ::close(notify[0]);
    // The agent counts as registered when it is still running after the wait, whether the wait
    // ended at end-of-file or after 10 s.
    registered_ = ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

TtyAgent::~TtyAgent() {
    endChild(pid_);
    if (master_ >= 0) ::close(master_);
    // Removes only the link this object made.
    if (linkMade_) ::unlink(standardBusSocket);
}

void TtyAgent::readSome(int timeoutMs) { drain(master_, screen_, timeoutMs); }

// Both phases share one deadline.
bool TtyAgent::waitForPasswordPrompt(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // PAM's prompt, in English or Spanish.
    while (screen_.find("assword: ") == std::string::npos && screen_.find("ontraseña: ") == std::string::npos) {
        if (Clock::now() > deadline) return false;
        readSome(50);
    }
    // The terminal's settings, read through the master side.
    termios t {};
    // The agent's echo setting is read through the master. The loop waits for ECHO to clear,
    // reading the screen in 10 ms steps.
    while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO)) {
        if (Clock::now() > deadline) return false;
        readSome(10);
    }
    return true;
}

// Bytes written to the master reach the agent as keys typed on its terminal.
void TtyAgent::type(std::string_view keys) {
    [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size());
}

}  // namespace tolvek_test
