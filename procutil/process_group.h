/*
 * process_group.h: the pieces of running a command as the leader of a process group of its own
 * that every program here shares: starting the leader, waiting for it under a deadline while
 * the stop signals are taken, stopping the whole group, and ending the program by a stop signal
 * once its commands are stopped.
 *
 * Stopping a group is always the same sequence: SIGTERM to the group, a grace for it to end,
 * SIGKILL to whatever of the group is left, and the leader reaped. A member that has already
 * ended but is not reaped yet (an orphan waiting for init) does not count as left.
 *
 * Threads: the functions may be called from several threads at once, each for its own child.
 * StopSignals changes the signal mask of the calling thread only.
 */
#ifndef CPCI_PROCUTIL_PROCESS_GROUP_H_
#define CPCI_PROCUTIL_PROCESS_GROUP_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace procutil {

// The monotonic clock in milliseconds, the time base of the deadlines here. Cannot fail.
int64_t monotonicMs();

// Starts `path` with `argv` (null-terminated) and the caller's environment as the leader of a
// new process group, with the signal mask `mask` and SIGCHLD at its default action (a shell
// needs it to wait for its own commands). Other dispositions are the caller's: ignored ones stay
// ignored, handlers become the default at exec. Returns its pid, or -1 when it could not be
// started.
pid_t spawnGroupLeader(const char* path, char* const argv[], const sigset_t* mask);

// Whether a process of `group` still runs; zombies do not count. Read from /proc; without /proc
// any member, zombies included, counts. Cannot fail.
bool groupAlive(pid_t group);

// Stops the process group `group`: SIGTERM, up to graceMs for the group to end, SIGKILL to
// whatever is left, and its leader `leader` reaped when that is our child (-1: nothing to
// reap). After a SIGKILL it waits a moment (at most a second) for the group to be gone. Cannot
// fail.
void stopGroup(pid_t leader, pid_t group, long graceMs);

// Sets SIGCHLD to its default action, without SA_NOCLDWAIT. Inherited as ignored, it has the
// kernel reap children before their status can be read. Call at program start, before any
// thread is started. Cannot fail.
void resetChildSignal();

// Whether `sig` is one of the signals that stop a program while it waits for a command:
// SIGTERM, SIGINT, SIGHUP, SIGQUIT.
bool isStopSignal(int sig);

// The stop signals that have their default action (which would end the process), blocked in
// the calling thread while the object lives, together with SIGCHLD, so that a wait can take
// them. A stop signal that is ignored or has a handler of the caller is left as it is.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();  // the thread's mask as it was
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The mask the thread had before, for the command.
    const sigset_t* callerMask() const { return &saved_; }

    // Waits up to `ms` for one of the signals; returns it (SIGCHLD included), or 0.
    int wait(long ms);

  private:
    sigset_t taken_;
    sigset_t saved_;
};

enum class LeaderWait {
    Ended,       // the leader ended: see *waitStatus
    TimedOut,    // the deadline passed; the leader still runs
    StopSignal,  // a stop signal was taken: see *signal; the leader still runs
    Lost         // the leader is no longer our child: nothing to wait for, no status to trust
};

// Waits for `leader` to end until `deadlineMs` (monotonicMs; INT64_MAX: no deadline), taking
// the signals of `signals`. SIGCHLD wakes the wait at once; a short poll covers a SIGCHLD taken
// by another thread. Stops nothing itself: the caller decides what a time-out or a stop signal
// means.
LeaderWait waitLeader(pid_t leader, int64_t deadlineMs, StopSignals* signals, int* waitStatus,
                      int* signal);

// Ends the process as `sig` would have ended it had it not been taken: default action, raised
// again and unblocked. Does not return.
[[noreturn]] void endBySignal(int sig);

}  // namespace procutil

#endif  // CPCI_PROCUTIL_PROCESS_GROUP_H_
