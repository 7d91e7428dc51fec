/*
 * Builds raw HTTP/1.1 requests, sends them over loopback sockets, reads until the server closes
 * and splits the bytes into status, headers and body. Alongside are temporary folders, scoped
 * environment variables, a per-thread file-system uid switch that sets socket ownership, a reader
 * for one incoming request, and spawned children whose standard error runs through a pipe into a
 * buffer. A client call goes through httpRequest, then exchange, which chains connectLoopback,
 * sendAll, an optional half-close, readUntilClosed and parseAnswer. readSome, waitForError and
 * waitExit share err_, which only grows; once waitExit has reaped the child, later calls return
 * the stored status.
 */
#include "TolvekHelper/tests/support/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// The process's current environment, which Child copies so that a spawned program inherits every
// variable not overridden or unset.
extern char** environ;

namespace tolvek::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    // mkdtemp rewrites the trailing six X's in place with a unique suffix and creates the folder
    // with mode 0700, so the buffer must be writable.
    std::string tmpl = (fs::temp_directory_path() / "tolvek-helper-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full access to the top folder again so remove_all can list and delete its
    // entries; the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

EnvVariable::EnvVariable(const char* name, const std::string& value) : name_(name) {
    // Records whether the variable existed and its old text, so the destructor knows whether to
    // restore a value or remove one it added.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

EnvVariable::~EnvVariable() {
    if (had_) {
        ::setenv(name_, old_.c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, read back by getsockname; the socket is closed
    // before returning, so the port is only known free at that moment.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// SOCK_CLOEXEC keeps the listener out of spawned children; the caller's flags are ORed into the
// socket type.
LoopbackListener::LoopbackListener(int flags) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address has port 0, so bind takes a kernel-chosen port. Any failing step leaves
    // fd_ at -1 and port_ at 0, the state callers test for.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Splits at the first blank line. Without one, only raw is filled: status stays 0, with no headers
// and no body.
HttpAnswer parseAnswer(std::string raw) {
    HttpAnswer a;
    a.raw = raw;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::string head = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    // The `<=` bound also handles the last header line, which has no CRLF; e then equals the
    // head's size, and pos goes past it to end the loop.
    while (pos <= head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        if (first) {
            // The status is the three characters after "HTTP/1.1 ". In "HTTP/1.1 200 OK",
            // positions 9 to 11 give 200. A status line of 12 characters or fewer leaves status 0.
            if (line.size() > 12) a.status = std::atoi(line.substr(9, 3).c_str());
            first = false;
        } else {
            a.headerLines.push_back(line);
            std::size_t c = line.find(':');
            std::string name = line.substr(0, c);
            std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            // The value starts two characters after the colon, which skips ": ". A repeated name
            // overwrites the earlier value in the map, while headerLines keeps every line.
            a.headers[name] = line.substr(c + 2);
        }
        pos = e + 2;
    }
    return a;
}

}  // namespace

// The file-system uid is the calling thread's own (the C library does not
// pass it on to the other threads), and -1 changes nothing but reads it.
SocketsOwnedBy::SocketsOwnedBy(uid_t uid)
    : previous_(static_cast<uid_t>(::setfsuid(uid))), ok_(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid) {}

// Puts back the value the first setfsuid returned, which was the thread's uid before the
// constructor ran.
SocketsOwnedBy::~SocketsOwnedBy() { ::setfsuid(previous_); }

int connectLoopback(std::uint16_t port, LoopbackSocket socket) {
    const bool dualStack = socket == LoopbackSocket::v4Mapped;
    const int fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool connected = false;
    if (dualStack) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        const int no = 0;  // dual-stack whatever the machine's default
        connected = ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr) == 1 &&
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Only boundToLo sets SO_BINDTODEVICE; the length 3 counts the terminating NUL of "lo".
        connected = (socket != LoopbackSocket::boundToLo ||
                     ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0) &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Any failed step closes the descriptor, so the caller gets either a connected socket or -1.
    if (!connected) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// test. EINTR retries. A zero return also counts as failure, so the loop cannot spin.
bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One deadline covers the whole read, so poll gets only what is left. With a 10000 ms limit and
// 9990 ms spent, the next poll waits at most 10 ms. A timeout, a poll or recv error, or end of
// stream all return what has arrived so far.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

HttpAnswer exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                    AfterRequest after, LoopbackSocket socket) {
    const int fd = connectLoopback(port, socket);
    // A failed connection gives a default answer: status 0 and empty fields.
    if (fd < 0) return {};
    sendAll(fd, request);  // the server may answer before reading everything
    // Half-closing tells the server the request is complete while still letting the answer come
    // in.
    if (after == AfterRequest::shutDown) ::shutdown(fd, SHUT_WR);
    std::string raw = readUntilClosed(fd, limit);
    ::close(fd);
    return parseAnswer(std::move(raw));
}

std::string httpRequest(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string r = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    // Without a body no Content-Length is added, so the request is the head alone.
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const std::vector<std::string>& unset) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // The name is the text before the first '='. An inherited entry is dropped when env sets
        // that name again or unset lists it, so the child gets the new value instead.
        std::string name = s.substr(0, s.find('='));
        bool replaced = std::ranges::any_of(env, [&](const auto& kv) { return kv.first == name; }) ||
                        std::ranges::find(unset, name) != unset.end();
        if (!replaced) envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // envp and args point into envs and argCopy, which live until posix_spawn has returned.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    // Both ends are close-on-exec. The dup2 file action still gives the child a standard error
    // without that flag, while the originals close at exec.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    // posix_spawn does not search PATH, so args[0] must be a path. On failure pid_ stays -1, and
    // the read end then only sees end of file.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    errFd_ = pipefd[0];
}

Child::~Child() {
    // Only a child not yet reaped is killed and waited for, since after reaping its pid may belong
    // to another process.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
}

// Reads one chunk of at most 4096 bytes when poll reports data. A timeout, error or end of file
// leaves err_ unchanged.
void Child::readSome(int timeoutMs) {
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
}

bool Child::waitForError(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Waits in slices of at most 200 ms so the text and deadline are checked often. With 450
        // ms left and a silent child, the waits go 200, 200, then 50.
        readSome(static_cast<int>(std::min<long long>(left, 200)));
    }
    return true;
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
    // Already reaped: waitpid would only fail until the limit passed.
    if (reaped_) return exitStatus_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // readSome(0) takes anything already waiting; the loop below then reads until end of
            // file or an error.
            readSome(0);
            while (true) {  // drain what is left of standard error
                char buf[4096];
                ssize_t n = ::read(errFd_, buf, sizeof buf);
                if (n <= 0) break;
                err_.append(buf, static_cast<std::size_t>(n));
            }
            // Only a normal exit sets the status. A death by signal leaves exitStatus_ empty, and
            // later calls return that through the early return.
            if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
            return exitStatus_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Between checks, standard error is read for up to 20 ms, so a child writing much cannot
        // fill the pipe and stall before it exits.
        readSome(20);
    }
}

std::optional<ReadRequest> readRequest(int fd, std::chrono::seconds limit) {
    // SO_RCVTIMEO applies to each recv, not to the whole request. A recv that gets nothing for
    // `limit` fails, and the function returns nothing.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[8192];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Both spellings are 16 characters, so p + 16 lands on the number, and stoul stops at the CR.
    // The lower-case spelling is searched second, so it wins when both occur.
    for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto p = got.find(name); p != std::string::npos) length = std::stoul(got.substr(p + 16));
    // Bytes read past the blank line are already the start of the body.
    ReadRequest r{got.substr(0, end + 4), got.substr(end + 4)};
    while (r.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

std::string withoutKeysLine(const std::string& error) {
    const std::string prefix = "tolvek-helper: claves del dispositivo en ";
    std::string out = error;
    // The prefix counts only at the start of a line. Its whole line, newline included, is removed,
    // or everything after it when no newline follows. Only the first such line goes.
    if (auto at = out.find(prefix); at != std::string::npos && (at == 0 || out[at - 1] == '\n')) {
        auto end = out.find('\n', at);
        out.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return out;
}

}  // namespace tolvek::test
