// The listener and a connection on real loopback sockets: accepting, reading in the poll-loop
// way and the blocking way, queued writes, and every way a connection closes.
#include "agent_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent_listener.h"
#include "process_group.h"

namespace cpci_agent {
namespace {

// A provider's end: a plain blocking socket connected to the listener.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

int64_t in(int64_t ms) {
    return procutil::monotonicMs() + ms;
}

const std::string kRegistration =
    "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"G\" ver=\"1\"/></attrGroupList>"
    "</cpciRegister>\n";

// A listener and one accepted connection with its provider end.
struct Pair {
    AgentListener listener;
    int provider = -1;
    std::unique_ptr<AgentConnection> agent;

    explicit Pair(std::size_t cap = kDefaultMessageCap) {
        EXPECT_TRUE(listener.listen());
        provider = connectTo(listener.port());
        EXPECT_GE(provider, 0);
        int fd = listener.acceptWait(10000);
        EXPECT_GE(fd, 0);
        agent.reset(new AgentConnection(fd, cap));
    }
    ~Pair() {
        if (provider >= 0) close(provider);
    }
};

TEST(AgentListener, ListensOnAnEphemeralPortAndAcceptsWithoutBlocking) {
    AgentListener listener;
    EXPECT_FALSE(listener.listening());
    EXPECT_EQ(listener.acceptOne(), -1);
    ASSERT_TRUE(listener.listen());
    EXPECT_GT(listener.port(), 0);
    EXPECT_TRUE(fcntl(listener.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(listener.acceptOne(), -1);
    EXPECT_EQ(listener.lastError(), EAGAIN);
    EXPECT_EQ(listener.acceptWait(50), -1);
    EXPECT_EQ(listener.lastError(), ETIMEDOUT);
    int provider = connectTo(listener.port());
    ASSERT_GE(provider, 0);
    int fd = listener.acceptWait(10000);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    close(provider);
    listener.close();
    EXPECT_FALSE(listener.listening());
    EXPECT_EQ(listener.port(), 0);
}

TEST(AgentListener, AGivenPortInUseIsRefused) {
    AgentListener first, second;
    ASSERT_TRUE(first.listen());
    EXPECT_FALSE(second.listen(first.port()));
    EXPECT_EQ(second.lastError(), EADDRINUSE);
    EXPECT_FALSE(second.listening());
    EXPECT_FALSE(second.listen(70000));
    EXPECT_EQ(second.lastError(), EINVAL);
    int port = first.port();
    first.close();
    EXPECT_TRUE(second.listen(port));
    EXPECT_EQ(second.port(), port);
}

TEST(AgentConnection, ReadsInThePollLoopWay) {
    Pair p;
    EXPECT_TRUE(p.agent->readAvailable());  // nothing there: no block, still open
    Received r;
    EXPECT_FALSE(p.agent->next(&r));
    sendAll(p.provider, kRegistration.substr(0, 20));
    ASSERT_EQ(p.agent->waitMessage(&r, in(100)), AgentConnection::Wait::TimedOut);
    EXPECT_TRUE(p.agent->timedOut());
    sendAll(p.provider, kRegistration.substr(20) + "<bad/>\n");
    ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Message);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message.kind, ProviderMessage::Registration);
    ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Message);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(p.agent->receivedBytes(), kRegistration.size() + 7);
}

TEST(AgentConnection, SendsAndQueues) {
    Pair p;
    ASSERT_TRUE(p.agent->send("<shutdown/>\n", in(10000)));
    EXPECT_EQ(readLine(p.provider), "<shutdown/>");
    // A provider that does not read: the queue holds what the socket does not take.
    std::string big(8 << 20, 'x');
    big += '\n';
    EXPECT_TRUE(p.agent->queue(big));
    EXPECT_TRUE(p.agent->wantsWrite());
    EXPECT_GT(p.agent->queuedBytes(), 0u);
    EXPECT_FALSE(p.agent->send("", in(100)));
    EXPECT_TRUE(p.agent->timedOut());
    EXPECT_TRUE(p.agent->open());
    // The provider reads: the rest goes out as the socket takes it.
    std::string line;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(p.provider, buffer, sizeof buffer, 0)) > 0) {
            line.append(buffer, static_cast<std::size_t>(n));
            if (line.back() == '\n') break;
        }
    });
    EXPECT_TRUE(p.agent->send("", in(30000)));
    reader.join();
    EXPECT_EQ(line, big);
    EXPECT_FALSE(p.agent->wantsWrite());
}

TEST(AgentConnection, ClosesWithItsReason) {
    {
        Pair p;
        sendAll(p.provider, kRegistration);
        close(p.provider);
        p.provider = -1;
        Received r;
        // The message before the close comes first.
        ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Message);
        ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Closed);
        EXPECT_TRUE(p.agent->peerClosed());
        EXPECT_EQ(p.agent->closeReason(), "the provider closed the connection");
        EXPECT_EQ(p.agent->fd(), -1);
        EXPECT_FALSE(p.agent->send("<shutdown/>\n"));
    }
    {
        Pair p;
        sendAll(p.provider, "<pureEvent>");
        close(p.provider);
        p.provider = -1;
        Received r;
        ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Closed);
        EXPECT_EQ(p.agent->closeReason(),
                  "the provider closed the connection in the middle of a message");
    }
    {
        const std::size_t cap = kRegistration.size();
        Pair p(cap);
        sendAll(p.provider, kRegistration + std::string(cap + 1, 'x'));
        Received r;
        ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Message);
        ASSERT_EQ(p.agent->waitMessage(&r, in(10000)), AgentConnection::Wait::Closed);
        EXPECT_FALSE(p.agent->peerClosed());
        EXPECT_EQ(p.agent->closeReason(), "a message longer than " + std::to_string(cap) +
                                              " bytes (the cap): the connection is closed");
        char c;
        EXPECT_EQ(recv(p.provider, &c, 1, 0), 0);  // the provider sees the close
    }
    {
        Pair p;
        p.agent->close();
        EXPECT_FALSE(p.agent->open());
        EXPECT_EQ(p.agent->closeReason(), "");
        char c;
        EXPECT_EQ(recv(p.provider, &c, 1, 0), 0);
    }
}

TEST(AgentConnection, AWriteToAClosedPeerFailsWithoutASignal) {
    Pair p;
    close(p.provider);
    p.provider = -1;
    bool ok = true;
    for (int i = 0; i < 100 && ok; i++) ok = p.agent->send(std::string(65536, 'y'), in(10000));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(p.agent->open());
    EXPECT_NE(p.agent->closeReason().find("cannot send to the provider"), std::string::npos)
        << p.agent->closeReason();
}

}  // namespace
}  // namespace cpci_agent
