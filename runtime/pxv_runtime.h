/*
 * Runtime services: tracing, the agent's environment, locks and sleeping.
 *
 * This library stands in for the monitoring agent's runtime. libcpci.so.1 and gm_pmx_client
 * take the operations below from the first libpxvrt.so.1 the loader finds, so the agent's own
 * library of that name, earlier on the library path, replaces this one without a rebuild;
 * libcpci.a binds them when a program is linked. Hence every function here has C linkage, no
 * symbol version, and the records are plain.
 * All functions may be called from several threads at once.
 *
 * Trace configuration, read from the process environment when the first trace call is made
 * (and again by PXV_TraceReconfigure):
 *   PXV_TRACE       comma-separated levels among error, flow, state, detail, all, none;
 *                   default "error". Unknown words are ignored with one warning line.
 *   PXV_TRACE_FILE  file that trace lines are appended to; default standard error. When it
 *                   cannot be opened, trace goes to standard error with one warning line.
 *
 * Every trace line looks like (the timestamp is UTC, to the microsecond)
 *   2026-12-16 08:09:10.123456 pid=42 tid=43 cp_SendData: Did not find id 17
 * Entry and exit events read "-> entry", "<- exit" and "<- exit rc=<value>". A dump writes its
 * caption line, then one line per 16 bytes: offset, hex bytes and the printable text.
 * A message (and a dump caption) stays on its line: line feeds and carriage returns inside it
 * are written as \n and \r, line feeds at its end are dropped; only line feeds that open the
 * format text itself are written as they are.
 * Lines of concurrent threads never interleave.
 *
 * Sleeping: OSL1_Sleep(n) waits n units; a unit is one second unless PXV_SLEEP_UNIT_MS gives
 * its length in milliseconds.
 */
#ifndef PXV_RUNTIME_H_
#define PXV_RUNTIME_H_

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level bits that callers test. */
#define TRC1_ERROR 0x80
#define TRC1_FLOW 0x40
#define TRC1_STATE 0x10
#define TRC1_DETAIL 0x01

/* Event kinds of TRC1_Event. */
#define TRC1_EVENT_ENTRY 0
#define TRC1_EVENT_EXIT_VALUE 1
#define TRC1_EVENT_EXIT 2

/* One per source file. */
typedef struct TRC1_Unit {
    const char* file;
    const char* compileDate;
    const char* compileTime;
    const char* version;
    const char* component; /* always "pxv" */
} TRC1_Unit;

/* One per traced function, with static storage duration: the runtime may keep its address for
 * the life of the process. `level` caches the function's level bits and `stamp` tells whether
 * the cache is current: 0 is stale (the start value), anything else current. A traced function
 * reads `stamp` on entry and calls TRC1_Sync only when it is 0, else it uses `level`; the
 * runtime sets `stamp` back to 0 when the levels may have changed. Both fields are shared
 * between threads and only ever accessed with atomic operations (__atomic builtins). */
typedef struct TRC1_Func {
    const TRC1_Unit* unit;
    const char* name;
    int line;
    unsigned char level;
    unsigned stamp;
} TRC1_Func;

/* The calls below are marked cold: most run only while a trace level is on, and the
 * compiler then keeps them out of the way of the code that runs when nothing traces. */

/* Returns the current level bits for the block's function and refreshes its cache: `level`
 * holds them and `stamp` is non-zero afterwards. */
unsigned TRC1_Sync(TRC1_Func* block) __attribute__((cold));

/* kind 0 entry, kind 2 exit without a value, kind 1 exit with the value given as a long
 * (integers and pointers alike; pass pointers through (long)(intptr_t)). */
void TRC1_Event(TRC1_Func* block, int line, int kind, ...) __attribute__((cold));

/* One formatted message, written whatever the level: callers test the level first. */
void TRC1_Printf(TRC1_Func* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4), cold));

/* `length` bytes of `data` under a formatted caption, written whatever the level. */
void TRC1_Dump(TRC1_Func* block, int line, const void* data, size_t length, const char* format, ...)
    __attribute__((format(printf, 5, 6), cold));

/* Not one of the runtime's operations: an addition of this stand-in for tests and tools that
 * change the trace settings of a running process. Rereads PXV_TRACE and PXV_TRACE_FILE and
 * sets the stamp of every block that TRC1_Sync refreshed back to 0. The library and the
 * provider program never call it. */
void PXV_TraceReconfigure(void);

/* The value of `name` in the agent's environment (here the process environment), or null.
 * The caller does not free it. `flags` must be 0. */
char* OSL1_GetEnv(const char* name, int flags);

/* Sets one variable from "name=value". The runtime keeps `text` (putenv style): the caller
 * never frees it, and later reads through OSL1_GetEnv and getenv see the value.
 * Returns 0 on success, -1 when `text` has no '=' or the environment cannot grow. */
int OSL1_PutEnv(char* text);

/* A non-recursive lock. A zero-filled static OSL1_Lock is usable without an initialising
 * call, and is usable again after OSL1_DestroyLock. */
typedef struct OSL1_Lock {
    pthread_mutex_t mutex;
} OSL1_Lock;
#define OSL1_LOCK_INITIALIZER {PTHREAD_MUTEX_INITIALIZER}

void OSL1_GetLock(OSL1_Lock* lock);
void OSL1_ReleaseLock(OSL1_Lock* lock);
/* Leaves the lock as a zero-filled one: no thread may hold it or wait for it. */
void OSL1_DestroyLock(OSL1_Lock* lock);

/* Suspends the calling thread for n units (see the top of this file). */
void OSL1_Sleep(int n);

#ifdef __cplusplus
}
#endif

/*
 * The pattern every traced function uses (C++ only):
 *
 *   TRC_UNIT("1.0");                       // once per source file, at namespace scope
 *
 *   int cp_Foo(int x) {
 *       TRC_FUNC("cp_Foo");                 // entry event when flow level is on
 *       TRC_PRINT(TRC1_DETAIL, "x is %d", x);
 *       if (x < 0) return TRC_RETURN(-1);   // exit event with the value
 *       return TRC_RETURN(0);
 *   }                                       // a void function's scope ends with kind 2
 *
 * TRC_ON(bits) tests the level read on entry; TRC_ALWAYS prints without a level test.
 */
#ifdef __cplusplus
#include <stdint.h>

namespace pxv_trace {

// The cached level bits of `block`'s function in *level, true while its stamp is current;
// false when the runtime must be asked (levelOf does). Every traced call pays this check, so
// it stays inline: one atomic load of the stamp and, while the cache is current, one of the
// level. The acquire pairs with TRC1_Sync's release of the stamp, so a current stamp is never
// seen with an older level.
inline bool cachedLevel(TRC1_Func* block, unsigned* level) {
    if (__atomic_load_n(&block->stamp, __ATOMIC_ACQUIRE) == 0) return false;
    *level = __atomic_load_n(&block->level, __ATOMIC_RELAXED);
    return true;
}

// The level bits of `block`'s function, as a traced function reads them on entry.
inline unsigned levelOf(TRC1_Func* block) {
    unsigned level;
    return cachedLevel(block, &level) ? level : TRC1_Sync(block);
}

class Scope {
public:
    explicit Scope(TRC1_Func* block) : block_(block), level_(levelOf(block)) {
        if (level_ & TRC1_FLOW) TRC1_Event(block_, block_->line, TRC1_EVENT_ENTRY);
    }
    ~Scope() {
        if (!exited_ && (level_ & TRC1_FLOW)) TRC1_Event(block_, block_->line, TRC1_EVENT_EXIT);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    unsigned level() const { return level_; }
    TRC1_Func* block() const { return block_; }

    template <typename T>
    T exit(T value, int line) {
        if (level_ & TRC1_FLOW) TRC1_Event(block_, line, TRC1_EVENT_EXIT_VALUE, toLong(value));
        exited_ = true;
        return value;
    }

private:
    template <typename T>
    static long toLong(T* p) {
        return (long)(intptr_t)p;
    }
    template <typename T>
    static long toLong(T v) {
        return (long)v;
    }

    TRC1_Func* block_;
    unsigned level_;
    bool exited_ = false;
};

}  // namespace pxv_trace

#define TRC_UNIT(version) \
    static const TRC1_Unit trc_unit_ = {__FILE__, __DATE__, __TIME__, version, "pxv"}

#define TRC_FUNC(name)                                                 \
    static TRC1_Func trc_func_ = {&trc_unit_, name, __LINE__, 0, 0}; \
    pxv_trace::Scope trc_scope_(&trc_func_)

#define TRC_ON(bits) ((trc_scope_.level() & (bits)) != 0)
#define TRC_RETURN(value) trc_scope_.exit((value), __LINE__)
#define TRC_PRINT(bits, ...)                                                    \
    do {                                                                        \
        if (TRC_ON(bits)) TRC1_Printf(trc_scope_.block(), __LINE__, __VA_ARGS__); \
    } while (0)
#define TRC_ALWAYS(...) TRC1_Printf(trc_scope_.block(), __LINE__, __VA_ARGS__)
#define TRC_DUMP(bits, data, length, ...)                                                 \
    do {                                                                                  \
        if (TRC_ON(bits)) TRC1_Dump(trc_scope_.block(), __LINE__, data, length, __VA_ARGS__); \
    } while (0)

#endif /* __cplusplus */

#endif /* PXV_RUNTIME_H_ */
