/*
 * cpci.h: the client interface through which a data provider talks to the monitoring agent.
 *
 * Conventions
 * - Results: every operation that returns an int returns CP_OK (0) on success and one of the
 *   negative CP_ERR_* codes below on failure. The data-request operations return the number of
 *   the new request instead of CP_OK; cp_WaitForRequestTimeout returns CP_TIMEOUT, which is
 *   no failure, when nothing arrived in time. Nothing throws or calls exit().
 * - Booleans are one byte: C99 bool from <stdbool.h>, C++ bool.
 * - Strings handed in are NUL-terminated and are only read during the call; nothing keeps them
 *   except the attribute-group handle, which is kept by pointer (never read through) until the
 *   connection closes.
 * - Memory handed out: a cpRequest and everything it points to belongs to the caller from
 *   cp_WaitForRequest or cp_WaitForRequestTimeout until cp_FreeRequest. The configuration
 *   look-ups return text owned by the library: do not free or change it.
 * - Connection states: open (cp_OpenConnection*) -> OPEN_SOCKET_STATE; register groups;
 *   cp_RegistrationComplete -> REG_COMPLETE_STATE; wait for requests and answer them;
 *   cp_CloseConnection -> CLOSED_STATE. An operation called in the wrong state returns
 *   CP_ERR_STATE and does nothing.
 * - Threads: open, registration and close belong to one thread. cp_WaitForRequest and
 *   cp_WaitForRequestTimeout are called by one thread at a time. In a provider opened with the
 *   property "CP_MULTITHREADED=", any thread may answer requests and send requests, events and task
 *   results while another thread waits; all calls for one answer (its rows and its send) come from
 *   the same thread, and of several threads answering one request exactly one succeeds. A thread's
 *   response buffers are released when the thread ends or by cp_CloseConnection, whichever comes
 *   first. To stop a thread blocked in a wait, call cp_CloseConnection from another thread: the
 *   wait returns CP_OK with a CP_SHUTDOWN record (reason CP_SHUTDOWN_REASON_CLOSED), also when the
 *   close lands while a message is being parsed. cp_GetShutdownReason may be called from any
 *   thread.
 * - Memory kept between answers: each group's answer buffer is kept for its next answer on the
 *   same thread (in a provider opened with "CP_MULTITHREADED=", until the send). A buffer that
 *   one answer grew past 1 MiB leaves its group after the send and is kept as the one spare of
 *   the process, for the next answer of any group and thread that grows past 1 MiB: at most one
 *   spare (the larger one stays), of at most 256 MiB (a larger buffer is freed), freed once 10 s
 *   pass without a large answer taking it (looked at by every send and by each wait for a
 *   request as it starts, so an idle provider keeps it until its next request) and by
 *   cp_CloseConnection. Freed memory goes back to the system.
 * - Null arguments: arrays of values or output lines may hold null entries, written as empty
 *   text; other null pointers are allowed only where a declaration says so.
 * - Texts in outgoing messages. The library escapes (& < > " ', tab, line feed and carriage return
 *   become entities or character references) the values of rows (cp_SetAttributeValues,
 *   cp_SendSubnodeEventData), the output lines and instance names of task results, and the request
 *   id of a data response or task result, which came from the agent decoded and so goes back
 *   encoded: pass req->requestID as it is. Every other text goes out exactly as given, unescaped:
 *   group names (at registration and so in data responses and events, and in data requests),
 *   subnodes, and every text of a data request's filter items. The caller must give those as valid
 *   XML attribute text, with any & < > " ' already written as entities ("x&amp;y" is sent as it
 *   stands and read by the agent as x&y).
 * - Sending: every message is written whole; a send goes on across partial writes and
 *   interrupting signals, and a connection the agent closed gives CP_ERR_WRITE, never SIGPIPE.
 *   There is no send timeout: while the agent does not read, a send blocks until it reads again
 *   or the connection ends, and other threads' sends wait behind it. The socket is created
 *   close-on-exec, so programs the provider starts do not inherit it.
 */
#ifndef CPCI_H_
#define CPCI_H_

#include <stdbool.h>
#include <stddef.h>

/* The library's version; the build, the CMake package and cpci.pc take theirs from here. */
#define CPCI_VERSION_MAJOR 1
#define CPCI_VERSION_MINOR 2
#define CPCI_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. -3, -6 and -7 are never used. */
#define CP_OK 0
#define CP_ERR_NO_PORT (-1)     /* no agent port (none set, or its value outside 1 to 65535) */
#define CP_ERR_CONNECT (-2)     /* the socket could not be created or connected */
#define CP_ERR_STATE (-4)       /* not allowed in the current connection state */
#define CP_ERR_WRITE (-5)       /* writing the message to the agent failed */
#define CP_ERR_NO_GROUP (-8)    /* the attribute-group handle is not registered */
#define CP_ERR_NO_REQUEST (-9)  /* the request id is not outstanding */
#define CP_ERR_NO_MEMORY (-10)  /* a message buffer could not be allocated or grown */
#define CP_TIMEOUT (-11)        /* no failure: cp_WaitForRequestTimeout's time ran out */
/* cp_RegisterAttrGroup: no thread-specific key is left for another group. Each group takes one
 * and a process has about 1,000 (PTHREAD_KEYS_MAX less those of other code). Since 1.2. */
#define CP_ERR_NO_KEY (-12)

/* A short English text for a result code of this interface, without a final period. Never
 * null. The text of a known code is static; an unknown code gets a text naming the number,
 * kept in a buffer of the calling thread that the next such call on that thread overwrites.
 * The caller must not free either. Allowed in any state, from any thread. */
const char* cp_ErrorText(int code);

/* Connection states. */
#define OPEN_SOCKET_STATE 1
#define REG_COMPLETE_STATE 2
#define CLOSED_STATE 3

/* Request types, the values of cpRequest.type. */
#define CP_SHUTDOWN 0       /* the wait's end: cp_GetShutdownReason says why */
#define CP_COLLECTDATA 1    /* the agent asks for the rows of a group: answer it */
#define CP_TASKREQUEST 2    /* a task: answer it with cp_SendTaskRC* */
#define CP_REQUESTSTARTED 3 /* the agent starts requests on a group, with filter items */
#define CP_REQUESTSTOPPED 4 /* the agent stops requests on a group */
#define CP_DATARESPONSE 5   /* the agent's answer to a request sent with cp_Send*Request* */

/* One filter item. Filled by cp_WaitForRequest (name and value never null there), or built by
 * the caller for cp_SendSubnodeRequestWithFilter (any field may be null). */
typedef struct cpRequestInfo {
    char* name;
    char* value;
    char* op;        /* comparison operator, or null */
    char* logicalOp; /* operator joining this item to the next, or null */
    struct cpRequestInfo* next;
} cpRequestInfo;

/* One row of a data response received from the agent. */
typedef struct cpResponseRow {
    char** values; /* valueCount strings, in the row's order */
    int valueCount;
    struct cpResponseRow* next;
} cpResponseRow;

/* What cp_WaitForRequest hands out. Every string and list is owned by the record and released
 * by cp_FreeRequest alone: do not free or replace any part of it on its own (rows, their value
 * arrays and texts, and filter items share blocks). Fields that a message did not fill are
 * null (or 0). */
typedef struct cpRequest {
    const void* handle; /* the group's handle from cp_RegisterAttrGroup; not owned */
    int type;           /* CP_SHUTDOWN ... CP_DATARESPONSE */
    char* requestID;    /* CP_COLLECTDATA, CP_TASKREQUEST: pass it back when answering */
    char* requestStartedID;
    cpRequestInfo* requestInfo; /* filter items, in the order received */
    char* taskRequest;          /* the task's command */
    bool shuttingDown;          /* stop notices: the agent is shutting down */
    char* subnode;
    char* taskRequestUser;
    cpResponseRow* responseData; /* CP_DATARESPONSE rows */
    char* responseAttrGroup;     /* CP_DATARESPONSE group name */
    int errorCode;               /* CP_DATARESPONSE error code, 0 when none */
} cpRequest;

/* Connection and registration ------------------------------------------------------------- */

/* Uses `port` for the next opens instead of CP_PORT. A value outside 1..65535 is not wrapped:
 * the opens then fail with CP_ERR_NO_PORT and an error trace naming it. Allowed in any state.
 * Cannot fail. */
void cp_setPort(int port);

/* cp_OpenConnectionWithProperties(NULL, 0). */
int cp_OpenConnection(void);

/* Connects to the agent on 127.0.0.1, closing an existing connection first. `properties` is
 * null or `count` texts "name=value": "CP_PORT=<port>" gives the port when neither cp_setPort
 * nor the CP_PORT environment variable did, "CP_MULTITHREADED=" declares a multithreaded
 * provider. The port is read as atoi reads a number (leading blanks, a sign and anything after
 * the digits are taken): CP_PORT (or, without it, the entry) whose value comes out outside 1 to
 * 65535 gives CP_ERR_NO_PORT and an error trace naming the value.
 * Message cap: a message from the agent longer than the cap (bytes of its text) is discarded
 * up to its end, traced once at error level with its size so far, and the wait goes on with
 * the next message. The cap is 64 MiB (67108864 bytes) unless the environment variable
 * CP_MAX_MESSAGE_SIZE or the entry "CP_MAX_MESSAGE_SIZE=<bytes>" sets another; the entry wins
 * over the variable. A value that is not decimal digits alone from 1 to 1073741824 (1 GiB) is
 * ignored with an error trace, and the cap stays as it would be without it.
 * Before connecting it closes what an earlier open left: an open connection, and also the
 * tables and socket object that a failed open keeps (that close shows in the trace as
 * cp_CloseConnection).
 * Returns CP_OK, CP_ERR_NO_PORT, CP_ERR_CONNECT (after 4 attempts) or CP_ERR_NO_MEMORY. */
int cp_OpenConnectionWithProperties(char** properties, int count);

/* Registers a group; `handle` comes back in every request for it and is compared by identity.
 * The name is copied and sent unescaped (see the top of this file). Registering a name again
 * replaces the earlier registration.
 * Returns CP_OK, CP_ERR_NO_KEY (no thread-specific key left for the group: too many groups,
 * traced) or CP_ERR_STATE (not in OPEN_SOCKET_STATE, a null name, or out of memory). */
int cp_RegisterAttrGroup(const char* name, int version, const void* handle);

/* Sends the registration message and moves to REG_COMPLETE_STATE, even when the write fails.
 * Returns CP_OK, CP_ERR_WRITE or CP_ERR_STATE. */
int cp_RegistrationComplete(void);

/* Closes the connection and forgets registrations and outstanding requests. Always CP_OK.
 * May be called while another thread is blocked in cp_WaitForRequest: that wait is woken and
 * returns CP_OK with a CP_SHUTDOWN record, and the close returns only after it has left.
 * Threads answering requests must have finished before the close. */
int cp_CloseConnection(void);

/* Request intake -------------------------------------------------------------------------- */

/* Blocks until the agent sends something for the provider. Always stores a new record in
 * *request, which the caller frees with cp_FreeRequest, whatever the result. A lost connection
 * comes back as CP_OK with type CP_SHUTDOWN. Returns CP_OK or CP_ERR_STATE; CP_ERR_STATE also
 * for a null `request` (nothing stored), CP_ERR_NO_MEMORY with null stored when no record can
 * be allocated.
 * Messages that do not end the wait (a start notice or data request for a group that is not
 * registered, a connection id, an unrecognised message) are not handed out, but leave their
 * filter items and subnode in the record finally stored: their complete items (name and value
 * set; others are skipped with a trace) come first in requestInfo, in the order received, and
 * their subnode stays unless a later message of the same wait carries one. */
int cp_WaitForRequest(cpRequest** request);

/* cp_WaitForRequest with a time limit, so that a provider with one thread can do other work
 * (push events on a timer, say) between requests. Waits at most `milliseconds` in all for a
 * message that needs the provider: messages the library handles itself meanwhile (a connection
 * message, a request for a group that is not registered ...) do not restart the time. 0 takes
 * only what has already arrived; a negative value waits without a limit.
 * The record rules are those of cp_WaitForRequest: a new record is stored in *request whatever
 * the result, and the caller frees it with cp_FreeRequest.
 * Returns CP_OK with the request (a lost connection or a close comes as CP_SHUTDOWN), or
 * CP_TIMEOUT when nothing that needs the provider arrived in time. The record of a CP_TIMEOUT
 * holds no request: its type reads 0 as in every new record and means nothing; it holds only
 * the filter items of messages the library handled itself, which a wait without a limit would
 * have handed out with the next request. Bytes of a message that had begun to arrive are kept
 * for the next wait. CP_ERR_STATE and CP_ERR_NO_MEMORY as for cp_WaitForRequest. */
int cp_WaitForRequestTimeout(cpRequest** request, int milliseconds);

/* Releases a record and everything it owns. Null does nothing. An unanswered request stays
 * outstanding. */
void cp_FreeRequest(cpRequest* request);

/* Why a wait handed out a CP_SHUTDOWN record: the values of cp_GetShutdownReason. */
#define CP_SHUTDOWN_REASON_NONE 0          /* no CP_SHUTDOWN since the last open */
#define CP_SHUTDOWN_REASON_MESSAGE 1       /* the agent sent a shutdown message */
#define CP_SHUTDOWN_REASON_LOST 2          /* the agent closed the connection, or a read failed */
#define CP_SHUTDOWN_REASON_CLOSED 3        /* cp_CloseConnection from another thread */
#define CP_SHUTDOWN_REASON_UNKNOWN_GROUP 4 /* a stop notice for a group that is not registered */

/* Why the last CP_SHUTDOWN record since the last open was handed out (by cp_WaitForRequest or
 * cp_WaitForRequestTimeout, with CP_OK): one of the CP_SHUTDOWN_REASON_* values. The close
 * keeps it, so it may be asked after the close too: a provider can exit non-zero after a lost
 * connection, to be restarted, and 0 after the agent's shutdown. Allowed in any state, from any
 * thread. Cannot fail. */
int cp_GetShutdownReason(void);

/* Data responses -------------------------------------------------------------------------- */

/* Adds one row of `count` values (null entries allowed) to the answer of `requestID`, built on
 * the calling thread. A thread may build the answers of several ids at once, of one group or
 * several, in any order: each unsent answer is kept whole until its own send, and a row
 * accepted here goes out in the answer to its id only. CP_ERR_NO_MEMORY refuses this row and
 * leaves every row accepted before as it was.
 * Returns CP_OK, CP_ERR_STATE, CP_ERR_NO_REQUEST or CP_ERR_NO_MEMORY. */
int cp_SetAttributeValues(const char** values, int count, const char* requestID);

/* Adds `rowCount` rows of `valueCount` values each to the answer of `requestID`, built on
 * the calling thread: row i is values[i * valueCount] to values[i * valueCount + valueCount -
 * 1] (null entries allowed; a null `values` gives rows of empty values). The same rows as
 * rowCount calls of cp_SetAttributeValues, with one look-up of the request, for callers whose
 * cost lies in the calls themselves (bindings from other languages). When a row fails the rows
 * before it stay in the answer and the rest are not added. A rowCount of 0 or less adds none.
 * Since 1.1. Returns CP_OK, CP_ERR_STATE, CP_ERR_NO_REQUEST or CP_ERR_NO_MEMORY. */
int cp_SetAttributeRows(const char** values, int valueCount, int rowCount,
                        const char* requestID);

/* cp_SetAttributeRows with every value in one block instead of an array of pointers: the
 * `size` bytes at `packed` hold rowCount * valueCount texts one after another, row after row,
 * each ended by a NUL byte, so that "a\0b\0\0c\0" with valueCount 2 and rowCount 2 is the
 * rows (a, b) and ("", c). A missing value is an empty text: null and empty values are written
 * alike. The same bytes as rowCount calls of cp_SetAttributeValues with those texts, for
 * callers that can build one block far more cheaply than one pointer per value (bindings from
 * other languages). `packed` is only read during the call and may be null when `size` is 0.
 * A valueCount or rowCount below 0 counts as 0. A block that does not hold exactly that many
 * texts (a NUL too few or too many, or bytes after the last NUL) adds no row and returns
 * CP_ERR_STATE, traced at the error level. CP_ERR_NO_MEMORY: a row too large to be held at
 * all stops the rows there, those before it kept; a buffer that cannot grow loses its storage
 * as with the operations above (see cp_SendError). Since 1.2.
 * Returns CP_OK, CP_ERR_STATE, CP_ERR_NO_REQUEST or CP_ERR_NO_MEMORY. */
int cp_SetAttributeRowsPacked(const char* packed, size_t size, int valueCount, int rowCount,
                              const char* requestID);

/* Sends the rows set for `requestID` on this thread (none is fine) as one data response; the
 * request is answered afterwards even when the write fails. Of threads answering the same id
 * at once one sends; the others get CP_ERR_NO_REQUEST and their rows are dropped.
 * Returns CP_OK, CP_ERR_STATE, CP_ERR_NO_REQUEST, CP_ERR_NO_MEMORY or CP_ERR_WRITE. */
int cp_SendData(const char* requestID);

/* Answers `requestID` with an error code instead of rows; the rows this thread set for
 * `requestID` are dropped, those of other ids are kept. As with cp_SendData the request is
 * answered afterwards even when the write fails. The id of a task request is not found
 * by this nor by the two operations above. When this thread's buffer for the group lost its
 * storage (a failed growth: the two operations above then return CP_ERR_NO_MEMORY), it is
 * replaced and the error answer sent (CP_OK), so later rows for that group on this thread work
 * again.
 * Returns CP_OK, CP_ERR_STATE, CP_ERR_NO_REQUEST, CP_ERR_NO_MEMORY or CP_ERR_WRITE. */
int cp_SendError(int errorCode, const char* requestID);

/* Requests, events and task results ------------------------------------------------------- */

/* cp_SendSubnodeRequestWithFilter(attrGroupName, NULL, NULL). */
int cp_SendRequest(const char* attrGroupName);

/* The same as cp_SendRequest: no subnode, no filter. */
int cp_SendSubnodeRequest(const char* attrGroupName);

/* Asks the agent for the rows of a group; `subnode` and `filter` may be null and stay the
 * caller's. The group name, the subnode and every text of the filter items are sent unescaped
 * (see the top of this file). The answer arrives later as a CP_DATARESPONSE record. Returns
 * the request number
 * (0 or more), or CP_ERR_STATE, CP_ERR_WRITE or CP_ERR_NO_MEMORY. */
int cp_SendSubnodeRequestWithFilter(const char* attrGroupName, const char* subnode,
                                    const cpRequestInfo* filter);

/* cp_SendSubnodeEventData(values, count, handle, NULL). */
int cp_SendEventData(const char** values, int count, const void* handle);

/* Pushes one row for the group registered with `handle`; `subnode` may be null and is sent
 * unescaped, the values escaped. Returns CP_OK, CP_ERR_STATE, CP_ERR_WRITE, CP_ERR_NO_GROUP or CP_ERR_NO_MEMORY. */
int cp_SendSubnodeEventData(const char** values, int count, const void* handle,
                            const char* subnode);

/* cp_SendSubnodeEventError(errorCode, handle, NULL). */
int cp_SendEventError(int errorCode, const void* handle);

/* Pushes an error event for the group registered with `handle`; `subnode` may be null and is
 * sent unescaped. Returns CP_OK, CP_ERR_STATE, CP_ERR_WRITE, CP_ERR_NO_GROUP or CP_ERR_NO_MEMORY. */
int cp_SendSubnodeEventError(int errorCode, const void* handle, const char* subnode);

/* cp_SendTaskRCWithOutput(rc, requestID, NULL, 0, NULL, 0). */
int cp_SendTaskRC(int rc, const char* requestID);

/* Answers the task request `requestID` with a return code and `outputCount` output lines;
 * line i carries instances[i] when i < instanceCount. Both arrays may be null. The request is
 * answered afterwards even when the write fails; CP_ERR_NO_MEMORY sends nothing and leaves it
 * outstanding. The id of a data request is not found here.
 * Returns CP_OK, CP_ERR_STATE, CP_ERR_WRITE, CP_ERR_NO_REQUEST or CP_ERR_NO_MEMORY. */
int cp_SendTaskRCWithOutput(int rc, const char* requestID, const char** instances,
                            int instanceCount, const char** outputs, int outputCount);

/* Configuration properties ---------------------------------------------------------------- */
/* Where the values come from: the process environment, read at each look-up (the agent starts
 * the provider with its configuration there; under cpci-agent the provider inherits
 * cpci-agent's environment, e.g. `Q7_INST_INTERVAL_1=30 cpci-agent -- ./provider`). The
 * library's own settings CDP_CPCI_INITIAL_SIZE and AGENT_BIN_DIR come from the agent's
 * environment through the runtime services (outside the agent, the process environment too).
 * Subnode variables are properties named with PC, the value of PXV_PRODUCT_CODE (empty when
 * unset): PC_TYPE_COUNT the highest subnode number, PC_TYPE_IDLABEL_n the key of subnode n,
 * PC_TYPE_VAR_n variable VAR of subnode n, PC_TYPE_VAR_DEFAULT the type's default. */

/* The value of a configuration property, or null. The text belongs to the library and stays
 * valid until the property changes: do not free it. Allowed in any state. */
const char* cp_GetConfigurationProperty(const char* name);

/* The value of variable `var` for the subnode of type `type` with key `key`, falling back to
 * the type's default and then to the plain property `var`; null when none is set. The text
 * belongs to the library: do not free it. Allowed in any state. */
const char* cp_GetSubnodeConfigurationProperty(const char* var, const char* type,
                                               const char* key);

#ifdef __cplusplus
}
#endif

#endif /* CPCI_H_ */
