// Requests, events and task results: data requests the provider sends to the agent, events
// with rows of values or an error code, and the results of task requests.

#include <climits>

#include "CPCI.h"

// Builds each outgoing message as XML text in a local PXV::String and hands it to clientSocket in
// a single write. The shorter entry points forward to the fuller ones, passing null or zero for
// the parts they lack. A sender needs completed registration, resolves its group handle or task id
// if it takes one, builds the text, and tests hasStorage before writing, so that text cut short by
// lack of memory is not sent. Task answers also depend on the table of outstanding tasks, from
// which the id is removed just before the write.
TRC_UNIT("1.0");

namespace {

const int REQUEST_COUNTER_MAX = 0x0FFFFFFF;

// The next request number: the connection index plus the counter, which advances atomically
// and wraps to 0 after 0x0FFFFFFF.
int nextRequestNumber() {
    // Read once here; after a failed exchange, compare_exchange_weak itself reloads counter with
    // the value another thread stored.
    int counter = cp_requestID.load();
    int advanced;
    do {
        // Recomputed on every pass because counter may have changed. With counter at 0x0FFFFFFF
        // this call still uses 0x0FFFFFFF and stores 0 for the next one; 5 is used as 5 and leaves
        // 6.
        advanced = counter >= REQUEST_COUNTER_MAX || counter < 0 ? 0 : counter + 1;
    } while (!cp_requestID.compare_exchange_weak(counter, advanced));
    // The value before the advance: the successful exchange gave it to this thread alone, so
    // concurrent callers get different numbers until the counter wraps.
    return cp_clientIndex.load() + counter;
}

}  // namespace

int cp_SendRequest(const char* attrGroupName) {
    return cp_SendSubnodeRequestWithFilter(attrGroupName, nullptr, nullptr);
}

int cp_SendSubnodeRequest(const char* attrGroupName) {
    return cp_SendSubnodeRequestWithFilter(attrGroupName, nullptr, nullptr);
}

// On success the result is the request number rather than CP_OK. For number 7, group "CPU" and one
// filter with name "A", value "1" and no operators, the text is <dataRequest id="7"><attrGroup
// name="CPU"/><requestInfo name="A" value="1"/></dataRequest>.
int cp_SendSubnodeRequestWithFilter(const char* attrGroupName, const char* subnode,
                                    const cpRequestInfo* filter) {
    TRC_FUNC("cp_SendRequest");
    REQUIRE_REG_COMPLETE();
    // Drawn before the message is built, so a request that then fails for memory or on the write
    // still uses up its number.
    int number = nextRequestNumber();
    PXV::String message(initial_string_size);
    message.setPercentIncrement(percent_extra_increment);
    if (hasStorage(&message)) {
        message.append("<dataRequest id=\"");
        message.appendItoa(number);
        // Every text of a data request goes out as the caller gave it (null: nothing).
        if (subnode != nullptr) {
            message.append("\" subnode=\"");
            message.append(subnode);
        }
        // The leading quote closes whichever attribute came last, the id or the subnode.
        message.append("\"><attrGroup name=\"");
        message.append(attrGroupName);
        // Each piece leaves its last attribute value open, and the next piece starts with the
        // closing quote. Optional attributes can therefore be skipped without breaking the markup,
        // and the final append closes whatever element is still open.
        for (const cpRequestInfo* item = filter; item != nullptr; item = item->next) {
            message.append("\"/><requestInfo name=\"");
            message.append(item->name);
            if (item->value != nullptr) {
                message.append("\" value=\"");
                message.append(item->value);
            }
            if (item->op != nullptr) {
                message.append("\" op=\"");
                message.append(item->op);
            }
            if (item->logicalOp != nullptr) {
                message.append("\" logicalOp=\"");
                message.append(item->logicalOp);
            }
        }
        message.append("\"/></dataRequest>\n");
    }
    // Catches both a string that had no storage from the start and one that lost it during the
    // appends above.
    if (!hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendRequest Out of Memory attempting to obtain %d bytes\n",
                          initial_string_size);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = clientSocket->write(&message) ? number : CP_ERR_WRITE;
    return TRC_RETURN(result);
}

int cp_SendEventData(const char** values, int count, const void* handle) {
    return cp_SendSubnodeEventData(values, count, handle, nullptr);
}

namespace {

// The start of an event: "<pureEvent[ subnode=".."]><attrGroup name="<name>". The subnode
// and the registered name go out as the caller gave them.
void appendEventStart(PXV::String* message, const char* groupName, const char* subnode) {
    message->append("<pureEvent");
    if (subnode != nullptr) {
        message->append(" subnode=\"");
        message->append(subnode);
        message->append("\"");
    }
    // The name attribute is left open on purpose: callers must continue with a quote and a closing
    // bracket before they add a row or an error element.
    message->append("><attrGroup name=\"");
    message->append(groupName);
}

}  // namespace

// Sends one event with a single row of values. The handle is resolved to its registered group name
// first, so an unknown handle ends the call before any text is built.
int cp_SendSubnodeEventData(const char** values, int count, const void* handle,
                            const char* subnode) {
    TRC_FUNC("cp_SendEventData");
    REQUIRE_REG_COMPLETE();
    const char* groupName = getAttrGroup(handle);
    if (groupName == nullptr) return TRC_RETURN(CP_ERR_NO_GROUP);
    // A negative count is treated as a row without values.
    if (count < 0) count = 0;
    PXV::String message(MESSAGE_SIZE);
    appendEventStart(&message, groupName, subnode);
    message.append("\">");
    // The estimate starts from the text already in the message, so the reserve covers the event
    // start as well as the row. A negative result means the row is too large to hold.
    int estimate = rowEstimate(message.size(), values, count);
    if (estimate >= 0) message.reserve(estimate);
    // The negative case must stay apart from reserve; it is reported as INT_MAX bytes because no
    // usable size exists.
    if (estimate < 0 || !hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendEventData Out of Memory attempting to obtain %d bytes\n",
                          estimate < 0 ? INT_MAX : estimate);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    buildInstanceXMLSegment(&message, values, count);
    message.append("</attrGroup></pureEvent>\n");
    // Tested again because building the row and the closing tags can still run out of memory after
    // the reserve succeeded.
    if (!hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendEventData Out of Memory attempting to obtain %d bytes\n",
                          estimate);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    return TRC_RETURN(result);
}

int cp_SendEventError(int errorCode, const void* handle) {
    return cp_SendSubnodeEventError(errorCode, handle, nullptr);
}

// The error element takes the place of the row. Group "G" with code 3 and no subnode gives
// <pureEvent><attrGroup name="G"><error rc="3"/></attrGroup></pureEvent>.
int cp_SendSubnodeEventError(int errorCode, const void* handle, const char* subnode) {
    TRC_FUNC("cp_SendEventError");
    REQUIRE_REG_COMPLETE();
    const char* groupName = getAttrGroup(handle);
    if (groupName == nullptr) return TRC_RETURN(CP_ERR_NO_GROUP);
    PXV::String message(MESSAGE_SIZE);
    appendEventStart(&message, groupName, subnode);
    message.append("\"><error rc=\"");
    message.appendItoa(errorCode);
    message.append("\"/></attrGroup></pureEvent>\n");
    if (!hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendEventError Out of Memory attempting to obtain %d bytes\n",
                          MESSAGE_SIZE);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    return TRC_RETURN(result);
}

// Pairs outputs and instances by index, escaping both. Outputs "a" and "b" with the single
// instance "x" give <output value="a" inst="x"/><output value="b"/>.
void buildActionXMLSegment(PXV::String* message, const char** outputs, int outputCount,
                           const char** instances, int instanceCount) {
    for (int i = 0; outputs != nullptr && i < outputCount; ++i) {
        message->append("<output value=\"");
        appendEscaped(message, outputs[i]);
        message->append("\"");
        // The instance list may be shorter than the outputs or hold null entries; such outputs
        // simply carry no inst attribute.
        if (instances != nullptr && i < instanceCount && instances[i] != nullptr) {
            message->append(" inst=\"");
            appendEscaped(message, instances[i]);
            message->append("\"");
        }
        message->append("/>");
    }
}

int cp_SendTaskRC(int rc, const char* requestID) {
    TRC_FUNC("cp_SendTaskRC");
    return TRC_RETURN(cp_SendTaskRCWithOutput(rc, requestID, nullptr, 0, nullptr, 0));
}

// The order matters: look up the id, build the whole answer, take the task out, then write.
int cp_SendTaskRCWithOutput(int rc, const char* requestID, const char** instances,
                            int instanceCount, const char** outputs, int outputCount) {
    TRC_FUNC("cp_SendTaskRC");
    if (state != REG_COMPLETE_STATE) return TRC_RETURN(CP_ERR_STATE);
    // Only a task request is answered here; a data request's id is not found.
    if (!isOutstandingTask(requestID)) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    PXV::String message("<taskResponse id=\"");
    appendEncodedId(&message, requestID);
    message.append("\" rc=\"");
    message.appendItoa(rc);
    message.append("\"");
    // Without outputs the element closes itself, and instances passed alone are ignored.
    if (outputs != nullptr && outputCount > 0) {
        message.append(">");
        buildActionXMLSegment(&message, outputs, outputCount, instances, instanceCount);
        message.append("</taskResponse>\n");
    } else {
        message.append("/>\n");
    }
    if (!hasStorage(&message)) {
        // Nothing was sent, so the task stays outstanding and can still be answered.
        outOfMemoryNotice("TkW cp_SendTaskRC Out of Memory attempting to obtain %d bytes\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    // Taken out only by the thread that goes on to write: of two threads answering one task,
    // the other one finds it gone.
    if (!takeOutstandingTask(requestID)) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    // The task is already out of the table here, so after a failed write a second answer to the
    // same id gets CP_ERR_NO_REQUEST.
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    return TRC_RETURN(result);
}
