#include "ClientSocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

TRC_UNIT("1.0");

namespace {

const int CONNECT_ATTEMPTS = 4;
const int FIRST_CONNECT_DELAY = 2;
const int READ_BUFFER_SIZE = 4096;  // one read takes at most 4095 bytes
// A receive buffer grown beyond this for one large message is given back once that message
// has been handed out; up to this size it is kept for the next messages.
const int KEPT_CAPACITY = 64 * 1024;

}  // namespace

// MessageFramer ---------------------------------------------------------------------------

MessageFramer::MessageFramer()
    : buffer(nullptr),
      capacity(0),
      start(0),
      length(0),
      scanned(0),
      limit(DEFAULT_LIMIT),
      skipping(false),
      skippedGt(false),
      discarded(0) {}

MessageFramer::~MessageFramer() {
    free(buffer);
}

void MessageFramer::clear() {
    start = length = scanned = 0;
    skipping = skippedGt = false;
    discarded = 0;
    compact();  // a block grown for a large message goes back
}

void MessageFramer::setLimit(int bytes) {
    if (bytes > 0) limit = bytes;
}

long MessageFramer::takeDiscarded() {
    long size = discarded;
    discarded = 0;
    return size;
}

int MessageFramer::skip(const char* data, int count) {
    for (int i = 0; i < count; ++i) {
        if (data[i] == '\0') continue;  // dropped as everywhere: "> NUL newline" still ends it
        if (skippedGt && data[i] == '\n') {
            skipping = skippedGt = false;
            return i + 1;
        }
        skippedGt = data[i] == '>';
    }
    return count;
}

bool MessageFramer::feed(const char* data, int count) {
    if (data == nullptr || count <= 0) return true;
    if (skipping) {
        int used = skip(data, count);
        data += used;
        count -= used;
        if (count == 0) return true;
    }
    // Move the kept bytes to the front before growing, so the block holds one message or so.
    if (start > 0) {
        memmove(buffer, buffer + start, length - start);
        length -= start;
        start = 0;
    }
    if (count > INT_MAX - length) return false;
    if (length + count > capacity) {
        long wanted = (long)length + count;
        long doubled = (long)capacity * 2;
        long newCapacity = doubled > wanted ? doubled : wanted;
        if (newCapacity > INT_MAX) newCapacity = wanted;
        char* grown = static_cast<char*>(realloc(buffer, newCapacity));
        if (grown == nullptr) return false;
        buffer = grown;
        capacity = (int)newCapacity;
    }
    // NUL bytes are dropped: the runs between them are copied whole.
    const char* end = data + count;
    while (data < end) {
        const char* nul = static_cast<const char*>(memchr(data, '\0', (size_t)(end - data)));
        size_t run = (size_t)((nul != nullptr ? nul : end) - data);
        memcpy(buffer + length, data, run);
        length += (int)run;
        data += run + (nul != nullptr ? 1 : 0);
    }
    return true;
}

void MessageFramer::compact() {
    int kept = length - start;
    if (kept == 0) start = length = 0;
    if (capacity <= KEPT_CAPACITY) return;
    if (kept == 0) {
        free(buffer);
        buffer = nullptr;
        capacity = 0;
        return;
    }
    memmove(buffer, buffer + start, kept);
    start = 0;
    length = kept;
    char* smaller = static_cast<char*>(realloc(buffer, kept));
    if (smaller != nullptr) {
        buffer = smaller;
        capacity = kept;
    }
}

bool MessageFramer::next(PXV::String* message) {
    discarded = 0;
    // Resume one byte before the end of the scanned part: a ">" there may now have its newline.
    int from = start + (scanned > 0 ? scanned - 1 : 0);
    // The first ">" followed by a newline: found through the newlines after `from`.
    for (int j = from + 1; j < length;) {
        const char* lf = static_cast<const char*>(memchr(buffer + j, '\n', (size_t)(length - j)));
        if (lf == nullptr) break;
        int i = (int)(lf - buffer) - 1;
        if (buffer[i] == '>') {
            int size = i + 1 - start;
            if (size > limit) {
                discarded = size;
            } else {
                // feed() dropped every NUL, so the bytes are copied as they are.
                message->setLength(0);
                message->appendBytes(buffer + start, size);
            }
            start = i + 2;
            scanned = 0;
            compact();
            return discarded == 0;
        }
        j = i + 2;
    }
    scanned = length - start;
    if (scanned > limit) {
        // Past the cap and not yet ended: drop what is kept, skip the rest as it arrives.
        discarded = scanned;
        skipping = true;
        skippedGt = buffer[length - 1] == '>';
        start = length;
        scanned = 0;
        compact();
    }
    return false;
}

// ClientSocket ----------------------------------------------------------------------------

ClientSocket::ClientSocket(int port, const char* address)
    : serverAddr(), serverPort(port), ipaddr(address), socketFd(-1), writeLock() {
    TRC_FUNC("ClientSocket::ClientSocket");
    TRC_PRINT(TRC1_DETAIL, "ClientSocket initialized socket for ipaddr %s port %d",
              ipaddr ? ipaddr : "", serverPort);
}

ClientSocket::~ClientSocket() {
    TRC_FUNC("ClientSocket::~ClientSocket");
    closeSocket();
    OSL1_DestroyLock(&writeLock);
}

bool ClientSocket::open() {
    TRC_FUNC("ClientSocket::open");
    memset(&serverAddr, 0, sizeof serverAddr);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_addr.s_addr = inet_addr(ipaddr ? ipaddr : "");
    serverAddr.sin_port = htons((uint16_t)serverPort);

    shutHere.store(false);
    int delay = FIRST_CONNECT_DELAY;
    int lastErrno = 0;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        // Close-on-exec: a child process (the provider runs scripts) must not keep the agent
        // connection open after the provider closes it.
        socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            TRC_ALWAYS("Unable to open TCP socket, errno=%d\n", errno);
            socketFd = -1;
            return TRC_RETURN(false);
        }
        TRC_PRINT(TRC1_DETAIL, "Opened socket %d", socketFd);
        int one = 1;
        if (setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            TRC_PRINT(TRC1_ERROR, "Error setting NODELAY option");
        }
        if (connect(socketFd, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) == 0) {
            TRC_PRINT(TRC1_DETAIL, "Connect successful for socket %d addr %s port %d", socketFd,
                      inet_ntoa(serverAddr.sin_addr), serverPort);
            return TRC_RETURN(true);
        }
        lastErrno = errno;
        TRC_ALWAYS("Unable to connect to TCP socket for port %d, errno=%d - retrying....\n",
                   serverPort, lastErrno);
        OSL1_Sleep(delay);
        delay *= 2;
        ::close(socketFd);
        socketFd = -1;
    }
    TRC_ALWAYS("Unable to connect to TCP socket, errno=%d - retry count exceeded.\n", lastErrno);
    return TRC_RETURN(false);
}

void ClientSocket::closeSocket() {
    if (socketFd != -1) {
        ::close(socketFd);
        socketFd = -1;
    }
}

void ClientSocket::shutdownSocket() {
    if (socketFd == -1) return;
    shutHere.store(true);
    shutdown(socketFd, SHUT_RDWR);
}

bool ClientSocket::write(PXV::String* message) {
    TRC_FUNC("ClientSocket::write");
    const char* data = message ? message->c_str() : nullptr;
    if (data == nullptr) {
        TRC_ALWAYS("socket write error:%d\n", ENOMEM);
        return TRC_RETURN(false);
    }
    size_t remaining = (size_t)message->size();
    const char* cursor = data;
    int error = 0;
    OSL1_GetLock(&writeLock);
    while (remaining > 0) {
        ssize_t sent = send(socketFd, cursor, remaining, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            error = sent < 0 ? errno : EIO;
            break;
        }
        cursor += sent;
        remaining -= (size_t)sent;
    }
    OSL1_ReleaseLock(&writeLock);
    if (error != 0) {
        TRC_ALWAYS("socket write error:%d\n", error);
        return TRC_RETURN(false);
    }
    TRC_DUMP(TRC1_DETAIL, data, (size_t)message->size(), "send on socket %d \n", socketFd);
    return TRC_RETURN(true);
}

namespace {

// The next complete message kept by `framer`, passing over (and tracing) every message that
// it discards on the way for being past the cap. False when none is complete yet.
bool nextMessage(pxv_trace::Scope& trc_scope_, MessageFramer& framer, PXV::String* message) {
    for (;;) {
        if (framer.next(message)) return true;
        long size = framer.takeDiscarded();
        if (size == 0) return false;
        TRC_PRINT(TRC1_ERROR,
                  "Message larger than CP_MAX_MESSAGE_SIZE (%d bytes) discarded after %ld bytes",
                  framer.getLimit(), size);
    }
}

// Whole milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once
// it has passed.
int millisecondsLeft(const struct timespec& deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left =
        (long long)(deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (left <= 0) return 0;
    long long ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Waits until `fd` is readable (or hung up) or the deadline passes. True when a read will not
// block. A signal only shortens one round of the wait.
bool readableBefore(int fd, const struct timespec& deadline) {
    for (;;) {
        struct pollfd one = {fd, POLLIN, 0};
        int ready = poll(&one, 1, millisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports the error
    }
}

}  // namespace

struct timespec ClientSocket::deadlineIn(int milliseconds) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool ClientSocket::receive(PXV::String* message) {
    TRC_FUNC("ClientSocket::receive");
    return TRC_RETURN(receiveUntil(trc_scope_, message, nullptr) == RECEIVED);
}

ClientSocket::ReceiveResult ClientSocket::receiveBefore(PXV::String* message,
                                                        const struct timespec* deadline) {
    TRC_FUNC("ClientSocket::receiveBefore");
    return TRC_RETURN(receiveUntil(trc_scope_, message, deadline));
}

ClientSocket::ReceiveResult ClientSocket::receiveUntil(pxv_trace::Scope& trc_scope_,
                                                       PXV::String* message,
                                                       const struct timespec* deadline) {
    message->setLength(0);
    if (leftover.pending() > 0) {
        TRC_PRINT(TRC1_DETAIL, "Have left over data from previous read, processing that");
        if (nextMessage(trc_scope_, leftover, message)) {
            TRC_PRINT(TRC1_DETAIL,
                      "Left over data contains a complete message, not reading any further "
                      "this time");
            TRC_DUMP(TRC1_DETAIL, message->c_str(), (size_t)message->size(),
                     "receive on socket %d \n", socketFd);
            return RECEIVED;
        }
        TRC_PRINT(TRC1_DETAIL,
                  "Have left over data, but it is not complete.  Will read rest of message");
    }
    // A failed receive keeps nothing of the message it was reading: the next receive starts
    // afresh instead of joining those bytes to whatever comes next.
    char readBuffer[READ_BUFFER_SIZE];
    for (;;) {
        // Without a descriptor there is nothing to wait for: the read fails at once.
        if (deadline != nullptr && socketFd >= 0 && !readableBefore(socketFd, *deadline)) {
            TRC_PRINT(TRC1_DETAIL, "No complete message within the time limit");
            return RECEIVE_TIMED_OUT;
        }
        ssize_t got = recv(socketFd, readBuffer, READ_BUFFER_SIZE - 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && shutHere.load()) {
            TRC_PRINT(TRC1_DETAIL, "socket receive ended: this process closed the connection");
            leftover.clear();
            return RECEIVE_FAILED;
        }
        if (got == 0) {
            TRC_PRINT(TRC1_ERROR, "socket receive returned 0. Peer shutdown.");
            leftover.clear();
            return RECEIVE_FAILED;
        }
        if (got < 0) {
            TRC_PRINT(TRC1_ERROR, "socket receive error: %d", errno);
            leftover.clear();
            return RECEIVE_FAILED;
        }
        if (!leftover.feed(readBuffer, (int)got)) {
            TRC_PRINT(TRC1_ERROR, "socket receive error: %d", ENOMEM);
            leftover.clear();
            return RECEIVE_FAILED;
        }
        if (nextMessage(trc_scope_, leftover, message)) break;
        TRC_PRINT(TRC1_DETAIL, "Did not find newline, continue reading");
    }
    if (leftover.pending() > 0) {
        TRC_PRINT(TRC1_DETAIL,
                  "Have leftover data after a complete message-- saving for next time");
    }
    TRC_DUMP(TRC1_DETAIL, message->c_str(), (size_t)message->size(), "receive on socket %d \n",
             socketFd);
    return RECEIVED;
}
