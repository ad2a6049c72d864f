/*
 * CPCI.h: the inside of the cp_* interface (cpci.h), for the library's own modules and tests.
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
 * - cp_clientIndex and cp_requestID are atomics: the waiting thread sets the index while other
 *   threads number their data requests, and each number is taken exactly once.
 * - Socket writes are serialised inside ClientSocket::write.
 */
#ifndef CPCI_CPCI_H_
#define CPCI_CPCI_H_

#include <pthread.h>

#include <atomic>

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
    pthread_key_t bufferKey;  // each thread's response buffer (a PXV::String*) for the group
};

extern int state;                         // CLOSED_STATE, OPEN_SOCKET_STATE or REG_COMPLETE_STATE
extern int port;                          // agent port, -1 while not known; kept across closes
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

// The name of the first registered group whose handle is the same pointer, or null. Borrowed:
// valid until the connection closes.
const char* getAttrGroup(const void* handle);

// Stores null through `escaped` when `text` (may be null) holds none of & < > " ', tab, line
// feed and carriage return; else a new string with each of them written as an XML entity or
// character reference, which the caller frees with free(). On failure to allocate stores null
// (the caller then uses `text` as it is).
void substituteEntities(const char* text, char** escaped);

// The calling thread's response buffer for `group`, created on first use with capacity
// initial_string_size. Owned by the thread's slot in group->bufferKey; may have lost its
// storage (c_str() null). Returns null only when no buffer could be created or bound.
PXV::String* getStringBuffer(attrGroup* group);

// Appends <dataResponse id=".."><attrGroup name=".."> to `buffer`: the id (from the agent)
// encoded again, the group name as registered.
void appendResponseHeader(PXV::String* buffer, const char* id, const char* groupName);

// Appends one instance segment "<in><al><a v=".."/>...</al></in>" holding `count` values
// (null entries give empty values; a null array counts as all null) to `message`.
void buildInstanceXMLSegment(PXV::String* message, const char** values, int count);

// Appends one "<output value=".." inst=".."/>" element per output line to `message`; line i
// carries instances[i] when i < instanceCount and it is not null. Null arrays are allowed.
void buildActionXMLSegment(PXV::String* message, const char** outputs, int outputCount,
                           const char** instances, int instanceCount);

#endif  // CPCI_CPCI_H_
