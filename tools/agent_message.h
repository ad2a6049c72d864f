/*
 * The provider's messages as the agent simulator sees them: decoding one received line with
 * the project's own XML parser, checking that it is a message a provider may send, and
 * printing it for people.
 */
#ifndef CPCI_TOOLS_AGENT_MESSAGE_H_
#define CPCI_TOOLS_AGENT_MESSAGE_H_

#include <string>
#include <utility>
#include <vector>

namespace cpci_agent {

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
    std::string id;         // data response, error response, task response, data request
    std::string group;      // the attrGroup name (not for the registration)
    std::string subnode;    // events and data requests; empty when none
    long code = 0;          // error rc, task rc
    long version = 0;       // registration: protocol version
    bool threaded = false;  // registration
    std::vector<std::pair<std::string, long>> groups;          // registration: name, version
    std::vector<std::vector<std::string>> rows;                // data response, event
    std::vector<std::pair<std::string, std::string>> outputs;  // task: value, instance name
    std::vector<std::string> filter;                           // data request, as NAME<op>VALUE
};

// Decodes one line (without its newline). False with a message when the line is not
// well-formed XML or not a message a provider sends (unknown element, missing or non-numeric
// attribute, values outside a row), and when it breaks what the agent reads: bytes that are
// not UTF-8, a control character other than tab, line feed and carriage return (raw or as a
// reference), U+FFFE or U+FFFF, a document type, or a reference to a non-ASCII character.
bool decodeProviderMessage(const std::string& line, ProviderMessage* message, std::string* error);

// Human-readable form, ending with a newline. Table cells longer than `maxWidth` characters
// (0: no limit) are cut and end in "...". `columnNames` head the columns of a table (see
// formatTable). An error code (of an error response or error event) that is one of the cp_*
// failure codes gets that code's text in brackets, for a provider that passes a failed
// library call's result on as its answer.
std::string formatMessage(const ProviderMessage& message, std::size_t maxWidth,
                          const std::vector<std::string>& columnNames = {});

// Rows as a table: a header row, then one line per row, columns aligned and the row number in
// front. The header holds `columnNames` in order and the column number for each column beyond
// them; a name without a value in any row still gets its header cell. Control characters in
// values are shown as \n, \t, \r or \xHH.
std::string formatTable(const std::vector<std::vector<std::string>>& rows, std::size_t maxWidth,
                        const std::vector<std::string>& columnNames = {});

// Escapes text for an XML attribute value: & < > " ' and line feeds.
std::string xmlEscape(const std::string& text);

}  // namespace cpci_agent

#endif  // CPCI_TOOLS_AGENT_MESSAGE_H_
