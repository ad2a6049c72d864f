#include "ClientRequestXMLHandler.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "HashMap.h"
#include "String.h"
#include "pxv_runtime.h"

TRC_UNIT("1.0");

namespace {

// The name of an attribute of the inbound vocabulary with its hash, worked out when compiling:
// every element of every message looks some of them up.
struct Name {
    const char* text;
    int hash;
};
#define ATTRIBUTE_NAME(text) (Name{text, std::integral_constant<int, hashOfLiteral(text)>::value})

// The value of attribute `name`, or null when the element does not carry it.
const char* attribute(HashMap* attributes, Name name) {
    return attributes != nullptr ? static_cast<const char*>(attributes->get(name.text, name.hash))
                                 : nullptr;
}

// Replaces *field by a copy of `value`. Out of memory, the field becomes null.
void replaceCopy(char** field, const char* value) {
    free(*field);
    *field = strdup(value);
}

// The value read the way atoi reads it (leading white space, optional sign, decimal digits; no
// digits give 0), but an out-of-range number is clamped instead of being undefined.
int number(const char* value) {
    long n = strtol(value, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// "TRUE" in any letter case.
bool isTrue(const char* value) {
    PXV::String upper(value);
    upper.toUpper();
    return upper.c_str() != nullptr && strcmp(upper.c_str(), "TRUE") == 0;
}

// True when the element is called `wanted`. The first byte settles most mismatches without a
// call: every element of a message passes a chain of these tests.
inline bool isNamed(const char* name, const char* wanted) {
    return name[0] == wanted[0] && strcmp(name, wanted) == 0;
}

// A text that printf can take for a string that may be null.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

ClientRequestXMLHandler::ClientRequestXMLHandler()
    : attrGroupName(nullptr),
      taskRequest(nullptr),
      requestID(nullptr),
      requestStartedID(nullptr),
      subnode(nullptr),
      requestInfoHead(nullptr),
      dataRequestFlag(false),
      taskRequestFlag(false),
      requestStartedFlag(false),
      requestStoppedFlag(false),
      shuttingDownFlag(false),
      shutdownFlag(false),
      connectionFlag(false),
      connectionId(1),
      taskRequestUser(nullptr),
      dataResponseFlag(false),
      responseRows(nullptr),
      errorCode(0),
      requestInfoTail(nullptr) {
    TRC_FUNC("ClientRequestXMLHandler::ClientRequestXMLHandler");
}

ClientRequestXMLHandler::~ClientRequestXMLHandler() {
    TRC_FUNC("ClientRequestXMLHandler::~ClientRequestXMLHandler");
    if (attrGroupName != groupNameRoom) free(attrGroupName);
    free(taskRequest);
    free(requestID);
    free(requestStartedID);
    free(subnode);
    free(taskRequestUser);
    while (requestInfoHead != nullptr) {
        cpRequestInfo* item = requestInfoHead;
        requestInfoHead = item->next;
        free(item);  // its texts lie in its block
    }
    requestInfoTail = nullptr;
    delete responseRows;
}

void ClientRequestXMLHandler::startElement(const char* name, HashMap* attributes) {
    TRC_FUNC("ClientRequestXMLHandler::startElement");
    if (name == nullptr) return;
    const char* value = attribute(attributes, ATTRIBUTE_NAME("subnode"));
    if (value != nullptr) replaceCopy(&subnode, value);

    // The names are tested most frequent first: a data response holds one "in" per row and
    // one "a" per value.
    if (isNamed(name, "a")) {
        // A value without "v" is an empty value, so that the later values of the row keep
        // their positions.
        value = attribute(attributes, ATTRIBUTE_NAME("v"));
        addResponseValue(value != nullptr ? value : "");
    } else if (isNamed(name, "in")) {
        if (haveRows()) responseRows->addRow();
    } else if (isNamed(name, "dataRequest")) {
        dataRequestFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("id"));
        if (value != nullptr) {
            replaceCopy(&requestID, value);
        } else {
            TRC_PRINT(TRC1_DETAIL, "id is null");
        }
        value = attribute(attributes, ATTRIBUTE_NAME("requestStartedID"));
        if (value != nullptr) {
            replaceCopy(&requestStartedID, value);
        } else {
            TRC_PRINT(TRC1_DETAIL, "requestStartedID is null");
        }
    } else if (isNamed(name, "taskRequest")) {
        TRC_PRINT(TRC1_DETAIL, "received task request");
        taskRequestFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("id"));
        if (value != nullptr) {
            replaceCopy(&requestID, value);
        } else {
            TRC_PRINT(TRC1_DETAIL, "id is null");
        }
    } else if (isNamed(name, "attrGroup")) {
        value = attribute(attributes, ATTRIBUTE_NAME("name"));
        if (value != nullptr) setAttrGroupName(value);
    } else if (isNamed(name, "error")) {
        // Without "rc" the code stays as it was (0 unless an earlier "error" carried one).
        value = attribute(attributes, ATTRIBUTE_NAME("rc"));
        if (value != nullptr) errorCode = number(value);
    } else if (isNamed(name, "task")) {
        value = attribute(attributes, ATTRIBUTE_NAME("command"));
        if (value != nullptr) replaceCopy(&taskRequest, value);
        value = attribute(attributes, ATTRIBUTE_NAME("user"));
        if (value != nullptr) replaceCopy(&taskRequestUser, value);
    } else if (isNamed(name, "startRequestInfo")) {
        TRC_PRINT(TRC1_DETAIL, "request started");
        requestStartedFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("requestStartedID"));
        if (value != nullptr) {
            replaceCopy(&requestStartedID, value);
        } else {
            TRC_PRINT(TRC1_DETAIL, "request started - requestStartedID is null");
        }
        value = attribute(attributes, ATTRIBUTE_NAME("ag"));
        if (value != nullptr) setAttrGroupName(value);
        if (attrGroupName == nullptr || requestStartedID == nullptr) requestStartedFlag = false;
    } else if (isNamed(name, "stopRequestInfo")) {
        TRC_PRINT(TRC1_DETAIL, "request stopped");
        requestStoppedFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("requestStartedID"));
        if (value != nullptr) replaceCopy(&requestStartedID, value);
        value = attribute(attributes, ATTRIBUTE_NAME("ag"));
        if (value != nullptr) setAttrGroupName(value);
        value = attribute(attributes, ATTRIBUTE_NAME("shuttingDown"));
        shuttingDownFlag = value != nullptr && isTrue(value);
        if (attrGroupName == nullptr || requestStartedID == nullptr) requestStoppedFlag = false;
    } else if (isNamed(name, "requestInfo")) {
        if (TRC_ON(TRC1_DETAIL)) {
            TRC_PRINT(TRC1_DETAIL, "request filter info");
            if (attribute(attributes, ATTRIBUTE_NAME("name")) == nullptr) {
                TRC_PRINT(TRC1_DETAIL, "request filter info - name is null");
            }
            if (attribute(attributes, ATTRIBUTE_NAME("value")) == nullptr) {
                TRC_PRINT(TRC1_DETAIL, "request filter info - value is null");
            }
        }
        const cpRequestInfo* item = addRequestInfo(attributes);
        if (item != nullptr) {
            TRC_PRINT(TRC1_DETAIL, "received requestInfo %s, val %s", printable(item->name),
                      printable(item->value));
        }
    } else if (isNamed(name, "dataResponse")) {
        dataResponseFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("id"));
        if (value != nullptr) {
            replaceCopy(&requestID, value);
        } else {
            TRC_PRINT(TRC1_DETAIL, "id is null");
        }
    } else if (isNamed(name, "connection")) {
        // Without "id" the id stays as it was (1 unless an earlier "connection" carried one).
        connectionFlag = true;
        value = attribute(attributes, ATTRIBUTE_NAME("id"));
        if (value != nullptr) connectionId = number(value);
    } else if (isNamed(name, "shutdown")) {
        shutdownFlag = true;
        shuttingDownFlag = true;
    } else {
        TRC_PRINT(TRC1_DETAIL, "unknown element:<%s>", name);
    }
}

void ClientRequestXMLHandler::setAttrGroupName(const char* value) {
    if (attrGroupName != groupNameRoom) free(attrGroupName);
    size_t length = strlen(value);
    if (length < sizeof groupNameRoom) {
        memcpy(groupNameRoom, value, length + 1);
        attrGroupName = groupNameRoom;
    } else {
        attrGroupName = strdup(value);
    }
}

// Appends one filter item with copies of the attributes that are present (the others stay
// null), the item and its texts in one block: a message of many items then costs about its own
// size. Returns the item, or null when it could not be allocated.
const cpRequestInfo* ClientRequestXMLHandler::addRequestInfo(HashMap* attributes) {
    const char* texts[4] = {attribute(attributes, ATTRIBUTE_NAME("name")),
                            attribute(attributes, ATTRIBUTE_NAME("value")),
                            attribute(attributes, ATTRIBUTE_NAME("op")),
                            attribute(attributes, ATTRIBUTE_NAME("logOp"))};
    size_t lengths[4];
    size_t size = sizeof(cpRequestInfo);
    for (int i = 0; i < 4; ++i) {
        lengths[i] = texts[i] != nullptr ? strlen(texts[i]) : 0;
        if (texts[i] != nullptr) size += lengths[i] + 1;
    }
    // malloc rather than calloc: glibc's calloc passes by the per-thread cache of freed
    // blocks, and a notice makes and frees several of these records.
    cpRequestInfo* item = static_cast<cpRequestInfo*>(malloc(size));
    if (item == nullptr) return nullptr;
    *item = cpRequestInfo{};
    char* room = reinterpret_cast<char*>(item + 1);
    char** fields[4] = {&item->name, &item->value, &item->op, &item->logicalOp};
    for (int i = 0; i < 4; ++i) {
        if (texts[i] == nullptr) continue;
        memcpy(room, texts[i], lengths[i] + 1);
        *fields[i] = room;
        room += lengths[i] + 1;
    }
    if (requestInfoTail != nullptr) {
        requestInfoTail->next = item;
    } else {
        requestInfoHead = item;
    }
    requestInfoTail = item;
    return item;
}

bool ClientRequestXMLHandler::haveRows() {
    if (responseRows == nullptr) responseRows = new (std::nothrow) ResponseRows();
    return responseRows != nullptr;
}

void ClientRequestXMLHandler::addResponseValue(const char* value) {
    // A value before any row opens the first row, so that no value of the response is lost.
    if (haveRows()) responseRows->addValue(value);
}

void ClientRequestXMLHandler::endElement(const char* name) {
    TRC_FUNC("ClientRequestXMLHandler::endElement");
}

void ClientRequestXMLHandler::fatalError(const char* message) {
    TRC_FUNC("ClientRequestXMLHandler::fatalError");
    TRC_ALWAYS("Client request parse error found: %s\n", printable(message));
}

const char* ClientRequestXMLHandler::getAttrGroup() const {
    TRC_FUNC("ClientRequestXMLHandler::getAttrGroup");
    TRC_PRINT(TRC1_FLOW, "attribute group %s", printable(attrGroupName));
    return TRC_RETURN(static_cast<const char*>(attrGroupName));
}
