// The socket transport: framing of the agent's byte stream (fed in every cut, without a
// socket), connecting with retries, receiving over a real loopback connection, and writing
// whole messages through signals, short sends and a closed peer.

#include "ClientSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "support/RefusingPort.h"

namespace {

using core_test::TraceCapture;
using cpci_test::TestAgent;

struct FramingCase {
    const char* name;
    std::string stream;
    std::vector<std::string> messages;  // complete messages, in order
    int pendingAfter;                   // bytes kept at the end
};

const std::vector<FramingCase>& framingCases() {
    static const std::vector<FramingCase> cases = {
        {"one message", "<a/>\n", {"<a/>"}, 0},
        {"two messages", "<a/>\n<b x=\"1\"/>\n", {"<a/>", "<b x=\"1\"/>"}, 0},
        {"newline not after > does not end", "a>b\nc>\n", {"a>b\nc>"}, 0},
        {"> without newline does not end", "<a>x</a>", {}, 8},
        {"incomplete tail kept", "<a/>\n<b", {"<a/>"}, 2},
        {"bare terminator", ">\n", {">"}, 0},
        {"newline first", "\n<a/>\n", {"\n<a/>"}, 0},
        {"double >", "<a>>\n", {"<a>>"}, 0},
        {"terminators back to back", ">\n>\n", {">", ">"}, 0},
        {"NUL bytes dropped", std::string("<a\0/>\n<b/>\0\n", 12), {"<a/>", "<b/>"}, 0},
        {"empty stream", "", {}, 0},
    };
    return cases;
}

// Feeds the stream in the given pieces, taking every message that becomes complete.
std::vector<std::string> frame(MessageFramer& framer, const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    PXV::String message(8);
    for (const auto& piece : pieces) {
        EXPECT_TRUE(framer.feed(piece.data(), (int)piece.size()));
        while (framer.next(&message)) out.emplace_back(message.c_str(), message.size());
    }
    return out;
}

TEST(MessageFramer, EveryCaseWholeAndCutAtEveryByte) {
    for (const auto& c : framingCases()) {
        SCOPED_TRACE(c.name);
        {
            MessageFramer framer;
            EXPECT_EQ(frame(framer, {c.stream}), c.messages);
            EXPECT_EQ(framer.pending(), c.pendingAfter);
        }
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            MessageFramer framer;
            EXPECT_EQ(frame(framer, {c.stream.substr(0, cut), c.stream.substr(cut)}), c.messages);
            EXPECT_EQ(framer.pending(), c.pendingAfter);
        }
        MessageFramer bytewise;
        std::vector<std::string> bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        EXPECT_EQ(frame(bytewise, bytes), c.messages);
        EXPECT_EQ(bytewise.pending(), c.pendingAfter);
    }
}

TEST(MessageFramer, EveryPairOfCuts) {
    const std::string stream = "<x a=\"1\">y</x>\n<z/>\n>\n";
    const std::vector<std::string> expected = {"<x a=\"1\">y</x>", "<z/>", ">"};
    for (size_t i = 1; i < stream.size(); ++i) {
        for (size_t j = i + 1; j < stream.size(); ++j) {
            MessageFramer framer;
            auto got =
                frame(framer, {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
            ASSERT_EQ(got, expected) << "cuts " << i << "," << j;
            EXPECT_EQ(framer.pending(), 0);
        }
    }
}

TEST(MessageFramer, MessagesOfEveryLengthAroundTheCapacityOfTheTarget) {
    // One target string takes message after message, shorter and longer than its block: each
    // comes out whole, and the block grows as appending the message to the emptied string
    // grows it.
    MessageFramer framer;
    PXV::String message(8);
    PXV::String appended(8);
    for (int length = 1; length <= 40; ++length) {
        std::string text = "<" + std::string(length - 1, 'k');
        text.back() = '>';  // a single byte is the > itself
        ASSERT_TRUE(framer.feed((text + "\n").data(), length + 1));
        ASSERT_TRUE(framer.next(&message)) << length;
        EXPECT_EQ(std::string(message.c_str(), message.size()), text) << length;
        EXPECT_EQ(strlen(message.c_str()), text.size()) << length;
        appended.setLength(0);
        appended.append(text.c_str(), length);
        EXPECT_EQ(message.getCapacity(), appended.getCapacity()) << length;
    }
}

TEST(MessageFramer, NextWithoutCompleteMessageChangesNothing) {
    MessageFramer framer;
    PXV::String message("keep");
    EXPECT_FALSE(framer.next(&message));
    ASSERT_TRUE(framer.feed("<a>", 3));
    EXPECT_FALSE(framer.next(&message));
    EXPECT_STREQ(message.c_str(), "keep");
    EXPECT_EQ(framer.pending(), 3);
    framer.clear();
    EXPECT_EQ(framer.pending(), 0);
}

TEST(MessageFramer, LargeMessageInSmallPieces) {
    std::string body(100000, 'v');
    std::string stream = "<a v=\"" + body + "\"/>\n";
    MessageFramer framer;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < stream.size(); at += 4095) pieces.push_back(stream.substr(at, 4095));
    auto got = frame(framer, pieces);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], stream.substr(0, stream.size() - 1));
}

// The size cap ---------------------------------------------------------------------------

struct CapCase {
    const char* name;
    std::string stream;
    std::vector<std::string> messages;  // handed out, in order
    int discarded;                      // messages dropped for their size
};

// Framing with a cap of 8 bytes of text.
const std::vector<CapCase>& capCases() {
    static const std::vector<CapCase> cases = {
        {"at the cap", "<abcdef>\n", {"<abcdef>"}, 0},
        {"one past the cap", "<abcdefg>\n<b/>\n", {"<b/>"}, 1},
        {"long then short", "<abcdefghijklmnop/>\n<a/>\n", {"<a/>"}, 1},
        {"newline not after > does not end it", "<abcdefghij\n>x>\n<b/>\n", {"<b/>"}, 1},
        {"NUL between > and newline", std::string("<abcdefghij>\0\n<b/>\n", 20), {"<b/>"}, 1},
        {"two long in a row", "<abcdefghij>\n<klmnopqrst>\n<c/>\n", {"<c/>"}, 2},
        {"short, long, short", "<a/>\n<abcdefghij>\n<c/>\n", {"<a/>", "<c/>"}, 1},
        {"long without end", "<abcdefghijklmnop", {}, 1},
    };
    return cases;
}

// Like frame(), with the discards counted: after a discard the framer is asked again.
std::vector<std::string> frameCapped(MessageFramer& framer, const std::vector<std::string>& pieces,
                                     int* discarded) {
    std::vector<std::string> out;
    PXV::String message(8);
    for (const auto& piece : pieces) {
        EXPECT_TRUE(framer.feed(piece.data(), (int)piece.size()));
        for (;;) {
            if (framer.next(&message)) {
                out.emplace_back(message.c_str(), message.size());
            } else if (long size = framer.takeDiscarded()) {
                EXPECT_GT(size, framer.getLimit());
                ++*discarded;
            } else {
                break;
            }
        }
        EXPECT_LE(framer.pending(), framer.getLimit());
    }
    return out;
}

TEST(MessageFramerCap, EveryCaseWholeAndCutAtEveryByte) {
    for (const auto& c : capCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> splits = {{c.stream}};
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            splits.push_back({c.stream.substr(0, cut), c.stream.substr(cut)});
        }
        std::vector<std::string> bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        splits.push_back(bytes);
        for (size_t i = 0; i < splits.size(); ++i) {
            SCOPED_TRACE("split " + std::to_string(i));
            MessageFramer framer;
            framer.setLimit(8);
            int discarded = 0;
            EXPECT_EQ(frameCapped(framer, splits[i], &discarded), c.messages);
            EXPECT_EQ(discarded, c.discarded);
            EXPECT_EQ(framer.pending(), 0);
        }
    }
}

TEST(MessageFramerCap, DefaultAndInvalidLimits) {
    MessageFramer framer;
    EXPECT_EQ(framer.getLimit(), 64 * 1024 * 1024);
    framer.setLimit(0);
    framer.setLimit(-5);
    EXPECT_EQ(framer.getLimit(), 64 * 1024 * 1024);
    framer.setLimit(100);
    EXPECT_EQ(framer.getLimit(), 100);
}

// A message arriving in reads of 4095 bytes is dropped as soon as it passes the cap, and the
// rest of it costs no memory: the buffer never holds much more than the cap.
TEST(MessageFramerCap, LongMessageIsNeverKeptWhole) {
    MessageFramer framer;
    framer.setLimit(10000);
    std::string stream = "<a v=\"" + std::string(1 << 20, 'v') + "\"/>\n<b/>\n";
    int discarded = 0;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += 4095) {
        auto part = frameCapped(framer, {stream.substr(at, 4095)}, &discarded);
        got.insert(got.end(), part.begin(), part.end());
        EXPECT_LE(framer.getCapacity(), 2 * (10000 + 4095));
    }
    EXPECT_EQ(got, std::vector<std::string>{"<b/>"});
    EXPECT_EQ(discarded, 1);
}

// After a message far larger than usual the buffer goes back to holding no block; one of
// ordinary size keeps its block for the next messages.
TEST(MessageFramerCap, BufferShrinksAfterALargeMessage) {
    MessageFramer framer;
    PXV::String message(8);
    std::string large = "<a v=\"" + std::string(1 << 20, 'v') + "\"/>\n";
    for (size_t at = 0; at < large.size(); at += 4095) {
        std::string piece = large.substr(at, 4095);
        ASSERT_TRUE(framer.feed(piece.data(), (int)piece.size()));
        if (at + 4095 < large.size()) {
            EXPECT_FALSE(framer.next(&message));
        }
    }
    EXPECT_GT(framer.getCapacity(), 1 << 20);
    ASSERT_TRUE(framer.next(&message));
    EXPECT_EQ(message.size(), (int)large.size() - 1);
    EXPECT_EQ(framer.getCapacity(), 0);
    // The same with the start of the next message in the last read: only that part stays.
    ASSERT_TRUE(framer.feed(large.data(), (int)large.size()));
    ASSERT_TRUE(framer.feed("<b", 2));
    ASSERT_TRUE(framer.next(&message));
    EXPECT_EQ(framer.pending(), 2);
    EXPECT_EQ(framer.getCapacity(), 2);
    ASSERT_TRUE(framer.feed("/>\n", 3));
    ASSERT_TRUE(framer.next(&message));
    EXPECT_STREQ(message.c_str(), "<b/>");
    // Ordinary messages keep the block.
    ASSERT_TRUE(framer.feed("<c/>\n", 5));
    ASSERT_TRUE(framer.next(&message));
    EXPECT_GT(framer.getCapacity(), 0);
}

// Receiving over a real connection -------------------------------------------------------

// A client socket connected to a test agent whose receive buffer holds `AgentBufferBytes`
// (0: the system's default).
template <int AgentBufferBytes>
class ConnectedSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent.listening());
        ASSERT_TRUE(socket.open());
        ASSERT_TRUE(agent.waitForConnection());
    }
    std::string receive() {
        PXV::String message(256);
        if (!socket.receive(&message)) return "<failed>";
        return std::string(message.c_str(), message.size());
    }
    TestAgent agent{AgentBufferBytes};
    ClientSocket socket{agent.port(), "127.0.0.1"};
};

using SocketTest = ConnectedSocket<0>;

// True once `needle` occurs `count` times in the trace, false when it does not within 30 s. A
// test that sends a message in pieces waits for the receiver's trace of one read before it
// sends the next piece, so that each piece comes in a read of its own however slow the
// machine is.
bool waitForTrace(const TraceCapture& trace, const std::string& needle, int count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (trace.count(needle) < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const char kReadOnWithoutMessage[] = "Did not find newline, continue reading";

TEST_F(SocketTest, TwoMessagesInOneSendSecondComesFromKeptBytes) {
    TraceCapture trace;
    ASSERT_TRUE(agent.send("<a/>\n<b/>\n"));
    EXPECT_EQ(receive(), "<a/>");
    EXPECT_EQ(trace.count("Have leftover data after a complete message-- saving for next time"), 1);
    agent.closeConnection();  // the second message must not need a read
    EXPECT_EQ(receive(), "<b/>");
    EXPECT_EQ(trace.count(
                  "Left over data contains a complete message, not reading any further this time"),
              1);
    EXPECT_EQ(receive(), "<failed>");
}

TEST_F(SocketTest, MessageInThreePiecesReadsThreeTimes) {
    TraceCapture trace;
    std::string got;
    std::thread receiver([&] { got = receive(); });  // reads while the pieces come in
    EXPECT_TRUE(agent.send("<dataRe"));
    EXPECT_TRUE(waitForTrace(trace, kReadOnWithoutMessage, 1));
    EXPECT_TRUE(agent.send("quest id=\"1\""));
    EXPECT_TRUE(waitForTrace(trace, kReadOnWithoutMessage, 2));
    EXPECT_TRUE(agent.send("/>\n"));
    receiver.join();
    EXPECT_EQ(got, "<dataRequest id=\"1\"/>");
    EXPECT_EQ(trace.count(kReadOnWithoutMessage), 2);
}

TEST_F(SocketTest, HalfOfNextMessageIsJoinedWithItsRest) {
    TraceCapture trace;
    ASSERT_TRUE(agent.send("<a/>\n<b x="));
    EXPECT_EQ(receive(), "<a/>");
    ASSERT_TRUE(agent.send("\"2\"/>\n"));
    EXPECT_EQ(receive(), "<b x=\"2\"/>");
    EXPECT_EQ(
        trace.count("Have left over data, but it is not complete.  Will read rest of message"), 1);
}

TEST_F(SocketTest, TerminatorSplitAcrossReadsEndsTheMessage) {
    TraceCapture trace;
    std::string first, second;
    std::thread receiver([&] {
        first = receive();
        second = receive();
    });
    EXPECT_TRUE(agent.send("<a/>"));
    EXPECT_TRUE(waitForTrace(trace, kReadOnWithoutMessage, 1));
    EXPECT_TRUE(agent.send("\n<b/>"));
    // The second receive starts from the kept "<b/>" and reads for its newline.
    EXPECT_TRUE(waitForTrace(
        trace, "Have left over data, but it is not complete.  Will read rest of message", 1));
    EXPECT_TRUE(agent.send("\n"));
    receiver.join();
    EXPECT_EQ(first, "<a/>");
    EXPECT_EQ(second, "<b/>");
}

TEST_F(SocketTest, NewlineAfterBIsNotATerminator) {
    TraceCapture trace;
    std::string got;
    std::thread receiver([&] { got = receive(); });
    EXPECT_TRUE(agent.send("a>b\n"));  // a read that ends in a newline not after '>'
    EXPECT_TRUE(waitForTrace(trace, kReadOnWithoutMessage, 1));
    EXPECT_TRUE(agent.send("c>\n"));
    receiver.join();
    EXPECT_EQ(got, "a>b\nc>");
}

// A message past the cap is traced once and skipped; the receive goes on to the next one.
TEST_F(SocketTest, MessagePastTheCapIsTracedOnceAndSkipped) {
    TraceCapture trace("error");
    socket.setMessageLimit(100);
    std::string big = "<big v=\"" + std::string(50000, 'x') + "\"/>\n";
    std::thread sender([&] { agent.send(big + "<ok/>\n"); });
    EXPECT_EQ(receive(), "<ok/>");
    sender.join();
    EXPECT_EQ(trace.count("Message larger than CP_MAX_MESSAGE_SIZE (100 bytes) discarded after "),
              1);
}

TEST_F(SocketTest, PeerCloseFailsTheReceive) {
    TraceCapture trace;
    agent.closeConnection();
    EXPECT_EQ(receive(), "<failed>");
    EXPECT_EQ(trace.count("socket receive returned 0. Peer shutdown."), 1);
}

// A receive woken by this process's own shutdown (a close from another thread) says so, and
// does not blame the peer.
TEST_F(SocketTest, OwnShutdownIsNotTracedAsThePeers) {
    TraceCapture trace("error,detail");
    socket.shutdownSocket();
    EXPECT_EQ(receive(), "<failed>");
    EXPECT_EQ(trace.count("Peer shutdown."), 0);
    EXPECT_EQ(trace.count("socket receive ended: this process closed the connection"), 1);
}

TEST_F(SocketTest, PeerCloseInsideAMessageFailsTheReceive) {
    ASSERT_TRUE(agent.send("<a"));
    agent.closeConnection();
    EXPECT_EQ(receive(), "<failed>");
}

// A read error ends the receive, and the part of a message read so far (kept from an earlier
// read and read by this one) is gone: the next receive hands out only what comes after.
TEST_F(SocketTest, FailedReceiveKeepsNothingForTheNext) {
    ASSERT_TRUE(agent.send("<a/>\n<b x="));
    EXPECT_EQ(receive(), "<a/>");
    ASSERT_TRUE(agent.send("\"1\""));
    timeval timeout = {0, 100 * 1000};  // the read error: a receive timeout
    ASSERT_EQ(setsockopt(socket.getSocketFd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout),
              0);
    EXPECT_EQ(receive(), "<failed>");
    ASSERT_TRUE(agent.send("<c/>\n"));
    EXPECT_EQ(receive(), "<c/>");
}

TEST(SocketClose, CloseSocketThenDestructorClosesOnce) {
    TestAgent agent;
    auto* socket = new ClientSocket(agent.port(), "127.0.0.1");
    ASSERT_TRUE(socket->open());
    // The agent's accept makes a descriptor too; once it is done, no other thread takes the
    // number that closeSocket frees.
    ASSERT_TRUE(agent.waitForConnection());
    int fd = socket->getSocketFd();
    ASSERT_GE(fd, 0);
    socket->closeSocket();
    EXPECT_EQ(socket->getSocketFd(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Another file now holds the freed number; the destructor must leave it alone.
    int other = dup2(STDERR_FILENO, fd);
    ASSERT_EQ(other, fd);
    delete socket;
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
}

TEST_F(SocketTest, WriteAfterCloseSocketFails) {
    socket.closeSocket();
    PXV::String message("<x/>\n");
    EXPECT_FALSE(socket.write(&message));
}

// Writing -----------------------------------------------------------------------------------

TEST_F(SocketTest, WriteSendsExactBytes) {
    PXV::String message("<a v=\"1\"/>\n");
    ASSERT_TRUE(socket.write(&message));
    ASSERT_TRUE(agent.waitForLines(1));
    EXPECT_EQ(agent.received(), "<a v=\"1\"/>\n");
}

TEST_F(SocketTest, WriteToClosedPeerFailsWithoutSigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this process
    agent.closeConnection();
    PXV::String message("<pureEvent/>\n");
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !socket.write(&message);
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(failed);
}

std::atomic<int> signalsCaught{0};

void onSignal(int) {
    signalsCaught.fetch_add(1);
}

// SIGUSR1 caught by a handler that counts it, without SA_RESTART, so that it interrupts a
// blocked call (EINTR); the old disposition comes back at the end of the scope.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction act {};
        act.sa_handler = onSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        sigaction(SIGUSR1, &act, &old_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  private:
    struct sigaction old_ {};
};

// The numbers of the system calls behind recv() and send().
const std::vector<long> RECEIVE_CALLS = {
    SYS_recvfrom,
#ifdef SYS_recv
    SYS_recv,
#endif
};
const std::vector<long> SEND_CALLS = {
    SYS_sendto,
#ifdef SYS_send
    SYS_send,
#endif
};

// True once thread `tid` (0 until the thread has stored it) of this process sleeps inside one
// of the system calls `calls`, as /proc shows it: the call's number in task/<tid>/syscall and
// state S in task/<tid>/stat. False after 10 seconds.
bool sleepsIn(const std::atomic<pid_t>& tid, const std::vector<long>& calls) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        if (tid == 0) continue;
        std::string task = "/proc/self/task/" + std::to_string(tid.load());
        std::ifstream syscallFile(task + "/syscall");
        long number = -1;  // "running" when outside a call
        if (!(syscallFile >> number) ||
            std::find(calls.begin(), calls.end(), number) == calls.end()) {
            continue;
        }
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
        size_t nameEnd = stat.rfind(')');  // the state follows the command name in parentheses
        if (nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S') {
            return true;
        }
    }
    return false;
}

// True once `condition` holds; false after 10 seconds.
template <typename Condition>
bool eventually(Condition condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends SIGUSR1 to `thread` `count` times, each once the thread sleeps in one of `calls`, and
// checks that the handler ran and the thread went back to sleep in the same kind of call: the
// interrupted call was resumed, not given up.
void interruptWhileBlocked(std::thread& thread, const std::atomic<pid_t>& tid,
                           const std::vector<long>& calls, int count) {
    ASSERT_TRUE(sleepsIn(tid, calls)) << "the thread never blocked in the call";
    for (int i = 0; i < count; ++i) {
        int before = signalsCaught.load();
        ASSERT_EQ(pthread_kill(thread.native_handle(), SIGUSR1), 0);
        ASSERT_TRUE(eventually([&] { return signalsCaught.load() > before; })) << "signal " << i;
        ASSERT_TRUE(sleepsIn(tid, calls)) << "the call was not resumed after signal " << i;
    }
}

bool procShowsSystemCalls() {
    std::ifstream self("/proc/self/syscall");
    std::string first;
    return static_cast<bool>(self >> first);
}

// A signal that interrupts the wait (no SA_RESTART, so the read fails with EINTR) neither ends
// the receive nor loses the part of a message already read. Each signal is sent only once the
// receiver has read that part and sleeps in the next read.
TEST_F(SocketTest, SignalDuringReceiveIsNotAFailure) {
    if (!procShowsSystemCalls()) GTEST_SKIP() << "/proc does not show system calls here";
    TraceCapture trace;
    InterruptingSignal usr1;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string got;
    std::thread receiver([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = receive();
        done = true;
    });
    EXPECT_TRUE(agent.send("<a x="));
    EXPECT_TRUE(
        eventually([&] { return trace.count("Did not find newline, continue reading") > 0; }));
    interruptWhileBlocked(receiver, tid, RECEIVE_CALLS, 3);
    EXPECT_FALSE(done);
    EXPECT_TRUE(agent.send("\"1\"/>\n"));  // also lets the receiver end when a check failed
    receiver.join();
    EXPECT_EQ(got, "<a x=\"1\"/>");
}

// A small receive buffer and a paused reader make the send block; signals without
// SA_RESTART interrupt it once it sleeps, which gives short sends and EINTR.
using SocketWrite = ConnectedSocket<4096>;

TEST_F(SocketWrite, LargeMessageToSlowReaderThroughSignalsArrivesWhole) {
    if (!procShowsSystemCalls()) GTEST_SKIP() << "/proc does not show system calls here";
    agent.pauseReading(true);

    InterruptingSignal usr1;
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += "row" + std::to_string(i) + ";";
    std::string text = "<big v=\"" + body + "\"/>\n";
    PXV::String message(text.c_str());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        ok = socket.write(&message);
        done = true;
    });
    interruptWhileBlocked(writer, tid, SEND_CALLS, 6);
    EXPECT_FALSE(done);
    agent.pauseReading(false);
    writer.join();
    EXPECT_TRUE(ok);
    ASSERT_TRUE(agent.waitForLines(1, std::chrono::milliseconds(10000)));
    EXPECT_EQ(agent.received(), text);
}

// Connecting ---------------------------------------------------------------------------------

TEST(SocketOpen, NothingListeningMakesFourAttempts) {
    cpci_test::ScopedEnv env({{"PXV_SLEEP_UNIT_MS", "1"}});
    cpci_test::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    TraceCapture trace;
    ClientSocket socket(refusing.port(), "127.0.0.1");
    EXPECT_FALSE(socket.open());
    EXPECT_EQ(socket.getSocketFd(), -1);
    EXPECT_EQ(
        trace.count("Unable to connect to TCP socket for port " + std::to_string(refusing.port())),
        4);
    EXPECT_EQ(trace.count("retry count exceeded."), 1);
}

TEST(SocketOpen, ConnectsAndTraces) {
    TestAgent agent;
    TraceCapture trace;
    ClientSocket socket(agent.port(), "127.0.0.1");
    ASSERT_TRUE(socket.open());
    EXPECT_TRUE(agent.waitForConnection());
    EXPECT_EQ(trace.count("Connect successful for socket"), 1);
    EXPECT_EQ(trace.count("ClientSocket initialized socket for ipaddr 127.0.0.1 port " +
                          std::to_string(agent.port())),
              1);
    EXPECT_EQ(fcntl(socket.getSocketFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
