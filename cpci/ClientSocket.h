/*
 * ClientSocket: the client library's one TCP connection to the monitoring agent, and
 * MessageFramer: the framing of the agent's byte stream into messages.
 *
 * Framing. Every message, in either direction, is one line of XML text followed by a single
 * newline. A received message is complete at the first ">" immediately followed by a newline,
 * wherever the reads cut the stream (also when the ">" ends one read and the newline starts
 * the next). The message handed out is the text up to and including that ">"; the newline is
 * consumed. Bytes after it belong to the next message. Messages are text: a NUL byte cannot
 * be part of one and is dropped where it arrives, so no read cut changes what is handed out.
 *
 * Size cap. A message whose text runs past the cap (CP_MAX_MESSAGE_SIZE bytes, 64 MiB unless
 * the connection sets another) is discarded: the bytes kept of it are dropped as soon as they
 * pass the cap, and the rest of it is skipped without being kept, up to its terminator. The
 * message after it is handed out normally. receive() traces each discarded message once, at
 * error level, with its size when it was dropped. Memory held for received bytes therefore
 * stays near the cap whatever the peer sends, and after a large message the receive buffer
 * goes back to its initial size.
 *
 * Writing. write() sends the bytes it is given, all of them: a short send or a signal does
 * not end it, only a real failure does. A peer that has closed the connection makes write()
 * fail instead of raising SIGPIPE. Whole messages are written under a lock of the object, so
 * messages of threads writing at the same time never interleave; the lock is held for the
 * send alone.
 *
 * Time limit. receiveBefore() is receive() with a deadline for the whole wait for one message;
 * a message that has begun to arrive when the time runs out stays kept, and the next receive
 * goes on with it.
 *
 * Threads: receive() and receiveBefore() are called by one thread at a time (the one waiting
 * for requests);
 * write() by any thread. shutdownSocket() may be called from any thread while receive() runs,
 * to wake it. open(), closeSocket() and the destructor belong to the thread that opens and
 * closes the connection, while no other thread uses the object.
 */
#ifndef CPCI_CLIENTSOCKET_H_
#define CPCI_CLIENTSOCKET_H_

#include <netinet/in.h>
#include <time.h>

#include <atomic>

#include "String.h"
#include "pxv_runtime.h"

// Holds received bytes until they form a message. No tracing, no locks, no system calls.
class MessageFramer {
  public:
    // The cap of a new framer, in bytes of message text.
    static const int DEFAULT_LIMIT = 64 * 1024 * 1024;

    MessageFramer();
    virtual ~MessageFramer();
    MessageFramer(const MessageFramer&) = delete;
    MessageFramer& operator=(const MessageFramer&) = delete;

    // Keeps `count` bytes of `data` (NUL bytes among them are dropped). Returns false, keeping
    // none of them, when memory runs out.
    bool feed(const char* data, int count);
    // When the kept bytes hold a complete message: replaces the content of `message` by it (the
    // text up to and including the ">"), drops it and its newline from the kept bytes and
    // returns true. Else returns false and leaves `message` alone. The caller checks
    // message->c_str() for a buffer that could not grow.
    // A message that passes the cap is discarded instead (see the top of this file): next()
    // then returns false with takeDiscarded() above 0, and more messages may still be kept, so
    // the caller asks again.
    bool next(PXV::String* message);
    // The size (when it was dropped) of the message that the last next() discarded, 0 when it
    // discarded none; the report is cleared by reading it. Cannot fail.
    long takeDiscarded();
    // Sets the cap, in bytes of message text (at least 1). It applies from the next message
    // on. Cannot fail.
    void setLimit(int bytes);
    int getLimit() const { return limit; }
    // Bytes the receive buffer holds room for. Cannot fail.
    int getCapacity() const { return capacity; }
    // Number of bytes kept and not yet handed out. Cannot fail.
    int pending() const { return length - start; }
    // Forgets every kept byte (and a block grown for a large message). Cannot fail.
    void clear();

  private:
    char* buffer;  // malloc'ed block of `capacity` bytes, or null while nothing was kept
    int capacity;
    int start;       // first byte not yet handed out
    int length;      // end of the kept bytes; start <= length <= capacity
    int scanned;     // bytes from `start` already known to hold no terminator (the last of them
                     // may still be a ">" whose newline arrives later)
    int limit;       // the cap on one message's text
    bool skipping;   // dropping the rest of a message that passed the cap
    bool skippedGt;  // while skipping: the last byte dropped was a ">"
    long discarded;  // size of the message the last next() discarded, 0 for none

    // Drops bytes of a skipped message up to and including its terminator; returns how many
    // of the `count` bytes it consumed.
    int skip(const char* data, int count);
    // Forgets the kept bytes before `start` and gives a block grown far beyond one read back.
    void compact();
};

class ClientSocket {
  public:
    // Stores the port and the address text (borrowed: it must outlive the object). Connects
    // nothing yet.
    ClientSocket(int port, const char* ipaddr);
    // Closes the socket when there is one and releases the kept bytes.
    virtual ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Connects to the agent with up to 4 attempts, sleeping 2, 4, 8 and 16 units of
    // OSL1_Sleep after the failed ones. True when connected; on failure socketFd is -1.
    bool open();
    // Closes the descriptor when there is one and sets it to -1; keeps the received bytes.
    void closeSocket();
    // Shuts the connection down in both directions without closing the descriptor, so that a
    // receive() (or receiveBefore()) blocked in another thread returns false; that receive
    // traces the end as this process's own close, not the peer's. Cannot fail.
    void shutdownSocket();
    // Sends every byte of `message` (see the top of this file). True on success, false when
    // the send failed, there is no socket, or the message has no buffer.
    bool write(PXV::String* message);
    // Replaces the content of `message` by the next complete message, reading as needed. True
    // on success; false when the peer closed the connection or the read failed (`message`
    // then holds nothing useful, and no received byte is kept for the next call).
    bool receive(PXV::String* message);

    enum ReceiveResult { RECEIVED, RECEIVE_FAILED, RECEIVE_TIMED_OUT };
    // As receive(), but gives up at `deadline` (on CLOCK_MONOTONIC; null: no limit); a
    // deadline already past takes only what has arrived. RECEIVED and RECEIVE_FAILED are
    // receive()'s true and false. RECEIVE_TIMED_OUT: no complete message in time; the bytes of
    // one that has begun to arrive are kept for the next call, and `message` holds nothing
    // useful.
    ReceiveResult receiveBefore(PXV::String* message, const struct timespec* deadline);
    // The point on CLOCK_MONOTONIC `milliseconds` (0 or more) from now, for receiveBefore().
    // Cannot fail.
    static struct timespec deadlineIn(int milliseconds);

    // Sets the cap on one received message, in bytes (see the top of this file); a value
    // below 1 changes nothing. Cannot fail.
    void setMessageLimit(int bytes) { leftover.setLimit(bytes); }

    // The descriptor, -1 when there is none. Cannot fail.
    int getSocketFd() const { return socketFd; }

  private:
    sockaddr_in serverAddr;             // filled by open()
    int serverPort;                     // host byte order
    const char* ipaddr;                 // dotted form, borrowed
    int socketFd;                       // -1 when there is none
    MessageFramer leftover;             // bytes received and not yet handed out as a message
    std::atomic<bool> shutHere{false};  // shutdownSocket() ended the connection, until open()

    // The body of receive() and receiveBefore(), tracing under the caller's block.
    ReceiveResult receiveUntil(pxv_trace::Scope& trc_scope_, PXV::String* message,
                               const struct timespec* deadline);
    OSL1_Lock writeLock;  // held for the sending of one whole message, nothing else
};

#endif  // CPCI_CLIENTSOCKET_H_
