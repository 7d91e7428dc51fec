#include "TolvekHelper/tests/support/trickle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// True when the peer has closed its end (or reset it).
bool peerGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

}  // namespace

TrickleStorage::TrickleStorage(Shape shape) : shape_(shape) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("trickle listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TrickleStorage::~TrickleStorage() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

bool TrickleStorage::waitForRequests(int n, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (requests_ < n) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void TrickleStorage::serve() {
    std::vector<std::thread> answers;
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answers.emplace_back([this, c] {
            answer(c);
            ::close(c);
        });
    }
    for (auto& t : answers) t.join();
}

void TrickleStorage::answer(int c) {
    if (!readRequest(c, 5s)) return;
    ++requests_;
    std::string head = "HTTP/1.1 200 Slow\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n";
    head += shape_.declaredLength ? "Content-Length: " + std::to_string(*shape_.declaredLength) + "\r\n\r\n"
                                  : std::string("Transfer-Encoding: chunked\r\n\r\n");
    if (!sendAll(c, head)) return;
    const auto until = Clock::now() + shape_.limit;
    std::uint64_t sent = 0;
    while (!stop_ && Clock::now() < until && (!shape_.declaredLength || sent < *shape_.declaredLength)) {
        std::this_thread::sleep_for(shape_.every);
        if (peerGone(c)) {
            ++dropped_;
            return;
        }
        if (!sendAll(c, shape_.declaredLength ? std::string("z") : std::string("1\r\nz\r\n"))) {
            ++dropped_;
            return;
        }
        ++sent;
    }
}

}  // namespace tolvek::test
