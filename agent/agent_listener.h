/*
 * agent_listener.h: the agent's listening socket on the loopback interface, one provider per
 * accepted connection.
 *
 * The listening descriptor is non-blocking and close-on-exec, so a poll or event loop can own
 * it (wait for it to be readable, then accept until acceptOne returns -1); acceptWait is the
 * blocking convenience for a tool. Every descriptor handed out is non-blocking and
 * close-on-exec too; the caller owns it (a Connection takes it over).
 *
 * Threads: one thread at a time per listener.
 */
#ifndef CPCI_AGENT_AGENT_LISTENER_H_
#define CPCI_AGENT_AGENT_LISTENER_H_

#include <cstdint>

namespace cpci_agent {

class AgentListener {
  public:
    AgentListener() = default;
    ~AgentListener();  // closes the listening socket
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;

    // Listens on 127.0.0.1 at `port` (0: an ephemeral port the system picks). A receive buffer
    // size above 0 is set on the listening socket, and so on every accepted one. Returns true
    // on success; on failure returns false, listenError() holds the errno and nothing is open.
    // Listening again first closes the socket of before.
    bool listen(int port = 0, int receiveBufferBytes = 0);

    bool listening() const { return fd_ >= 0; }
    // The listening descriptor (-1 when not listening), for poll; owned by the listener.
    int fd() const { return fd_; }
    // The port listened on (the one picked for an ephemeral port); 0 when not listening.
    int port() const { return port_; }
    // The errno of the last failed listen or accept; 0 after a successful listen.
    int lastError() const { return error_; }

    // Accepts one waiting connection without blocking: its descriptor, or -1 when none is
    // waiting (or the accept failed: lastError() tells, EAGAIN when none was waiting).
    int acceptOne();
    // Waits up to `timeoutMs` (-1: no limit) for a connection and accepts it: its descriptor,
    // or -1 on time-out (lastError() ETIMEDOUT) or failure.
    int acceptWait(int64_t timeoutMs);

    // Closes the listening socket: later connects are refused. Cannot fail.
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
    int error_ = 0;
};

}  // namespace cpci_agent

#endif  // CPCI_AGENT_AGENT_LISTENER_H_
