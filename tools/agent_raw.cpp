/*
 * Works out which request a text to be sent contains by running it through the XML parser with a
 * handler that records what it meets. The handler collects kind, id and group while parse runs,
 * and readRawRequest copies them out afterwards.
 */
#include "agent_raw.h"

#include <vector>

#include "HashMap.h"
#include "Parser.h"
#include "XMLHandler.h"

namespace cpci_agent {

namespace {

// Takes the first request element, and the attrGroup name for a data request.
class RequestHandler : public XMLHandler {
  public:
    using XMLHandler::fatalError;

    void startElement(const char* name, HashMap* attributes) override {
        std::string element = name;
        auto text = [&](const char* key) {
            const char* v = static_cast<const char*>(attributes->get(key));
            return std::string(v != nullptr ? v : "");
        };
        // Once a kind is set, later request elements change neither it nor the id.
        if (request.kind == RawRequest::Other) {
            if (element == "dataRequest") {
                request.kind = RawRequest::Data;
                request.id = text("id");
            } else if (element == "taskRequest") {
                request.kind = RawRequest::Task;
                request.id = text("id");
            } else if (element == "shutdown") {
                request.kind = RawRequest::Shutdown;
            }
        }
        if (element == "attrGroup" && attributes->get("name") != nullptr) group = text("name");
    }
    void endElement(const char*) override {}
    // An error is ignored, so whatever was recorded before it still counts.
    void fatalError(const char*) override {}

    RawRequest request;
    std::string group;
};

}  // namespace

RawRequest readRawRequest(const std::string& text) {
    // The parser gets a NUL-terminated copy, which leaves the caller's text untouched.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    RequestHandler handler;
    Parser parser(&handler);
    parser.parse(buffer.data());
    RawRequest request = handler.request;
    if (request.kind == RawRequest::Data) request.group = handler.group;
    return request;
}

}  // namespace cpci_agent
