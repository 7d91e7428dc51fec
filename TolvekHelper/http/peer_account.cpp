#include "TolvekHelper/http/peer_account.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TolvekHelper/shell/config.hpp"

namespace tolvek {

namespace {

// Whether the kernel's answer is about the socket asked for. The kernel
// answers in the socket's own family: a dual-stack client's is IPv6, its
// addresses the IPv4 ones asked for, v4-mapped.
bool isTheSocketAsked(const inet_diag_msg& m, const inet_diag_sockid& asked) {
    if (m.id.idiag_sport != asked.idiag_sport || m.id.idiag_dport != asked.idiag_dport) return false;
    auto mapped = [](const __be32* address, __be32 v4) {
        return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) && address[3] == v4;
    };
    if (m.idiag_family == AF_INET)
        return m.id.idiag_src[0] == asked.idiag_src[0] && m.id.idiag_dst[0] == asked.idiag_dst[0];
    return m.idiag_family == AF_INET6 && mapped(m.id.idiag_src, asked.idiag_src[0]) &&
           mapped(m.id.idiag_dst, asked.idiag_dst[0]);
}

}  // namespace

PeerAccount::PeerAccount(uid_t own)
    : own_(own),
      diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)),
      loopback_(::if_nametoindex("lo")) {}

PeerAccount::~PeerAccount() {
    if (diag_ >= 0) ::close(diag_);
}

PeerAccount::Is PeerAccount::of(int connection) {
    sockaddr_in peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    if (diag_ < 0 || ::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET)
        return Is::unknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses: no dump
    ask.header.nlmsg_seq = ++sequence_;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // The client's socket: its own end is our peer, and its peer our end.
    inet_diag_sockid& id = ask.request.id;
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = local.sin_addr.s_addr;
    id.idiag_if = loopback_;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag_, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return Is::unknown;
    // The kernel has answered by the time the question is sent; an answer
    // left from an earlier question is passed over.
    alignas(nlmsghdr) char answer[8192];
    for (int read = 0; read < 4; ++read) {
        const ssize_t n = ::recv(diag_, answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Is::unknown;
        // Its messages, each aligned; one that claims more than came ends it.
        std::size_t left = static_cast<std::size_t>(n);
        for (const char* at = answer; left >= sizeof(nlmsghdr);) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
            const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
            at += step;
            left -= step;
            if (h->nlmsg_seq != sequence_) continue;
            // An error (no such socket any more) or anything unexpected.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Is::unknown;
            const auto* m = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
            if (!isTheSocketAsked(*m, id)) return Is::unknown;
            // A socket with no inode is no process's: its client closed it
            // before it was asked, and the kernel may name such a socket
            // root's whoever made it.
            if (m->idiag_inode == 0) return Is::unknown;
            return m->idiag_uid == own_ ? Is::own : Is::another;
        }
    }
    return Is::unknown;
}

bool PeerAccount::serves(int connection) {
    const Is is = of(connection);
    if (is == Is::unknown && !toldUnknown_) {
        toldUnknown_ = true;
        logLine("no se puede saber de qué cuenta es una conexión local: se rechaza, como las de otras cuentas");
    }
    if (is == Is::another && !toldAnother_) {
        toldAnother_ = true;
        logLine("una conexión local es de otra cuenta: se rechaza, como todas las de otras cuentas");
    }
    return is == Is::own;
}

}  // namespace tolvek
