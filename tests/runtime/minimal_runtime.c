/*
 * A runtime that defines the agent runtime's operations and nothing else: TRC1_Sync,
 * TRC1_Event, TRC1_Printf, TRC1_Dump, OSL1_GetEnv, OSL1_PutEnv, OSL1_GetLock,
 * OSL1_ReleaseLock, OSL1_DestroyLock and OSL1_Sleep. The link tests put it where libpxvrt
 * normally is: a library or program that needs any other runtime symbol does not link.
 *
 * Its conventions differ from the stand-in's where a caller must not depend on them:
 * - Every level is always on, so every trace path of the caller runs.
 * - Trace lines go to the file named by MINIMAL_RUNTIME_TRACE (none when it is unset), one
 *   write per line: "<function>: <text>". TRC1_Sync writes "sync <function>", so a test can
 *   count how often a block was refreshed.
 * - OSL1_PutEnv keeps every text it is given in the environment, and reports a refusal (-1)
 *   for names that begin with MINRT_REFUSED: a caller that frees a refused text leaves the
 *   environment pointing at freed memory.
 * - OSL1_Sleep(n) waits n milliseconds.
 */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pxv_runtime.h"

static const char* nameOf(const TRC1_Func* block) {
    return block != NULL && block->name != NULL ? block->name : "?";
}

/* Appends one line, "<prefix><text>\n", to the trace file. */
static void writeLine(const char* prefix, const char* text) {
    const char* path = getenv("MINIMAL_RUNTIME_TRACE");
    if (path == NULL || path[0] == '\0') return;
    char line[2048];
    int n = snprintf(line, sizeof line, "%s%s\n", prefix, text);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

static void writeMessage(const TRC1_Func* block, const char* format, va_list args) {
    char prefix[256];
    char text[1536];
    snprintf(prefix, sizeof prefix, "%s: ", nameOf(block));
    vsnprintf(text, sizeof text, format != NULL ? format : "", args);
    writeLine(prefix, text);
}

unsigned TRC1_Sync(TRC1_Func* block) {
    unsigned levels = TRC1_ERROR | TRC1_FLOW | TRC1_STATE | TRC1_DETAIL;
    if (block != NULL) {
        __atomic_store_n(&block->level, (unsigned char)levels, __ATOMIC_RELAXED);
        __atomic_store_n(&block->stamp, 1u, __ATOMIC_RELEASE);
    }
    writeLine("sync ", nameOf(block));
    return levels;
}

void TRC1_Event(TRC1_Func* block, int line, int kind, ...) {
    char prefix[256];
    char text[64];
    snprintf(prefix, sizeof prefix, "%s: ", nameOf(block));
    if (kind == TRC1_EVENT_EXIT_VALUE) {
        va_list args;
        va_start(args, kind);
        snprintf(text, sizeof text, "<- exit rc=%ld", va_arg(args, long));
        va_end(args);
    } else {
        snprintf(text, sizeof text, "%s", kind == TRC1_EVENT_ENTRY ? "-> entry" : "<- exit");
    }
    writeLine(prefix, text);
}

void TRC1_Printf(TRC1_Func* block, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeMessage(block, format, args);
    va_end(args);
}

void TRC1_Dump(TRC1_Func* block, int line, const void* data, size_t length, const char* format,
               ...) {
    va_list args;
    va_start(args, format);
    writeMessage(block, format, args);
    va_end(args);
    char text[64];
    snprintf(text, sizeof text, "(%zu bytes dumped)", data != NULL ? length : (size_t)0);
    writeLine("  ", text);
}

char* OSL1_GetEnv(const char* name, int flags) {
    return name != NULL ? getenv(name) : NULL;
}

int OSL1_PutEnv(char* text) {
    if (text == NULL || strchr(text, '=') == NULL) return -1;
    if (putenv(text) != 0) return -1;
    return strncmp(text, "MINRT_REFUSED", 13) == 0 ? -1 : 0;
}

void OSL1_GetLock(OSL1_Lock* lock) {
    if (lock != NULL) pthread_mutex_lock(&lock->mutex);
}

void OSL1_ReleaseLock(OSL1_Lock* lock) {
    if (lock != NULL) pthread_mutex_unlock(&lock->mutex);
}

void OSL1_DestroyLock(OSL1_Lock* lock) {
    if (lock == NULL) return;
    pthread_mutex_destroy(&lock->mutex);
    memset(&lock->mutex, 0, sizeof lock->mutex); /* zero-filled is usable again */
}

void OSL1_Sleep(int n) {
    if (n <= 0) return;
    struct timespec wait = {n / 1000, (long)(n % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}
