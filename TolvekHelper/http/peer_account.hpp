#pragma once
// Whose process is at the other end of a connection the listener accepted.
// Every account of the computer reaches 127.0.0.1, and the agent serves the
// account it runs as and no other: another account's process (a second
// family member's, or something running in it) must neither be answered
// like the owner's page nor hold anything the page needs. The kernel knows
// the account that made each local TCP socket a process holds (what `ss -e`
// shows); this is the check peer credentials give a Unix socket. A client's
// socket may be IPv4, or IPv6 reaching 127.0.0.1 as ::ffff:127.0.0.1 (a
// dual-stack socket, as Java's and .NET's are by default), and may be bound
// to the loopback device.

#include <sys/types.h>

#include <cstdint>

namespace tolvek {

class PeerAccount {
public:
    enum class Is : std::uint8_t {
        own,      // the account the agent runs as
        another,  // any other, root included
        unknown,  // not a loopback TCP peer the kernel could name, or one
                  // no process holds any more (closed before it was asked)
    };

    // `own` is the account served.
    explicit PeerAccount(uid_t own);
    ~PeerAccount();
    PeerAccount(const PeerAccount&) = delete;
    PeerAccount& operator=(const PeerAccount&) = delete;

    // The account of the client's socket of `connection`, asked of the
    // kernel once, never waiting: its answer is ready when the question has
    // been sent.
    Is of(int connection);
    // Whether `connection` is served: its client is of the agent's own
    // account. The first whose account cannot be known is said in the log,
    // once: where the kernel cannot name accounts, every connection is
    // refused. So is the first of another account's, once too.
    bool serves(int connection);

private:
    const uid_t own_;
    const int diag_;  // a sock_diag netlink socket, made once
    // The loopback device's index, or 0 when it has none: the kernel's
    // lookup finds a socket bound to a device only when asked with that
    // device, and finds unbound ones with any.
    const unsigned loopback_;
    std::uint32_t sequence_ = 0;
    bool toldUnknown_ = false, toldAnother_ = false;
};

}  // namespace tolvek
