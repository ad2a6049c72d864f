// Runtime services stand-in: tracing, the agent's environment, locks and sleeping.
//
// This code runs during static initialisation too (another module's global object may trace or
// read the environment from its constructor before main), so every piece of state below is a
// plain value with a constant initialiser: no object here has a dynamic constructor, and the
// trace settings are read lazily on first use.
#include "pxv_runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr unsigned kAllLevels = TRC1_ERROR | TRC1_FLOW | TRC1_STATE | TRC1_DETAIL;
constexpr unsigned kDefaultLevels = TRC1_ERROR;

// Guards the trace settings and the output descriptor; held for each whole write so that lines
// of concurrent threads never interleave.
pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;
// Serialises OSL1_GetEnv against OSL1_PutEnv (the environment array may be reallocated).
pthread_mutex_t envLock = PTHREAD_MUTEX_INITIALIZER;
// Every text handed to OSL1_PutEnv, guarded by envLock. The runtime keeps them for the life of
// the process (a reader may still hold a value that a later put replaced); listing them here
// keeps replaced texts reachable, so leak checkers do not report what is kept on purpose.
char** keptTexts = nullptr;
size_t keptCount = 0;
size_t keptCapacity = 0;

// Settings generation; 0 until the settings were first read. Read and written with __atomic
// builtins.
unsigned generation = 0;
// Every function block that TRC1_Sync made current since the last reconfiguration, so that
// PXV_TraceReconfigure can make each stale again. Guarded by traceLock. A block is listed
// exactly when its stamp is non-zero: both change together under the lock.
TRC1_Func** syncedBlocks = nullptr;
size_t syncedCount = 0;
size_t syncedCapacity = 0;
// Level bits in force; written under traceLock, read atomically.
unsigned traceLevels = kDefaultLevels;
// Where trace lines go; ownFd is true when we opened it (and so close it on reconfiguration).
int traceFd = STDERR_FILENO;
bool ownFd = false;

// Keeps a write to a pipe whose reader is gone from raising SIGPIPE, without touching the
// signal's disposition: that belongs to the host program, and children inherit it. SIGPIPE is
// blocked in the calling thread for the write (the kernel sends it to the writing thread), and
// one that the write raised is taken back out of the pending set before the mask is restored.
// One that was pending before is left for the host. errno is kept as the caller had it.
class QuietPipe {
  public:
    QuietPipe() : savedErrno_(errno) {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipeOnly_, &saved_) == 0;
    }
    ~QuietPipe() {
        if (raised_ && blocked_ && !pendingBefore_) {
            struct timespec now = {0, 0};
            while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = savedErrno_;
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

    // A write failed with EPIPE, which raised SIGPIPE as well.
    void raised() { raised_ = true; }

  private:
    int savedErrno_;
    sigset_t pipeOnly_;
    sigset_t saved_;
    bool pendingBefore_ = false;
    bool blocked_ = false;
    bool raised_ = false;
};

// Writes all of `text` with as few write calls as the descriptor allows (one for a regular file
// or a pipe below PIPE_BUF). Trace output has nowhere to report its own failure: a closed pipe,
// a full disk or any other error loses the rest of the line, never the process.
void writeAll(int fd, const char* text, size_t length) {
    QuietPipe quiet;
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) quiet.raised();
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// A growable text for composing one output chunk; falls back to truncation when memory is
// short rather than losing the whole line.
struct Text {
    char stackArea[512];
    char* data = stackArea;
    size_t length = 0;
    size_t capacity = sizeof stackArea;

    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() {
        if (data != stackArea) free(data);
    }

    bool reserve(size_t extra) {
        if (length + extra + 1 <= capacity) return true;
        size_t want = capacity * 2;
        while (want < length + extra + 1) want *= 2;
        char* bigger = static_cast<char*>(malloc(want));
        if (bigger == nullptr) return false;
        memcpy(bigger, data, length);
        if (data != stackArea) free(data);
        data = bigger;
        capacity = want;
        return true;
    }
    void add(const char* text, size_t n) {
        if (!reserve(n)) n = capacity - 1 - length;
        memcpy(data + length, text, n);
        length += n;
        data[length] = '\0';
    }
    void addv(const char* format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(data + length, capacity - length, format, copy);
        va_end(copy);
        if (n < 0) return;
        if (static_cast<size_t>(n) < capacity - length) {
            length += static_cast<size_t>(n);
        } else if (reserve(static_cast<size_t>(n))) {
            vsnprintf(data + length, capacity - length, format, args);
            length += static_cast<size_t>(n);
        } else {
            length = capacity - 1;  // truncated
        }
    }
    void addf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        addv(format, args);
        va_end(args);
    }
};

// "2026-12-16 08:09:10.123456 pid=42 tid=43 name: " (UTC).
void addPrefix(Text& out, const char* name) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    out.addf("%s.%06ld pid=%ld tid=%ld %s: ", stamp, now.tv_nsec / 1000L,
             static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)),
             name != nullptr ? name : "?");
}

// Appends a formatted message so that no text inside it can pass for a trace line of its own:
// each line feed and carriage return inside the message is written as the two characters
// "\n" or "\r". Line feeds that open the format itself keep their meaning (a message may start
// on a fresh line), and those the message ends in are dropped: the line gets one line feed of
// its own, added here.
void addMessage(Text& out, const char* format, va_list args) {
    size_t lead = 0;
    if (format != nullptr) {
        while (format[lead] == '\n') ++lead;
    }
    Text message;
    if (format != nullptr) message.addv(format, args);
    size_t end = message.length;
    while (end > lead && message.data[end - 1] == '\n') --end;
    size_t i = 0;
    for (; i < lead && i < end; ++i) out.add("\n", 1);
    while (i < end) {
        size_t plain = i;
        while (plain < end && message.data[plain] != '\n' && message.data[plain] != '\r') ++plain;
        out.add(message.data + i, plain - i);
        if (plain < end) out.add(message.data[plain] == '\n' ? "\\n" : "\\r", 2);
        i = plain + 1;
    }
    out.add("\n", 1);
}

// Writes a composed chunk in one call, under the lock.
void emit(const Text& out) {
    pthread_mutex_lock(&traceLock);
    writeAll(traceFd, out.data, out.length);
    pthread_mutex_unlock(&traceLock);
}

// A warning from the runtime itself, written to `fd` while traceLock is held.
void warnLocked(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warnLocked(int fd, const char* format, ...) {
    Text out;
    addPrefix(out, "pxv_runtime");
    va_list args;
    va_start(args, format);
    addMessage(out, format, args);
    va_end(args);
    writeAll(fd, out.data, out.length);
}

unsigned levelOfWord(const char* word, size_t n, bool* known) {
    static const struct {
        const char* word;
        unsigned bits;
    } kWords[] = {{"error", TRC1_ERROR},   {"flow", TRC1_FLOW}, {"state", TRC1_STATE},
                  {"detail", TRC1_DETAIL}, {"all", kAllLevels}, {"none", 0}};
    for (const auto& w : kWords) {
        if (strlen(w.word) == n && strncasecmp(w.word, word, n) == 0) {
            *known = true;
            return w.bits;
        }
    }
    *known = false;
    return 0;
}

// Parses PXV_TRACE: comma-separated words, spaces around them ignored, case ignored. "none"
// clears what came before it. Unset or empty gives the default. Unknown words are collected in
// `unknown` for one warning line.
unsigned parseLevels(const char* setting, Text& unknown) {
    if (setting == nullptr || setting[strspn(setting, " \t,")] == '\0') return kDefaultLevels;
    unsigned levels = 0;
    const char* p = setting;
    while (*p != '\0') {
        p += strspn(p, " \t,");
        size_t n = strcspn(p, ",");
        size_t trimmed = n;
        while (trimmed > 0 && (p[trimmed - 1] == ' ' || p[trimmed - 1] == '\t')) trimmed--;
        if (trimmed > 0) {
            bool known = false;
            unsigned bits = levelOfWord(p, trimmed, &known);
            if (!known) {
                if (unknown.length > 0) unknown.add(", ", 2);
                unknown.add(p, trimmed);
            } else if (bits == 0) {
                levels = 0;
            } else {
                levels |= bits;
            }
        }
        p += n;
    }
    return levels;
}

// Reads the settings; traceLock is held. Bumps the generation, which is non-zero from then on.
void configureLocked() {
    if (ownFd) close(traceFd);
    traceFd = STDERR_FILENO;
    ownFd = false;

    const char* file = getenv("PXV_TRACE_FILE");
    if (file != nullptr && file[0] != '\0') {
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            traceFd = fd;
            ownFd = true;
        } else {
            int err = errno;
            warnLocked(STDERR_FILENO, "cannot open trace file %s (%s); tracing to stderr", file,
                       strerror(err));
        }
    }

    Text unknown;
    unsigned levels = parseLevels(getenv("PXV_TRACE"), unknown);
    if (unknown.length > 0) {
        warnLocked(traceFd, "PXV_TRACE: ignoring unknown level(s): %s", unknown.data);
    }
    __atomic_store_n(&traceLevels, levels, __ATOMIC_RELAXED);

    unsigned next = __atomic_load_n(&generation, __ATOMIC_RELAXED) + 1;
    if (next == 0) next = 1;  // 0 stays reserved for "never read"
    __atomic_store_n(&generation, next, __ATOMIC_RELEASE);
}

// The current generation, reading the settings first when nobody has yet.
unsigned currentGeneration() {
    unsigned gen = __atomic_load_n(&generation, __ATOMIC_ACQUIRE);
    if (gen != 0) return gen;
    pthread_mutex_lock(&traceLock);
    if (__atomic_load_n(&generation, __ATOMIC_RELAXED) == 0) configureLocked();
    gen = __atomic_load_n(&generation, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&traceLock);
    return gen;
}

// Lists `block` as current; traceLock is held. False when the list cannot grow: the block then
// stays stale (every call refreshes it), which is slower but never shows old levels.
bool listSyncedLocked(TRC1_Func* block) {
    if (syncedCount == syncedCapacity) {
        size_t wanted = syncedCapacity == 0 ? 64 : syncedCapacity * 2;
        void* bigger = realloc(syncedBlocks, wanted * sizeof(TRC1_Func*));
        if (bigger == nullptr) return false;
        syncedBlocks = static_cast<TRC1_Func**>(bigger);
        syncedCapacity = wanted;
    }
    syncedBlocks[syncedCount++] = block;
    return true;
}

// Makes every listed block stale and empties the list; traceLock is held.
void staleAllLocked() {
    for (size_t i = 0; i < syncedCount; i++) {
        __atomic_store_n(&syncedBlocks[i]->stamp, 0u, __ATOMIC_RELAXED);
    }
    syncedCount = 0;
}

// Doubles the list of kept texts; false, with the list unchanged, without memory.
bool growKeptTexts() {
    size_t wanted = keptCapacity == 0 ? 16 : keptCapacity * 2;
    void* bigger = realloc(keptTexts, wanted * sizeof(char*));
    if (bigger == nullptr) return false;
    keptTexts = static_cast<char**>(bigger);
    keptCapacity = wanted;
    return true;
}

// Records a text handed to OSL1_PutEnv; envLock is held. The list grows as soon as it is full,
// so that a free slot waits for the next text: a text made with the last memory there was is
// still listed. Without memory even then, the text is simply not listed: it stays in the
// environment all the same.
void keepText(char* text) {
    if (keptCount == keptCapacity && !growKeptTexts()) return;
    keptTexts[keptCount++] = text;
    if (keptCount == keptCapacity) growKeptTexts();  // tried again with the next text
}

const char* blockName(const TRC1_Func* block) {
    return block != nullptr ? block->name : nullptr;
}

// One message line: prefix, formatted text, one line feed.
void printLine(const TRC1_Func* block, const char* format, va_list args) {
    currentGeneration();  // the destination must be known
    Text out;
    addPrefix(out, blockName(block));
    addMessage(out, format, args);
    emit(out);
}

}  // namespace

extern "C" {

unsigned TRC1_Sync(TRC1_Func* block) {
    // Under the lock that reconfiguration holds, so a block never turns current with levels
    // that a reconfiguration running at the same time has already replaced.
    pthread_mutex_lock(&traceLock);
    if (__atomic_load_n(&generation, __ATOMIC_RELAXED) == 0) configureLocked();
    unsigned levels = __atomic_load_n(&traceLevels, __ATOMIC_RELAXED);
    if (block != nullptr) {
        __atomic_store_n(&block->level, static_cast<unsigned char>(levels), __ATOMIC_RELAXED);
        bool listed = __atomic_load_n(&block->stamp, __ATOMIC_RELAXED) != 0;
        if (listed || listSyncedLocked(block)) {
            __atomic_store_n(&block->stamp, 1u, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&traceLock);
    return levels;
}

void TRC1_Event(TRC1_Func* block, int line, int kind, ...) {
    currentGeneration();
    Text out;
    addPrefix(out, blockName(block));
    switch (kind) {
        case TRC1_EVENT_ENTRY:
            out.add("-> entry", 8);
            break;
        case TRC1_EVENT_EXIT_VALUE: {
            va_list args;
            va_start(args, kind);
            long value = va_arg(args, long);
            va_end(args);
            out.addf("<- exit rc=%ld", value);
            break;
        }
        case TRC1_EVENT_EXIT:
            out.add("<- exit", 7);
            break;
        default:
            out.addf("event %d", kind);
            break;
    }
    out.add("\n", 1);
    emit(out);
}

void TRC1_Printf(TRC1_Func* block, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(block, format, args);
    va_end(args);
}

void TRC1_Dump(TRC1_Func* block, int line, const void* data, size_t length, const char* format,
               ...) {
    currentGeneration();
    const char* name = blockName(block);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr) length = 0;

    // The caption and every row go out in one write, so a dump is never split by other lines.
    Text out;
    addPrefix(out, name);
    va_list args;
    va_start(args, format);
    addMessage(out, format, args);
    va_end(args);
    for (size_t offset = 0; offset < length; offset += 16) {
        addPrefix(out, name);
        out.addf("  %04zx ", offset);
        char text[17];
        size_t i = 0;
        for (; i < 16 && offset + i < length; i++) {
            unsigned char b = bytes[offset + i];
            out.addf(" %02x", b);
            text[i] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
        }
        text[i] = '\0';
        for (size_t pad = i; pad < 16; pad++) out.add("   ", 3);
        out.addf("  |%s|\n", text);
    }
    emit(out);
}

void PXV_TraceReconfigure(void) {
    pthread_mutex_lock(&traceLock);
    configureLocked();
    staleAllLocked();
    pthread_mutex_unlock(&traceLock);
}

char* OSL1_GetEnv(const char* name, int flags) {
    if (name == nullptr) return nullptr;
    pthread_mutex_lock(&envLock);
    char* value = getenv(name);
    pthread_mutex_unlock(&envLock);
    return value;
}

int OSL1_PutEnv(char* text) {
    if (text == nullptr) return -1;
    const char* equals = strchr(text, '=');
    if (equals == nullptr || equals == text) return -1;
    // The text becomes part of the environment (putenv keeps the pointer), so it is never freed:
    // a reader may still hold the value it replaces.
    pthread_mutex_lock(&envLock);
    int rc = putenv(text);
    if (rc == 0) keepText(text);
    pthread_mutex_unlock(&envLock);
    return rc == 0 ? 0 : -1;
}

void OSL1_GetLock(OSL1_Lock* lock) {
    if (lock != nullptr) pthread_mutex_lock(&lock->mutex);
}

void OSL1_ReleaseLock(OSL1_Lock* lock) {
    if (lock != nullptr) pthread_mutex_unlock(&lock->mutex);
}

void OSL1_DestroyLock(OSL1_Lock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    // Back to the zero-filled state, which is a valid unlocked mutex here.
    memset(&lock->mutex, 0, sizeof lock->mutex);
}

void OSL1_Sleep(int n) {
    if (n <= 0) return;
    long unitMs = 1000;
    const char* setting = OSL1_GetEnv("PXV_SLEEP_UNIT_MS", 0);
    if (setting != nullptr && setting[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        long ms = strtol(setting, &end, 10);
        if (errno == 0 && end != setting && *end == '\0' && ms >= 0 && ms <= 3600L * 1000L) {
            unitMs = ms;
        }
    }
    long long total = static_cast<long long>(n) * unitMs;
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(total / 1000);
    wait.tv_nsec = static_cast<long>(total % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // extern "C"
