/*
 * run_command.h: running another program as the leader of a process group of its own, under a
 * time limit, with its output read through pipes.
 *
 * Stopping a command is always the same sequence: SIGTERM to its whole process group, a grace,
 * SIGKILL to whatever of the group is left, and the leader reaped. Nothing outlives a stop that
 * stays in the group, no zombie of ours is left and every descriptor opened here is closed (all
 * with O_CLOEXEC, so a command started at the same time by another thread inherits none).
 *
 * The child starts with an empty signal mask and the default action for every signal, its
 * standard input on /dev/null, its standard output and error on pipes read here.
 *
 * A command may belong to a CommandSet, the commands of one owner (a program's engine, a test):
 * the owner's stop reaches each of them and refuses later ones, and touches no other set.
 *
 * Threads: runCommand may be called from several threads at once; each call owns its child.
 */
#ifndef CPCI_PROCUTIL_RUN_COMMAND_H_
#define CPCI_PROCUTIL_RUN_COMMAND_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "process_group.h"  // stopGroup, for callers that stop a group themselves

namespace procutil {

// The commands of one owner that are running now. Its stop ends each of them (Outcome::Stopped)
// and every later one of the set at its start; other sets and commands of no set go on. The set
// must outlive the runs that belong to it. Threads: any method from any thread.
class CommandSet {
  public:
    CommandSet() = default;
    CommandSet(const CommandSet&) = delete;
    CommandSet& operator=(const CommandSet&) = delete;

    // SIGTERM to the group of every command of the set (its run then stops the group with the
    // grace and SIGKILL, and reaps it), and the set refuses every later command. Cannot fail.
    void stop();
    bool stopped() const { return stopped_.load(); }

    // The process groups of the set's running commands. Cannot fail.
    std::vector<pid_t> groups() const;

    // For runCommand: adds a started command's group; false (nothing added) when the set is
    // stopped, and the caller stops the command.
    bool add(pid_t group);
    void remove(pid_t group);

  private:
    mutable std::mutex mutex_;
    std::set<pid_t> groups_;
    std::atomic<bool> stopped_{false};
};

// What to run. argv[0] is looked up on PATH of `env` when it holds no slash.
struct Invocation {
    std::vector<std::string> argv;  // at least one element
    std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
    std::string cwd;                // empty: the caller's working folder
    bool switchUser = false;        // run as uid/gid (and its supplementary groups) below
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userName;               // for the supplementary groups when switchUser
    long timeoutMs = 10000;             // 0 or less: no limit
    long graceMs = 2000;                // between SIGTERM and SIGKILL
    std::size_t outputCap = 16u << 20;  // bytes of standard output accepted; more stops the run
    std::size_t stderrKeep = 4096;      // first bytes of standard error kept for messages
    // Size asked for the pipe of standard output (0: the system's default, 64 KiB on Linux). A
    // larger pipe lets a long output cross in fewer turns between the command and the reader;
    // where the system refuses it (a per-user bound on pipe memory) the pipe keeps its size.
    int pipeBytes = 0;
    // Set from another thread to stop this one command (Outcome::Stopped); null: no such flag.
    // Seen within a poll interval (at most 200 ms). The flag must outlive the run.
    const std::atomic<bool>* cancel = nullptr;
    // The set the command belongs to, whose stop ends it (Outcome::Stopped); null: none.
    CommandSet* commands = nullptr;
};

enum class Outcome {
    Exited,        // the leader exited: see exitCode
    Signaled,      // the leader was ended by a signal: see signal
    TimedOut,      // the time limit passed; the group was stopped
    OutputCapped,  // the output went over outputCap; the group was stopped
    StartFailed,   // the command could not be started: see startError
    Stopped,       // its cancel flag or the stop of its CommandSet stopped it
    Lost           // the leader is no longer our child (reaped by someone else, or SIGCHLD is
                   // ignored): it ran, but how it ended is unknown
};

struct RunResult {
    Outcome outcome = Outcome::StartFailed;
    int exitCode = -1;
    int signal = 0;
    int startError = 0;      // errno of the failed step (chdir, setuid, exec ...)
    std::string startStep;   // which step failed, for messages
    std::string stderrHead;  // the first stderrKeep bytes of standard error
    long elapsedMs = 0;
};

// Receives standard output as it arrives, in pieces of any length. It must not keep the pointer.
using OutputSink = std::function<void(const char* data, std::size_t length)>;

// Runs `invocation`, passing standard output to `sink` (at most outputCap bytes in all), and waits
// until the leader has ended and both pipes are closed, or the limit passed. Cannot fail: a
// failure to start is reported in the result.
RunResult runCommand(const Invocation& invocation, const OutputSink& sink);

// The same, with standard error also passed to `errSink` as it arrives (besides the first
// stderrKeep bytes kept in the result), for commands that run for a long time.
RunResult runCommand(const Invocation& invocation, const OutputSink& sink,
                     const OutputSink& errSink);

// A short English text for an outcome ("timed out", "exited with status 3" ...).
std::string describe(const RunResult& result);

// The process groups of every command runCommand is running now, of any set or none, for tests
// and for status output. Cannot fail.
std::vector<pid_t> runningGroups();

}  // namespace procutil

#endif  // CPCI_PROCUTIL_RUN_COMMAND_H_
