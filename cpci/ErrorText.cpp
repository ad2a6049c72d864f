// cp_ErrorText: the result codes of the cp_* interface as short English texts, for messages
// that people read. It stands apart from the connection code: it needs no state and no lock.

#include <cstdio>

#include "cpci.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

const CodeText kTexts[] = {
    {CP_OK, "success"},
    {CP_ERR_NO_PORT, "no agent port: CP_PORT is not set and no port was given"},
    {CP_ERR_CONNECT, "cannot connect to the agent: nothing accepted the connection on its port"},
    {CP_ERR_STATE, "not allowed in the current connection state"},
    {CP_ERR_WRITE, "writing the message to the agent failed"},
    {CP_ERR_NO_GROUP, "the attribute group handle is not registered"},
    {CP_ERR_NO_REQUEST, "the request id is not outstanding (never received or already answered)"},
    {CP_ERR_NO_MEMORY, "out of memory for a message buffer"},
    {CP_TIMEOUT, "nothing arrived from the agent within the time limit"},
    {CP_ERR_NO_KEY,
     "no thread-specific key is left for another attribute group (the process's limit of keys)"},
};

// One buffer per thread, so that threads asking at the same time never share the text.
thread_local char unknownText[48];

}  // namespace

extern "C" const char* cp_ErrorText(int code) {
    for (const CodeText& entry : kTexts) {
        if (entry.code == code) return entry.text;
    }
    std::snprintf(unknownText, sizeof unknownText, "unknown result code %d", code);
    return unknownText;
}
