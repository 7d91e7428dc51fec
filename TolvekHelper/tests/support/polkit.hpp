#pragma once
// The real polkit daemon for a test, and what stands in for the person in
// front of it. Everything here needs root (the processes under test do not
// run as root: they run as `TestUser`), and each piece stops or removes
// only what it made itself.
//
// - `TestUser`: an unprivileged account with a fresh random password.
// - `PrivateSystemBus`: dbus-daemon with the system bus's policy on a socket
//   in a temporary folder (nothing is started on demand), and
//   /usr/lib/polkit-1/polkitd on it, started and stopped here only.
// - `PolkitRule`: a rule file of the test's own in /etc/polkit-1/rules.d,
//   scoped to the test's account and actions: the person's answer.
// - `TtyAgent`: the real pkttyagent for one process, on a pseudo-terminal,
//   into which the test types as a person at a text console would.
// - `UserProcess`: a program run as the test's account.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek_test {

// Why the real-daemon tests cannot run on this machine (empty: they can):
// not root, or polkitd, pkttyagent, dbus-daemon or the agent's installed
// actions missing or stale (scripts/install-deps installs them).
std::string polkitTestsBlocked(const std::filesystem::path& policyInRepository);
// True when they cannot run only because this is not root.
bool polkitTestsNeedRoot();

class TestUser {
public:
    static constexpr const char* accountName = "tolvek-test-owner";

    // Makes the system account when missing (no home, no login shell) and
    // gives it a fresh random password; `ok()` tells whether that worked.
    TestUser();
    // Removes the account again.
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool ok() const { return uid_ != 0; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& password() const { return password_; }
    // Hands `path` and everything below it to the account.
    void own(const std::filesystem::path& path) const;

private:
    std::string name_ = accountName;
    std::string password_;
    std::string why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A program run as `user`, its standard input, output and error on pipes;
// `env` is added to (or replaces in) this process's environment.
class UserProcess {
public:
    UserProcess(const TestUser& user, const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& env);
    ~UserProcess();  // SIGKILL when it still runs
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send(std::string_view text);
    void closeInput();
    // Reads until standard output holds `text` or the limit passes.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
    // Waits for its exit status; nothing when the limit passed or a signal
    // ended it. Reads both outputs to their end.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    const std::string& output() const { return out_; }
    const std::string& error() const { return err_; }

private:
    void readSome(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    bool reaped_ = false;
    std::string out_, err_;
};

class PrivateSystemBus {
public:
    // The bus's socket and configuration go into `dir` (which must exist);
    // polkitd is not started yet.
    explicit PrivateSystemBus(const std::filesystem::path& dir);
    ~PrivateSystemBus();  // polkitd first, then the bus
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ok() const { return busPid_ > 0; }
    const std::string& why() const { return why_; }
    // For DBUS_SYSTEM_BUS_ADDRESS.
    std::string address() const { return "unix:path=" + socket_.string(); }
    const std::filesystem::path& socket() const { return socket_; }

    // Starts polkitd and waits until it owns its name; it reads its rules
    // and actions now. False (with its output in `polkitLog()`) when it
    // does not come up in time.
    bool startPolkit();
    void stopPolkit();
    bool polkitRuns() const { return polkitPid_ > 0; }
    std::string polkitLog();

private:
    std::filesystem::path socket_;
    std::string why_;
    pid_t busPid_ = -1;
    pid_t polkitPid_ = -1;
    int polkitOut_ = -1;
    std::string polkitText_;
};

// polkit.Result.<result> ("YES", "NO", "AUTH_SELF") for `user` and exactly
// `actions`, nothing for anyone or anything else. polkitd reads it at its
// next start. Removed when the object ends; files of earlier runs that were
// killed before they could remove theirs are removed on construction.
class PolkitRule {
public:
    PolkitRule(const TestUser& user, const std::vector<std::string_view>& actions, std::string_view result);
    ~PolkitRule();
    PolkitRule(const PolkitRule&) = delete;
    PolkitRule& operator=(const PolkitRule&) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path file_;
    bool ok_ = false;
};

// pkttyagent for process `subject`, run as `user` with LANG=`lang` on a
// pseudo-terminal. Its password helper (setuid root, clean environment)
// only ever talks to the standard system-bus socket; so that it reaches
// the private bus, the agent runs in a mount namespace of its own in which
// that path leads to the private socket, or, where no namespace can be made
// and no system bus runs, a link is put there for the agent's lifetime.
class TtyAgent {
public:
    TtyAgent(const TestUser& user, const PrivateSystemBus& bus, pid_t subject, const std::string& lang);
    ~TtyAgent();
    TtyAgent(const TtyAgent&) = delete;
    TtyAgent& operator=(const TtyAgent&) = delete;

    // Registered with polkitd for the subject.
    bool ok() const { return registered_; }
    // Whether a correct password can reach polkitd (see above); when false
    // only refusals can be tested through this agent.
    bool passwordReachesDaemon() const { return helperBus_; }
    // What the terminal showed so far.
    const std::string& screen() const { return screen_; }
    // Waits until the agent asks for the password and reads it: the prompt
    // is shown and echo is off. Keys typed earlier could be thrown away by
    // the agent as it switches echo off.
    bool waitForPasswordPrompt(std::chrono::milliseconds limit);
    // Keys typed at the terminal.
    void type(std::string_view keys);

private:
    void readSome(int timeoutMs);
    pid_t pid_ = -1;
    int master_ = -1;
    bool registered_ = false;
    bool helperBus_ = false;
    bool linkMade_ = false;
    std::string screen_;
};

}  // namespace tolvek_test
