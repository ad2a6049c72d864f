/*
 * agent_connection.h: one accepted provider connection: its descriptor, the decoder of what it
 * sends and the bytes waiting to go to it.
 *
 * Two ways of use, on the same object:
 * - In a poll or event loop: poll fd() for reading (and for writing while wantsWrite()); on
 *   readable call readAvailable(), then take the messages with next(); on writable call
 *   flush(). Neither call blocks.
 * - Blocking, for a tool: send() writes a message whole, waitMessage() waits for the next one;
 *   both with a deadline.
 *
 * Closing: the connection closes itself when the peer closes it, when a read or write fails
 * and when the decoder fails (the message cap); closeReason() then says why in one English
 * sentence. Messages complete before the close still come out of next(). close() closes it on
 * purpose. The descriptor is closed at once; fd() is then -1.
 *
 * Writes never raise SIGPIPE. Threads: one thread at a time per connection.
 */
#ifndef CPCI_AGENT_AGENT_CONNECTION_H_
#define CPCI_AGENT_AGENT_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "message_decoder.h"

namespace cpci_agent {

class AgentConnection {
  public:
    // Takes over `fd` (a connected stream socket; it is made non-blocking here) and closes it
    // when destroyed. `cap` is the decoder's cap on one message.
    explicit AgentConnection(int fd, std::size_t cap = kDefaultMessageCap,
                             const DecodeOptions& options = DecodeOptions());
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // Why the connection closed: "the provider closed the connection", "the provider closed the
    // connection in the middle of a message", the decoder's reason, "read failed: ..." ...;
    // empty while open or after close().
    const std::string& closeReason() const { return reason_; }
    // True when the peer closed the connection (cleanly or in the middle of a message).
    bool peerClosed() const { return peerClosed_; }

    MessageDecoder& decoder() { return decoder_; }
    const MessageDecoder& decoder() const { return decoder_; }

    // Reads what the socket holds now, without blocking, into the decoder. Returns false when
    // the connection is closed (now or before). Bytes read in all: receivedBytes().
    bool readAvailable();
    // The oldest complete message not yet taken; false when there is none.
    bool next(Received* out) { return decoder_.next(out); }

    // Queues `bytes` and writes as much as the socket takes now. False when the connection is
    // closed (the bytes are dropped) or the write failed (it is closed then).
    bool queue(const std::string& bytes);
    // Writes queued bytes without blocking; false when the connection is closed or the write
    // failed.
    bool flush();
    // Whether queued bytes wait for the socket to take them.
    bool wantsWrite() const { return sent_ < out_.size(); }
    std::size_t queuedBytes() const { return out_.size() - sent_; }

    // Blocking: queues `bytes` and waits until all queued bytes are written, up to `deadlineMs`
    // (procutil::monotonicMs time; -1: no limit). False on failure or time-out (the connection
    // then stays open with the rest queued; timedOut() tells).
    bool send(const std::string& bytes, int64_t deadlineMs = -1);

    enum class Wait {
        Message,  // *out holds the next message
        Closed,   // no message is left and the connection is closed: see closeReason()
        TimedOut  // the deadline passed
    };
    // Blocking: the next message, reading as needed until `deadlineMs` (monotonic ms; -1: no
    // limit). Messages that arrived before the close come first.
    Wait waitMessage(Received* out, int64_t deadlineMs);

    // Closes the descriptor on purpose; queued bytes are dropped. Cannot fail.
    void close();
    // Shuts the write side (the peer reads the end of the stream) and keeps reading. Cannot
    // fail.
    void shutdownWrite();

    bool timedOut() const { return timedOut_; }
    std::size_t receivedBytes() const { return received_; }

  private:
    void closeWith(const std::string& reason);

    int fd_ = -1;
    MessageDecoder decoder_;
    std::string out_;
    std::size_t sent_ = 0;  // bytes of out_ already written
    std::size_t received_ = 0;
    std::string reason_;
    bool peerClosed_ = false;
    bool timedOut_ = false;
};

}  // namespace cpci_agent

#endif  // CPCI_AGENT_AGENT_CONNECTION_H_
