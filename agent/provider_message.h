/*
 * provider_message.h: what a provider sends the agent, as typed records, and the decoding of one
 * message line into one of them with the project's own XML parser.
 *
 * A provider sends seven kinds of message, each one line of XML:
 *   registration     <cpciRegister ver=".." [threaded="1"]><attrGroupList><attrGroup name=".."
 *                    ver=".."/>...</attrGroupList></cpciRegister>
 *   data response    <dataResponse id=".."><attrGroup name=".."><in><al><a v=".."/>...</al></in>
 *                    ...</attrGroup></dataResponse>
 *   error response   the same with <error rc=".."/> in place of the rows
 *   event            <pureEvent [subnode=".."]><attrGroup name="..">one row</attrGroup></pureEvent>
 *   error event      the same with <error rc=".."/>
 *   task result      <taskResponse id=".." rc=".."><output value=".." [inst=".."]/>...
 *                    </taskResponse>, or the short form ending in "/>"
 *   data request     <dataRequest id=".." [subnode=".."]><attrGroup name=".."/><requestInfo
 *                    name=".." [value=".."] [op=".."] [logicalOp=".."]/>...</dataRequest>
 *
 * Texts in the records are the decoded attribute values (entities and character references
 * turned back into their characters). Nothing here throws; nothing keeps a pointer into the
 * caller's text.
 */
#ifndef CPCI_AGENT_PROVIDER_MESSAGE_H_
#define CPCI_AGENT_PROVIDER_MESSAGE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cpci_agent {

// One value of a row: absent only for an <a> element without its v attribute, which the
// decoder accepts only when told to (DecodeOptions::missingValues); the library writes a null
// value as an empty one.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// One filter item: of a data request the provider sends, or of a start notice the agent sends.
// Each part that is absent is not written (and was not in the message).
struct FilterItem {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> op;         // comparison operator
    std::optional<std::string> logicalOp;  // joins the item to the next one
};

// One output line of a task result, with its instance name when it has one.
struct TaskOutput {
    std::string value;
    std::optional<std::string> instance;
};

// One registered attribute group.
struct GroupVersion {
    std::string name;
    long version = 0;
};

struct ProviderMessage {
    enum Kind {
        Registration,
        DataResponse,
        ErrorResponse,
        TaskResponse,
        Event,
        EventError,
        DataRequest
    };
    Kind kind = Registration;
    std::string id;         // data response, error response, task result, data request
    std::string group;      // data response, error response, events, data request
    std::string subnode;    // events and data requests; empty when the message names none
    long code = 0;          // error response and error event: rc; task result: rc
    long version = 0;       // registration: the protocol version
    bool threaded = false;  // registration: threaded="1"
    std::vector<GroupVersion> groups;  // registration, in the order of the message
    std::vector<Row> rows;             // data response; an event: its one row
    std::vector<TaskOutput> outputs;   // task result, in order
    std::vector<FilterItem> filter;    // data request, in order
};

// A short English name of a kind: "registration", "data response", "error response",
// "task result", "event", "error event", "data request".
const char* kindName(ProviderMessage::Kind kind);

// The rows with every value as a text, an absent one as an empty text.
std::vector<std::vector<std::string>> rowTexts(const std::vector<Row>& rows);

struct DecodeOptions {
    // An <a> element without v: decoded as an absent value (true) or refused as malformed
    // (false, the default).
    bool missingValues = false;
};

// Decodes one message line (without its newline) into *message. Returns true on success. On
// failure returns false and sets *error to a short English reason ("not well-formed XML: ...",
// "unknown message <x>", "<attrGroup> has no name attribute", "<a> outside a row" ...);
// *message is then unspecified. Never reads beyond `line`; any bytes, NUL included, are safe.
bool decodeProviderMessage(const std::string& line, ProviderMessage* message, std::string* error,
                           const DecodeOptions& options = DecodeOptions());

}  // namespace cpci_agent

#endif  // CPCI_AGENT_PROVIDER_MESSAGE_H_
