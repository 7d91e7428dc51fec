// tolvek-hostile: hostile local loads on the agent's port from another
// account of this computer, for the load tests that show the agent serves
// its own account only. Standard C++ and POSIX alone: it links nothing of
// the project.
//
//   tolvek-hostile --uid <uid> --port <port> --origin <origin> <load> [...]
//     Becomes <uid> first (root can), with the group of the same number and
//     no others, and dies with the process that started it. Then runs <load>
//     against 127.0.0.1:<port> until killed. Every request is one the agent
//     would otherwise take: a POST to /v1/rpc with its Host, <origin>,
//     x-tolvek-helper and a JSON body; the 4 MiB body is a heartbeat padded
//     to the largest the agent reads. Loads but `once` report on standard
//     error: "ready" once their first connections are opened, then every
//     second "opened <n> refused <m>", the connections opened in all and
//     those of them the agent answered, closed or reset.
//
//   once
//     One allowed heartbeat, its sending side kept open as a browser's.
//     Prints "answer <n>", a newline, the <n> bytes received before the
//     agent closed (or 10 s passed), a newline, how the connection ended
//     ("closed" by the agent, "reset", "failed: <error>" or "time out"), a
//     newline and "end", and exits: 0, or 3 when it could not connect.
//   drip-heads <n>
//     <n> connections, each dripping the head of a 4 MiB body a byte every
//     50 ms.
//   paced-body <rate>
//     One connection at a time sending a whole 4 MiB body at <rate> bytes a
//     second.
//   stalled-bodies <n> <sent>
//     <n> connections, each sending the head of a 4 MiB body and its first
//     <sent> bytes at once, then nothing.
//   A connection answered, closed or reset is opened again at once.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 4194304;  // the largest JSON body the agent reads

// Each report in one write, whole.
void say(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Another account's process as the agent can see it. A change of
// credentials clears the death signal, so it is asked for after, and the
// test may have ended in between.
void becomeAccount(uid_t uid, pid_t parent) {
    if (uid != ::geteuid()) {
        const gid_t gid = uid;
        const char* failed = ::setgroups(0, nullptr) != 0      ? "setgroups"
                             : ::setresgid(gid, gid, gid) != 0 ? "setresgid"
                             : ::setresuid(uid, uid, uid) != 0 ? "setresuid"
                                                               : nullptr;
        if (failed) {
            say("tolvek-hostile: " + std::string(failed) + " " + std::to_string(uid) + ": " + std::strerror(errno) +
                "\n");
            std::exit(2);
        }
        if (::getuid() != uid || ::geteuid() != uid) {
            say("tolvek-hostile: still uid " + std::to_string(::getuid()) + "/" + std::to_string(::geteuid()) +
                " after setresuid " + std::to_string(uid) + "\n");
            std::exit(2);
        }
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    // Over a thousand connections at once.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

std::string call(std::uint16_t port, const std::string& origin, const std::string& body) {
    return "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
           "\r\nx-tolvek-helper: 1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string largeBody() {
    const std::string start = R"({"method":"heartbeat","args":[")", end = R"("]})";
    return start + std::string(kMaxBody - start.size() - end.size(), 'x') + end;
}

// A connection under way, or -1: out of descriptors, or refused at once.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) return fd;
    ::close(fd);
    return -1;
}

int once(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return 3;
    const auto deadline = Clock::now() + 10s;
    auto left = [&] {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(ms, 0));
    };
    pollfd connecting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&connecting, 1, left()) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return 3;
    std::size_t sent = 0;
    std::string answer, ended = "time out";
    char buffer[65536];
    while (left() > 0) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, left()) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size();  // its answer may still come
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                ended = "closed";
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                ended = errno == ECONNRESET ? "reset" : "failed: " + std::string(std::strerror(errno));
                break;
            }
        }
    }
    ::close(fd);
    say("answer " + std::to_string(answer.size()) + "\n" + answer + "\n" + ended + "\nend\n");
    return 0;
}

// What each of a load's connections sends of the request: `atOnce` bytes
// as soon as it is connected, then `perSecond` more a second, up to `upTo`.
// What is due grows at each 10 ms tick of the load's clock, so that a fast
// pace, or many slow ones, are sent in pieces a tick rather than a few bytes
// at every turn.
struct Load {
    std::size_t connections, atOnce, perSecond, upTo;
};

[[noreturn]] void run(std::uint16_t port, const std::string& request, const Load& load) {
    struct Connection {
        int fd = -1;
        std::size_t sent = 0;
        std::optional<std::int64_t> connected;  // at this tick
    };
    const auto start = Clock::now();
    auto tick = [&](Clock::time_point t) -> std::int64_t { return (t - start) / 10ms; };
    auto due = [&](const Connection& c, Clock::time_point now) -> std::size_t {
        if (!c.connected) return 0;
        const double more = double(load.perSecond) * double(tick(now) - *c.connected) / 100;
        return static_cast<std::size_t>(std::min(double(load.upTo), double(load.atOnce) + more));
    };
    std::vector<Connection> connections;
    std::vector<pollfd> polled;  // as many as are open: poll takes no more than the descriptor limit
    std::uint64_t opened = 0, refused = 0;
    bool ready = false;
    auto openFrom = start, reportAt = start + 1s;
    for (;;) {
        auto now = Clock::now();
        // A socket that cannot be made is tried again on a later turn.
        while (connections.size() < load.connections && now >= openFrom) {
            const int fd = connectTo(port);
            if (fd < 0) {
                openFrom = now + 10ms;
                break;
            }
            connections.push_back({fd, 0, std::nullopt});
            ++opened;
        }
        if (!ready && connections.size() == load.connections) {
            say("ready\n");
            ready = true;
        }
        polled.clear();
        for (const Connection& c : connections) {
            const bool writing = !c.connected || c.sent < due(c, now);
            polled.push_back({c.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        }
        const auto nextTick = start + (tick(now) + 1) * 10ms;
        ::poll(polled.data(), polled.size(), int(std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count()));
        now = Clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const short r = polled[i].revents;
            bool over = r & (POLLIN | POLLHUP | POLLERR);
            if (!over && (r & POLLOUT)) {
                if (!c.connected) c.connected = tick(now);
                if (const std::size_t to = due(c, now); c.sent < to) {
                    const ssize_t n = ::send(c.fd, request.data() + c.sent, to - c.sent, MSG_NOSIGNAL);
                    if (n > 0) c.sent += static_cast<std::size_t>(n);
                    over = n < 0 && errno != EAGAIN && errno != EINTR;
                }
            }
            if (over) {
                ::close(c.fd);
                c.fd = -1;
                ++refused;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        if (now >= reportAt) {
            say("opened " + std::to_string(opened) + " refused " + std::to_string(refused) + "\n");
            reportAt += 1s;
        }
    }
}

[[noreturn]] void usage() {
    say("uso: tolvek-hostile --uid <uid> --port <puerto> --origin <origen> once | drip-heads <n> | "
        "paced-body <bytes-por-segundo> | stalled-bodies <n> <enviados>\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = ::getppid();
    std::optional<uid_t> uid;
    std::optional<std::uint16_t> port;
    std::optional<std::string> origin;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--uid")
            uid = number<uid_t>(argv[i + 1]);
        else if (flag == "--port")
            port = number<std::uint16_t>(argv[i + 1]);
        else if (flag == "--origin")
            origin = argv[i + 1];
        else
            break;
    }
    if (!uid || !port || *port == 0 || !origin || i >= argc) usage();
    const std::string_view load = argv[i];
    std::vector<std::size_t> args;
    for (int j = i + 1; j < argc; ++j) {
        const auto n = number<std::size_t>(argv[j]);
        if (!n) usage();
        args.push_back(*n);
    }
    const bool known = (load == "once" && args.empty()) || (load == "drip-heads" && args.size() == 1 && args[0] > 0) ||
                       (load == "paced-body" && args.size() == 1 && args[0] > 0) ||
                       (load == "stalled-bodies" && args.size() == 2 && args[0] > 0 && args[1] <= kMaxBody);
    if (!known) usage();

    becomeAccount(*uid, parent);
    if (load == "once") return once(*port, call(*port, *origin, R"({"method":"heartbeat","args":[0,null]})"));
    const std::string request = call(*port, *origin, largeBody());
    const std::size_t head = request.find("\r\n\r\n") + 4;
    if (load == "drip-heads") run(*port, request, {args[0], 1, 20, head});
    if (load == "paced-body") run(*port, request, {1, 0, args[0], request.size()});
    run(*port, request, {args[0], head + args[1], 0, head + args[1]});
}
