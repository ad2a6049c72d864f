/*
 * wire.h: the agent's side of the provider protocol as the bridge speaks it: cutting the byte
 * stream into messages under a size cap, decoding a provider's message, and writing the
 * agent's messages (connection id, start notices, data requests, error answers, shutdown).
 *
 * A message is complete at the first '>' directly followed by a newline; NUL bytes are dropped
 * wherever they are. A message longer than the cap is a protocol fault of the provider: the
 * framer says so once and keeps nothing of it, so that a provider that sends a gigabyte costs
 * at most the cap.
 */
#ifndef CPCI_BRIDGE_WIRE_H_
#define CPCI_BRIDGE_WIRE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "model.h"

namespace bridge {

class Framer {
  public:
    explicit Framer(std::size_t cap) : cap_(cap) {}
    // Adds received bytes; complete messages (without their newline) are appended to *out.
    // False once the message being received passed the cap (the framer is then spent).
    bool feed(const char* data, std::size_t length, std::vector<std::string>* out);
    std::size_t buffered() const { return buf_.size(); }

  private:
    std::size_t cap_;
    std::string buf_;
    bool spent_ = false;
};

struct Message {
    enum Kind { Registration, Rows, Error, TaskResponse, Event, EventError, DataRequest };
    Kind kind = Registration;
    std::string id;
    std::string group;
    long code = 0;
    std::vector<std::pair<std::string, int>> groups;  // registration
    std::vector<Row> rows;                            // empty values become nullopt
};

// Decodes one message. False with a reason when it is not one a provider sends.
bool decodeMessage(const std::string& line, Message* message, std::string* error);

// Escapes text for an attribute value.
std::string attributeText(const std::string& text);

std::string connectionMessage(int id);
std::string startNotice(int noticeId, const std::string& group,
                        const std::vector<FilterItem>& items);
std::string dataRequest(const std::string& id, int noticeId, const std::string& group);
std::string errorAnswer(const std::string& id, const std::string& group, int code);
std::string shutdownMessage();

}  // namespace bridge

#endif  // CPCI_BRIDGE_WIRE_H_
