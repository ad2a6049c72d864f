// Feeds arbitrary bytes through a fresh Parser and ClientRequestXMLHandler the way the request
// intake does: a NUL-terminated copy of the message, one parse, every query read, then both
// objects deleted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ClientRequestXMLHandler.h"
#include "List.h"
#include "Parser.h"

namespace {

volatile size_t sink;

void read(const char* text) {
    if (text != nullptr) sink = sink + strlen(text);
}

// Reads everything the handler hands out, as the request intake copies it into a cpRequest.
void readQueries(ClientRequestXMLHandler* handler) {
    sink = sink + handler->isDataRequest() + handler->isTaskRequest() +
           handler->isRequestStartedRequest() + handler->isRequestStoppedRequest() +
           handler->isShutdownRequest() + handler->isShuttingDown() + handler->isDataResponse() +
           handler->isConnection();
    read(handler->getSubnode());
    read(handler->getAttrGroup());
    read(handler->getRequestID());
    read(handler->getRequestStartedID());
    read(handler->getTaskRequest());
    read(handler->getTaskRequestUser());
    sink = sink + static_cast<size_t>(handler->getErrorCode()) +
           static_cast<size_t>(static_cast<unsigned>(handler->getConnectionId()) << 28);
    for (const cpRequestInfo* item = handler->getRequestInfoHead(); item != nullptr;
         item = item->next) {
        read(item->name);
        read(item->value);
        read(item->op);
        read(item->logicalOp);
    }
    const List* rows = handler->getResponseDataList();
    if (rows == nullptr) return;
    for (int r = 0; r < rows->getCount(); r++) {
        const List* row = static_cast<const List*>(rows->get(r));
        for (int v = 0; v < row->getCount(); v++) read(static_cast<const char*>(row->get(v)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Every trace message is formatted (so a bad format argument shows), but written nowhere.
    setenv("PXV_TRACE", "all", 0);
    setenv("PXV_TRACE_FILE", "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr) return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    ClientRequestXMLHandler* handler = new ClientRequestXMLHandler();
    Parser* parser = new Parser(handler);
    parser->parse(text);
    readQueries(handler);
    delete parser;
    delete handler;
    free(text);
    return 0;
}
