// Feeds arbitrary bytes, cut at arbitrary points, through the framing of the agent's byte
// stream, and checks the messages against a plain model: drop every NUL byte, then every ">"
// directly followed by a newline ends a message (the text up to and including the ">"), and
// the bytes after the last one stay pending. A message whose text is longer than the cap is
// dropped instead, and so is a pending tail longer than the cap.
//
// Two paths per input: MessageFramer fed piece by piece, draining messages after every piece;
// and ClientSocket::receive on a real loopback connection whose peer sends the same pieces with
// one send each and then shuts down, so that receive meets every read cut the kernel makes.
//
// Input: the first byte gives the number of cut seeds (0-7, its low 3 bits) and the cap (its
// upper 5 bits: 0 for the default cap, else 4 bytes per unit, so 4-124); the seed bytes give
// the piece sizes (1-64, used in turn); the rest is the stream.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientSocket.h"
#include "String.h"

namespace {

const size_t kMaxStream = 1 << 16;  // stays well inside the loopback socket buffers

struct Model {
    std::vector<std::string> messages;
    size_t pending = 0;
    int discarded = 0;  // messages dropped for their size, a long pending tail included
};

Model frame(const std::string& stream, int limit) {
    std::string text;
    for (char c : stream) {
        if (c != '\0') text += c;
    }
    Model m;
    size_t start = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '>' && text[i + 1] == '\n') {
            if (i + 1 - start > (size_t)limit) {
                ++m.discarded;
            } else {
                m.messages.push_back(text.substr(start, i + 1 - start));
            }
            start = i + 2;
            ++i;
        }
    }
    m.pending = text.size() - start;
    if (m.pending > (size_t)limit) {
        ++m.discarded;
        m.pending = 0;
    }
    return m;
}

std::vector<std::string> cut(const std::string& stream, const std::vector<size_t>& sizes) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        size_t n = sizes.empty() ? stream.size() : sizes[k % sizes.size()];
        pieces.push_back(stream.substr(at, n));
        at += n;
    }
    return pieces;
}

void checkFramer(const std::vector<std::string>& pieces, const Model& expected, int limit) {
    MessageFramer framer;
    framer.setLimit(limit);
    PXV::String message(64);
    std::vector<std::string> got;
    int discarded = 0;
    for (const std::string& piece : pieces) {
        if (!framer.feed(piece.data(), (int)piece.size())) abort();
        for (;;) {
            if (framer.next(&message)) {
                if (message.c_str() == nullptr) abort();
                got.emplace_back(message.c_str(), (size_t)message.size());
            } else if (long size = framer.takeDiscarded()) {
                if (size <= limit) abort();
                ++discarded;
            } else {
                break;
            }
        }
        // Never more than the cap kept of a message that has not ended.
        if (framer.pending() > limit) abort();
    }
    if (got != expected.messages) abort();
    if ((size_t)framer.pending() != expected.pending) abort();
    if (discarded != expected.discarded) abort();
}

int listenFd = -1;
int listenPort = 0;

bool listenOnce() {
    if (listenFd >= 0) return true;
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd, 4) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return false;
    }
    listenPort = ntohs(a.sin_port);
    return true;
}

// A failure of the harness itself, not of the code under test: say which call failed.
[[noreturn]] void die(const char* what) {
    fprintf(stderr, "fuzz_framing harness: %s failed: %s\n", what, strerror(errno));
    abort();
}

// Port of the local or remote end of a connected socket, or -1.
int portOf(int fd, bool local) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    sockaddr* p = reinterpret_cast<sockaddr*>(&a);
    if ((local ? getsockname(fd, p, &len) : getpeername(fd, p, &len)) != 0) return -1;
    return ntohs(a.sin_port);
}

// Accepts the connection made by `clientFd`. Any other process on the machine may connect to
// the listening port meanwhile (a test probing for a free port, say); such connections are
// closed and skipped instead of being taken for ours.
int acceptOwn(int clientFd) {
    int ours = portOf(clientFd, true);
    for (int tries = 0; tries < 16; ++tries) {
        int peer = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return -1;
        if (portOf(peer, false) == ours) return peer;
        close(peer);
    }
    return -1;
}

// One piece, whole: a send may be cut short by a signal.
bool sendAll(int fd, const std::string& piece) {
    size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void checkReceive(const std::vector<std::string>& pieces, const Model& expected, int limit) {
    if (!listenOnce()) abort();
    ClientSocket socket(listenPort, "127.0.0.1");
    socket.setMessageLimit(limit);
    if (!socket.open()) abort();
    int peer = acceptOwn(socket.getSocketFd());
    if (peer < 0) die("accept");
    for (const std::string& piece : pieces) {
        if (!sendAll(peer, piece)) die("send");
    }
    shutdown(peer, SHUT_WR);
    PXV::String message(64);
    std::vector<std::string> got;
    while (socket.receive(&message)) {
        if (message.c_str() == nullptr) abort();
        got.emplace_back(message.c_str(), (size_t)message.size());
    }
    close(peer);
    if (got != expected.messages) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PXV_TRACE", "none", 1);  // every input ends with a traced peer shutdown
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t seeds = data[0] % 8;
    int limit = data[0] / 8 == 0 ? MessageFramer::DEFAULT_LIMIT : data[0] / 8 * 4;
    if (size < 1 + seeds) return 0;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < seeds; ++i) sizes.push_back(1 + data[1 + i] % 64);
    std::string stream(reinterpret_cast<const char*>(data) + 1 + seeds, size - 1 - seeds);
    if (stream.size() > kMaxStream) stream.resize(kMaxStream);
    Model expected = frame(stream, limit);
    std::vector<std::string> pieces = cut(stream, sizes);
    checkFramer(pieces, expected, limit);
    checkReceive(pieces, expected, limit);
    return 0;
}
