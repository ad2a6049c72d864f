// Data responses: rows of values collected in each thread's response buffer of a group, and
// the data or error answer sent for an outstanding data request.

#include <climits>
#include <cstdlib>
#include <new>

#include "CPCI.h"

TRC_UNIT("1.0");

namespace {

// sendAnswer traces under its caller's trace block, passed in as trc_scope_.
using Scope = pxv_trace::Scope;

const int KEPT_BUFFER_CAPACITY = 1 << 20;  // a response buffer above this is not kept

// The calling thread's buffer for `group` is unbound and destroyed.
void releaseStringBuffer(attrGroup* group) {
    delete static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
    pthread_setspecific(group->bufferKey, nullptr);
}

// True for a response buffer that one large answer grew far beyond what answers usually need.
// Such a buffer is released once its answer is sent, so that the next answer starts again at
// initial_string_size and the memory goes back to the system; ordinary growth is kept.
bool isOversized(const PXV::String* buffer) {
    return buffer->getCapacity() > KEPT_BUFFER_CAPACITY &&
           buffer->getCapacity() > initial_string_size;
}

// Makes `buffer` ready for rows of the answer to `id`: true when it already holds that
// answer's header. Rows left from an unsent answer to another id (set on this thread, then
// answered from another one) are dropped, so they never go out under this id.
bool holdsAnswerFor(pxv_trace::Scope& trc_scope_, PXV::String* buffer, const char* id,
                    const char* groupName) {
    if (buffer->size() == 0) return false;
    if (startsWithAnswerTo(buffer, id, groupName)) return true;
    TRC_PRINT(TRC1_ERROR, "Rows of an unsent answer to another request dropped before id %s", id);
    buffer->setLength(0);
    return false;
}

// Done with the calling thread's buffer of `group` after an answer went out or was lost to
// another thread: its rows are dropped, and in multithreaded mode the buffer itself goes, since
// threads of such a provider come and go.
void finishWithBuffer(attrGroup* group, PXV::String* buffer) {
    if (buffer != nullptr) buffer->setLength(0);
    // One large answer must not keep its memory for the life of the connection.
    bool oversized = buffer != nullptr && isOversized(buffer);
    if (multiThreaded || oversized) releaseStringBuffer(group);
    if (oversized) returnFreedMemory();
}

// An answer to `id` that is not (or no longer) outstanding: rows the calling thread set for it
// would otherwise stay in its buffers, so they are dropped here.
void dropRowsFor(const char* id) {
    if (id == nullptr || agHash == nullptr) return;
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        attrGroup* group = static_cast<attrGroup*>(const_cast<void*>(it.getData()));
        PXV::String* buffer = static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
        if (startsWithAnswerTo(buffer, id, group->name)) finishWithBuffer(group, buffer);
    }
}

// Sends the answer to `id` held in `buffer` and is done with the buffer. The request is taken
// out of the table before the write: of several threads answering one id, only the one that
// takes it sends; the others get CP_ERR_NO_REQUEST.
int sendAnswer(Scope& trc_scope_, const char* id, int idHash, attrGroup* group,
               PXV::String* buffer) {
    char* storedKey = nullptr;
    if (!takeOutstandingData(id, idHash, group, &storedKey)) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(id));
        finishWithBuffer(group, buffer);
        return CP_ERR_NO_REQUEST;
    }
    int result = clientSocket->write(buffer) ? CP_OK : CP_ERR_WRITE;
    // Freed after the write: the agent waits for the answer, not for this.
    free(storedKey);
    finishWithBuffer(group, buffer);
    return result;
}

}  // namespace

PXV::String* getStringBuffer(attrGroup* group) {
    PXV::String* buffer = static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
    if (buffer != nullptr) return buffer;
    buffer = new (std::nothrow) PXV::String(initial_string_size);
    if (buffer == nullptr) return nullptr;
    buffer->setPercentIncrement(percent_extra_increment);
    if (pthread_setspecific(group->bufferKey, buffer) != 0) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

namespace {

// The calling thread's buffer of the answer to `requestID`, holding that answer's header;
// null with *result set to CP_ERR_NO_REQUEST or CP_ERR_NO_MEMORY (`noMemory` printed) when
// there is none.
PXV::String* answerBuffer(Scope& trc_scope_, const char* requestID, const char* noMemory,
                          int* result) {
    attrGroup* group = findOutstandingGroup(requestID);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        *result = CP_ERR_NO_REQUEST;
        return nullptr;
    }
    PXV::String* buffer = getStringBuffer(group);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice(noMemory, 0);
        *result = CP_ERR_NO_MEMORY;
        return nullptr;
    }
    if (!holdsAnswerFor(trc_scope_, buffer, requestID, group->name)) {
        appendResponseHeader(buffer, requestID, group->name);
    }
    return buffer;
}

// Appends one row of `count` values to `buffer`, reserved first by the row's estimate.
// CP_OK, or CP_ERR_NO_MEMORY with `outOfMemory` printed (the buffer keeps the rows before).
int appendRow(PXV::String* buffer, const char** values, int count, const char* outOfMemory) {
    int estimate = rowEstimate(buffer->size(), values, count);
    if (estimate < 0) {
        // Too large to hold at all: refused before the buffer is touched.
        outOfMemoryNotice(outOfMemory, INT_MAX);
        return CP_ERR_NO_MEMORY;
    }
    buffer->reserve(estimate);
    if (hasStorage(buffer)) buildInstanceXMLSegment(buffer, values, count);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice(outOfMemory, estimate);
        return CP_ERR_NO_MEMORY;
    }
    return CP_OK;
}

}  // namespace

int cp_SetAttributeValues(const char** values, int count, const char* requestID) {
    TRC_FUNC("cp_SetAttributeValues");
    REQUIRE_REG_COMPLETE();
    int result = CP_OK;
    PXV::String* buffer = answerBuffer(
        trc_scope_, requestID, "TkW cp_SetAttributeValues no memory in string buffer1\n", &result);
    if (buffer == nullptr) return TRC_RETURN(result);
    if (count < 0) count = 0;
    return TRC_RETURN(
        appendRow(buffer, values, count,
                  "TkW cp_SetAttributeValues Out of Memory attempting to obtain %d bytes1\n"));
}

int cp_SetAttributeRows(const char** values, int valueCount, int rowCount, const char* requestID) {
    TRC_FUNC("cp_SetAttributeRows");
    REQUIRE_REG_COMPLETE();
    int result = CP_OK;
    PXV::String* buffer = answerBuffer(
        trc_scope_, requestID, "TkW cp_SetAttributeRows no memory in string buffer\n", &result);
    if (buffer == nullptr) return TRC_RETURN(result);
    if (valueCount < 0) valueCount = 0;
    for (int row = 0; row < rowCount && result == CP_OK; ++row) {
        const char** rowValues = values != nullptr ? values + (size_t)row * valueCount : nullptr;
        result = appendRow(buffer, rowValues, valueCount,
                           "TkW cp_SetAttributeRows Out of Memory attempting to obtain %d bytes\n");
    }
    return TRC_RETURN(result);
}

int cp_SendData(const char* requestID) {
    TRC_FUNC("cp_SendData");
    REQUIRE_REG_COMPLETE();
    int idHash = 0;
    attrGroup* group = findOutstandingGroup(requestID, &idHash);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        dropRowsFor(requestID);
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    PXV::String* buffer = getStringBuffer(group);
    if (hasStorage(buffer) && !holdsAnswerFor(trc_scope_, buffer, requestID, group->name)) {
        appendResponseHeader(buffer, requestID, group->name);
    }
    if (hasStorage(buffer)) buffer->append("</attrGroup></dataResponse>\n");
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SendData no memory in string buffer\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    return TRC_RETURN(sendAnswer(trc_scope_, requestID, idHash, group, buffer));
}

int cp_SendError(int errorCode, const char* requestID) {
    TRC_FUNC("cp_SendError");
    REQUIRE_REG_COMPLETE();
    int idHash = 0;
    attrGroup* group = findOutstandingGroup(requestID, &idHash);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        dropRowsFor(requestID);
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    PXV::String* buffer = getStringBuffer(group);
    if (buffer != nullptr && !hasStorage(buffer)) {
        // An error answer needs none of the rows, so a buffer that lost its storage is
        // replaced rather than blocking every later answer of this group on this thread.
        releaseStringBuffer(group);
        buffer = getStringBuffer(group);
    }
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SendError no memory in string buffer\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    // Rows set before for this answer are dropped: one message with one header goes out.
    buffer->setLength(0);
    appendResponseHeader(buffer, requestID, group->name);
    buffer->append("<error rc=\"");
    buffer->appendItoa(errorCode);
    buffer->append("\"/></attrGroup></dataResponse>\n");
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SendError no memory in string buffer\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    return TRC_RETURN(sendAnswer(trc_scope_, requestID, idHash, group, buffer));
}
