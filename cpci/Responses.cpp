// Data responses: rows of values collected in each thread's response buffer of a group, and
// the data or error answer sent for an outstanding data request.
//
// Buffers. A thread fills the answer of one request per group at a time in the group's
// current buffer, bound to the group's bufferKey so that every row finds it with one look-up.
// When the thread turns to another request of the group before sending, the unsent answer is
// parked, kept whole beside the current buffer, and becomes current again when a row or the
// send for its id comes. Every buffer a thread holds, current or parked, is listed in that
// thread's ThreadBuffers, and every ThreadBuffers that holds any is listed in allThreads: the
// close releases them all (threads of a pool outlive connections), and a thread that ends
// releases its own; whichever comes first, under buffersLock, so nothing is released twice.

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CPCI.h"
#include "Parser.h"

TRC_UNIT("1.0");

namespace {

// sendAnswer and the buffer helpers trace under their caller's trace block, passed in as
// trc_scope_.
using Scope = pxv_trace::Scope;

const int KEPT_BUFFER_CAPACITY = 1 << 20;  // a response buffer above this is not kept as is

// The spare: the block of one large answer, kept after its send for the next large answer of
// any group and thread (see isOversized). At most one, of at most SPARE_MAX_CAPACITY bytes,
// released when spareIdleMs (10 s) pass without a large answer taking it (looked at by every send
// and every wait for a request as it starts), and at the close.
const int SPARE_MAX_CAPACITY = 256 << 20;
std::atomic<int64_t> spareIdleMs(10000);  // tests shorten it (setSpareIdleMs)

pthread_mutex_t spareLock = PTHREAD_MUTEX_INITIALIZER;
PXV::String* spare = nullptr;        // guarded by spareLock
std::atomic<bool> spareKept(false);  // spare != null, read without the lock by every send
int64_t spareSince = 0;              // when the spare was kept, monotonic ms; guarded by spareLock

int64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Keeps `buffer` (emptied, held by no thread) as the spare, or deletes it when it is larger
// than the bound or smaller than the spare already kept. True when a block was freed.
bool offerSpare(PXV::String* buffer) {
    buffer->setLength(0);
    PXV::String* freed = buffer;
    if (buffer->getCapacity() <= SPARE_MAX_CAPACITY && hasStorage(buffer)) {
        pthread_mutex_lock(&spareLock);
        if (spare == nullptr || spare->getCapacity() <= buffer->getCapacity()) {
            freed = spare;
            spare = buffer;
            spareSince = monotonicMs();
            spareKept = true;
        }
        pthread_mutex_unlock(&spareLock);
    }
    delete freed;
    return freed != nullptr;
}

// Before `buffer` (holding an answer under way) grows to hold `needed` bytes beyond 1 MiB:
// when the spare is larger than its block, the answer moves into the spare's block and the
// small block is freed, so that a large answer after a large answer writes into memory that is
// already there instead of growing a block from nothing.
void takeSpareFor(PXV::String* buffer, int needed) {
    if (needed <= KEPT_BUFFER_CAPACITY || needed <= buffer->getCapacity()) return;
    pthread_mutex_lock(&spareLock);
    PXV::String* taken = nullptr;
    if (spare != nullptr && spare->getCapacity() > buffer->getCapacity()) {
        taken = spare;
        spare = nullptr;
        spareKept = false;
    }
    pthread_mutex_unlock(&spareLock);
    if (taken == nullptr) return;
    taken->appendBytes(buffer->c_str(), buffer->size());  // within its capacity: cannot fail
    buffer->swapBlocks(*taken);
    delete taken;
}

// One response buffer a thread holds for a group.
struct HeldBuffer {
    attrGroup* group;
    PXV::String* buffer;
};

// The response buffers of one thread. Its lists are changed only under buffersLock, by the
// owning thread or by a close (which empties them); the owner reads its own lists without it.
class ThreadBuffers {
  public:
    ThreadBuffers() = default;
    ~ThreadBuffers();
    ThreadBuffers(const ThreadBuffers&) = delete;
    ThreadBuffers& operator=(const ThreadBuffers&) = delete;

    HeldBuffer* held = nullptr;  // `count` entries, malloc'ed room for `capacity`
    int count = 0;
    int capacity = 0;
    int parked = 0;                 // entries that are not their group's current buffer
    ThreadBuffers* prev = nullptr;  // links in allThreads while `linked`
    ThreadBuffers* next = nullptr;
    bool linked = false;
};

pthread_mutex_t buffersLock = PTHREAD_MUTEX_INITIALIZER;
ThreadBuffers* allThreads = nullptr;  // guarded by buffersLock

// Deletes every buffer of `t` and takes it out of allThreads. Called under buffersLock.
void releaseLocked(ThreadBuffers* t) {
    for (int i = 0; i < t->count; ++i) delete t->held[i].buffer;
    free(t->held);
    t->held = nullptr;
    t->count = t->capacity = t->parked = 0;
    if (!t->linked) return;
    if (t->prev != nullptr) t->prev->next = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    if (allThreads == t) allThreads = t->next;
    t->prev = t->next = nullptr;
    t->linked = false;
}

ThreadBuffers::~ThreadBuffers() {
    pthread_mutex_lock(&buffersLock);
    releaseLocked(this);
    pthread_mutex_unlock(&buffersLock);
}

// The calling thread's list. Reached only off the per-row path: when a buffer is made,
// released or parked.
thread_local ThreadBuffers threadBuffers;

// Lists `buffer` of `group` as held by the calling thread. False when memory ran out.
bool holdBuffer(attrGroup* group, PXV::String* buffer) {
    ThreadBuffers& t = threadBuffers;
    bool held = true;
    pthread_mutex_lock(&buffersLock);
    if (t.count == t.capacity) {
        int grown = t.capacity == 0 ? 4 : t.capacity * 2;
        void* room = realloc(t.held, sizeof(HeldBuffer) * (size_t)grown);
        if (room == nullptr) {
            held = false;
        } else {
            t.held = static_cast<HeldBuffer*>(room);
            t.capacity = grown;
        }
    }
    if (held) {
        t.held[t.count++] = HeldBuffer{group, buffer};
        if (!t.linked) {
            t.next = allThreads;
            if (allThreads != nullptr) allThreads->prev = &t;
            allThreads = &t;
            t.linked = true;
        }
    }
    pthread_mutex_unlock(&buffersLock);
    return held;
}

// Takes entry `i` off the calling thread's list and deletes its buffer.
void dropHeld(int i) {
    ThreadBuffers& t = threadBuffers;
    PXV::String* buffer = t.held[i].buffer;
    pthread_mutex_lock(&buffersLock);
    t.held[i] = t.held[--t.count];
    pthread_mutex_unlock(&buffersLock);
    delete buffer;
}

// The index of `buffer` in the calling thread's list, or -1.
int heldIndex(const PXV::String* buffer) {
    ThreadBuffers& t = threadBuffers;
    for (int i = 0; i < t.count; ++i) {
        if (t.held[i].buffer == buffer) return i;
    }
    return -1;
}

PXV::String* currentBuffer(attrGroup* group) {
    return static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
}

// The calling thread's current buffer for `group` is unbound and deleted.
void releaseStringBuffer(attrGroup* group) {
    PXV::String* buffer = currentBuffer(group);
    pthread_setspecific(group->bufferKey, nullptr);
    if (buffer == nullptr) return;
    int i = heldIndex(buffer);
    if (i >= 0) {
        dropHeld(i);
    } else {
        delete buffer;
    }
}

// The index of the calling thread's parked answer to `id` of `group`, or -1.
int parkedAnswer(attrGroup* group, const char* id) {
    ThreadBuffers& t = threadBuffers;
    if (t.parked == 0) return -1;
    PXV::String* current = currentBuffer(group);
    for (int i = 0; i < t.count; ++i) {
        const HeldBuffer& h = t.held[i];
        if (h.group == group && h.buffer != current &&
            startsWithAnswerTo(h.buffer, id, group->name)) {
            return i;
        }
    }
    return -1;
}

// The request id that the header in `buffer` answers, decoded again (a heap copy the caller
// frees), or null when memory ran out. `buffer` holds a header written by
// appendResponseHeader.
char* answeredId(const PXV::String* buffer) {
    static const char OPEN[] = "<dataResponse id=\"";
    const char* text = buffer->c_str();
    if (text == nullptr || strncmp(text, OPEN, sizeof OPEN - 1) != 0) return nullptr;
    text += sizeof OPEN - 1;
    const char* end = strchr(text, '"');
    if (end == nullptr) return nullptr;
    char* id = static_cast<char*>(malloc((size_t)(end - text) + 1));
    if (id == nullptr) return nullptr;
    memcpy(id, text, (size_t)(end - text));
    id[end - text] = '\0';
    // The header holds the id as appendEscaped wrote it: only the entities it writes occur.
    replaceEntities(nullptr, id);
    return id;
}

// True when `buffer` holds an answer of `group` whose request is still outstanding, and when
// that cannot be told for lack of memory: accepted rows are kept rather than dropped.
bool answersOutstanding(attrGroup* group, const PXV::String* buffer) {
    char* id = answeredId(buffer);
    if (id == nullptr) return true;
    bool outstanding = findOutstandingGroup(id) == group;
    free(id);
    return outstanding;
}

// Drops the calling thread's parked answers whose requests are no longer outstanding (answered
// from another thread, say), so that abandoned answers cannot pile up.
void dropStaleParked() {
    ThreadBuffers& t = threadBuffers;
    for (int i = t.count - 1; i >= 0 && t.parked > 0; --i) {
        HeldBuffer h = t.held[i];
        if (h.buffer == currentBuffer(h.group) || answersOutstanding(h.group, h.buffer)) continue;
        dropHeld(i);
        --t.parked;
    }
}

// Makes the parked entry `i` the current buffer of its group, in place of `current` (empty,
// or null), which is deleted.
void unpark(attrGroup* group, int i, PXV::String* current) {
    PXV::String* buffer = threadBuffers.held[i].buffer;
    --threadBuffers.parked;
    pthread_setspecific(group->bufferKey, buffer);
    int c = current != nullptr ? heldIndex(current) : -1;
    if (c >= 0) dropHeld(c);
}

// Parks the current buffer of `group` (which holds an unsent answer to an outstanding request)
// and binds a new, empty one. Returns it; on failure returns null, with nothing changed.
PXV::String* parkCurrent(attrGroup* group) {
    dropStaleParked();
    PXV::String* current = currentBuffer(group);
    pthread_setspecific(group->bufferKey, nullptr);
    PXV::String* fresh = getStringBuffer(group);
    if (!hasStorage(fresh)) {
        if (fresh != nullptr) releaseStringBuffer(group);
        pthread_setspecific(group->bufferKey, current);
        return nullptr;
    }
    ++threadBuffers.parked;
    return fresh;
}

// The calling thread's buffer for the answer to `id` of `group`, holding that answer's header
// (written here when it starts). Another id's unsent answer in the current buffer is parked
// whole while its request is outstanding; one whose request went elsewhere is dropped, so
// that it never goes out under this id. Null, or a buffer without storage, when memory ran
// out; what was accepted before is kept.
PXV::String* answerBuffer(Scope& trc_scope_, attrGroup* group, const char* id) {
    PXV::String* current = getStringBuffer(group);
    if (!hasStorage(current)) return current;
    if (current->size() > 0) {
        if (startsWithAnswerTo(current, id, group->name)) return current;
        if (answersOutstanding(group, current)) {
            int i = parkedAnswer(group, id);
            if (i >= 0) {
                // Swap: the answer to `id` comes back, the other one is parked.
                pthread_setspecific(group->bufferKey, threadBuffers.held[i].buffer);
                return threadBuffers.held[i].buffer;
            }
            PXV::String* fresh = parkCurrent(group);
            if (fresh == nullptr) return nullptr;
            appendResponseHeader(fresh, id, group->name);
            return fresh;
        }
        TRC_PRINT(TRC1_ERROR, "Rows of an unsent answer to another request dropped before id %s",
                  id);
        current->setLength(0);
    }
    int i = parkedAnswer(group, id);
    if (i >= 0) {
        unpark(group, i, current);
        return currentBuffer(group);
    }
    appendResponseHeader(current, id, group->name);
    return current;
}

// True for a response buffer that one large answer grew far beyond what answers usually need.
// Such a buffer leaves its group once its answer is sent, so that the next answer starts again
// at initial_string_size; its block becomes the spare for the next large answer, and goes back
// to the system when none comes for spareIdleMs; ordinary growth is kept.
bool isOversized(const PXV::String* buffer) {
    return buffer->getCapacity() > KEPT_BUFFER_CAPACITY &&
           buffer->getCapacity() > initial_string_size;
}

// Done with the calling thread's current buffer of `group` after an answer went out or was lost
// to another thread: its rows are dropped, and in multithreaded mode the buffer itself goes,
// since threads of such a provider come and go.
void finishWithBuffer(attrGroup* group, PXV::String* buffer) {
    if (buffer != nullptr) buffer->setLength(0);
    // One large answer must not keep its memory for the life of the connection: its block
    // goes to the spare, which a time bound releases.
    bool oversized = buffer != nullptr && isOversized(buffer) && buffer == currentBuffer(group);
    bool freed = false;
    if (oversized) {
        pthread_setspecific(group->bufferKey, nullptr);
        int i = heldIndex(buffer);
        if (i >= 0) {
            pthread_mutex_lock(&buffersLock);
            threadBuffers.held[i] = threadBuffers.held[--threadBuffers.count];
            pthread_mutex_unlock(&buffersLock);
        }
        freed = offerSpare(buffer);
    } else if (multiThreaded) {
        releaseStringBuffer(group);
    }
    freed = releaseIdleSpare() || freed;
    if (freed) returnFreedMemory();
}

// An answer to `id` that is not (or no longer) outstanding: rows the calling thread set for it
// would otherwise stay in its buffers, current or parked, so they are dropped here.
void dropRowsFor(const char* id) {
    if (id == nullptr || agHash == nullptr) return;
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        attrGroup* group = static_cast<attrGroup*>(const_cast<void*>(it.getData()));
        PXV::String* buffer = currentBuffer(group);
        if (startsWithAnswerTo(buffer, id, group->name)) finishWithBuffer(group, buffer);
        for (int i = parkedAnswer(group, id); i >= 0; i = parkedAnswer(group, id)) {
            dropHeld(i);
            --threadBuffers.parked;
        }
    }
}

// Sends the answer to `id` held in `message`. The request is taken out of the table before the
// write: of several threads answering one id, only the one that takes it sends; the others get
// CP_ERR_NO_REQUEST.
int sendAnswer(Scope& trc_scope_, const char* id, int idHash, attrGroup* group,
               PXV::String* message) {
    char* storedKey = nullptr;
    if (!takeOutstandingData(id, idHash, group, &storedKey)) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(id));
        return CP_ERR_NO_REQUEST;
    }
    int result = clientSocket->write(message) ? CP_OK : CP_ERR_WRITE;
    // Freed after the write: the agent waits for the answer, not for this.
    free(storedKey);
    return result;
}

// Appends the error answer to `id` of `group` with `errorCode`.
void appendErrorAnswer(PXV::String* message, const char* id, attrGroup* group, int errorCode) {
    appendResponseHeader(message, id, group->name);
    message->append("<error rc=\"");
    message->appendItoa(errorCode);
    message->append("\"/></attrGroup></dataResponse>\n");
}

}  // namespace

PXV::String* getStringBuffer(attrGroup* group) {
    PXV::String* buffer = currentBuffer(group);
    if (buffer != nullptr) return buffer;
    buffer = new (std::nothrow) PXV::String(initial_string_size);
    if (buffer == nullptr) return nullptr;
    buffer->setPercentIncrement(percent_extra_increment);
    if (!holdBuffer(group, buffer)) {
        delete buffer;
        return nullptr;
    }
    if (pthread_setspecific(group->bufferKey, buffer) != 0) {
        dropHeld(heldIndex(buffer));
        return nullptr;
    }
    return buffer;
}

void releaseAllResponseBuffers() {
    pthread_mutex_lock(&buffersLock);
    while (allThreads != nullptr) releaseLocked(allThreads);
    pthread_mutex_unlock(&buffersLock);
    pthread_mutex_lock(&spareLock);
    PXV::String* freed = spare;
    spare = nullptr;
    spareKept = false;
    pthread_mutex_unlock(&spareLock);
    delete freed;
}

bool releaseIdleSpare() {
    if (!spareKept.load(std::memory_order_relaxed)) return false;
    PXV::String* freed = nullptr;
    pthread_mutex_lock(&spareLock);
    if (spare != nullptr && monotonicMs() - spareSince >= spareIdleMs.load()) {
        freed = spare;
        spare = nullptr;
        spareKept = false;
    }
    pthread_mutex_unlock(&spareLock);
    delete freed;
    return freed != nullptr;
}

void setSpareIdleMs(int64_t ms) {
    spareIdleMs = ms;
}

int spareBufferCapacity() {
    pthread_mutex_lock(&spareLock);
    int capacity = spare != nullptr ? spare->getCapacity() : 0;
    pthread_mutex_unlock(&spareLock);
    return capacity;
}

int responseBufferCount() {
    int n = 0;
    pthread_mutex_lock(&buffersLock);
    for (ThreadBuffers* t = allThreads; t != nullptr; t = t->next) n += t->count;
    pthread_mutex_unlock(&buffersLock);
    return n;
}

namespace {

// The calling thread's buffer of the answer to `requestID`, holding that answer's header (other
// unsent answers of the group kept aside); null with *result set to CP_ERR_NO_REQUEST or
// CP_ERR_NO_MEMORY (`noMemory` printed) when there is none.
PXV::String* rowsBuffer(Scope& trc_scope_, const char* requestID, const char* noMemory,
                        int* result) {
    attrGroup* group = findOutstandingGroup(requestID);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        *result = CP_ERR_NO_REQUEST;
        return nullptr;
    }
    PXV::String* buffer = answerBuffer(trc_scope_, group, requestID);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice(noMemory, 0);
        *result = CP_ERR_NO_MEMORY;
        return nullptr;
    }
    return buffer;
}

// Appends one row of `count` values to `buffer`, reserved first by the row's estimate.
// CP_OK, or CP_ERR_NO_MEMORY with `outOfMemory` printed (the buffer keeps the rows before).
// appendRow for a row whose estimate (rowEstimate's, -1 when too large) is known already.
int appendEstimatedRow(PXV::String* buffer, const char** values, int count, long long estimate,
                       const char* outOfMemory) {
    if (estimate < 0 || estimate > INT_MAX) {
        // Too large to hold at all: refused before the buffer is touched.
        outOfMemoryNotice(outOfMemory, INT_MAX);
        return CP_ERR_NO_MEMORY;
    }
    takeSpareFor(buffer, (int)estimate);
    buffer->reserve((int)estimate);
    if (hasStorage(buffer)) buildInstanceXMLSegment(buffer, values, count);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice(outOfMemory, (int)estimate);
        return CP_ERR_NO_MEMORY;
    }
    return CP_OK;
}

int appendRow(PXV::String* buffer, const char** values, int count, const char* outOfMemory) {
    return appendEstimatedRow(buffer, values, count, rowEstimate(buffer->size(), values, count),
                              outOfMemory);
}

}  // namespace

int cp_SetAttributeValues(const char** values, int count, const char* requestID) {
    TRC_FUNC("cp_SetAttributeValues");
    REQUIRE_REG_COMPLETE();
    int result = CP_OK;
    PXV::String* buffer = rowsBuffer(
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
    PXV::String* buffer = rowsBuffer(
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

namespace {

// The row pointers of cp_SetAttributeRowsPacked: room on the stack for the usual widths.
const int PACKED_ROW_ON_STACK = 64;
// The markup of a row, <in><al></al></in>, and that of a value, <a v=""/>, less the value's
// NUL in a packed block.
const long long ROW_MARKUP = 18;
const long long VALUE_MARKUP = 8;

// Points row[0..count-1] at the next `count` NUL-ended texts from *at and moves *at past them;
// false when `end` comes first. The byte before `end` is a NUL, so no text runs past it.
bool nextPackedRow(const char** at, const char* end, const char** row, int count) {
    const char* p = *at;
    for (int i = 0; i < count; ++i) {
        if (p == end) return false;
        row[i] = p;
        p += strlen(p) + 1;
    }
    *at = p;
    return true;
}

}  // namespace

int cp_SetAttributeRowsPacked(const char* packed, size_t size, int valueCount, int rowCount,
                              const char* requestID) {
    TRC_FUNC("cp_SetAttributeRowsPacked");
    REQUIRE_REG_COMPLETE();
    if (valueCount < 0) valueCount = 0;
    if (rowCount < 0) rowCount = 0;
    unsigned long long expected = (unsigned long long)valueCount * (unsigned long long)rowCount;
    // Every text needs its NUL, and the last byte must be one: such a block is refused before
    // any room is taken for its rows, and no scan of it can run past its end.
    if (expected > size || (expected == 0) != (size == 0) ||
        (size > 0 && (packed == nullptr || packed[size - 1] != '\0'))) {
        TRC_PRINT(TRC1_ERROR, "Packed values for id %s: %zu bytes cannot hold %d x %d texts",
                  shown(requestID), size, rowCount, valueCount);
        return TRC_RETURN(CP_ERR_STATE);
    }
    int result = CP_OK;
    PXV::String* buffer =
        rowsBuffer(trc_scope_, requestID,
                   "TkW cp_SetAttributeRowsPacked no memory in string buffer\n", &result);
    if (buffer == nullptr) return TRC_RETURN(result);
    const char* onStack[PACKED_ROW_ON_STACK];
    const char** row = onStack;
    if (valueCount > PACKED_ROW_ON_STACK) {
        row = static_cast<const char**>(malloc(sizeof(const char*) * (size_t)valueCount));
        if (row == nullptr) {
            outOfMemoryNotice("TkW cp_SetAttributeRowsPacked no memory for %d values\n",
                              valueCount);
            return TRC_RETURN(CP_ERR_NO_MEMORY);
        }
    }
    // The texts are found as the rows are written; a block found to hold a text too few or
    // too many takes back every row of this call, so that it adds all its rows or none.
    const int before = buffer->size();
    // Room for all rows as they are when nothing needs escaping, taken at once: the buffer
    // then grows once instead of doubling its way up through copies of itself.
    long long unescaped = (long long)before + ROW_RESERVE + (long long)size +
                          (long long)rowCount * (ROW_MARKUP + (long long)valueCount * VALUE_MARKUP);
    if (unescaped <= INT_MAX) {
        takeSpareFor(buffer, (int)unescaped);
        buffer->reserve((int)unescaped);
    }
    const char* at = packed;
    const char* end = packed + size;
    bool whole = true;
    for (int r = 0; r < rowCount && result == CP_OK; ++r) {
        const char* rowStart = at;
        whole = nextPackedRow(&at, end, row, valueCount);
        if (!whole) break;
        // rowEstimate's size, from the row's span: each text's length and its NUL.
        long long estimate = (long long)buffer->size() + ROW_RESERVE + (at - rowStart) +
                             (long long)valueCount * (VALUE_RESERVE - 1);
        result = appendEstimatedRow(
            buffer, row, valueCount, estimate,
            "TkW cp_SetAttributeRowsPacked Out of Memory attempting to obtain %d bytes\n");
    }
    if (row != onStack) free(row);
    if (result == CP_OK && (!whole || at != end)) {
        buffer->setLength(before);
        TRC_PRINT(TRC1_ERROR, "Packed values for id %s: %zu bytes do not hold %d x %d texts",
                  shown(requestID), size, rowCount, valueCount);
        result = CP_ERR_STATE;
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
    PXV::String* buffer = answerBuffer(trc_scope_, group, requestID);
    if (hasStorage(buffer)) buffer->append("</attrGroup></dataResponse>\n");
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SendData no memory in string buffer\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = sendAnswer(trc_scope_, requestID, idHash, group, buffer);
    finishWithBuffer(group, buffer);
    return TRC_RETURN(result);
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
    if (buffer->size() > 0 && !startsWithAnswerTo(buffer, requestID, group->name)) {
        // The current buffer holds another request's unsent answer, which this error must not
        // touch: the error goes out from a message of its own, and rows parked for this id
        // are dropped once it is sent.
        PXV::String message(MESSAGE_SIZE);
        appendErrorAnswer(&message, requestID, group, errorCode);
        if (!hasStorage(&message)) {
            outOfMemoryNotice("TkW cp_SendError no memory in string buffer\n", 0);
            return TRC_RETURN(CP_ERR_NO_MEMORY);
        }
        int result = sendAnswer(trc_scope_, requestID, idHash, group, &message);
        for (int i = parkedAnswer(group, requestID); i >= 0; i = parkedAnswer(group, requestID)) {
            dropHeld(i);
            --threadBuffers.parked;
        }
        return TRC_RETURN(result);
    }
    // Rows set before for this answer are dropped: one message with one header goes out.
    buffer->setLength(0);
    appendErrorAnswer(buffer, requestID, group, errorCode);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SendError no memory in string buffer\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = sendAnswer(trc_scope_, requestID, idHash, group, buffer);
    finishWithBuffer(group, buffer);
    int i = parkedAnswer(group, requestID);
    if (i >= 0) {
        dropHeld(i);
        --threadBuffers.parked;
    }
    return TRC_RETURN(result);
}
