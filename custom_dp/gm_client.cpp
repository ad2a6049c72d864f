// Start-up and the request loop of the provider program.
#include "gm_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gm_cycle.h"
#include "gm_script.h"

namespace {

// Copies at most `max` characters of `src` and terminates the copy.
void copyCut(char* dst, const char* src, size_t max) {
    // `dst` needs `max` + 1 bytes: with `max` 4 and "abcdef", n is 4 and the terminator goes to
    // dst[4]. Longer text is cut without a trace.
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A group that fails to register is traced and skipped; the others still follow, registration is
// still completed, and the caller learns nothing of the failure.
void registerGroups(gm_trace t) {
    struct {
        const char* name;
        const char* handle;
    } const groups[] = {{"Epoch", gm_handle_epoch},
                        {"Epoch_All", gm_handle_epoch_all},
                        {"Packet_References", gm_handle_pkt_refs}};
    for (const auto& g : groups) {
        if (cp_RegisterAttrGroup(g.name, 1, g.handle) != CP_OK) {
            GM_TRACE(t, TRC1_ERROR, "Failed to register attr group %s", g.handle);
        }
    }
    if (cp_RegistrationComplete() != CP_OK) {
        GM_TRACE(t, TRC1_ERROR, "Failed to complete registration");
    }
}

// The first candidate when its file can be opened, else the second untested; a candidate that
// does not fit counts as one that cannot be opened. Empty when the second does not fit.
void chooseWrapper(const char* pmxHome, char* path) {
    const size_t cap = GM_PATH_MAX + 1;
    int n = snprintf(path, cap, "%s/pf4471/zq/bin/unix_wrap", pmxHome);
    // snprintf returns the length the whole text needs, so n equal to `cap` already means that the
    // last character was lost.
    if (n >= 0 && (size_t)n < cap) {
        FILE* file = fopen(path, "r");
        if (file != nullptr) {
            fclose(file);
            return;
        }
    }
    n = snprintf(path, cap, "%s/pf9932/zq/bin/unix_wrap", pmxHome);
    // The empty path makes the later fopen in gm_locate_wrapper fail, which ends start-up.
    if (n < 0 || (size_t)n >= cap) path[0] = '\0';
}

// script_home is the wrapper path in shell quotes and one blank, so that a path with blanks or
// shell characters still names just the script. Its limit counts the path and the blank as they
// are: the buffer has room for the quotes on top, so quoting never makes a path too long.
bool formScriptHome(const char* path, gm_settings* s) {
    size_t pathLength = strlen(path);
    size_t len = 0;
    s->script_home[0] = '\0';
    s->script_quoting = 0;
    if (pathLength + 1 <= GM_PATH_MAX &&
        gm_append_quoted(s->script_home, sizeof s->script_home, &len, path)) {
        // Taken before the blank is added, so that it counts just what quoting added: a
        // 20-character path that becomes 22 characters gives 2. formCommand widens its limit by
        // this number.
        s->script_quoting = len - pathLength;
        if (gm_append(s->script_home, sizeof s->script_home, &len, " ")) return true;
    }
    // Also reached when just the blank did not fit, with both fields already set; clearing them
    // leaves no half-formed command prefix.
    s->script_home[0] = '\0';
    s->script_quoting = 0;
    return false;
}

void readTimeout(gm_settings* s) {
    const char* value = getenv("GM_SCRIPT_TIMEOUT");
    int seconds = gm_parse_timeout(value);
    if (seconds < 0) {
        GM_TRACE(s->trace, TRC1_ERROR,
                 "GM_SCRIPT_TIMEOUT=%s is not a whole number of seconds; scripts run without a "
                 "time limit",
                 value);
        // Zero stands for no time limit, so a refused value does not stop start-up and
        // script_timeout is never negative.
        seconds = 0;
    } else if (seconds > 0) {
        GM_TRACE(s->trace, TRC1_DETAIL, "Wrapper scripts are stopped after %d seconds", seconds);
    }
    s->script_timeout = seconds;
}

// Start-up after the connection is open. Returns false when it failed.
bool startUp(const char* cacheHome, gm_settings* s) {
    // formName puts no slash between directory and file name, so `cacheHome` must end in one:
    // "/tmp/x/" and request id "7" give "/tmp/x/epochdp7.log" for Epoch.
    copyCut(s->cache_home, cacheHome, GM_PATH_MAX);
    const char* pmxHome = getenv("TALVENHOME");
    if (pmxHome == nullptr) {
        GM_TRACE(s->trace, TRC1_ERROR, "TALVENHOME must be defined.");
        return false;
    }
    bool ok = gm_locate_wrapper(pmxHome, s);
    GM_TRACE(s->trace, TRC1_ERROR, "cache_home is %s", s->cache_home);
    GM_TRACE(s->trace, TRC1_ERROR, "script_home is %s", s->script_home);
    return ok;
}

// Expects a non-null handle, name and value, which gm_update_request_info checks first. REPUUID
// leaves `counted` alone, because an Epoch request is judged by its FAMUUID. When a name occurs
// twice, the later value wins.
void takeItem(const cpRequest* r, const cpRequestInfo* item, gm_request_info* info, bool* counted) {
    const char* handle = static_cast<const char*>(r->handle);
    if (strcmp(handle, gm_handle_epoch) == 0) {
        if (strcmp(item->name, "FAMUUID") == 0) {
            copyCut(info->famuuid, item->value, GM_FAMUUID_MAX);
            *counted = true;
        } else if (strcmp(item->name, "REPUUID") == 0) {
            copyCut(info->repuuid, item->value, GM_REPUUID_MAX);
        }
    } else if (strcmp(handle, gm_handle_pkt_refs) == 0 && strcmp(item->name, "CONCAT") == 0) {
        copyCut(info->concat, item->value, GM_CONCAT_MAX);
        *counted = true;
    }
}

// Handles one request. Returns whether the loop goes on.
bool dispatch(const cpRequest* r, const gm_settings* s, gm_request_info* info) {
    switch (r->type) {
        case CP_COLLECTDATA:
            GM_TRACE(s->trace, TRC1_DETAIL, "Received CP_COLLECTDATA");
            // The result is not needed here: gm_collect has already sent the data or the error
            // code itself, or traced that the request id is missing.
            gm_collect(r, s, info);
            return true;
        case CP_REQUESTSTARTED:
            gm_update_request_info(r, info, s->trace);
            return true;
        // There is nothing to release, since each collection removes its own cache file before it
        // answers.
        case CP_REQUESTSTOPPED:
            return true;
        case CP_SHUTDOWN:
            GM_TRACE(s->trace, TRC1_DETAIL, "Received CP_SHUTDOWN");
            if (cp_CloseConnection() != CP_OK) {
                GM_TRACE(s->trace, TRC1_ERROR, "Failed to close connection");
            }
            return false;
        default:
            GM_TRACE(s->trace, TRC1_ERROR, "Failed to recognize request type=%d", r->type);
            return false;
    }
}

}  // namespace

bool gm_locate_wrapper(const char* pmxHome, gm_settings* s) {
    char path[GM_PATH_MAX + 1];
    chooseWrapper(pmxHome, path);
    bool ok = formScriptHome(path, s);
    if (!ok) {
        GM_TRACE(s->trace, TRC1_ERROR, "sprintf failed to create script_home");
    } else {
        GM_TRACE(s->trace, TRC1_ERROR, "script_home is: %s", s->script_home);
    }
    // Opens the plain path, because the quotes and the blank in script_home are meant for the
    // shell. The second candidate gets its first test here.
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        GM_TRACE(s->trace, TRC1_ERROR, "Cannot find unix_wrap script");
        return false;
    }
    fclose(file);
    // `ok` can still be false for a script that opens: a path of exactly GM_PATH_MAX characters
    // fits the buffer but leaves no room for the blank.
    return ok;
}

void gm_reset_request_info(gm_request_info* info) {
    strcpy(info->famuuid, "0");
    strcpy(info->repuuid, "unknown");
    strcpy(info->concat, "unknown");
}

void gm_update_request_info(const cpRequest* request, gm_request_info* info, gm_trace trace) {
    // Comes before the handle test, so that values of an earlier request do not survive even when
    // this one has no handle.
    gm_reset_request_info(info);
    if (request->handle == nullptr) return;
    bool counted = false;
    for (const cpRequestInfo* item = request->requestInfo; item != nullptr; item = item->next) {
        if (item->name == nullptr || item->value == nullptr) continue;
        GM_TRACE(trace, TRC1_DETAIL, "Received datum name=%s with value=%s", item->name,
                 item->value);
        takeItem(request, item, info, &counted);
    }
    const char* handle = static_cast<const char*>(request->handle);
    // Missing data is just traced here; gm_prepare_cycle decides at collection time whether the
    // values will do.
    if (!counted && strcmp(handle, gm_handle_epoch) == 0) {
        GM_TRACE(trace, TRC1_ERROR, "Received NO data for Epoch!");
    } else if (!counted && strcmp(handle, gm_handle_pkt_refs) == 0) {
        GM_TRACE(trace, TRC1_ERROR, "Received NO data for Packet_References!");
    }
}

void gm_request_loop(const gm_settings* settings, gm_request_info* info) {
    for (bool more = true; more;) {
        // Cleared on every pass, so that the free after a failed wait cannot get the pointer freed
        // in the pass before.
        cpRequest* request = nullptr;
        if (cp_WaitForRequest(&request) != CP_OK) {
            GM_TRACE(settings->trace, TRC1_ERROR, "Error in cp_WaitForRequest");
            cp_FreeRequest(request);
            break;
        }
        more = dispatch(request, settings, info);
        GM_TRACE(settings->trace, TRC1_DETAIL, "Freeing request");
        // Freed after dispatch on the shutdown pass too. The filter values outlive the request
        // because takeItem copied them into `info`, where a later CP_COLLECTDATA finds them.
        cp_FreeRequest(request);
    }
    GM_TRACE(settings->trace, TRC1_DETAIL, "Out of the loop!");
}

int gm_client_run(const char* cacheHome, gm_trace trace) {
    gm_script_init_signals();
    int rc = cp_OpenConnection();
    if (rc != CP_OK) {
        GM_TRACE(trace, TRC1_ERROR, "Unable to open connection for Orvalis agent");
        return rc;
    }
    registerGroups(trace);
    gm_settings settings;
    memset(&settings, 0, sizeof settings);
    // Must be set before startUp, which traces through the settings.
    settings.trace = trace;
    if (!startUp(cacheHome, &settings)) {
        GM_TRACE(trace, TRC1_ERROR, "Shutting down Custom Data Provider");
        // The request loop, which otherwise closes the connection on shutdown, is not reached on
        // this path.
        cp_CloseConnection();
        GM_TRACE(trace, TRC1_DETAIL, "Out of the loop!");
        return 0;
    }
    readTimeout(&settings);
    gm_request_info info;
    // Gives a collection that arrives before any CP_REQUESTSTARTED defined values to work with.
    gm_reset_request_info(&info);
    gm_request_loop(&settings, &info);
    return 0;
}
