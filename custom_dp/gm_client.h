/*
 * gm_client.h: start-up and the request loop of the provider program, with the cache directory
 * as a parameter so that tests can run them against a directory of their own. The program's
 * main always passes GM_CACHE_HOME.
 *
 * All of it runs in one thread and traces under the trace block handed in (main's block,
 * "ov_client::main", with the levels main read on entry).
 */
#ifndef GM_CLIENT_H_
#define GM_CLIENT_H_

#include "cpci.h"
#include "gm_pmx.h"

/* Chooses the wrapper script under `pmxHome` (the pf4471 directory when its script can be
 * opened, else the pf9932 one) and forms settings->script_home from it. Traces as start-up
 * does. Returns false when script_home cannot be formed or the chosen script cannot be opened.
 */
bool gm_locate_wrapper(const char* pmxHome, gm_settings* settings);

/* The start values of the filter values: FAMUUID "0", REPUUID "unknown", CONCAT "unknown".
 * Cannot fail. */
void gm_reset_request_info(gm_request_info* info);

/* Resets `info` and takes the filter items of a CP_REQUESTSTARTED request: FAMUUID and REPUUID
 * for "myh1", CONCAT for "myh3", each cut to its limit. Cannot fail. */
void gm_update_request_info(const cpRequest* request, gm_request_info* info, gm_trace trace);

/* Serves requests until a shutdown, an unrecognised request type or a failed wait. The record
 * of a failed wait is freed too (cp_WaitForRequest hands one out whatever its result), and the
 * connection is left open then, as after an unrecognised type. */
void gm_request_loop(const gm_settings* settings, gm_request_info* info);

/* The whole program: take SIGCHLD's default action, connect, register, locate the wrapper under
 * TALVENHOME, read GM_SCRIPT_TIMEOUT, serve requests. Returns the exit code: the library's code
 * when the connection cannot be opened, else 0. */
int gm_client_run(const char* cacheHome, gm_trace trace);

#endif /* GM_CLIENT_H_ */
