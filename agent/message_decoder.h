/*
 * message_decoder.h: the framing of what one provider connection delivers. Bytes go in as they
 * arrive, in pieces of any size cut anywhere; complete messages come out, decoded, in order.
 *
 * Framing: every message is one line ended by a line feed; the line feed is not part of the
 * message. A line feed inside a value travels as a character reference, so a raw one always
 * ends a message. An empty line is a malformed message like any other.
 *
 * The cap: one message (the bytes of a line not yet ended) may hold at most cap() bytes. When
 * more arrive without a line feed, the decoder stops: it keeps the messages already complete
 * (they still come out of next()), drops the rest of the line and every later byte, and
 * failed() tells why. The owner then closes the connection. The memory a decoder holds stays
 * below about twice the cap plus the complete messages not yet taken.
 *
 * A malformed line (not XML, not a provider message) does not stop the decoder: it comes out
 * of next() as an entry with ok false, its text and the reason, and the lines after it are
 * decoded as usual. What to make of it is the owner's decision.
 *
 * No system calls, no threads: one decoder per connection, used by one thread at a time.
 */
#ifndef CPCI_AGENT_MESSAGE_DECODER_H_
#define CPCI_AGENT_MESSAGE_DECODER_H_

#include <cstddef>
#include <deque>
#include <string>

#include "provider_message.h"

namespace cpci_agent {

// The default cap on one message: 64 MiB.
constexpr std::size_t kDefaultMessageCap = std::size_t(64) << 20;

// One line taken from the stream.
struct Received {
    bool ok = false;          // true: `message` holds it; false: `error` says why not
    ProviderMessage message;  // when ok
    std::string error;        // when not ok: the decoder's reason
    std::string line;         // the line as received, without its line feed
};

class MessageDecoder {
  public:
    explicit MessageDecoder(std::size_t cap = kDefaultMessageCap,
                            const DecodeOptions& options = DecodeOptions());
    MessageDecoder(const MessageDecoder&) = delete;
    MessageDecoder& operator=(const MessageDecoder&) = delete;

    // The cap on one message; a new cap applies to the bytes fed from now on. A cap of 0 is
    // taken as 1.
    std::size_t cap() const { return cap_; }
    void setCap(std::size_t cap);

    // Takes `size` bytes as they came. Returns false when the decoder has failed (now or
    // before): the bytes were dropped. Cannot fail otherwise.
    bool feed(const char* data, std::size_t size);
    bool feed(const std::string& bytes) { return feed(bytes.data(), bytes.size()); }

    // The peer closed the connection. When bytes of an unfinished line are left, the decoder
    // fails with "the provider closed the connection in the middle of a message"; either way
    // it takes no more bytes. Returns false when the decoder has failed.
    bool finish();

    // Takes the oldest complete line not yet taken into *out. False when there is none.
    bool next(Received* out);
    // The number of complete lines not yet taken.
    std::size_t pending() const { return ready_.size(); }

    // Failure: true once the cap was passed or the stream ended mid-message; reason() says
    // which, in one English sentence ("a message longer than 67108864 bytes (the cap): the
    // connection is closed").
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }
    // True when the failure is the cap: a line went over it.
    bool overCap() const { return overCap_; }
    // True once finish() was called.
    bool finished() const { return finished_; }

    // Bytes of the unfinished line held now (for tests and status output).
    std::size_t partialBytes() const { return partial_.size(); }

  private:
    void take(std::string line);
    void fail(const std::string& reason);

    std::size_t cap_;
    DecodeOptions options_;
    std::string partial_;  // bytes of the line not yet ended; never more than cap_
    std::deque<Received> ready_;
    bool failed_ = false;
    bool finished_ = false;
    bool overCap_ = false;
    std::string reason_;
};

}  // namespace cpci_agent

#endif  // CPCI_AGENT_MESSAGE_DECODER_H_
