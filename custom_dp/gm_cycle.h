/*
 * gm_cycle.h: the collection cycle. For one collection request: check the input, form the cache
 * file name and the command line, write the Packet_References input, run the wrapper script,
 * read the cache file, remove it, and send exactly one answer to the agent.
 *
 * Answer codes (0 means the rows go out with cp_SendData, else cp_SendError with the code):
 *   1 the script left no cache file (Epoch, Epoch_All)
 *   2 the library refused the last Epoch_All row or its no-data row
 *   3 the Epoch script failed, or the library refused the last Epoch row
 *   4 the Packet_References input could not be written, its script failed, or the library
 *     refused its last row or its no-data row
 *   5 the cache file name or command line does not fit, the request id holds a slash, or the
 *     request names no group of this provider
 *   6 the required input is missing: FAMUUID shorter than 32 characters, or CONCAT empty
 */
#ifndef GM_CYCLE_H_
#define GM_CYCLE_H_

#include "cpci.h"
#include "gm_pmx.h"
#include "gm_reader.h"

/* The handles registered for the groups; the cycle recognises a group by the handle's text. */
extern const char gm_handle_epoch[];     /* "myh1" */
extern const char gm_handle_epoch_all[]; /* "myh2" */
extern const char gm_handle_pkt_refs[];  /* "myh3" */

/* What the cycle does for one group. */
typedef struct gm_group_def {
    const char* handle;
    gm_pmx_attr_group_e group;
    const char* name_format; /* cache file name from cache_home and the request id */
    const char* subcommand;
    int columns;
    int widths[GM_COLUMNS_MAX];
} gm_group_def;

/* The settings of the group whose handle has the text of `handle`, or null. Cannot fail. */
const gm_group_def* gm_find_group(const void* handle);

/* Checks the input and prepares a run: forms `cachePath` (GM_CACHE_NAME_MAX + 1 bytes) and
 * `command` (GM_COMMAND_MAX + 1 bytes), removes what stands at the cache name (a file an earlier
 * run left; a directory stays), and, for Packet_References, then writes the input file. The
 * command line holds at most GM_PATH_MAX characters besides the quotes around the wrapper path
 * (settings->script_quoting). Returns 0 or an answer code: 4, 5 or 6; when something other than
 * a directory cannot be removed from the name, the group's failure code (Epoch 3, Epoch_All 1,
 * Packet_References 4). `cachePath` is empty unless the name was formed. */
int gm_prepare_cycle(const gm_group_def* def, const char* requestID, const gm_settings* settings,
                     const gm_request_info* info, char* cachePath, char* command);

/* Creates or empties the file `path` and writes `text` into it, without following a symbolic
 * link or opening anything but a regular file under that name. Mode 0644 before the umask.
 * Returns false when any step fails. */
bool gm_write_input(const char* path, const char* text);

/* Deletes the cache file after a cycle: removes whatever stands at the name without opening or
 * following it (a link goes, not what it points to), except a directory, which stays and is
 * traced. Sets *cacheSeen when something was there. Traces "Could not remove cache %s" when
 * the removal fails, or when nothing is there although *cacheSeen was already set. */
void gm_remove_cache(const char* cachePath, bool* cacheSeen, gm_trace trace);

/* Runs the whole cycle for a CP_COLLECTDATA request and answers it. When a stop signal ends the
 * process during the script, the cache file is removed first (see gm_run_script). Returns the
 * answer code sent (0 for data). */
int gm_collect(const cpRequest* request, const gm_settings* settings, const gm_request_info* info);

#endif /* GM_CYCLE_H_ */
