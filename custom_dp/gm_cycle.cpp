// The collection cycle: one wrapper-script run per collection request, and its answer.
#include "gm_cycle.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gm_script.h"

const char gm_handle_epoch[] = "myh1";
const char gm_handle_epoch_all[] = "myh2";
const char gm_handle_pkt_refs[] = "myh3";

namespace {

const gm_group_def kGroups[] = {
    {gm_handle_epoch,
     GM_EPOCH,
     "%sepochdp%s.log",
     "get_one_epoch",
     9,
     {256, 256, 12, 5, 5, 5, 50, 50, 50, 0, 0, 0}},
    {gm_handle_epoch_all,
     GM_EPOCH_ALL,
     "%sepoch%s.log",
     "get_epoch",
     12,
     {256, 256, 12, 12, 5, 5, 5, 50, 50, 50, 128, 1}},
    {gm_handle_pkt_refs,
     GM_PACKET_REFERENCES,
     "%spktref%s.log",
     "list_one_pkt",
     12,
     {1023, 1023, 5, 32, 256, 12, 64, 50, 50, 50, 1023, 256}},
};

bool formName(const gm_group_def* def, const char* cacheHome, const char* requestID,
              char* cachePath) {
    int n = snprintf(cachePath, GM_CACHE_NAME_MAX + 1, def->name_format, cacheHome, requestID);
    if (n >= 0 && n <= GM_CACHE_NAME_MAX) return true;
    cachePath[0] = '\0';
    return false;
}

// script_home, the subcommand, then each argument quoted, separated by single blanks. The quotes
// around the wrapper path do not count against the limit; those around the arguments do.
bool formCommand(const gm_group_def* def, const gm_settings* s, const char* const* args, int count,
                 char* command) {
    size_t quoting = s->script_quoting < GM_QUOTING_MAX ? s->script_quoting : GM_QUOTING_MAX;
    const size_t cap = GM_PATH_MAX + quoting + 1;
    size_t len = 0;
    command[0] = '\0';
    bool ok = gm_append(command, cap, &len, s->script_home) &&
              gm_append(command, cap, &len, def->subcommand);
    for (int i = 0; ok && i < count; ++i) {
        ok = gm_append(command, cap, &len, " ") && gm_append_quoted(command, cap, &len, args[i]);
    }
    if (!ok) command[0] = '\0';
    return ok;
}

bool missingInput(const gm_group_def* def, const gm_request_info* info) {
    if (def->group == GM_EPOCH) return strlen(info->famuuid) < GM_FAMUUID_MIN;
    if (def->group == GM_PACKET_REFERENCES) return info->concat[0] == '\0';
    return false;
}

bool writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= (size_t)n;
    }
    return true;
}

int readCache(const gm_group_def* def, char* requestID, char* cachePath, bool noData,
              bool* cacheSeen) {
    int widths[GM_COLUMNS_MAX];
    memcpy(widths, def->widths, sizeof widths);
    return setValsFromCache(requestID, cachePath, widths, def->columns, def->group, noData,
                            cacheSeen);
}

// What the script's status leads to: the reader's result or the group's failure code.
int actOnStatus(const gm_group_def* def, int status, char* requestID, char* cachePath,
                bool* cacheSeen) {
    switch (def->group) {
        case GM_EPOCH:
            return status == 0 ? readCache(def, requestID, cachePath, false, cacheSeen) : 3;
        case GM_EPOCH_ALL:
            return readCache(def, requestID, cachePath, status == 1, cacheSeen);
        case GM_PACKET_REFERENCES:
            return status == 0 ? readCache(def, requestID, cachePath, false, cacheSeen) : 4;
    }
    return 5;
}

// What stands at a cache file's name, removed without opening or following it: a link goes
// itself, whatever it points to, and a FIFO or a device is never opened. A directory is not one
// of our files: it stays.
enum class Unlinked { kRemoved, kNothing, kDirectory, kFailed };

Unlinked unlinkName(const char* path) {
    if (unlink(path) == 0) return Unlinked::kRemoved;
    int err = errno;
    // No file can stand at a name whose directory is missing or no directory, or which is too
    // long for the file system.
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return Unlinked::kNothing;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return Unlinked::kDirectory;
    return Unlinked::kFailed;
}

// A file that an earlier run left at the name (a run stopped before its removal step, or a
// file put there by someone else) is never read as this run's result: it goes before the run.
// False when something other than a directory is still there.
bool clearBeforeRun(const char* cachePath, gm_trace t) {
    switch (unlinkName(cachePath)) {
        case Unlinked::kRemoved:
            GM_TRACE(t, TRC1_ERROR, "Removed stale cache %s", cachePath);
            return true;
        case Unlinked::kNothing:
        case Unlinked::kDirectory:  // never read as a cache file; the removal step traces it
            return true;
        case Unlinked::kFailed:
            break;
    }
    return false;
}

// The answer when a stale file cannot be removed: what the group answers when its script fails.
int staleCode(const gm_group_def* def) {
    switch (def->group) {
        case GM_EPOCH:
            return 3;
        case GM_EPOCH_ALL:
            return 1;
        case GM_PACKET_REFERENCES:
            return 4;
    }
    return 5;
}

struct StopCleanup {
    const char* cachePath;
    gm_trace trace;
};

// On the stop path: what the interrupted run left at the cache name goes with it.
void removeOnStop(void* context) {
    const StopCleanup* c = static_cast<const StopCleanup*>(context);
    bool seen = false;
    gm_remove_cache(c->cachePath, &seen, c->trace);
}

int runAndRead(const gm_group_def* def, char* requestID, char* cachePath, const char* command,
               const gm_settings* s, bool* cacheSeen) {
    GM_TRACE(s->trace, TRC1_DETAIL, "Executing command %s", command);
    StopCleanup cleanup = {cachePath, s->trace};
    gm_stop_hook onStop = {removeOnStop, &cleanup};
    int status = gm_run_script(command, s->script_timeout, s->trace, &onStop);
    GM_TRACE(s->trace, TRC1_DETAIL, "\nCommand returned with status %d", status);
    return actOnStatus(def, status, requestID, cachePath, cacheSeen);
}

void answer(int code, const char* requestID, gm_trace t) {
    if (code != 0) {
        cp_SendError(code, requestID);
    } else if (cp_SendData(requestID) != CP_OK) {
        GM_TRACE(t, TRC1_ERROR, "Failed to send data");
    }
}

}  // namespace

const gm_group_def* gm_find_group(const void* handle) {
    if (handle == nullptr) return nullptr;
    for (const gm_group_def& def : kGroups) {
        if (strcmp(static_cast<const char*>(handle), def.handle) == 0) return &def;
    }
    return nullptr;
}

int gm_prepare_cycle(const gm_group_def* def, const char* requestID, const gm_settings* settings,
                     const gm_request_info* info, char* cachePath, char* command) {
    cachePath[0] = '\0';
    command[0] = '\0';
    if (missingInput(def, info)) return 6;
    // A slash would lead the file out of the cache directory.
    if (strchr(requestID, '/') != nullptr) return 5;
    if (!formName(def, settings->cache_home, requestID, cachePath)) return 5;
    const char* args[] = {requestID, info->famuuid, info->repuuid};
    if (!formCommand(def, settings, args, def->group == GM_EPOCH ? 3 : 1, command)) {
        return 5;
    }
    if (!clearBeforeRun(cachePath, settings->trace)) return staleCode(def);
    if (def->group == GM_PACKET_REFERENCES && !gm_write_input(cachePath, info->concat)) {
        GM_TRACE(settings->trace, TRC1_ERROR, "Could not write cache %s", cachePath);
        return 4;
    }
    return 0;
}

bool gm_write_input(const char* path, const char* text) {
    // O_NOFOLLOW refuses a link planted under the name; O_NONBLOCK keeps a planted FIFO from
    // blocking the open, and the type test refuses anything but a regular file.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && writeAll(fd, text, strlen(text));
    if (close(fd) != 0) ok = false;
    return ok;
}

void gm_remove_cache(const char* cachePath, bool* cacheSeen, gm_trace trace) {
    if (cachePath[0] == '\0') return;
    switch (unlinkName(cachePath)) {
        case Unlinked::kRemoved:
            *cacheSeen = true;
            return;
        case Unlinked::kNothing:
            // Gone after the reader opened it: someone else removed it.
            if (*cacheSeen) GM_TRACE(trace, TRC1_ERROR, "Could not remove cache %s", cachePath);
            return;
        case Unlinked::kDirectory:
            *cacheSeen = true;
            GM_TRACE(trace, TRC1_ERROR, "Cache %s is a directory, not removed", cachePath);
            return;
        case Unlinked::kFailed:
            *cacheSeen = true;
            GM_TRACE(trace, TRC1_ERROR, "Could not remove cache %s", cachePath);
            return;
    }
}

int gm_collect(const cpRequest* request, const gm_settings* settings, const gm_request_info* info) {
    const gm_group_def* def = gm_find_group(request->handle);
    char* requestID = request->requestID;
    if (requestID == nullptr) {
        GM_TRACE(settings->trace, TRC1_ERROR, "Collection request without a request id");
        return 5;
    }
    bool cacheSeen = false;
    char cachePath[GM_CACHE_NAME_MAX + 1] = "";
    char command[GM_COMMAND_MAX + 1] = "";
    int code = 5;
    if (def != nullptr) code = gm_prepare_cycle(def, requestID, settings, info, cachePath, command);
    if (code != 0) {
        GM_TRACE(settings->trace, TRC1_DETAIL, "Invalid input data received");
    } else {
        code = runAndRead(def, requestID, cachePath, command, settings, &cacheSeen);
    }
    gm_remove_cache(cachePath, &cacheSeen, settings->trace);
    answer(code, requestID, settings->trace);
    return code;
}
