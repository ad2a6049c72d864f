// One provider connection: non-blocking reads into the decoder, queued writes, and the
// blocking waits built on them.
#include "agent_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process_group.h"  // monotonicMs

namespace cpci_agent {

namespace {

const std::size_t kReadBlock = 64 * 1024;

// The time left until `deadline` for poll: -1 without a deadline, 0 once it passed.
int pollWait(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - procutil::monotonicMs();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

AgentConnection::AgentConnection(int fd, std::size_t cap, const DecodeOptions& options)
    : fd_(fd), decoder_(cap, options) {
    if (fd_ >= 0) {
        int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

AgentConnection::~AgentConnection() {
    close();
}

void AgentConnection::closeWith(const std::string& reason) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (reason_.empty()) reason_ = reason;
    std::string().swap(out_);
    sent_ = 0;
}

void AgentConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string().swap(out_);
    sent_ = 0;
}

void AgentConnection::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool AgentConnection::readAvailable() {
    if (fd_ < 0) return false;
    char buffer[kReadBlock];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            received_ += static_cast<std::size_t>(n);
            if (!decoder_.feed(buffer, static_cast<std::size_t>(n))) {
                closeWith(decoder_.reason());
                return false;
            }
            continue;
        }
        if (n == 0) {
            peerClosed_ = true;
            decoder_.finish();
            closeWith(decoder_.failed() ? decoder_.reason() : "the provider closed the connection");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        int error = errno;
        if (error == ECONNRESET) peerClosed_ = true;
        decoder_.finish();
        closeWith(std::string("cannot read from the provider: ") + strerror(error));
        return false;
    }
}

bool AgentConnection::flush() {
    if (fd_ < 0) return false;
    while (sent_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        int error = n < 0 ? errno : EIO;
        closeWith(std::string("cannot send to the provider: ") + strerror(error));
        return false;
    }
    out_.clear();
    sent_ = 0;
    return true;
}

bool AgentConnection::queue(const std::string& bytes) {
    if (fd_ < 0) return false;
    out_ += bytes;
    return flush();
}

bool AgentConnection::send(const std::string& bytes, int64_t deadlineMs) {
    timedOut_ = false;
    if (!queue(bytes)) return false;
    while (wantsWrite()) {
        int wait = pollWait(deadlineMs);
        if (wait == 0) {
            timedOut_ = true;
            return false;
        }
        pollfd p = {fd_, POLLOUT, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
            closeWith(std::string("cannot wait for the provider: ") + strerror(errno));
            return false;
        }
        if (!flush()) return false;
    }
    return true;
}

AgentConnection::Wait AgentConnection::waitMessage(Received* out, int64_t deadlineMs) {
    timedOut_ = false;
    for (;;) {
        if (next(out)) return Wait::Message;
        if (fd_ < 0) return Wait::Closed;
        int wait = pollWait(deadlineMs);
        pollfd p = {fd_, static_cast<short>(POLLIN | (wantsWrite() ? POLLOUT : 0)), 0};
        int ready = wait == 0 ? 0 : ::poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) {
            closeWith(std::string("cannot wait for the provider: ") + strerror(errno));
            return Wait::Closed;
        }
        if (ready > 0 && (p.revents & POLLOUT) != 0) flush();
        if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readAvailable();
            continue;
        }
        if (ready == 0 && pollWait(deadlineMs) == 0) {
            timedOut_ = true;
            return Wait::TimedOut;
        }
    }
}

}  // namespace cpci_agent
