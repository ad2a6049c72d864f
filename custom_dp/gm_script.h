/*
 * gm_script.h: building wrapper-script command lines and running them through the system shell.
 *
 * Every argument goes to the shell in single quotes, each ' inside written as '\'', so that it
 * reaches the script as one unchanged argument whatever bytes it holds. The quoted length is
 * what counts against a buffer's limit.
 *
 * Statuses: the shell's exit code; 128 + the signal number when the shell was killed by a
 * signal; GM_STATUS_NO_SHELL when no shell could be started; GM_STATUS_TIMED_OUT when the time
 * limit passed and the script's process group was stopped.
 */
#ifndef GM_SCRIPT_H_
#define GM_SCRIPT_H_

#include <stddef.h>

#include "gm_pmx.h"

#define GM_STATUS_NO_SHELL (-1)
#define GM_STATUS_TIMED_OUT (-2)
#define GM_KILL_GRACE_MS 2000 /* between SIGTERM and SIGKILL to a script that ran too long */

/* Appends `text` to the `*length` characters held in `buffer` (`capacity` bytes, terminator
 * included) and advances *length. On failure (it would not fit) returns false and changes
 * nothing. */
bool gm_append(char* buffer, size_t capacity, size_t* length, const char* text);

/* The same for `arg` in shell single quotes. On failure returns false and changes nothing. */
bool gm_append_quoted(char* buffer, size_t capacity, size_t* length, const char* arg);

/* The value of GM_SCRIPT_TIMEOUT: null, empty or "0" give 0 (no limit); a whole number of
 * seconds (decimal digits only, at most INT_MAX) gives that number; anything else -1. */
int gm_parse_timeout(const char* value);

/* Sets SIGCHLD to its default action. Inherited as ignored (or with SA_NOCLDWAIT), it has the
 * kernel reap the shell before its status can be read, and every run would end as
 * GM_STATUS_NO_SHELL. Call once at program start, before any thread is started; a program that
 * runs scripts needs it whatever its parent left it. Cannot fail. */
void gm_script_init_signals(void);

/* What to do on the stop path, after the script's group is stopped and before the process ends
 * by the signal: `run(context)`, in the calling thread (not in a signal handler). */
typedef struct gm_stop_hook {
    void (*run)(void* context);
    void* context;
} gm_stop_hook;

/* Runs `command` with /bin/sh -c, as the leader of a process group of its own, and waits for it;
 * `timeout` 0 means no limit. The shell starts with the caller's signal mask and SIGCHLD at its
 * default action; other dispositions are the caller's (ignored ones stay ignored). Stopping the
 * group: SIGTERM, then after GM_KILL_GRACE_MS SIGKILL to whatever is left, and the shell is
 * reaped.
 * - When the limit passes the group is stopped, an error-level trace names the command, and the
 *   result is GM_STATUS_TIMED_OUT.
 * - When SIGTERM, SIGINT, SIGHUP or SIGQUIT reaches the process while the script runs (and the
 *   signal has its default action), the group is stopped, an error-level trace names the signal,
 *   `onStop` runs when it is not null, and the process then ends by that signal: this call does
 *   not return.
 * Returns a status as described above. */
int gm_run_script(const char* command, int timeout, gm_trace trace, const gm_stop_hook* onStop);

#endif /* GM_SCRIPT_H_ */
