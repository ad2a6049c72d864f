// What the parts of the cp_* interface share: the globals, the gate of a close from another
// thread, the outstanding-request table, the XML escaping, the writers into a buffer and the
// out-of-memory notice.

#include "CPCI.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

TRC_UNIT("1.0");

int state = CLOSED_STATE;
int port = -1;
bool portSetByCaller = false;
ClientSocket* clientSocket = nullptr;
HashMap* agHash = nullptr;
HashMap* outstandingRequests = nullptr;
OSL1_Lock outstandingReqHashLock;
bool multiThreaded = false;
int initial_string_size = 4096;
int percent_extra_increment = 100;
std::atomic<int> cp_clientIndex(1 << 28);
std::atomic<int> cp_requestID(0);

// The gate of a close from another thread -------------------------------------------------

// The close from another thread. A thread inside cp_WaitForRequest uses the socket and the
// tables from its start to its return; the close wakes it (shutdown of the socket) and waits
// until it has left before anything is released. Only the count is guarded by the gate; no
// other lock is ever taken while it is held.
pthread_mutex_t waitGate = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t waitersLeft = PTHREAD_COND_INITIALIZER;
int waitersInside = 0;                    // guarded by waitGate
std::atomic<bool> closeRequested(false);  // set while a close waits for the waiters

void stopWaiters() {
    pthread_mutex_lock(&waitGate);
    closeRequested.store(true);
    if (waitersInside > 0 && clientSocket != nullptr) clientSocket->shutdownSocket();
    while (waitersInside > 0) pthread_cond_wait(&waitersLeft, &waitGate);
    state = CLOSED_STATE;
    closeRequested.store(false);
    pthread_mutex_unlock(&waitGate);
}

// XML escaping ----------------------------------------------------------------------------

namespace {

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

void substituteQuietly(const char* text, char** escaped) {
    substitute(text, escaped);
}

// The outstanding-request table -----------------------------------------------------------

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

attrGroup* findOutstandingGroup(const char* id, int* hash) {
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

// Writers into a buffer -------------------------------------------------------------------

namespace {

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
    appendEncodedId(buffer, id);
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

// The same for the id `value` as appendEncodedId writes it (a null id as nothing). The check
// escapes nothing on a caller's behalf, so it never traces substituteEntries.
bool skipEncodedId(const char** text, const char* end, const char* value) {
    // An id without a byte to escape is compared as it is.
    if (value != nullptr) {
        bool whole;
        size_t n = plainRun(value, &whole);
        if (whole) return skipBytes(text, end, value, n);
    }
    char* escaped = nullptr;
    substituteQuietly(value, &escaped);
    bool found = skipPrefix(text, end,
                            escaped != nullptr ? escaped
                            : value != nullptr ? value
                                               : "");
    free(escaped);
    return found;
}

}  // namespace

bool startsWithAnswerTo(const PXV::String* buffer, const char* id, const char* groupName) {
    if (buffer == nullptr || buffer->c_str() == nullptr || buffer->size() == 0) return false;
    // Compared piece by piece against what appendResponseHeader writes, without building a
    // header: this runs for every row of an answer.
    const char* p = buffer->c_str();
    const char* end = p + buffer->size();
    return skipLiteral(&p, end, HEADER_OPEN) && skipEncodedId(&p, end, id) &&
           skipLiteral(&p, end, HEADER_GROUP) && skipPrefix(&p, end, groupName) &&
           skipLiteral(&p, end, HEADER_CLOSE);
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
        // A null value is written as nothing, without a call to escape it.
        const char* value = values != nullptr ? values[i] : nullptr;
        if (value != nullptr) appendEscaped(message, value);
        message->append(VALUE_CLOSE);
    }
    message->append(SEGMENT_CLOSE);
}

// The out-of-memory notices ----------------------------------------------------------------

// A reader that is gone loses the line, never the process: SIGPIPE is blocked in this thread
// for the write (the kernel sends it to the writing thread), and one that the write raised is
// taken back before the mask is restored. The signal's disposition is the host program's and
// stays as it is; one pending before is left alone.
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
