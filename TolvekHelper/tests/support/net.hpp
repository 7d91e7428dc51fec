#pragma once
// Shared by the helper's tests: temporary folders, environment variables
// set for a while, raw HTTP exchanges over real sockets, and child processes
// of the helper program.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets a variable of this process's environment (a bus address, a test
// switch) for the object's life, then puts back what was there.
class EnvVariable {
public:
    EnvVariable(const char* name, const std::string& value);
    ~EnvVariable();
    EnvVariable(const EnvVariable&) = delete;
    EnvVariable& operator=(const EnvVariable&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

// A TCP socket listening on 127.0.0.1 on a port the kernel picked (`flags`
// as for socket(), SOCK_NONBLOCK say), closed when the object goes. Its
// descriptor is -1 when none could be made.
class LoopbackListener {
public:
    explicit LoopbackListener(int flags = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct HttpAnswer {
    int status = 0;
    std::vector<std::string> headerLines;        // as sent, in order
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;
};

// While it lives, the sockets this thread makes belong to account `uid`, as
// if a process of that account had made them: the kernel takes a socket's
// owner from the file-system uid of the thread that makes it, and the agent
// serves only its own account's. Changing it needs root; `ok()` says whether
// it took (always, for this process's own account).
class SocketsOwnedBy {
public:
    explicit SocketsOwnedBy(uid_t uid);
    ~SocketsOwnedBy();
    SocketsOwnedBy(const SocketsOwnedBy&) = delete;
    SocketsOwnedBy& operator=(const SocketsOwnedBy&) = delete;
    bool ok() const { return ok_; }

private:
    uid_t previous_;
    bool ok_;
};

// How a client's socket reaches 127.0.0.1: IPv4; IPv6 to ::ffff:127.0.0.1,
// as a dual-stack socket does (Java's and .NET's by default); or IPv4 bound
// to the loopback device.
enum class LoopbackSocket { ipv4, v4Mapped, boundToLo };

// A connection to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port, LoopbackSocket socket = LoopbackSocket::ipv4);
// Sends all of `text`; false when the peer stopped taking it (no SIGPIPE).
bool sendAll(int fd, std::string_view text);
// Everything the peer sends until it closes, or until `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit);

// How a client leaves its connection once the request is sent: its sending
// side closed (a request cut short ends there), or open, as a browser keeps
// it until the answer has come (a closed one tells the server it has gone).
enum class AfterRequest { shutDown, keepOpen };

// Sends the bytes to 127.0.0.1:port, closes its sending side unless told
// otherwise, reads until the server closes (at most `limit`), and parses the
// answer.
HttpAnswer exchange(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                    AfterRequest after = AfterRequest::shutDown, LoopbackSocket socket = LoopbackSocket::ipv4);

// A request with the given method, path, headers and body (Content-Length
// added when the body is not empty).
std::string httpRequest(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "");

// One request read from a connected socket: everything up to the end of
// its headers, and its body as long as Content-Length says. Nothing when the
// peer closes first or sends nothing for `limit`.
struct ReadRequest {
    std::string head;
    std::string body;
};
std::optional<ReadRequest> readRequest(int fd, std::chrono::seconds limit);

// The program's standard error without the secure store's line naming where
// the device keys live (the TPM or software, depending on the machine).
std::string withoutKeysLine(const std::string& error);

// A child process with its standard error captured.
class Child {
public:
    // Runs `argv` with `env` added to (or, with an empty value and unset=true,
    // removed from) this process's environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
          const std::vector<std::string>& unset = {});
    ~Child();  // ends the child (SIGKILL) if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads standard error until it contains `text` or the limit passes.
    bool waitForError(const std::string& text, std::chrono::milliseconds limit);
    // Waits for the exit status (nothing when the limit passed or it was a signal).
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    const std::string& error() const { return err_; }
    pid_t pid() const { return pid_; }
    // Whether waitExit has seen it end (its pid may then belong to another).
    bool ended() const { return reaped_; }

private:
    void readSome(int timeoutMs);
    pid_t pid_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    std::optional<int> exitStatus_;  // once reaped
    std::string err_;
};

}  // namespace tolvek::test
