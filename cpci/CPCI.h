/*
 * CPCI.h: the inside of the cp_* interface (cpci.h), for the library's own modules and tests.
 *
 * The interface is implemented one area to a file: Connection.cpp (connection and
 * registration), Intake.cpp (cp_WaitForRequest, cp_FreeRequest), Responses.cpp (data
 * responses) and Requests.cpp (data requests, events, task results). CPCI.cpp holds what they
 * share: the globals, the wait gate, the outstanding-request table, the escaping and the
 * writers into a buffer. What more than one file calls is declared at the end of this header;
 * the small helpers on the paths that run per message or per row are defined inline here, so
 * that they stay inlined into their callers.
 *
 * Library state lives in the plain globals below, one instance per process, with static start
 * values. The connection code creates the tables and the socket at each open and releases
 * them at each close.
 *
 * Threads and locks:
 * - state, port, clientSocket, agHash, multiThreaded, initial_string_size and
 *   percent_extra_increment change only in open, registration and close, which one thread
 *   makes while no request is served; the rest read them without a lock.
 * - outstandingRequests is guarded by outstandingReqHashLock, held for each single insertion,
 *   lookup or removal and never while anything else is done (no socket write, no other lock).
 * - waitersInside is guarded by waitGate (see the gate below); a close waits on it for the
 *   threads inside cp_WaitForRequest to leave.
 * - cp_clientIndex and cp_requestID are atomics: the waiting thread sets the index while other
 *   threads number their data requests, and each number is taken exactly once.
 * - Socket writes are serialised inside ClientSocket::write.
 */
#ifndef CPCI_CPCI_H_
#define CPCI_CPCI_H_

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientSocket.h"
#include "HashMap.h"
#include "String.h"
#include "cpci.h"
#include "pxv_runtime.h"

// The version of the agent message protocol sent at registration.
#define CPCI_PROTOCOL_VERSION 6

// One registered attribute group; allocated with malloc by cp_RegisterAttrGroup and released
// with free by cp_CloseConnection.
struct attrGroup {
    char* name;          // owned strdup copy; the same pointer is the record's key in agHash
    int version;         // sent in the registration message
    const void* handle;  // the provider's handle, compared by identity only, never read through
    // Each thread's current response buffer (a PXV::String*) for the group. Created without a
    // destructor: the buffers are owned by the thread's list in Responses.cpp, which the
    // thread's end or the close releases.
    pthread_key_t bufferKey;
};

extern int state;  // CLOSED_STATE, OPEN_SOCKET_STATE or REG_COMPLETE_STATE
extern int port;   // agent port, -1 while not known; kept across closes
// Set by cp_setPort: `port` was given by the caller and is used as it is, -1 included, so
// that an open refuses a value outside 1..65535 instead of connecting somewhere else.
extern bool portSetByCaller __attribute__((visibility("hidden")));
extern ClientSocket* clientSocket;        // the connection, owned; null while closed
extern HashMap* agHash;                   // group name -> attrGroup*, owned; null while closed
extern HashMap* outstandingRequests;      // request id copy -> attrGroup* of a data request, or
                                          // -> the key itself for a task request; owned
extern OSL1_Lock outstandingReqHashLock;  // zero-filled; usable again after OSL1_DestroyLock
extern bool multiThreaded;                // once set it stays set
extern int initial_string_size;           // capacity of a new response buffer, >= 256 after open
extern int percent_extra_increment;       // growth percentage of response buffers
// Connection id shifted left by 28 bits; the id is reduced to 0..7 so that request numbers
// stay non-negative.
// Both are hidden so that the shared library exports the cp_* functions alone.
extern std::atomic<int> cp_clientIndex __attribute__((visibility("hidden")));
// Low 28 bits of the next request number.
extern std::atomic<int> cp_requestID __attribute__((visibility("hidden")));
// Why the last CP_SHUTDOWN record since the last open was handed out (CP_SHUTDOWN_REASON_*):
// reset by the open, written by the waiting thread before it leaves the wait, read by any.
extern std::atomic<int> shutdownReason __attribute__((visibility("hidden")));

// The name of the first registered group whose handle is the same pointer, or null. Borrowed:
// valid until the connection closes.
const char* getAttrGroup(const void* handle);

// Stores null through `escaped` when `text` (may be null) holds none of & < > " ', tab, line
// feed and carriage return; else a new string with each of them written as an XML entity or
// character reference, which the caller frees with free(). On failure to allocate stores null
// (the caller then uses `text` as it is).
void substituteEntities(const char* text, char** escaped);
// The same escaping without substituteEntities' entry and exit events, for the request ids
// that the library encodes again on its own account: a flow trace shows substituteEntries
// for the texts a caller hands in to be escaped (values, output lines, instance names) only.
void substituteQuietly(const char* text, char** escaped);

// The calling thread's current response buffer for `group`, created on first use with
// capacity initial_string_size. Owned by the library (released after an answer in
// multithreaded mode, at the thread's end or by the close); may have lost its storage (c_str()
// null). Returns null only when no buffer could be created or bound.
PXV::String* getStringBuffer(attrGroup* group);

// Deletes the response buffers of every thread, current and parked ones, and the spare block:
// the close calls it before it deletes the groups' keys, since a thread that outlives the
// connection would otherwise keep its buffers for good. Cannot fail.
void releaseAllResponseBuffers();

// Frees the spare response block (the block of a large answer kept for the next one, see
// Responses.cpp) when no large answer took it for its idle time. True when it was freed, so
// that the caller hands the memory back. Any thread; cannot fail.
bool releaseIdleSpare();

// The capacity of the spare response block; 0 when there is none.
int spareBufferCapacity();

// Sets how long the spare response block is kept without a large answer taking it (10 s
// unless changed; tests shorten it). Cannot fail.
void setSpareIdleMs(int64_t ms);

// The number of response buffers that all threads hold together. Cannot fail.
int responseBufferCount();

// Appends <dataResponse id=".."><attrGroup name=".."> to `buffer`: the id (from the agent)
// encoded again, the group name as registered.
void appendResponseHeader(PXV::String* buffer, const char* id, const char* groupName);

// True when `buffer` holds the header of the answer to `id` of the group `groupName`.
bool startsWithAnswerTo(const PXV::String* buffer, const char* id, const char* groupName);

// Appends one instance segment "<in><al><a v=".."/>...</al></in>" holding `count` values
// (null entries give empty values; a null array counts as all null) to `message`.
void buildInstanceXMLSegment(PXV::String* message, const char** values, int count);

// Appends one "<output value=".." inst=".."/>" element per output line to `message`; line i
// carries instances[i] when i < instanceCount and it is not null. Null arrays are allowed.
void buildActionXMLSegment(PXV::String* message, const char** outputs, int outputCount,
                           const char** instances, int instanceCount);

// Shared by the files of the interface ----------------------------------------------------

// Capacities and reserves of outbound messages: the short ones, and the room set aside before
// each row of values in responses and events.
const int MESSAGE_SIZE = 256;  // capacity of the short messages
const int ROW_RESERVE = 640;   // headroom reserved before each row of values
const int VALUE_RESERVE = 18;  // bytes of markup around one value

// For traces: a null text is shown as "(null)".
inline const char* shown(const char* text) {
    return text ? text : "(null)";
}

// Appends `text` escaped for an XML attribute value through substituteEntities; a null text
// appends nothing. Used for the values of rows, output lines and instance names.
inline void appendEscaped(PXV::String* message, const char* text) {
    char* escaped = nullptr;
    substituteEntities(text, &escaped);
    message->append(escaped ? escaped : text);
    free(escaped);
}

// Appends a request id that came from the agent: the parser decoded it, so it is encoded again
// on its way back, quietly (substituteQuietly). A null id appends nothing.
inline void appendEncodedId(PXV::String* message, const char* id) {
    char* escaped = nullptr;
    substituteQuietly(id, &escaped);
    message->append(escaped ? escaped : id);
    free(escaped);
}

// The size to reserve before a row: `base` + 640 + (length + 18) per value that is not null.
// -1 when it does not fit in an int.
inline int rowEstimate(int base, const char** values, int count) {
    long long size = (long long)base + ROW_RESERVE;
    for (int i = 0; values != nullptr && i < count; ++i) {
        if (values[i] != nullptr) size += (long long)strlen(values[i]) + VALUE_RESERVE;
        if (size > INT_MAX) return -1;
    }
    return (int)size;
}

// The out-of-memory notices of the message builders: one line on standard output, flushed. A
// standard output nobody reads loses the line, never the process (no SIGPIPE). Cannot fail.
void outOfMemoryNotice(const char* format, int bytes);

// True when `s` exists and has not lost its storage.
inline bool hasStorage(PXV::String* s) {
    return s != nullptr && s->c_str() != nullptr;
}

// Hands the pages of freed blocks back to the system. After a block of a few megabytes is
// freed, the C library serves later blocks of that size from its heap and keeps them there
// when they are freed, so one large message would leave the process that much larger for
// good. Called only after large blocks were freed, since it walks the heap.
inline void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Returns CP_ERR_STATE (traced at the error level) from the calling cp_* operation, whose
// trace scope is open, unless registration is complete.
#define REQUIRE_REG_COMPLETE()                                                                 \
    do {                                                                                       \
        if (state != REG_COMPLETE_STATE) {                                                     \
            TRC_PRINT(TRC1_ERROR,                                                              \
                      "Called with illegal state.  Expected %d (REG_COMPLETE_STATE), got %d.", \
                      REG_COMPLETE_STATE, state);                                              \
            return TRC_RETURN(CP_ERR_STATE);                                                   \
        }                                                                                      \
    } while (0)

// The outstanding-request table (outstandingRequests under outstandingReqHashLock). The two
// removals run once per answer and stay inline; the rest is in CPCI.cpp.

// Enters `key` (a heap copy handed over to the table) as outstanding with `group`, or, when
// `group` is null, as a task request whose value is the key itself. An entry with the same id
// is replaced and its key freed. False, with the key freed, when the table could not take it.
bool addOutstanding(char* key, attrGroup* group);

// The group of the outstanding data request `id`, or null when `id` is not outstanding or is
// a task request. *hash, when given, receives the id's hash_function value for a later
// takeOutstandingData.
attrGroup* findOutstandingGroup(const char* id, int* hash = nullptr);

// The group of an outstanding-request entry, or null for a task request: a data request's
// value is its group record, a task request's value is the entry's own key.
inline attrGroup* dataRequestGroup(const void* value, const char* storedKey) {
    if (value == nullptr || value == storedKey) return nullptr;
    return static_cast<attrGroup*>(const_cast<void*>(value));
}

// True when `id` is an outstanding task request.
inline bool isOutstandingTask(const char* id) {
    if (id == nullptr) return false;
    int hash = hash_function(id);
    OSL1_GetLock(&outstandingReqHashLock);
    const char* storedKey = nullptr;
    const void* value =
        outstandingRequests ? outstandingRequests->get(id, hash, &storedKey) : nullptr;
    bool task = value != nullptr && dataRequestGroup(value, storedKey) == nullptr;
    OSL1_ReleaseLock(&outstandingReqHashLock);
    return task;
}

// Removes the outstanding task request `id` in one critical section, so that of two threads
// answering one task exactly one succeeds. False when `id` is not an outstanding task.
inline bool takeOutstandingTask(const char* id) {
    if (id == nullptr) return false;
    int hash = hash_function(id);
    bool taken = false;
    OSL1_GetLock(&outstandingReqHashLock);
    const char* storedKey = nullptr;
    const void* value =
        outstandingRequests ? outstandingRequests->get(id, hash, &storedKey) : nullptr;
    if (value != nullptr && dataRequestGroup(value, storedKey) == nullptr) {
        outstandingRequests->remove(id, hash, &storedKey);
        free(const_cast<char*>(storedKey));
        taken = true;
    }
    OSL1_ReleaseLock(&outstandingReqHashLock);
    return taken;
}

// Removes the outstanding data request `id` (whose hash_function value is `hash`) of `group` in
// one critical section, so that of several threads answering one request exactly one goes on to
// send. The table's copy of the id goes to *storedKey, for the caller to free once the answer
// is out of its way. False, with *storedKey null, when `id` is no longer an outstanding request
// of that group.
inline bool takeOutstandingData(const char* id, int hash, const attrGroup* group,
                                char** storedKey) {
    const char* taken = nullptr;
    OSL1_GetLock(&outstandingReqHashLock);
    if (outstandingRequests != nullptr && outstandingRequests->get(id, hash) == group) {
        outstandingRequests->remove(id, hash, &taken);
    }
    OSL1_ReleaseLock(&outstandingReqHashLock);
    *storedKey = const_cast<char*>(taken);
    return taken != nullptr;
}

// The close from another thread. A thread inside cp_WaitForRequest uses the socket and the
// tables from its start to its return; the close wakes it (shutdown of the socket) and waits
// until it has left before anything is released. Only the count is guarded by the gate; no
// other lock is ever taken while it is held. Entering and leaving run once per wait and stay
// inline; the close's side, stopWaiters, is in CPCI.cpp.
extern pthread_mutex_t waitGate;
extern pthread_cond_t waitersLeft;
extern int waitersInside;                 // guarded by waitGate
extern std::atomic<bool> closeRequested;  // set while a close waits for the waiters

enum WaitEntry { WAIT_ENTERED, WAIT_WRONG_STATE, WAIT_CLOSING };

// Enters a wait: on WAIT_ENTERED *socket is the connection, valid until leaveWait().
inline WaitEntry enterWait(ClientSocket** socket) {
    pthread_mutex_lock(&waitGate);
    WaitEntry entry = WAIT_WRONG_STATE;
    if (state == REG_COMPLETE_STATE && clientSocket != nullptr) {
        entry = closeRequested.load() ? WAIT_CLOSING : WAIT_ENTERED;
    }
    if (entry == WAIT_ENTERED) {
        ++waitersInside;
        *socket = clientSocket;
    }
    // Under the gate, so that the close in progress ends after it and the next open resets it.
    if (entry == WAIT_CLOSING) shutdownReason = CP_SHUTDOWN_REASON_CLOSED;
    pthread_mutex_unlock(&waitGate);
    return entry;
}

// Leaves a wait that enterWait entered; the last waiter to leave wakes a waiting close. True
// when a close began before the wait left: whatever the wait took meanwhile can no longer be
// answered on this connection. `reason` is that of the shutdown the wait hands out
// (CP_SHUTDOWN_REASON_NONE: it hands out none, and a close that began makes it
// CP_SHUTDOWN_REASON_CLOSED); it is recorded under the gate, so that the close in progress ends
// after it and the next open starts afresh.
inline bool leaveWait(int reason) {
    pthread_mutex_lock(&waitGate);
    // Only a close waits for the count to fall, and it sets closeRequested under the gate
    // before it waits.
    bool closing = closeRequested.load();
    if (reason == CP_SHUTDOWN_REASON_NONE && closing) reason = CP_SHUTDOWN_REASON_CLOSED;
    if (reason != CP_SHUTDOWN_REASON_NONE) shutdownReason = reason;
    if (--waitersInside == 0 && closing) pthread_cond_broadcast(&waitersLeft);
    pthread_mutex_unlock(&waitGate);
    return closing;
}

// Wakes a thread blocked in a receive and waits until every waiter has left; from then on no
// wait can enter, because the state is closed.
void stopWaiters();

#endif  // CPCI_CPCI_H_
