// Request intake: cp_WaitForRequest (and cp_WaitForRequestTimeout, the same wait with a time
// limit) receives, parses and classifies the agent's messages into a cpRequest, entering data
// and task requests in the outstanding table; cp_FreeRequest; cp_GetShutdownReason.

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "CPCI.h"
#include "ClientRequestXMLHandler.h"
#include "Parser.h"
#include "ResponseRows.h"

TRC_UNIT("1.0");

std::atomic<int> shutdownReason(CP_SHUTDOWN_REASON_NONE);

namespace {

const int CONNECTION_ID_MASK = 7;   // ids keep their low 3 bits: numbers stay non-negative
const int LARGE_MESSAGE = 1 << 20;  // a message this large gives its memory back

// What cp_WaitForRequest allocates: the record the caller sees, followed by what only the
// library reads. The record is its first member, so the caller's pointer is this block's.
struct RecordBlock {
    cpRequest request;
    ResponseRows* rows;  // owns the rows of request.responseData, or null
};

RecordBlock* blockOf(cpRequest* request) {
    return reinterpret_cast<RecordBlock*>(request);
}

// strdup of a text that may be null; null in, null out.
char* copyOrNull(const char* text) {
    return text ? strdup(text) : nullptr;
}

// The helpers below trace under cp_WaitForRequest's trace block, passed in as trc_scope_.
using Scope = pxv_trace::Scope;

attrGroup* registeredGroup(const char* name) {
    if (name == nullptr || agHash == nullptr) return nullptr;
    return static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
}

// Enters a copy of `id` in the outstanding-request table with `group` as its value (null for a
// task request). False, with nothing changed, when memory ran out.
bool enterOutstanding(const char* id, attrGroup* group) {
    char* key = strdup(id);
    return key != nullptr && addOutstanding(key, group);
}

// Fills the record from a data request; true when the wait ends.
bool takeDataRequest(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequest* req) {
    const char* name = handler.getAttrGroup();
    TRC_PRINT(TRC1_DETAIL, "Got data request for attribute group %s", shown(name));
    attrGroup* group = registeredGroup(name);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Requested attribute group was not registered for!!!");
        return false;
    }
    const char* id = handler.getRequestID();
    if (id == nullptr) {
        // Without an id the request can be neither tracked nor answered.
        TRC_PRINT(TRC1_ERROR, "Data request without an id for attribute group %s dropped", name);
        return false;
    }
    if (!enterOutstanding(id, group)) {
        TRC_PRINT(TRC1_ERROR, "No memory for data request %s, dropped", id);
        return false;
    }
    req->handle = group->handle;
    req->type = CP_COLLECTDATA;
    // The handler's copies become the record's: the handler goes with this message.
    req->requestID = handler.releaseRequestID();
    req->requestStartedID = handler.releaseRequestStartedID();
    return true;
}

bool takeTaskRequest(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequest* req) {
    const char* id = handler.getRequestID();
    if (id == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Task request without an id dropped");
        return false;
    }
    if (!enterOutstanding(id, nullptr)) {
        TRC_PRINT(TRC1_ERROR, "No memory for task request %s, dropped", id);
        return false;
    }
    req->taskRequest = copyOrNull(handler.getTaskRequest());
    req->taskRequestUser = copyOrNull(handler.getTaskRequestUser());
    req->type = CP_TASKREQUEST;
    req->requestID = handler.releaseRequestID();
    return true;
}

bool takeRequestStarted(Scope& trc_scope_, const ClientRequestXMLHandler& handler, cpRequest* req) {
    const char* name = handler.getAttrGroup();
    TRC_PRINT(TRC1_DETAIL, "Got request start for attribute group %s", shown(name));
    attrGroup* group = registeredGroup(name);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Requested attribute group <%s> was not registered!!!", shown(name));
        return false;
    }
    req->handle = group->handle;
    req->type = CP_REQUESTSTARTED;
    req->requestStartedID = copyOrNull(handler.getRequestStartedID());
    return true;
}

void takeRequestStopped(Scope& trc_scope_, const ClientRequestXMLHandler& handler, cpRequest* req) {
    const char* name = handler.getAttrGroup();
    TRC_PRINT(TRC1_DETAIL, "Got request stop for attribute group %s", shown(name));
    attrGroup* group = registeredGroup(name);
    if (group != nullptr) {
        req->handle = group->handle;
        req->type = CP_REQUESTSTOPPED;
        req->requestStartedID = copyOrNull(handler.getRequestStartedID());
    } else {
        TRC_PRINT(TRC1_ERROR, "Requested attribute group was not registered for!!!");
    }
    req->shuttingDown = handler.isShuttingDown();
    if (req->shuttingDown) {
        TRC_PRINT(TRC1_DETAIL, "Agent is in the process of shutting down.");
    } else {
        TRC_PRINT(TRC1_DETAIL, "Agent is not in the process of shutting down.");
    }
}

void takeDataResponse(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequest* req) {
    req->type = CP_DATARESPONSE;
    req->responseAttrGroup = copyOrNull(handler.getAttrGroup());
    req->errorCode = handler.getErrorCode();
    const char* subnode = handler.getSubnode();
    TRC_PRINT(TRC1_DETAIL, "Received response data for request %s subnode %s error %d",
              shown(req->responseAttrGroup), subnode ? subnode : "", req->errorCode);
    // The handler's rows become the record's as they are: a response of millions of values
    // is not copied a second time.
    ResponseRows* rows = handler.releaseResponseRows();
    RecordBlock* block = blockOf(req);
    delete block->rows;
    block->rows = rows;
    req->responseData = rows != nullptr ? rows->head() : nullptr;
}

void takeConnection(Scope& trc_scope_, const ClientRequestXMLHandler& handler) {
    int id = handler.getConnectionId();
    // The id fills the top bits of every request number; an id with bit 3 set would reach the
    // sign bit and make numbers look like error codes, so only its low 3 bits are used. That
    // is worth a trace only where it changes the number: shifted by 28 bits in 32-bit
    // arithmetic, an id keeps its low four bits anyway, so ids such as 16 number the same.
    int used = id & CONNECTION_ID_MASK;
    if ((static_cast<unsigned>(id) << 28) != (static_cast<unsigned>(used) << 28)) {
        TRC_PRINT(TRC1_ERROR, "Connection id %d is outside 0 to 7, request numbers use %d", id,
                  used);
    }
    cp_clientIndex.store(used << 28);
    TRC_PRINT(TRC1_STATE, "Received connection id %d", id);
}

// Moves the handler's complete filter items behind those already in the record; the others
// are traced and freed. `tail` is the record's last `next` link (or &req->requestInfo while it
// has none) and is moved on, so items carried over from many earlier messages cost nothing to
// append behind.
void takeRequestInfo(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequestInfo**& tail) {
    cpRequestInfo* item = handler.releaseRequestInfo();
    while (item != nullptr) {
        cpRequestInfo* next = item->next;
        item->next = nullptr;
        if (item->name == nullptr || item->value == nullptr) {
            TRC_ALWAYS("Received requestInfo with null name or value");
            free(item);  // its texts lie in its block
        } else {
            *tail = item;
            tail = &item->next;
        }
        item = next;
    }
}

// Classifies one parsed message into the record; true when it ends the wait. A message that
// ends it as CP_SHUTDOWN stores why in *reason.
bool classify(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequest* req, const char* text,
              int* reason) {
    if (handler.isDataRequest()) return takeDataRequest(trc_scope_, handler, req);
    if (handler.isTaskRequest()) return takeTaskRequest(trc_scope_, handler, req);
    if (handler.isRequestStartedRequest()) return takeRequestStarted(trc_scope_, handler, req);
    if (handler.isRequestStoppedRequest()) {
        takeRequestStopped(trc_scope_, handler, req);
        if (req->type == CP_SHUTDOWN) *reason = CP_SHUTDOWN_REASON_UNKNOWN_GROUP;
        return true;
    }
    if (handler.isShutdownRequest()) {
        req->type = CP_SHUTDOWN;
        *reason = CP_SHUTDOWN_REASON_MESSAGE;
        return true;
    }
    if (handler.isDataResponse()) {
        takeDataResponse(trc_scope_, handler, req);
        return true;
    }
    if (handler.isConnection()) {
        takeConnection(trc_scope_, handler);
        return false;
    }
    TRC_PRINT(TRC1_ERROR, "Unrecognized request: %s", text);
    return false;
}

// Set when a wait took a message of LARGE_MESSAGE bytes or more; the next wait then returns
// what the provider freed of that record. Atomic: several threads may wait at once.
std::atomic<bool> largeMessageTaken(false);

// The block that each waiting thread receives its messages into, kept from message to message
// while it stays at its first capacity: taking and freeing a fresh one for every message cost
// about 160 of the 4,500 instructions that the intake of a short one took.
struct ReceiveBuffer {
    PXV::String* message = nullptr;
    ~ReceiveBuffer() { release(); }
    void release() {
        delete message;
        message = nullptr;
    }
};

// The calling thread's receive block, set up when it has none; its message is null when memory
// ran out.
ReceiveBuffer& receiveBuffer() {
    static thread_local ReceiveBuffer held;
    if (held.message == nullptr) held.message = new (std::nothrow) PXV::String(MESSAGE_SIZE);
    return held;
}

// How one pass of a wait ended: the wait goes on, ends with the record, or ran out of time.
enum TakeResult { TAKE_GO_ON, TAKE_DONE, TAKE_TIMED_OUT };

// Receives, parses and classifies one message into the record, and appends its filter items
// behind *infoTail; waits until `deadline` at most (null: no limit). *size tells how large the
// message was; a record that ends the wait as CP_SHUTDOWN gets its reason in *reason.
TakeResult takeOneMessage(Scope& trc_scope_, ClientSocket* socket, const timespec* deadline,
                          cpRequest* req, cpRequestInfo*** infoTail, int* size, int* reason) {
    ReceiveBuffer& held = receiveBuffer();
    // Out of memory for a kept block, the message goes into a block of this call's own, as
    // every message did before blocks were kept.
    std::optional<PXV::String> own;
    if (held.message == nullptr) own.emplace(MESSAGE_SIZE);
    PXV::String& message = held.message != nullptr ? *held.message : *own;
    // A block grown for a long message, or left without storage, goes when the message is done.
    struct Shrink {
        ReceiveBuffer& held;
        ~Shrink() {
            if (held.message != nullptr &&
                (held.message->getCapacity() > MESSAGE_SIZE || held.message->data() == nullptr)) {
                held.release();
            }
        }
    } shrink{held};
    ClientSocket::ReceiveResult got = deadline != nullptr
                                          ? socket->receiveBefore(&message, deadline)
                                      : socket->receive(&message) ? ClientSocket::RECEIVED
                                                                  : ClientSocket::RECEIVE_FAILED;
    if (got == ClientSocket::RECEIVE_TIMED_OUT && !closeRequested.load()) return TAKE_TIMED_OUT;
    if (got != ClientSocket::RECEIVED || closeRequested.load()) {
        // A lost connection, or a close from another thread: the wait ends as a shutdown.
        if (closeRequested.load()) TRC_PRINT(TRC1_DETAIL, "Connection closed while waiting");
        *reason = closeRequested.load() ? CP_SHUTDOWN_REASON_CLOSED : CP_SHUTDOWN_REASON_LOST;
        req->type = CP_SHUTDOWN;
        return TAKE_DONE;
    }
    if (message.data() == nullptr) {
        TRC_PRINT(TRC1_ERROR, "No memory for a received message, dropped");
        return TAKE_GO_ON;
    }
    *size = message.size();
    ClientRequestXMLHandler handler;
    // One parser per waiting thread, kept from message to message: its attribute map and
    // element stack are empty after every parse, and setting them up afresh for each message
    // cost a tenth of the intake.
    static thread_local Parser parser(nullptr);
    parser.setHandler(&handler);
    parser.parse(message.data());
    parser.setHandler(nullptr);
    const char* subnode = handler.getSubnode();
    if (subnode != nullptr) {
        free(req->subnode);
        req->subnode = strdup(subnode);
    }
    bool done = classify(trc_scope_, handler, req, message.c_str(), reason);
    takeRequestInfo(trc_scope_, handler, *infoTail);
    return done ? TAKE_DONE : TAKE_GO_ON;
}

// Frees everything the record owns, not the record itself, and leaves it empty.
void releaseContents(cpRequest* request) {
    free(request->requestID);
    free(request->requestStartedID);
    for (cpRequestInfo* item = request->requestInfo; item != nullptr;) {
        cpRequestInfo* next = item->next;
        free(item);  // its texts lie in its block
        item = next;
    }
    free(request->taskRequest);
    free(request->subnode);
    free(request->taskRequestUser);
    free(request->responseAttrGroup);
    RecordBlock* block = blockOf(request);
    delete block->rows;
    *block = RecordBlock{};
}

// The wait of cp_WaitForRequest and cp_WaitForRequestTimeout, tracing under the caller's block:
// until a message needs the provider, or until `deadline` (null: no limit) has passed.
int waitForRequest(Scope& trc_scope_, cpRequest** request, const timespec* deadline) {
    if (request == nullptr) return CP_ERR_STATE;
    // malloc and a zeroing rather than calloc, which passes by glibc's per-thread cache of
    // freed blocks: every request takes one of these records and the provider frees it.
    RecordBlock* block = static_cast<RecordBlock*>(malloc(sizeof(RecordBlock)));
    cpRequest* req = block != nullptr ? &block->request : nullptr;
    *request = req;
    if (req == nullptr) return CP_ERR_NO_MEMORY;
    *block = RecordBlock{};
    req->type = CP_SHUTDOWN;
    ClientSocket* socket = nullptr;
    WaitEntry entry = enterWait(&socket);
    if (entry == WAIT_WRONG_STATE) return CP_ERR_STATE;
    if (entry == WAIT_CLOSING) return CP_OK;
    // The provider has freed the record of a large message by now (it frees each record
    // before it waits again): its copies go back to the system too.
    // A large answer's block kept for the next one goes too once it has been idle too long.
    bool freed = releaseIdleSpare();
    if (largeMessageTaken.exchange(false) || freed) returnFreedMemory();
    cpRequestInfo** infoTail = &req->requestInfo;
    int reason = CP_SHUTDOWN_REASON_NONE;
    TakeResult taken = TAKE_GO_ON;
    while (taken == TAKE_GO_ON) {
        int size = 0;
        taken = takeOneMessage(trc_scope_, socket, deadline, req, &infoTail, &size, &reason);
        if (size >= LARGE_MESSAGE) {
            // The message, its parse and the receive buffer that held it are gone now.
            returnFreedMemory();
            largeMessageTaken = true;
        }
    }
    int handedOut = CP_SHUTDOWN_REASON_NONE;
    if (taken == TAKE_DONE && req->type == CP_SHUTDOWN) {
        handedOut = reason != CP_SHUTDOWN_REASON_NONE ? reason
                    : closeRequested.load()           ? CP_SHUTDOWN_REASON_CLOSED
                                                      : CP_SHUTDOWN_REASON_LOST;
    }
    if (leaveWait(handedOut) && handedOut == CP_SHUTDOWN_REASON_NONE) {
        // A close landed while the message was parsed or classified (or the time ran out): the
        // record could not be answered, so the wait ends as the shutdown that the close promises.
        TRC_PRINT(TRC1_DETAIL, "Connection closed while waiting");
        releaseContents(req);
        req->type = CP_SHUTDOWN;
        return CP_OK;
    }
    return taken == TAKE_TIMED_OUT ? CP_TIMEOUT : CP_OK;
}

}  // namespace

int cp_WaitForRequest(cpRequest** request) {
    TRC_FUNC("cp_WaitForRequest");
    return TRC_RETURN(waitForRequest(trc_scope_, request, nullptr));
}

int cp_WaitForRequestTimeout(cpRequest** request, int milliseconds) {
    TRC_FUNC("cp_WaitForRequestTimeout");
    if (milliseconds < 0) return TRC_RETURN(waitForRequest(trc_scope_, request, nullptr));
    timespec deadline = ClientSocket::deadlineIn(milliseconds);
    return TRC_RETURN(waitForRequest(trc_scope_, request, &deadline));
}

int cp_GetShutdownReason(void) {
    return shutdownReason.load();
}

void cp_FreeRequest(cpRequest* request) {
    if (request == nullptr) return;
    releaseContents(request);
    free(request);
}
