/*
 * TestAgent: a scripted stand-in for the monitoring agent, for tests.
 *
 * It listens on an ephemeral TCP port of 127.0.0.1 (the agent library's AgentListener) and
 * accepts the provider's connection in a background thread. It works at the level of bytes, so
 * that a test can send anything, also what no agent would; the messages themselves come from
 * the agent library's encoder (message_encoder.h) and decoder (provider_message.h). Everything the
 * provider sends is recorded, both as raw bytes and split into lines at each newline (the newline
 * itself is not part of a line). The test sends scripted bytes back: whole, several messages in one
 * send, or one message cut into pieces with pauses in between, and can close the connection at any
 * point.
 *
 * Waiting: tests never sleep blindly. waitForConnection, waitForLines, nextLine and
 * waitForPeerClose block until the event happens or the timeout passes, and say which. The
 * default timeout only guards against a peer that hangs: it is generous, so that a loaded
 * machine does not fail a test, and costs nothing when the event comes.
 *
 * Connections: one at a time. When the provider connects again (a second open), the new
 * connection replaces the old one, which is closed; recorded lines are kept across
 * connections and connectionCount() tells how many were accepted.
 *
 * Threads: every member may be called from any thread. Nothing throws; failures are reported
 * by a false or empty result.
 */
#ifndef CPCI_TESTS_SUPPORT_TEST_AGENT_H_
#define CPCI_TESTS_SUPPORT_TEST_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_listener.h"

namespace cpci_test {

class TestAgent {
  public:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis kDefaultWait{30000};

    // Starts listening at once; listening() tells whether that worked. A receive buffer size
    // above 0 is set on the listening socket (and so on the accepted one), which lets a test
    // make the provider's large writes block while the agent does not read. `port` 0 takes an
    // ephemeral port; another value listens on that port (listening() is false when it is
    // taken).
    explicit TestAgent(int receiveBufferBytes = 0, int port = 0);
    // Closes every socket and stops the background thread.
    ~TestAgent();
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    bool listening() const { return port_ > 0; }
    // Why listening failed: the errno of the call that failed; 0 while listening.
    int listenError() const { return listenError_; }
    // The port to hand to the provider (cp_setPort, CP_PORT); 0 when not listening.
    int port() const { return port_; }

    // True once a connection has been accepted (and not yet closed by closeConnection) within
    // the timeout.
    bool waitForConnection(Millis timeout = kDefaultWait);
    // True once `count` connections in all have been accepted and the latest is open: after
    // the provider reconnects, this waits for the new connection, not the old one.
    bool waitForConnections(int count, Millis timeout = kDefaultWait);
    int connectionCount() const;

    // True when at least n lines have been received in all within the timeout.
    bool waitForLines(std::size_t n, Millis timeout = kDefaultWait);
    // The next line not yet taken by nextLine, in arrival order; empty on timeout.
    std::optional<std::string> nextLine(Millis timeout = kDefaultWait);
    // Every line received so far, also those taken by nextLine.
    std::vector<std::string> lines() const;
    // Every byte received so far, newlines included.
    std::string received() const;

    // Sends the bytes on the current connection; false when there is none or the send fails.
    bool send(const std::string& bytes);
    // Sends the pieces one after another with a pause between two pieces.
    bool sendPieces(const std::vector<std::string>& pieces, Millis pause = Millis(20));
    // Sends `bytes` cut before each of the given offsets (ascending), pausing between pieces.
    bool sendCut(const std::string& bytes, const std::vector<std::size_t>& cuts,
                 Millis pause = Millis(20));

    // Stops or resumes reading from the connection; while paused the provider's writes fill
    // the socket buffers and then block.
    void pauseReading(bool paused);

    // Closes the current connection (the provider's next receive sees the peer shut down).
    void closeConnection();
    // Closes the listening socket: later connects are refused.
    void stopListening();
    // True when the provider closed its side of the current connection within the timeout.
    bool waitForPeerClose(Millis timeout = kDefaultWait);

  private:
    void run();
    void acceptOne();
    void readSome();
    void wake();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    cpci_agent::AgentListener listener_;  // closed only by the background thread once it runs
    int port_ = 0;
    int listenError_ = 0;
    int connFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int connections_ = 0;
    bool peerClosed_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    bool closeConnRequested_ = false;    // the background thread closes connFd_ and clears it
    bool closeListenRequested_ = false;  // the same for listener_
    std::string received_;
    std::string partialLine_;
    std::vector<std::string> lines_;
    std::size_t nextLine_ = 0;
    std::thread thread_;
};

}  // namespace cpci_test

#endif  // CPCI_TESTS_SUPPORT_TEST_AGENT_H_
