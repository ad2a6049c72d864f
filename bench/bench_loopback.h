// Loopback TCP plumbing shared by the socket benchmarks: a listener, blocking line reads, a
// draining reader thread that counts what arrives, and a client-library connection with the
// provider's three groups registered.
#ifndef CPCI_BENCH_LOOPBACK_H_
#define CPCI_BENCH_LOOPBACK_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cpci.h"
#include "gm_cycle.h"

namespace cpci_bench {

inline void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on an ephemeral port of 127.0.0.1; fd -1 on failure.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int acceptOne() const {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) setNoDelay(c);
        return c;
    }
    int connectTo() const {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
        if (c >= 0) setNoDelay(c);
        return c;
    }

    int fd = -1;
    int port = 0;
};

inline bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}
inline bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Blocking reads of newline-ended lines from one descriptor.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its newline; false at end of stream or on error.
    bool readLine(std::string* line) {
        for (;;) {
            size_t nl = pending_.find('\n', scanned_);
            if (nl != std::string::npos) {
                line->assign(pending_, 0, nl);
                pending_.erase(0, nl + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = pending_.size();
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending_.append(chunk, (size_t)n);
        }
    }

  private:
    int fd_;
    std::string pending_;
    size_t scanned_ = 0;
};

// Reads and discards everything arriving on `fd` in a thread of its own, counting the bytes
// and the newlines; the size of the last complete line (newline included) is kept.
class Drain {
  public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // True once `n` newlines have arrived in all; false when the stream ended before.
    bool waitLines(long n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return lines_ >= n || ended_; });
        return lines_ >= n;
    }
    long lastLineBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastLine_;
    }

  private:
    void run() {
        static thread_local char chunk[1 << 16];
        long current = 0;
        for (;;) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            long newLines = 0;
            long last = -1;
            for (const char* p = chunk;
                 (p = static_cast<const char*>(memchr(p, '\n', (size_t)(chunk + n - p)))) !=
                 nullptr;
                 ++p) {
                long upTo = p - chunk + 1;
                last = current + upTo;
                current = -upTo;
                newLines++;
            }
            current += n;
            if (newLines > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_ += newLines;
                lastLine_ = last;
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long lines_ = 0;
    long lastLine_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// An open client-library connection to a listener of this process, with the provider's three
// groups registered. agentFd is the agent's end; the registration line waits on it unread.
class LibrarySession {
  public:
    LibrarySession() {
        if (listener_.fd < 0) return;
        cp_setPort(listener_.port);
        if (cp_OpenConnection() != CP_OK) return;
        agentFd = listener_.acceptOne();
        cp_RegisterAttrGroup("Epoch", 1, gm_handle_epoch);
        cp_RegisterAttrGroup("Epoch_All", 1, gm_handle_epoch_all);
        cp_RegisterAttrGroup("Packet_References", 1, gm_handle_pkt_refs);
        ok = agentFd >= 0 && cp_RegistrationComplete() == CP_OK;
    }
    ~LibrarySession() {
        cp_CloseConnection();
        if (agentFd >= 0) close(agentFd);
    }
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    bool ok = false;
    int agentFd = -1;

  private:
    Listener listener_;
};

inline std::string dataRequestLine(const std::string& id) {
    return "<dataRequest id=\"" + id +
           "\" requestStartedID=\"1\"><attrGroup name=\"Epoch_All\"/>"
           "</dataRequest>\n";
}

}  // namespace cpci_bench

#endif  // CPCI_BENCH_LOOPBACK_H_
