// The loopback listener: a non-blocking listening socket and its accepts.
#include "agent_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process_group.h"  // monotonicMs

namespace cpci_agent {

AgentListener::~AgentListener() {
    close();
}

void AgentListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

bool AgentListener::listen(int port, int receiveBufferBytes) {
    close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBufferBytes > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (port < 0 || port > 65535 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error_ = port < 0 || port > 65535 ? EINVAL : errno;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
    error_ = 0;
    return true;
}

int AgentListener::acceptOne() {
    if (fd_ < 0) {
        error_ = EBADF;
        return -1;
    }
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // Each message is one short line: it should leave at once.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (errno == EINTR) continue;
        // A connection that was reset while it waited is gone; the next may be fine.
        if (errno == ECONNABORTED) continue;
        error_ = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

int AgentListener::acceptWait(int64_t timeoutMs) {
    int64_t deadline = timeoutMs < 0 ? -1 : procutil::monotonicMs() + timeoutMs;
    for (;;) {
        int fd = acceptOne();
        if (fd >= 0 || error_ != EAGAIN) return fd;
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - procutil::monotonicMs();
            if (left <= 0) {
                error_ = ETIMEDOUT;
                return -1;
            }
            wait = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
            error_ = errno;
            return -1;
        }
    }
}

}  // namespace cpci_agent
