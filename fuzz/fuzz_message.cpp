// Feeds arbitrary bytes through a fresh Parser and ClientRequestXMLHandler the way the request
// intake does: a NUL-terminated copy of the message, one parse, every query read, then both
// objects deleted. The same bytes also go through replaceEntities and through a plain model of
// its rules (each reference replaced in its place, the rest of the text moved up behind it),
// which must agree on the result, the text left (also after an error) and the message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ClientRequestXMLHandler.h"
#include "List.h"
#include "Parser.h"
#include "XMLHandler.h"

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
    for (const cpResponseRow* row = handler->getResponseRows(); row != nullptr; row = row->next) {
        for (int v = 0; v < row->valueCount; v++) read(row->values[v]);
    }
}

// Keeps the message of the first error.
class ErrorRecorder : public XMLHandler {
  public:
    void fatalError(const char* message) override {
        if (!failed) error = message;
        failed = true;
    }
    using XMLHandler::fatalError;
    std::string error;
    bool failed = false;
};

// The low byte of a number as atoi / sscanf "%x" read it (sign, blanks, 0x prefix included).
unsigned char modelNumber(const char* p, int base) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        strchr("0123456789abcdefABCDEF", p[2]) != nullptr && p[2] != '\0') {
        p += 2;
    }
    unsigned value = 0;
    for (;; p++) {
        const char* digits = base == 16 ? "0123456789abcdef" : "0123456789";
        char c = (base == 16 && *p >= 'A' && *p <= 'F') ? (char)(*p - 'A' + 'a') : *p;
        const char* at = c != '\0' ? strchr(digits, c) : nullptr;
        if (at == nullptr) break;
        value = (value * (unsigned)base + (unsigned)(at - digits)) & 0xFFu;
    }
    return (unsigned char)(negative ? (0u - value) & 0xFFu : value);
}

// Reference by reference, moving the rest of the text each time.
bool modelReplace(ErrorRecorder* handler, char* text) {
    char* p = text;
    char* amp;
    while ((amp = strchr(p, '&')) != nullptr) {
        char* semicolon = strchr(amp, ';');
        if (semicolon == nullptr) return true;
        *semicolon = '\0';
        const char* name = amp + 1;
        char byte;
        if (*name == '\0') {
            handler->fatalError("Entity name cannot be empty");
            return false;
        } else if (strcmp(name, "lt") == 0) {
            byte = '<';
        } else if (strcmp(name, "gt") == 0) {
            byte = '>';
        } else if (strcmp(name, "amp") == 0) {
            byte = '&';
        } else if (strcmp(name, "quot") == 0) {
            byte = '"';
        } else if (strcmp(name, "apos") == 0) {
            byte = '\'';
        } else if (name[0] == '#' && name[1] != '\0') {
            byte = (char)(name[1] == 'x' ? modelNumber(name + 2, 16) : modelNumber(name + 1, 10));
        } else {
            handler->fatalError("Unrecognized entity: %s", name);
            return false;
        }
        *amp = byte;
        memmove(amp + 1, semicolon + 1, strlen(semicolon + 1) + 1);
        p = amp + 1;
    }
    return true;
}

void checkEntities(const uint8_t* data, size_t size) {
    std::string ours(reinterpret_cast<const char*>(data), size);
    std::string model = ours;
    ErrorRecorder oursErrors, modelErrors;
    bool oursResult = replaceEntities(&oursErrors, &ours[0]);
    bool modelResult = modelReplace(&modelErrors, &model[0]);
    if (oursResult != modelResult || strcmp(ours.c_str(), model.c_str()) != 0 ||
        oursErrors.error != modelErrors.error) {
        abort();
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
    checkEntities(data, size);
    return 0;
}
