/*
 * Plays the remote end of a TCP connection for tests: it listens on a port, records what the peer
 * sends and sends scripted bytes back. A background thread polls a wake pipe, the listening socket
 * and one current connection, while the test's threads send, wait and query. One mutex guards the
 * state both sides share, and a condition variable announces the changes that waiting calls look
 * for. To close something, a test sets a request flag, writes to the pipe and waits until the
 * background thread has cleared the flag.
 */
#include "support/TestAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cpci_test {

namespace {

// Sends all bytes; a signal or a short send does not end it. False on a real failure.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default end
        // the whole test process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The thread starts last, since it uses the pipe and the listener from its first round. If either
// fails, the error is kept and no thread runs.
TestAgent::TestAgent(int receiveBufferBytes, int port) {
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        listenError_ = errno;
        return;
    }
    if (!listener_.listen(port, receiveBufferBytes)) {
        listenError_ = listener_.lastError();
        return;
    }
    port_ = listener_.port();
    thread_ = std::thread(&TestAgent::run, this);
}

// The order matters: set the flag, wake the thread out of poll, join it, and only then close the
// descriptors it was using. After a failed construction there is no thread to join.
TestAgent::~TestAgent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (connFd_ >= 0) ::close(connFd_);
    listener_.close();
    for (int fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
    }
}

// The byte stays in the pipe until read, so a wake that comes just before poll starts is not lost.
void TestAgent::wake() {
    char byte = 1;
    if (wakePipe_[1] >= 0) {
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
}

// The background thread: accepts connections and reads from the current one. Only this
// thread closes the connection and the listening socket, so a descriptor is never closed
// while poll watches it.
void TestAgent::run() {
    for (;;) {
        pollfd fds[3];
        int count = 0;
        // Positions in fds vary: the connection is at 2 while listening and at 1 otherwise. -1
        // means not polled this round.
        int listenAt = -1;
        int connAt = -1;
        {
            // The lock covers only requests and the choice of descriptors. It is released before
            // poll, which may block without limit while tests need the mutex.
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (closeConnRequested_) {
                if (connFd_ >= 0) ::close(connFd_);
                connFd_ = -1;
                peerClosed_ = false;
                closeConnRequested_ = false;
                changed_.notify_all();
            }
            if (closeListenRequested_) {
                listener_.close();
                closeListenRequested_ = false;
                changed_.notify_all();
            }
            fds[count++] = {wakePipe_[0], POLLIN, 0};
            if (listener_.listening()) {
                listenAt = count;
                fds[count++] = {listener_.fd(), POLLIN, 0};
            }
            // A paused connection leaves its data in the kernel, so the peer's sends can fill up
            // and block. One closed by the peer stays readable, and polling it would make this
            // loop spin.
            if (connFd_ >= 0 && !paused_ && !peerClosed_) {
                connAt = count;
                fds[count++] = {connFd_, POLLIN, 0};
            }
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            ssize_t ignored = ::read(wakePipe_[0], buf, sizeof buf);
            (void)ignored;
        }
        if (listenAt >= 0 && (fds[listenAt].revents & POLLIN)) acceptOne();
        // Any event counts, not just POLLIN: a reset or hangup also has to reach recv to be
        // recorded.
        if (connAt >= 0 && fds[connAt].revents != 0) readSome();
    }
}

void TestAgent::acceptOne() {
    int fd = listener_.acceptOne();
    if (fd < 0) return;
    // The scripted sends block while the provider does not read, as a test expects.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one connection is current; a new one replaces the old and starts with the peer not
    // closed.
    if (connFd_ >= 0) ::close(connFd_);
    connFd_ = fd;
    peerClosed_ = false;
    ++connections_;
    changed_.notify_all();
}

// recv runs without the lock, which is possible because only this thread changes connFd_ while it
// runs.
void TestAgent::readSome() {
    char buf[65536];
    ssize_t n = ::recv(connFd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // End of stream and a real error both count as closed by the peer. The descriptor stays open,
    // so waitForConnection still succeeds.
    if (n <= 0) {
        peerClosed_ = true;
    } else {
        received_.append(buf, static_cast<std::size_t>(n));
        // Lines may span reads: "ab\ncd" and then "ef\n" give "ab" and "cdef". The newline is
        // dropped; a '\r' before it is kept.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines_.push_back(partialLine_);
                partialLine_.clear();
            } else {
                partialLine_.push_back(buf[i]);
            }
        }
    }
    changed_.notify_all();
}

bool TestAgent::waitForConnection(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return connFd_ >= 0; });
}

// Counts connections accepted so far, not simultaneous ones: a count of 2 waits for a reconnect.
bool TestAgent::waitForConnections(int count, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [this, count] { return connections_ >= count && connFd_ >= 0; });
}

int TestAgent::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Counts all lines received so far, including those nextLine has already returned.
bool TestAgent::waitForLines(std::size_t n, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this, n] { return lines_.size() >= n; });
}

// Moves a cursor and removes nothing, so lines() still returns every line. A timeout leaves the
// cursor where it was.
std::optional<std::string> TestAgent::nextLine(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return lines_.size() > nextLine_; })) {
        return std::nullopt;
    }
    return lines_[nextLine_++];
}

std::vector<std::string> TestAgent::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string TestAgent::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool TestAgent::send(const std::string& bytes) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A duplicate keeps the connection usable here even if the background thread
        // replaces it meanwhile.
        fd = connFd_ >= 0 ? ::fcntl(connFd_, F_DUPFD_CLOEXEC, 0) : -1;
    }
    if (fd < 0) return false;
    // Sent without the lock, so the background thread can go on reading while this blocks on a
    // full socket.
    bool ok = sendAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    return ok;
}

// Each piece looks up the current connection anew. The pause falls only between pieces.
bool TestAgent::sendPieces(const std::vector<std::string>& pieces, Millis pause) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        if (!send(pieces[i])) return false;
    }
    return true;
}

// Cuts are offsets from the start of bytes, in ascending order; one that would make an empty piece
// or lies beyond the end is skipped. "abcdef" with cuts 2, 2, 4, 9 gives "ab", "cd", "ef".
bool TestAgent::sendCut(const std::string& bytes, const std::vector<std::size_t>& cuts,
                        Millis pause) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size()) continue;
        pieces.push_back(bytes.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(bytes.substr(from));
    return sendPieces(pieces, pause);
}

void TestAgent::pauseReading(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    // The thread may be in poll with the old set of descriptors; waking it makes it choose again.
    wake();
}

void TestAgent::closeConnection() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (connFd_ < 0) return;
    closeConnRequested_ = true;
    wake();
    // Waiting releases the mutex, which the background thread needs to carry out the request.
    changed_.wait(lock, [this] { return !closeConnRequested_ || stopping_; });
}

// Closes only the listening socket; a connection already accepted stays usable.
void TestAgent::stopListening() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!listener_.listening()) return;
    closeListenRequested_ = true;
    wake();
    changed_.wait(lock, [this] { return !closeListenRequested_ || stopping_; });
}

// The close is noticed by reading, so it goes unseen while reading is paused.
bool TestAgent::waitForPeerClose(Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return peerClosed_; });
}

}  // namespace cpci_test
