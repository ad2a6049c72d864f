/*
 * ClientRequestXMLHandler: turns one message from the agent into flags and copied values.
 *
 * The request intake creates a fresh handler and a fresh Parser for each received message,
 * parses it, asks the queries below what kind of message it was, copies what it needs and
 * deletes the handler. A handler serves one message only and belongs to one thread.
 *
 * The handler knows the inbound vocabulary (element and attribute names, compared
 * case-sensitively). It records every recognised element in the order of the message; it does
 * not examine nesting and does not decide which kind of message wins when several flags are
 * set. Character data is ignored. A parse error is traced and changes nothing: what was
 * recorded before it stands.
 *
 * Ownership: every string, filter item and response row is a copy owned by the handler and
 * released by its destructor (a heap copy, except a short group name, which the handler holds
 * in its own room). A filter item is one malloc'ed block holding the item and its texts, freed
 * with one free(). The rows live in a ResponseRows object. The queries hand out the handler's
 * own data without copying; it stays valid until the handler is deleted. The release* calls
 * move what they name to the caller instead, so that large messages are not copied twice.
 */
#ifndef CPCI_CLIENTREQUESTXMLHANDLER_H_
#define CPCI_CLIENTREQUESTXMLHANDLER_H_

#include "ResponseRows.h"
#include "XMLHandler.h"
#include "cpci.h"

class ClientRequestXMLHandler : public XMLHandler {
  public:
    ClientRequestXMLHandler();
    ~ClientRequestXMLHandler() override;

    ClientRequestXMLHandler(const ClientRequestXMLHandler&) = delete;
    ClientRequestXMLHandler& operator=(const ClientRequestXMLHandler&) = delete;

    // Records one element of the message. A null map reads as an element without attributes;
    // a null name records nothing.
    // Out of memory for a copy, the field it was meant for becomes null; nothing fails.
    void startElement(const char* name, HashMap* attributes) override;
    void endElement(const char* name) override;
    // Always traces the message; changes no field.
    void fatalError(const char* message) override;
    using XMLHandler::fatalError;

    bool isDataRequest() const { return dataRequestFlag; }
    bool isTaskRequest() const { return taskRequestFlag; }
    // A "startRequestInfo" with both a request-started id and a group name (the name may come
    // from an earlier element of the same message).
    bool isRequestStartedRequest() const { return requestStartedFlag; }
    // The same for "stopRequestInfo".
    bool isRequestStoppedRequest() const { return requestStoppedFlag; }
    bool isShutdownRequest() const { return shutdownFlag; }
    bool isShuttingDown() const { return shuttingDownFlag; }
    bool isDataResponse() const { return dataResponseFlag; }
    bool isConnection() const { return connectionFlag; }

    // The strings below are owned by the handler, or null when the message carried none.
    const char* getRequestID() const { return requestID; }
    const char* getRequestStartedID() const { return requestStartedID; }
    const char* getSubnode() const { return subnode; }
    const char* getAttrGroup() const;
    const char* getTaskRequest() const { return taskRequest; }
    const char* getTaskRequestUser() const { return taskRequestUser; }

    // Hand the handler's copy over to the caller, who frees it with free(); the handler keeps
    // null in its place. Null when the message carried none.
    char* releaseRequestID() { return release(&requestID); }
    char* releaseRequestStartedID() { return release(&requestStartedID); }

    // "rc" of the last "error" element carrying one; 0 when none did.
    int getErrorCode() const { return errorCode; }
    // "id" of the last "connection" element carrying one; 1 when none did.
    int getConnectionId() const { return connectionId; }

    // The filter items in document order, chained through `next`. Unlike the items of a
    // cpRequest, `name` or `value` may be null here. Owned by the handler: do not change or
    // free.
    cpRequestInfo* getRequestInfoHead() const { return requestInfoHead; }

    // Hands the filter items over to the caller, who frees each item with one free() (its
    // texts lie in its block); the handler keeps none. Null when there are none.
    cpRequestInfo* releaseRequestInfo() {
        cpRequestInfo* head = requestInfoHead;
        requestInfoHead = requestInfoTail = nullptr;
        return head;
    }

    // The rows of a data response, one per "in" element, chained through `next`, or null when
    // no row was seen. An "a" element adds its "v" to the last row; one without "v" adds an
    // empty value (so later values keep their columns), and one before any "in" opens the
    // first row. Owned by the handler: do not change or free.
    const cpResponseRow* getResponseRows() const {
        return responseRows != nullptr ? responseRows->head() : nullptr;
    }
    // Hands the rows over to the caller, who deletes the object; null when no row was seen.
    ResponseRows* releaseResponseRows() {
        ResponseRows* rows = responseRows;
        responseRows = nullptr;
        if (rows != nullptr) rows->finish();
        return rows;
    }

  private:
    static char* release(char** field) {
        char* text = *field;
        *field = nullptr;
        return text;
    }
    // Replaces the group name by a copy of `value`. Out of memory, the name becomes null.
    void setAttrGroupName(const char* value);
    const cpRequestInfo* addRequestInfo(HashMap* attributes);
    void addResponseValue(const char* value);
    bool haveRows();

    char* attrGroupName;  // "name" of "attrGroup" or "ag" of start/stop notices
    // Holds a group name that fits, which spares every data request a copy on the heap and its
    // release; attrGroupName then points here.
    char groupNameRoom[32];
    char* taskRequest;  // "command" of "task"
    char* requestID;    // "id" of "dataRequest", "taskRequest" or "dataResponse"
    char* requestStartedID;
    char* subnode;  // "subnode" of any element, the last one seen
    cpRequestInfo* requestInfoHead;
    bool dataRequestFlag;
    bool taskRequestFlag;
    bool requestStartedFlag;  // set only while attrGroupName and requestStartedID are both set
    bool requestStoppedFlag;  // likewise
    bool shuttingDownFlag;
    bool shutdownFlag;
    bool connectionFlag;
    int connectionId;
    char* taskRequestUser;  // "user" of "task"
    bool dataResponseFlag;
    ResponseRows* responseRows;  // null until the first row
    int errorCode;
    cpRequestInfo* requestInfoTail;  // last item of the chain, so appending stays constant time
};

#endif  // CPCI_CLIENTREQUESTXMLHANDLER_H_
