/*
 * wire.h: the agent's side of the protocol as the bridge uses it, on agent/: a provider's
 * message as the supervisor handles it, and the agent's messages it sends (connection id, start
 * notices, data requests, error answers, shutdown). The framing, with its cap on one message,
 * is agent/'s MessageDecoder.
 */
#ifndef CPCI_BRIDGE_WIRE_H_
#define CPCI_BRIDGE_WIRE_H_

#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "message_decoder.h"
#include "model.h"

namespace bridge {

struct Message {
    enum Kind { Registration, Rows, Error, TaskResponse, Event, EventError, DataRequest };
    Kind kind = Registration;
    std::string id;
    std::string group;
    std::string subnode;  // an event's source, empty when it names none
    long code = 0;
    std::vector<std::pair<std::string, int>> groups;  // registration
    std::vector<Row> rows;                            // empty values become nullopt
};

// The message of one decoded line. False with a reason when the line is not a message a
// provider sends.
bool toMessage(cpci_agent::Received&& received, Message* message, std::string* error);

std::string connectionMessage(int id);
std::string startNotice(int noticeId, const std::string& group,
                        const std::vector<FilterItem>& items);
std::string dataRequest(const std::string& id, int noticeId, const std::string& group);
std::string errorAnswer(const std::string& id, const std::string& group, int code);
std::string shutdownMessage();

}  // namespace bridge

#endif  // CPCI_BRIDGE_WIRE_H_
