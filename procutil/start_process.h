/*
 * start_process.h: starting a long-running program as the leader of a process group of its
 * own, with the setting a supervisor gives it, and handing it back to the caller: no pipes are
 * read and no time limit is kept here (run_command.h does that for commands that end).
 *
 * The child gets: its own process group; an empty signal mask and every signal at its default
 * action; standard input on /dev/null, standard output and error inherited or on the
 * descriptors given; no other descriptor of the caller; the user given (group, supplementary
 * groups, then user) before it enters its working folder, so that the folder is entered with
 * the user's rights; optionally a signal that the kernel sends it when the thread that started
 * it ends (PR_SET_PDEATHSIG), so that it does not outlive its parent.
 *
 * Threads: may be called from several threads at once. After fork the child calls only
 * async-signal-safe functions, so a caller with threads that hold locks is safe.
 */
#ifndef CPCI_PROCUTIL_START_PROCESS_H_
#define CPCI_PROCUTIL_START_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace procutil {

struct StartSpec {
    std::vector<std::string> argv;  // at least one element; argv[0] is looked up on the PATH of
                                    // env when it holds no slash
    std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
    std::string cwd;                // empty: the caller's working folder
    bool switchUser = false;        // run as uid/gid with `groups` as the supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int stdoutFd = -1;          // -1: inherited
    int stderrFd = -1;          // -1: inherited
    int parentDeathSignal = 0;  // 0: none
};

struct StartResult {
    pid_t pid = -1;    // the child, leader of its own group; -1 when it could not be started
    int error = 0;     // errno of the failed step
    std::string step;  // which step failed: "fork", "chdir", "setgid", "setgroups", "setuid",
                       // "open /dev/null", "dup2", "prctl", "exec"
};

// Starts the program `how` describes. On success the result holds the pid and the program runs (its
// exec succeeded); the caller reaps it. On failure nothing is left running or to reap. Cannot fail
// otherwise.
StartResult startProcess(const StartSpec& how);

// The uid, gid and supplementary groups of user `name`. False with *error set when there is no
// such user or it cannot be read.
bool lookUpUser(const std::string& name, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups,
                std::string* error);

}  // namespace procutil

#endif  // CPCI_PROCUTIL_START_PROCESS_H_
