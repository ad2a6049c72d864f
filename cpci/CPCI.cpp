// The cp_* interface: connection and registration, request intake, data responses, requests,
// events and task results. The globals and the locking rules are described in CPCI.h.

#include "CPCI.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ClientRequestXMLHandler.h"
#include "Parser.h"

TRC_UNIT("1.0");

int state = CLOSED_STATE;
int port = -1;
ClientSocket* clientSocket = nullptr;
HashMap* agHash = nullptr;
HashMap* outstandingRequests = nullptr;
OSL1_Lock outstandingReqHashLock;
bool multiThreaded = false;
int initial_string_size = 4096;
int percent_extra_increment = 100;
std::atomic<int> cp_clientIndex(1 << 28);
std::atomic<int> cp_requestID(0);

namespace {

const char AGENT_ADDRESS[] = "127.0.0.1";
const int MIN_INITIAL_STRING_SIZE = 256;
const int MESSAGE_SIZE = 256;  // capacity of the short messages
const int ROW_RESERVE = 640;   // headroom reserved before each row of values
const int VALUE_RESERVE = 18;  // bytes of markup around one value
const int REQUEST_COUNTER_MAX = 0x0FFFFFFF;
const int CONNECTION_ID_MASK = 7;          // ids keep their low 3 bits: numbers stay non-negative
const int KEPT_BUFFER_CAPACITY = 1 << 20;  // a response buffer above this is not kept
const int MAX_MESSAGE_LIMIT = 1 << 30;     // the largest cap on a received message (1 GiB)
const int LARGE_MESSAGE = 1 << 20;         // a message this large gives its memory back

// The close from another thread. A thread inside cp_WaitForRequest uses the socket and the
// tables from its start to its return; the close wakes it (shutdown of the socket) and waits
// until it has left before anything is released. Only the count is guarded by the gate; no
// other lock is ever taken while it is held.
pthread_mutex_t waitGate = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t waitersLeft = PTHREAD_COND_INITIALIZER;
int waitersInside = 0;                    // guarded by waitGate
std::atomic<bool> closeRequested(false);  // set while a close waits for the waiters

enum WaitEntry { WAIT_ENTERED, WAIT_WRONG_STATE, WAIT_CLOSING };

// Enters a wait: on WAIT_ENTERED *socket is the connection, valid until leaveWait().
WaitEntry enterWait(ClientSocket** socket) {
    pthread_mutex_lock(&waitGate);
    WaitEntry entry = WAIT_WRONG_STATE;
    if (state == REG_COMPLETE_STATE && clientSocket != nullptr) {
        entry = closeRequested.load() ? WAIT_CLOSING : WAIT_ENTERED;
    }
    if (entry == WAIT_ENTERED) {
        ++waitersInside;
        *socket = clientSocket;
    }
    pthread_mutex_unlock(&waitGate);
    return entry;
}

void leaveWait() {
    pthread_mutex_lock(&waitGate);
    // Only a close waits for the count to fall, and it sets closeRequested under the gate
    // before it waits.
    if (--waitersInside == 0 && closeRequested.load()) pthread_cond_broadcast(&waitersLeft);
    pthread_mutex_unlock(&waitGate);
}

// Wakes a thread blocked in a receive and waits until every waiter has left; from then on no
// wait can enter, because the state is closed.
void stopWaiters() {
    pthread_mutex_lock(&waitGate);
    closeRequested.store(true);
    if (waitersInside > 0 && clientSocket != nullptr) clientSocket->shutdownSocket();
    while (waitersInside > 0) pthread_cond_wait(&waitersLeft, &waitGate);
    state = CLOSED_STATE;
    closeRequested.store(false);
    pthread_mutex_unlock(&waitGate);
}

// For traces: a null text is shown as "(null)".
const char* shown(const char* text) {
    return text ? text : "(null)";
}

// strdup of a text that may be null; null in, null out.
char* copyOrNull(const char* text) {
    return text ? strdup(text) : nullptr;
}

// The entity written in place of each byte that needs one. Seven bytes each, so that one
// fixed-size copy of six writes any of them (the caller's room allows for six per input byte).
struct Entity {
    char text[7];
    unsigned char length;
};
const Entity ENTITIES[] = {{"", 0},       {"&amp;", 5}, {"&lt;", 4}, {"&gt;", 4}, {"&quot;", 6},
                           {"&apos;", 6}, {"&#10;", 5}, {"&#9;", 4}, {"&#13;", 5}};

// The index into ENTITIES of each byte, 0 for a byte copied as it is. Only bytes below 0x40 are
// escaped: tab, line feed, carriage return, " & ' < and >.
constexpr unsigned char ESCAPE_INDEX[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6, 0, 0, 8, 0, 0,  // tab, line feed, carriage return
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 4, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0,  // " & '
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0,  // < >
};

// The number of bytes at the start of the NUL-terminated `text` that are copied as they are,
// up to the first byte that needs an entity or to the NUL; *whole is true when it is the NUL,
// that is when nothing in the text needs an entity.
#if defined(__SSE2__)
// One bit per byte of the 16 bytes in `x` that may end a plain run: the bytes that need an
// entity and the NUL, and, since one unsigned comparison is cheaper than four equalities, every
// other byte below 0x0E too, which plainRun tells apart. & and ' differ only in their low bit,
// < and > only in the next one.
inline unsigned stopBits(__m128i x) {
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x0D)), x);
    __m128i ampApos = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(1)), _mm_set1_epi8('\''));
    __m128i ltGt = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(ampApos, ltGt))));
}

// The pass reads aligned 16-byte blocks, from the one holding the first byte to the one holding
// the stop, as strlen does: an aligned block never crosses a page, so the bytes read before the
// text and after its NUL cannot fault, and the bits they give are masked off or lie behind the
// stop. Those bytes are outside the string, so the sanitizers must not check the reads.
__attribute__((no_sanitize_address, no_sanitize_thread)) inline size_t plainRun(const char* text,
                                                                                bool* whole) {
    uintptr_t skew = reinterpret_cast<uintptr_t>(text) & 15;
    const char* block = text - skew;
    unsigned stops =
        stopBits(_mm_load_si128(reinterpret_cast<const __m128i*>(block))) >> skew << skew;
    for (;;) {
        while (stops == 0) {
            block += 16;
            stops = stopBits(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
        }
        const char* stop = block + __builtin_ctz(stops);
        unsigned char c = static_cast<unsigned char>(*stop);
        if (c == 0 || ESCAPE_INDEX[c] != 0) {
            *whole = c == 0;
            return static_cast<size_t>(stop - text);
        }
        stops &= stops - 1;  // a control byte that is copied as it is
    }
}
#else
inline size_t plainRun(const char* text, bool* whole) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0' && ESCAPE_INDEX[*p] == 0) ++p;
    *whole = *p == '\0';
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text));
}
#endif

// Writes the `n` bytes of the NUL-terminated `text` (its whole length) escaped at `out`, knowing
// that the first `plain` of them need no entity; returns the end of what was written. `out` has
// room for 6 bytes per byte after the first `plain`.
char* escapeInto(char* out, const char* text, size_t plain, size_t n) {
    memcpy(out, text, plain);
    out += plain;
    size_t i = plain;
    while (i < n) {
        const Entity& entity = ENTITIES[ESCAPE_INDEX[static_cast<unsigned char>(text[i])]];
        memcpy(out, entity.text, 6);
        out += entity.length;
        ++i;
        // Bytes to escape come in clusters in markup-like text: the next few are copied one at
        // a time, and only a longer plain run is worth the wide scan and a block copy.
        size_t near = n - i < 8 ? n : i + 8;
        while (i < near && ESCAPE_INDEX[static_cast<unsigned char>(text[i])] == 0) {
            *out++ = text[i++];
        }
        if (i == near && i < n) {
            bool whole;
            size_t run = plainRun(text + i, &whole);
            memcpy(out, text + i, run);
            out += run;
            i += run;
        }
    }
    return out;
}

// The trace block of substituteEntities, also read by the row builder, which escapes without
// the call (and its entry and exit events) only while this block's flow level is off.
TRC1_Func substituteTrace = {&trc_unit_, "substituteEntries", __LINE__, 0, 0};

unsigned substituteLevel() {
    return pxv_trace::levelOf(&substituteTrace);
}

// Appends `text` escaped for an XML attribute value; a null text appends nothing. Used for
// the values of rows, output lines and instance names, and for request ids that came from the
// agent: the parser decoded those, so they are encoded again on their way back.
void appendEscaped(PXV::String* message, const char* text) {
    char* escaped = nullptr;
    substituteEntities(text, &escaped);
    message->append(escaped ? escaped : text);
    free(escaped);
}

// Reads a setting written as decimal digits alone (no sign, no blanks, no unit) whose value
// lies in 1..max. False for anything else, leaving *value unchanged: an out-of-range number
// must not wrap around to some other value (a port of a different program, say).
bool parseSetting(const char* text, long max, int* value) {
    long number = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        if (number > max) return false;
    }
    if (p == text || *p != '\0' || number < 1) return false;
    *value = static_cast<int>(number);
    return true;
}

bool parsePort(const char* text, int* port) {
    return parseSetting(text, 65535, port);
}

// The value of the first entry of `properties` that begins with `prefix`, or null.
const char* findProperty(char** properties, int count, const char* prefix) {
    size_t n = strlen(prefix);
    for (int i = 0; i < count; ++i) {
        if (properties[i] != nullptr && strncmp(properties[i], prefix, n) == 0) {
            return properties[i] + n;
        }
    }
    return nullptr;
}

// The group of an outstanding-request entry, or null for a task request: a data request's
// value is its group record, a task request's value is the entry's own key.
attrGroup* dataRequestGroup(const void* value, const char* storedKey) {
    if (value == nullptr || value == storedKey) return nullptr;
    return static_cast<attrGroup*>(const_cast<void*>(value));
}

// Enters `key` (a heap copy handed over to the table) as outstanding with `group`, or, when
// `group` is null, as a task request whose value is the key itself. An entry with the same id
// is replaced and its key freed. False, with the key freed, when the table could not take it.
bool addOutstanding(char* key, attrGroup* group) {
    int hash = hash_function(key);
    OSL1_GetLock(&outstandingReqHashLock);
    bool stored = false;
    if (outstandingRequests != nullptr) {
        const char* oldKey = nullptr;
        outstandingRequests->remove(key, hash, &oldKey);
        free(const_cast<char*>(oldKey));
        // The id is absent now, so the put stored it exactly when the count grew.
        int before = outstandingRequests->getCount();
        outstandingRequests->put(key, hash, group ? static_cast<const void*>(group) : key);
        stored = outstandingRequests->getCount() > before;
    }
    OSL1_ReleaseLock(&outstandingReqHashLock);
    if (!stored) free(key);
    return stored;
}

// The group of the outstanding data request `id`, or null when `id` is not outstanding or is
// a task request. *hash, when given, receives the id's hash_function value for a later
// takeOutstandingData.
attrGroup* findOutstandingGroup(const char* id, int* hash = nullptr) {
    if (id == nullptr) return nullptr;
    int idHash = hash_function(id);
    if (hash != nullptr) *hash = idHash;
    const char* storedKey = nullptr;
    OSL1_GetLock(&outstandingReqHashLock);
    const void* value =
        outstandingRequests ? outstandingRequests->get(id, idHash, &storedKey) : nullptr;
    OSL1_ReleaseLock(&outstandingReqHashLock);
    return dataRequestGroup(value, storedKey);
}

// Removes the outstanding task request `id` in one critical section, so that of two threads
// answering one task exactly one succeeds. False when `id` is not an outstanding task.
bool takeOutstandingTask(const char* id) {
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
bool takeOutstandingData(const char* id, int hash, const attrGroup* group, char** storedKey) {
    const char* taken = nullptr;
    OSL1_GetLock(&outstandingReqHashLock);
    if (outstandingRequests != nullptr && outstandingRequests->get(id, hash) == group) {
        outstandingRequests->remove(id, hash, &taken);
    }
    OSL1_ReleaseLock(&outstandingReqHashLock);
    *storedKey = const_cast<char*>(taken);
    return taken != nullptr;
}

// The destructor of every group's bufferKey: a thread that ends takes its response buffers
// with it, whichever mode the provider runs in.
void deleteThreadBuffer(void* buffer) {
    delete static_cast<PXV::String*>(buffer);
}

void freeKeyOnly(const char* key, const void*, void*) {
    free(const_cast<char*>(key));
}

// Releases one registration record: the calling thread's buffer, the key, the name, the record.
void freeGroupRecord(const char*, const void* value, void*) {
    attrGroup* group = static_cast<attrGroup*>(const_cast<void*>(value));
    delete static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
    pthread_setspecific(group->bufferKey, nullptr);
    pthread_key_delete(group->bufferKey);
    free(group->name);
    free(group);
}

// The calling thread's buffer for `group` is unbound and destroyed.
void releaseStringBuffer(attrGroup* group) {
    delete static_cast<PXV::String*>(pthread_getspecific(group->bufferKey));
    pthread_setspecific(group->bufferKey, nullptr);
}

// Hands the pages of freed blocks back to the system. After a block of a few megabytes is
// freed, the C library serves later blocks of that size from its heap and keeps them there
// when they are freed, so one large message would leave the process that much larger for
// good. Called only after large blocks were freed, since it walks the heap.
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// True for a response buffer that one large answer grew far beyond what answers usually need.
// Such a buffer is released once its answer is sent, so that the next answer starts again at
// initial_string_size and the memory goes back to the system; ordinary growth is kept.
bool isOversized(const PXV::String* buffer) {
    return buffer->getCapacity() > KEPT_BUFFER_CAPACITY &&
           buffer->getCapacity() > initial_string_size;
}

// The size to reserve before a row: `base` + 640 + (length + 18) per value that is not null.
// -1 when it does not fit in an int.
int rowEstimate(int base, const char** values, int count) {
    long long size = (long long)base + ROW_RESERVE;
    for (int i = 0; values != nullptr && i < count; ++i) {
        if (values[i] != nullptr) size += (long long)strlen(values[i]) + VALUE_RESERVE;
        if (size > INT_MAX) return -1;
    }
    return (int)size;
}

// The notice goes to standard output. A reader that is gone loses the line, never the process:
// SIGPIPE is blocked in this thread for the write (the kernel sends it to the writing thread),
// and one that the write raised is taken back before the mask is restored. The signal's
// disposition is the host program's and stays as it is; one pending before is left alone.
void outOfMemoryNotice(const char* format, int bytes) {
    int savedErrno = errno;
    sigset_t pipeOnly, saved, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved) == 0;
    printf(format, bytes);
    bool failed = fflush(stdout) != 0;
    sigemptyset(&pending);
    if (failed && blocked && !pendingBefore && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        struct timespec now = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = savedErrno;
}

// Copies the `n` bytes at `from` to `to`, for sizeof(Word) <= n <= 2 * sizeof(Word): the first
// and the last Word of them, which overlap when n is less than two Words.
template <typename Word>
inline void copyEnds(char* to, const char* from, size_t n) {
    Word head, tail;
    memcpy(&head, from, sizeof head);
    memcpy(&tail, from + n - sizeof tail, sizeof tail);
    memcpy(to, &head, sizeof head);
    memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

struct Bytes16 {
    char bytes[16];
};

// Copies the `n` bytes at `from` to `to`. Most values are short: up to 32 bytes they are moved
// with two loads and two stores, which costs less than the call.
inline void copyBytes(char* to, const char* from, size_t n) {
    if (n > 32) {
        memcpy(to, from, n);
    } else if (n >= 16) {
        copyEnds<Bytes16>(to, from, n);
    } else if (n >= 8) {
        copyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
        copyEnds<uint32_t>(to, from, n);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Copies the `n` bytes at `text` to *out when they end before `limit`, which leaves room for
// the terminator; false otherwise.
inline bool putText(char** out, const char* limit, const char* text, size_t n) {
    if (static_cast<size_t>(limit - *out) <= n) return false;
    copyBytes(*out, text, n);
    *out += n;
    return true;
}

// The same for the literal `piece`.
template <size_t N>
bool putPiece(char** out, const char* limit, const char (&piece)[N]) {
    return putText(out, limit, piece, N - 1);
}

// Copies the literal `piece` to *out, whose room the caller has checked.
template <size_t N>
void putLiteral(char** out, const char (&piece)[N]) {
    copyBytes(*out, piece, N - 1);
    *out += N - 1;
}

// Appends to `message` what write(&out, limit) writes straight into its block, when all of it
// ends before the capacity. The appends piece by piece grow the block only when a piece would
// reach the capacity, so this gives their bytes and their capacity, without a call and a length
// scan per piece. False, with the message unchanged, when `write` finds no room, or while
// substituteEntities traces its flow (the escaped texts must then pass through it, for its
// entry and exit events).
template <typename Write>
bool appendInPlace(PXV::String* message, Write write) {
    char* block = message->data();
    if (block == nullptr || (substituteLevel() & TRC1_FLOW) != 0) return false;
    char* out = block + message->size();
    if (write(&out, block + message->getCapacity())) {
        message->setLength(static_cast<int>(out - block));
        return true;
    }
    block[message->size()] = '\0';  // the writes began over the terminator
    return false;
}

const char HEADER_OPEN[] = "<dataResponse id=\"";
const char HEADER_GROUP[] = "\"><attrGroup name=\"";
const char HEADER_CLOSE[] = "\">";

// The header written in place (appendInPlace) when the id needs no entity.
bool appendResponseHeaderInPlace(PXV::String* buffer, const char* id, const char* groupName) {
    if (id == nullptr || groupName == nullptr) return false;
    return appendInPlace(buffer, [&](char** out, const char* limit) {
        bool whole;
        size_t idLength = plainRun(id, &whole);
        return whole && putPiece(out, limit, HEADER_OPEN) && putText(out, limit, id, idLength) &&
               putPiece(out, limit, HEADER_GROUP) &&
               putText(out, limit, groupName, strlen(groupName)) &&
               putPiece(out, limit, HEADER_CLOSE);
    });
}

}  // namespace

void appendResponseHeader(PXV::String* buffer, const char* id, const char* groupName) {
    if (appendResponseHeaderInPlace(buffer, id, groupName)) return;
    buffer->append(HEADER_OPEN);
    appendEscaped(buffer, id);
    buffer->append(HEADER_GROUP);
    buffer->append(groupName);
    buffer->append(HEADER_CLOSE);
}

namespace {

// True when the text from *text to `end` begins with the `n` bytes at `expected`, and then
// moves *text past them.
bool skipBytes(const char** text, const char* end, const char* expected, size_t n) {
    if (static_cast<size_t>(end - *text) < n || memcmp(*text, expected, n) != 0) return false;
    *text += n;
    return true;
}

template <size_t N>
bool skipLiteral(const char** text, const char* end, const char (&expected)[N]) {
    return skipBytes(text, end, expected, N - 1);
}

bool skipPrefix(const char** text, const char* end, const char* prefix) {
    return skipBytes(text, end, prefix, strlen(prefix));
}

// The same for `value` as appendEscaped writes it (a null value as nothing).
bool skipEscaped(const char** text, const char* end, const char* value) {
    // A value without a byte to escape is compared as it is, unless substituteEntities traces
    // its flow: then it is called as always, for its entry and exit events.
    if (value != nullptr && (substituteLevel() & TRC1_FLOW) == 0) {
        bool whole;
        size_t n = plainRun(value, &whole);
        if (whole) return skipBytes(text, end, value, n);
    }
    char* escaped = nullptr;
    substituteEntities(value, &escaped);
    bool found = skipPrefix(text, end,
                            escaped != nullptr ? escaped
                            : value != nullptr ? value
                                               : "");
    free(escaped);
    return found;
}

// True when `buffer` holds the header of the answer to `id` of the group `groupName`.
bool startsWithAnswerTo(const PXV::String* buffer, const char* id, const char* groupName) {
    if (buffer == nullptr || buffer->c_str() == nullptr || buffer->size() == 0) return false;
    // Compared piece by piece against what appendResponseHeader writes, without building a
    // header: this runs for every row of an answer.
    const char* p = buffer->c_str();
    const char* end = p + buffer->size();
    return skipLiteral(&p, end, HEADER_OPEN) && skipEscaped(&p, end, id) &&
           skipLiteral(&p, end, HEADER_GROUP) && skipPrefix(&p, end, groupName) &&
           skipLiteral(&p, end, HEADER_CLOSE);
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

// The next request number: the connection index plus the counter, which advances atomically
// and wraps to 0 after 0x0FFFFFFF.
int nextRequestNumber() {
    int counter = cp_requestID.load();
    int advanced;
    do {
        advanced = counter >= REQUEST_COUNTER_MAX || counter < 0 ? 0 : counter + 1;
    } while (!cp_requestID.compare_exchange_weak(counter, advanced));
    return cp_clientIndex.load() + counter;
}

bool hasStorage(PXV::String* s) {
    return s != nullptr && s->c_str() != nullptr;
}

// The cap on one received message: the "CP_MAX_MESSAGE_SIZE=" entry of the property list (a
// provider that sets it in its code knows its own messages), else the environment variable,
// else the default. A value that is not a number of bytes from 1 to MAX_MESSAGE_LIMIT is
// ignored with an error trace, and the cap stays what it would be without it.
int messageLimit(pxv_trace::Scope& trc_scope_, char** properties, int count) {
    int limit = MessageFramer::DEFAULT_LIMIT;
    const char* fromEnv = getenv("CP_MAX_MESSAGE_SIZE");
    if (fromEnv != nullptr && !parseSetting(fromEnv, MAX_MESSAGE_LIMIT, &limit)) {
        TRC_PRINT(TRC1_ERROR,
                  "CP_MAX_MESSAGE_SIZE \"%s\" is not a number of bytes from 1 to %d, ignored",
                  fromEnv, MAX_MESSAGE_LIMIT);
    }
    const char* fromList = properties != nullptr && count > 0
                               ? findProperty(properties, count, "CP_MAX_MESSAGE_SIZE=")
                               : nullptr;
    if (fromList != nullptr && !parseSetting(fromList, MAX_MESSAGE_LIMIT, &limit)) {
        TRC_PRINT(TRC1_ERROR,
                  "CP_MAX_MESSAGE_SIZE= entry \"%s\" is not a number of bytes from 1 to %d, "
                  "ignored",
                  fromList, MAX_MESSAGE_LIMIT);
    }
    if (limit != MessageFramer::DEFAULT_LIMIT) {
        TRC_PRINT(TRC1_STATE, "Messages larger than %d bytes are discarded", limit);
    }
    return limit;
}

}  // namespace

// Connection and registration -------------------------------------------------------------

void cp_setPort(int newPort) {
    TRC_FUNC("cp_setPort");
    port = newPort;
}

int cp_OpenConnection(void) {
    return cp_OpenConnectionWithProperties(nullptr, 0);
}

int cp_OpenConnectionWithProperties(char** properties, int count) {
    TRC_FUNC("cp_OpenConnectionWithProperties");
    bool haveList = properties != nullptr && count > 0;
    if (port == -1) {
        const char* fromEnv = getenv("CP_PORT");
        if (fromEnv != nullptr) {
            if (!parsePort(fromEnv, &port)) {
                TRC_PRINT(TRC1_ERROR, "CP_PORT \"%s\" is not a port number from 1 to 65535",
                          fromEnv);
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
        } else if (haveList) {
            const char* fromList = findProperty(properties, count, "CP_PORT=");
            if (fromList == nullptr) {
                TRC_ALWAYS("CP_PORT not found in the proerties list");
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
            if (!parsePort(fromList, &port)) {
                TRC_PRINT(TRC1_ERROR, "CP_PORT= entry \"%s\" is not a port number from 1 to 65535",
                          fromList);
                return TRC_RETURN(CP_ERR_NO_PORT);
            }
        } else {
            TRC_ALWAYS("CP_PORT not found in the environment");
            return TRC_RETURN(CP_ERR_NO_PORT);
        }
    }
    if (haveList && findProperty(properties, count, "CP_MULTITHREADED=") != nullptr) {
        multiThreaded = true;
        TRC_ALWAYS("Custom provider is multiThreaded.");
    }
    // Also after a failed open, whose tables and socket object are still in place.
    if (state != CLOSED_STATE || clientSocket || agHash || outstandingRequests) {
        cp_CloseConnection();
    }

    agHash = new (std::nothrow) HashMap();
    outstandingRequests = new (std::nothrow) HashMap();
    clientSocket = new (std::nothrow) ClientSocket(port, AGENT_ADDRESS);
    int result;
    if (agHash == nullptr || outstandingRequests == nullptr || clientSocket == nullptr) {
        TRC_PRINT(TRC1_ERROR, "No memory for the connection");
        result = CP_ERR_NO_MEMORY;
    } else {
        clientSocket->setMessageLimit(messageLimit(trc_scope_, properties, count));
        result = clientSocket->open() ? CP_OK : CP_ERR_CONNECT;
        if (result == CP_OK) state = OPEN_SOCKET_STATE;
    }

    const char* size = OSL1_GetEnv("CDP_CPCI_INITIAL_SIZE", 0);
    if (size != nullptr) initial_string_size = atoi(size);
    if (initial_string_size < MIN_INITIAL_STRING_SIZE) {
        initial_string_size = MIN_INITIAL_STRING_SIZE;
    }
    return TRC_RETURN(result);
}

int cp_RegisterAttrGroup(const char* name, int version, const void* handle) {
    TRC_FUNC("cp_RegisterAttrGroup");
    if (state != OPEN_SOCKET_STATE) {
        TRC_PRINT(TRC1_ERROR,
                  "Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.",
                  OPEN_SOCKET_STATE, state);
        return TRC_RETURN(CP_ERR_STATE);
    }
    if (name == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Attribute group name is null.");
        return TRC_RETURN(CP_ERR_STATE);
    }
    // A second registration of a name updates the record in place: the table keeps the first
    // record's name as its key, so that record has to stay.
    attrGroup* existing = static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
    if (existing != nullptr) {
        existing->version = version;
        existing->handle = handle;
        return TRC_RETURN(CP_OK);
    }
    attrGroup* group = static_cast<attrGroup*>(malloc(sizeof(attrGroup)));
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "malloc failed for creating AGPTR.");
        return TRC_RETURN(CP_ERR_STATE);
    }
    group->name = strdup(name);
    if (group->name == nullptr) {
        TRC_PRINT(TRC1_ERROR, "strdup failed for agPtr->name.");
        free(group);
        return TRC_RETURN(CP_ERR_STATE);
    }
    group->version = version;
    group->handle = handle;
    if (pthread_key_create(&group->bufferKey, deleteThreadBuffer) != 0) {
        TRC_PRINT(TRC1_ERROR, "pthread_key_create failed for agPtr->bufferKey.");
        free(group->name);
        free(group);
        return TRC_RETURN(CP_ERR_STATE);
    }
    agHash->put(group->name, group);
    if (agHash->get(group->name) != group) {
        TRC_PRINT(TRC1_ERROR, "No memory to register attribute group %s.", name);
        pthread_key_delete(group->bufferKey);
        free(group->name);
        free(group);
        return TRC_RETURN(CP_ERR_STATE);
    }
    return TRC_RETURN(CP_OK);
}

int cp_RegistrationComplete(void) {
    TRC_FUNC("cp_RegistrationComplete");
    if (state != OPEN_SOCKET_STATE) {
        TRC_PRINT(TRC1_ERROR,
                  "Called with illegal state.  Expected %d (OPEN_SOCKET_STATE), got %d.",
                  OPEN_SOCKET_STATE, state);
        return TRC_RETURN(CP_ERR_STATE);
    }
    PXV::String message(MESSAGE_SIZE);
    message.append("<cpciRegister ver=\"");
    message.appendItoa(CPCI_PROTOCOL_VERSION);
    message.append("\"");
    if (multiThreaded) message.append(" threaded=\"1\"");
    message.append("><attrGroupList>");
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        const attrGroup* group = static_cast<const attrGroup*>(it.getData());
        message.append("<attrGroup name=\"");
        message.append(group->name);  // as registered: the caller gives valid attribute text
        message.append("\" ver=\"");
        message.appendItoa(group->version);
        message.append("\"/>");
    }
    message.append("</attrGroupList></cpciRegister>\n");
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    state = REG_COMPLETE_STATE;
    return TRC_RETURN(result);
}

int cp_CloseConnection(void) {
    TRC_FUNC("cp_CloseConnection");
    stopWaiters();
    if (clientSocket != nullptr) clientSocket->closeSocket();
    delete clientSocket;
    clientSocket = nullptr;
    if (outstandingRequests != nullptr) {
        OSL1_GetLock(&outstandingReqHashLock);
        // The values are group records or the keys themselves: only the keys are freed.
        outstandingRequests->foreach (freeKeyOnly, nullptr);
        delete outstandingRequests;
        outstandingRequests = nullptr;
        OSL1_ReleaseLock(&outstandingReqHashLock);
    }
    // The runtime leaves a destroyed lock zero-filled, so the next open can take it again.
    OSL1_DestroyLock(&outstandingReqHashLock);
    if (agHash != nullptr) {
        agHash->foreach (freeGroupRecord, nullptr);
        delete agHash;
        agHash = nullptr;
    }
    return TRC_RETURN(CP_OK);
}

const char* getAttrGroup(const void* handle) {
    if (agHash == nullptr) return nullptr;
    HashMapIterator it = agHash->iterator();
    while (it.hasNext()) {
        it.next();
        const attrGroup* group = static_cast<const attrGroup*>(it.getData());
        if (group->handle == handle) return group->name;
    }
    return nullptr;
}

// Request intake ---------------------------------------------------------------------------

namespace {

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

void takeDataResponse(Scope& trc_scope_, const ClientRequestXMLHandler& handler, cpRequest* req) {
    req->type = CP_DATARESPONSE;
    req->responseAttrGroup = copyOrNull(handler.getAttrGroup());
    req->errorCode = handler.getErrorCode();
    const char* subnode = handler.getSubnode();
    TRC_PRINT(TRC1_DETAIL, "Received response data for request %s subnode %s error %d",
              shown(req->responseAttrGroup), subnode ? subnode : "", req->errorCode);
    List* rows = handler.getResponseDataList();
    cpResponseRow** tail = &req->responseData;
    for (int r = 0; rows != nullptr && r < rows->getCount(); ++r) {
        const List* values = static_cast<const List*>(rows->get(r));
        cpResponseRow* row = static_cast<cpResponseRow*>(calloc(1, sizeof(cpResponseRow)));
        int count = values ? values->getCount() : 0;
        if (row != nullptr && count > 0) {
            row->values = static_cast<char**>(calloc((size_t)count, sizeof(char*)));
            if (row->values == nullptr) count = 0;
        }
        if (row == nullptr) {
            TRC_PRINT(TRC1_ERROR, "No memory for a response row, dropped");
            continue;
        }
        row->valueCount = count;
        for (int v = 0; v < count; ++v) {
            row->values[v] = copyOrNull(static_cast<const char*>(values->get(v)));
        }
        *tail = row;
        tail = &row->next;
    }
}

void takeConnection(Scope& trc_scope_, const ClientRequestXMLHandler& handler) {
    int id = handler.getConnectionId();
    // The id fills the top bits of every request number; an id of 8 or more would reach the
    // sign bit and make numbers look like error codes, so only its low 3 bits are used.
    int used = id & CONNECTION_ID_MASK;
    if (used != id) {
        TRC_PRINT(TRC1_ERROR, "Connection id %d is outside 0 to 7, request numbers use %d", id,
                  used);
    }
    cp_clientIndex.store(used << 28);
    TRC_PRINT(TRC1_STATE, "Received connection id %d", id);
}

// Appends copies of the handler's complete filter items behind those already in the record.
// `tail` is the record's last `next` link (or &req->requestInfo while it has none) and is
// moved on, so items carried over from many earlier messages cost nothing to append behind.
void takeRequestInfo(Scope& trc_scope_, const ClientRequestXMLHandler& handler,
                     cpRequestInfo**& tail) {
    for (const cpRequestInfo* item = handler.getRequestInfoHead(); item; item = item->next) {
        if (item->name == nullptr || item->value == nullptr) {
            TRC_ALWAYS("Received requestInfo with null name or value");
            continue;
        }
        cpRequestInfo* copy = static_cast<cpRequestInfo*>(malloc(sizeof(cpRequestInfo)));
        if (copy != nullptr) {
            *copy = cpRequestInfo{};
            copy->name = strdup(item->name);
            copy->value = strdup(item->value);
        }
        if (copy == nullptr || copy->name == nullptr || copy->value == nullptr) {
            TRC_PRINT(TRC1_ERROR, "No memory for a requestInfo item, dropped");
            if (copy != nullptr) {
                free(copy->name);
                free(copy->value);
                free(copy);
            }
            continue;
        }
        copy->op = copyOrNull(item->op);
        copy->logicalOp = copyOrNull(item->logicalOp);
        *tail = copy;
        tail = &copy->next;
    }
}

// Classifies one parsed message into the record; true when the wait ends.
bool classify(Scope& trc_scope_, ClientRequestXMLHandler& handler, cpRequest* req,
              const char* text) {
    if (handler.isDataRequest()) return takeDataRequest(trc_scope_, handler, req);
    if (handler.isTaskRequest()) return takeTaskRequest(trc_scope_, handler, req);
    if (handler.isRequestStartedRequest()) return takeRequestStarted(trc_scope_, handler, req);
    if (handler.isRequestStoppedRequest()) {
        takeRequestStopped(trc_scope_, handler, req);
        return true;
    }
    if (handler.isShutdownRequest()) {
        req->type = CP_SHUTDOWN;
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

// Receives, parses and classifies one message into the record, and appends its filter items
// behind *infoTail. True when the wait ends; *size tells how large the message was.
bool takeOneMessage(Scope& trc_scope_, ClientSocket* socket, cpRequest* req,
                    cpRequestInfo*** infoTail, int* size) {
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
    if (!socket->receive(&message) || closeRequested.load()) {
        // A lost connection, or a close from another thread: the wait ends as a shutdown.
        if (closeRequested.load()) TRC_PRINT(TRC1_DETAIL, "Connection closed while waiting");
        req->type = CP_SHUTDOWN;
        return true;
    }
    if (message.data() == nullptr) {
        TRC_PRINT(TRC1_ERROR, "No memory for a received message, dropped");
        return false;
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
    bool done = classify(trc_scope_, handler, req, message.c_str());
    takeRequestInfo(trc_scope_, handler, *infoTail);
    return done;
}

}  // namespace

int cp_WaitForRequest(cpRequest** request) {
    TRC_FUNC("cp_WaitForRequest");
    if (request == nullptr) return TRC_RETURN(CP_ERR_STATE);
    // malloc and a zeroing rather than calloc, which passes by glibc's per-thread cache of
    // freed blocks: every request takes one of these records and the provider frees it.
    cpRequest* req = static_cast<cpRequest*>(malloc(sizeof(cpRequest)));
    *request = req;
    if (req == nullptr) return TRC_RETURN(CP_ERR_NO_MEMORY);
    *req = cpRequest{};
    req->type = CP_SHUTDOWN;
    ClientSocket* socket = nullptr;
    WaitEntry entry = enterWait(&socket);
    if (entry == WAIT_WRONG_STATE) return TRC_RETURN(CP_ERR_STATE);
    if (entry == WAIT_CLOSING) return TRC_RETURN(CP_OK);
    // The provider has freed the record of a large message by now (it frees each record
    // before it waits again): its copies go back to the system too.
    if (largeMessageTaken.exchange(false)) returnFreedMemory();
    cpRequestInfo** infoTail = &req->requestInfo;
    bool done = false;
    while (!done) {
        int size = 0;
        done = takeOneMessage(trc_scope_, socket, req, &infoTail, &size);
        if (size >= LARGE_MESSAGE) {
            // The message, its parse and the receive buffer that held it are gone now.
            returnFreedMemory();
            largeMessageTaken = true;
        }
    }
    leaveWait();
    return TRC_RETURN(CP_OK);
}

void cp_FreeRequest(cpRequest* request) {
    if (request == nullptr) return;
    free(request->requestID);
    free(request->requestStartedID);
    for (cpRequestInfo* item = request->requestInfo; item != nullptr;) {
        cpRequestInfo* next = item->next;
        free(item->name);
        free(item->value);
        free(item->op);
        free(item->logicalOp);
        free(item);
        item = next;
    }
    free(request->taskRequest);
    free(request->subnode);
    free(request->taskRequestUser);
    free(request->responseAttrGroup);
    for (cpResponseRow* row = request->responseData; row != nullptr;) {
        cpResponseRow* next = row->next;
        for (int i = 0; i < row->valueCount; ++i) free(row->values[i]);
        free(row->values);
        free(row);
        row = next;
    }
    free(request);
}

// Data responses ---------------------------------------------------------------------------

namespace {

// Stores through `escaped` the escaped copy of `text`, whose first `plain` bytes need no entity
// and whose next one does: a heap block sized for the worst case, six bytes per byte, as
// callers may rely on; null when it cannot be had (traced at the error level). Kept out of
// line: most values need no copy, and their path stays short.
__attribute__((noinline)) void storeEscapedCopy(const char* text, size_t plain, char** escaped) {
    size_t length = plain + strlen(text + plain);
    char* result = static_cast<char*>(malloc(length * 6 + 1));
    if (result == nullptr) {
        if (substituteLevel() & TRC1_ERROR) {
            TRC1_Printf(&substituteTrace, __LINE__, "malloc failed");
        }
    } else {
        *escapeInto(result, text, plain, length) = '\0';
    }
    *escaped = result;
}

inline __attribute__((always_inline)) void substitute(const char* text, char** escaped) {
    *escaped = nullptr;
    if (text == nullptr) return;
    bool whole;
    size_t plain = plainRun(text, &whole);
    if (!whole) storeEscapedCopy(text, plain, escaped);
}

// substituteEntities while its flow level is on, or when its level must be asked for: the same
// work, between the entry and exit events.
__attribute__((noinline)) void substituteTraced(const char* text, char** escaped) {
    pxv_trace::Scope trc_scope_(&substituteTrace);
    substitute(text, escaped);
}

}  // namespace

// Most calls trace nothing, so they skip the trace scope and its stack frame.
void substituteEntities(const char* text, char** escaped) {
    unsigned level;
    if (!pxv_trace::cachedLevel(&substituteTrace, &level) || (level & TRC1_FLOW) != 0) {
        return substituteTraced(text, escaped);
    }
    substitute(text, escaped);
}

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

// The markup of an instance segment, written in place and by the appends alike.
const char SEGMENT_OPEN[] = "<in><al>";
const char VALUE_OPEN[] = "<a v=\"";
const char VALUE_CLOSE[] = "\"/>";
const char SEGMENT_CLOSE[] = "</al></in>";

bool writeSegment(char** out, const char* limit, const char** values, int count) {
    if (!putPiece(out, limit, SEGMENT_OPEN)) return false;
    for (int i = 0; i < count; ++i) {
        const char* value = values != nullptr ? values[i] : nullptr;
        size_t n = 0;
        size_t plain = 0;
        if (value != nullptr) {
            bool whole;
            plain = plainRun(value, &whole);
            n = whole ? plain : plain + strlen(value + plain);
        }
        // Room for the markup around the value and for its escaped text at its worst, checked
        // once for the whole value, so that its pieces go without a check each.
        const size_t markup = sizeof VALUE_OPEN - 1 + sizeof VALUE_CLOSE - 1;
        if (static_cast<size_t>(limit - *out) <= markup + plain + 6 * (n - plain)) return false;
        putLiteral(out, VALUE_OPEN);
        if (plain == n) {
            copyBytes(*out, value, n);
            *out += n;
        } else {
            *out = escapeInto(*out, value, plain, n);
        }
        putLiteral(out, VALUE_CLOSE);
    }
    return putPiece(out, limit, SEGMENT_CLOSE);
}

// The instance segment written in place (appendInPlace), with the values escaped in place
// instead of through a malloc'ed copy each.
bool appendSegmentInPlace(PXV::String* message, const char** values, int count) {
    return appendInPlace(message, [&](char** out, const char* limit) {
        return writeSegment(out, limit, values, count);
    });
}

}  // namespace

void buildInstanceXMLSegment(PXV::String* message, const char** values, int count) {
    if (appendSegmentInPlace(message, values, count)) return;
    message->append(SEGMENT_OPEN);
    for (int i = 0; i < count; ++i) {
        message->append(VALUE_OPEN);
        appendEscaped(message, values ? values[i] : nullptr);
        message->append(VALUE_CLOSE);
    }
    message->append(SEGMENT_CLOSE);
}

#define REQUIRE_REG_COMPLETE()                                                                 \
    do {                                                                                       \
        if (state != REG_COMPLETE_STATE) {                                                     \
            TRC_PRINT(TRC1_ERROR,                                                              \
                      "Called with illegal state.  Expected %d (REG_COMPLETE_STATE), got %d.", \
                      REG_COMPLETE_STATE, state);                                              \
            return TRC_RETURN(CP_ERR_STATE);                                                   \
        }                                                                                      \
    } while (0)

namespace {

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

int cp_SetAttributeValues(const char** values, int count, const char* requestID) {
    TRC_FUNC("cp_SetAttributeValues");
    REQUIRE_REG_COMPLETE();
    attrGroup* group = findOutstandingGroup(requestID);
    if (group == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    if (count < 0) count = 0;
    PXV::String* buffer = getStringBuffer(group);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice("TkW cp_SetAttributeValues no memory in string buffer1\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    if (!holdsAnswerFor(trc_scope_, buffer, requestID, group->name)) {
        appendResponseHeader(buffer, requestID, group->name);
    }
    int estimate = rowEstimate(buffer->size(), values, count);
    if (estimate < 0) {
        // Too large to hold at all: refused before the buffer is touched.
        outOfMemoryNotice(
            "TkW cp_SetAttributeValues Out of Memory attempting to obtain %d bytes1\n", INT_MAX);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    buffer->reserve(estimate);
    if (hasStorage(buffer)) buildInstanceXMLSegment(buffer, values, count);
    if (!hasStorage(buffer)) {
        outOfMemoryNotice(
            "TkW cp_SetAttributeValues Out of Memory attempting to obtain %d bytes1\n", estimate);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    return TRC_RETURN(CP_OK);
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

// Requests, events and task results -------------------------------------------------------

int cp_SendRequest(const char* attrGroupName) {
    return cp_SendSubnodeRequestWithFilter(attrGroupName, nullptr, nullptr);
}

int cp_SendSubnodeRequest(const char* attrGroupName) {
    return cp_SendSubnodeRequestWithFilter(attrGroupName, nullptr, nullptr);
}

int cp_SendSubnodeRequestWithFilter(const char* attrGroupName, const char* subnode,
                                    const cpRequestInfo* filter) {
    TRC_FUNC("cp_SendRequest");
    REQUIRE_REG_COMPLETE();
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
        message.append("\"><attrGroup name=\"");
        message.append(attrGroupName);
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
    message->append("><attrGroup name=\"");
    message->append(groupName);
}

}  // namespace

int cp_SendSubnodeEventData(const char** values, int count, const void* handle,
                            const char* subnode) {
    TRC_FUNC("cp_SendEventData");
    REQUIRE_REG_COMPLETE();
    const char* groupName = getAttrGroup(handle);
    if (groupName == nullptr) return TRC_RETURN(CP_ERR_NO_GROUP);
    if (count < 0) count = 0;
    PXV::String message(MESSAGE_SIZE);
    appendEventStart(&message, groupName, subnode);
    message.append("\">");
    int estimate = rowEstimate(message.size(), values, count);
    if (estimate >= 0) message.reserve(estimate);
    if (estimate < 0 || !hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendEventData Out of Memory attempting to obtain %d bytes\n",
                          estimate < 0 ? INT_MAX : estimate);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    buildInstanceXMLSegment(&message, values, count);
    message.append("</attrGroup></pureEvent>\n");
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

void buildActionXMLSegment(PXV::String* message, const char** outputs, int outputCount,
                           const char** instances, int instanceCount) {
    for (int i = 0; outputs != nullptr && i < outputCount; ++i) {
        message->append("<output value=\"");
        appendEscaped(message, outputs[i]);
        message->append("\"");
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

int cp_SendTaskRCWithOutput(int rc, const char* requestID, const char** instances,
                            int instanceCount, const char** outputs, int outputCount) {
    TRC_FUNC("cp_SendTaskRC");
    if (state != REG_COMPLETE_STATE) return TRC_RETURN(CP_ERR_STATE);
    // Only a task request is answered here; a data request's id is not found.
    if (!takeOutstandingTask(requestID)) {
        TRC_PRINT(TRC1_ERROR, "Did not find id %s", shown(requestID));
        return TRC_RETURN(CP_ERR_NO_REQUEST);
    }
    PXV::String message("<taskResponse id=\"");
    appendEscaped(&message, requestID);
    message.append("\" rc=\"");
    message.appendItoa(rc);
    message.append("\"");
    if (outputs != nullptr && outputCount > 0) {
        message.append(">");
        buildActionXMLSegment(&message, outputs, outputCount, instances, instanceCount);
        message.append("</taskResponse>\n");
    } else {
        message.append("/>\n");
    }
    if (!hasStorage(&message)) {
        outOfMemoryNotice("TkW cp_SendTaskRC Out of Memory attempting to obtain %d bytes\n", 0);
        return TRC_RETURN(CP_ERR_NO_MEMORY);
    }
    int result = clientSocket->write(&message) ? CP_OK : CP_ERR_WRITE;
    return TRC_RETURN(result);
}
