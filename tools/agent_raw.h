/*
 * What a raw step sends, as far as the session's bookkeeping needs to know: a data request, a
 * task request or the shutdown, read from the message as the provider's library reads it (the
 * first of those elements decides; nesting is not examined).
 */
#ifndef CPCI_TOOLS_AGENT_RAW_H_
#define CPCI_TOOLS_AGENT_RAW_H_

#include <string>

namespace cpci_agent {

struct RawRequest {
    enum Kind { Other, Data, Task, Shutdown };
    Kind kind = Other;
    std::string id;     // data and task requests: the id ("" when it has none)
    std::string group;  // data requests: the attrGroup name
};

// Reads one message the agent is about to send. Anything that is no request, also text that
// is not XML, is Other. Cannot fail.
RawRequest readRawRequest(const std::string& text);

}  // namespace cpci_agent

#endif  // CPCI_TOOLS_AGENT_RAW_H_
