// Command lines for the wrapper script and the runs of the system shell, with the opt-in time
// limit and the stop signals.
#include "gm_script.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

const long kPollMs = 20;
const long kReapMs = 1000;

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // an early wake-up only shortens one poll
}

// The shell's exit code, or 128 + the signal that killed it (what a shell reports for a child).
int shellStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus >> 8;
}

// Starts /bin/sh -c `command` as the leader of a new process group, with the signal mask
// `mask`. SIGCHLD starts at its default action, as a shell needs it to wait for its own
// commands. Returns its pid, or -1.
pid_t spawnShell(const char* command, const sigset_t* mask) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

enum gm_reap { GM_REAPED, GM_RUNNING, GM_LOST };

// Reaps `pid` once it has ended, polling until `deadline` (monotonic ms). GM_LOST: it is no
// longer our child (nothing to wait for, and no status to trust).
gm_reap reapBy(pid_t pid, int64_t deadline, int* waitStatus) {
    for (;;) {
        pid_t r = waitpid(pid, waitStatus, WNOHANG);
        if (r == pid) return GM_REAPED;
        if (r < 0 && errno != EINTR) return GM_LOST;
        int64_t left = deadline - nowMs();
        if (left <= 0) return GM_RUNNING;
        sleepMs(left < kPollMs ? (long)left : kPollMs);
    }
}

void reapBlocking(pid_t pid, int* waitStatus) {
    while (waitpid(pid, waitStatus, 0) < 0 && errno == EINTR) {
    }
}

// The state and process group of process `pid` from /proc; false when it cannot be read.
bool procState(const char* pid, char* state, pid_t* group) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* end = strrchr(buf, ')');  // the command name may hold blanks and parentheses
    int pgrp = 0;
    if (end == nullptr || sscanf(end + 1, " %c %*d %d", state, &pgrp) != 2) return false;
    *group = pgrp;
    return true;
}

// Whether a process of the group still runs. Zombies do not count: members that outlived the
// shell belong to init, which may take a while to reap them.
bool groupAlive(pid_t group) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kill(-group, 0) == 0 || errno == EPERM;
    bool alive = false;
    while (const dirent* e = readdir(proc)) {
        char state = 0;
        pid_t pgrp = 0;
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && procState(e->d_name, &state, &pgrp) &&
            pgrp == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    closedir(proc);
    return alive;
}

// Stops the process group of the shell `pid`: SIGTERM, a grace for the group to end, SIGKILL to
// whatever is left, and the shell reaped.
void stopGroup(pid_t pid) {
    kill(-pid, SIGTERM);
    int64_t deadline = nowMs() + GM_KILL_GRACE_MS;
    int waitStatus = 0;
    bool reaped = reapBy(pid, deadline, &waitStatus) != GM_RUNNING;
    while (reaped && groupAlive(pid) && nowMs() < deadline) sleepMs(kPollMs);
    if (!reaped || groupAlive(pid)) kill(-pid, SIGKILL);
    if (!reaped) reapBlocking(pid, &waitStatus);
    // SIGKILL takes effect asynchronously: wait a moment for the group to be gone.
    deadline = nowMs() + kReapMs;
    while (groupAlive(pid) && nowMs() < deadline) sleepMs(kPollMs);
}

// The signals that stop the provider while a script runs. Those with their default action
// (which ends the process) are blocked in the calling thread for the run and taken with
// sigtimedwait, together with SIGCHLD; a signal that is ignored or has a handler of its caller
// is left as it is.
class RunSignals {
  public:
    RunSignals() {
        sigemptyset(&taken_);
        sigaddset(&taken_, SIGCHLD);
        const int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
        for (int sig : stops) {
            struct sigaction current;
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
                sigaddset(&taken_, sig);
            }
        }
        pthread_sigmask(SIG_BLOCK, &taken_, &saved_);
    }
    ~RunSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;

    // The mask the caller had, for the script.
    const sigset_t* callerMask() const { return &saved_; }

    // Waits up to `ms` for one of the signals; returns it, or 0.
    int wait(long ms) {
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        int sig = sigtimedwait(&taken_, nullptr, &ts);
        return sig > 0 ? sig : 0;
    }

  private:
    sigset_t taken_;
    sigset_t saved_;
};

// Ends the process as `sig` would have ended it had it not been taken: default action, raised
// again and unblocked.
[[noreturn]] void endBySignal(int sig) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);  // not reached: the signal ends the process once unblocked
}

bool isStopSignal(int sig) {
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

// Runs the shell and waits for it. SIGCHLD wakes the wait at once; the short poll covers a
// SIGCHLD taken by another thread of the caller. A stop signal ends the script's process
// group, then the process; the time limit, when there is one, ends the group.
int runAndWait(const char* command, int timeout, gm_trace t, const gm_stop_hook* onStop) {
    RunSignals signals;
    pid_t pid = spawnShell(command, signals.callerMask());
    if (pid < 0) return GM_STATUS_NO_SHELL;
    int64_t deadline = timeout > 0 ? nowMs() + (int64_t)timeout * 1000 : INT64_MAX;
    for (;;) {
        int waitStatus = 0;
        pid_t r = waitpid(pid, &waitStatus, WNOHANG);
        if (r == pid) return shellStatus(waitStatus);
        if (r < 0 && errno != EINTR) return GM_STATUS_NO_SHELL;  // no longer our child
        int64_t left = deadline - nowMs();
        if (left <= 0) {
            GM_TRACE(t, TRC1_ERROR, "Command timed out after %d seconds: %s", timeout, command);
            stopGroup(pid);
            return GM_STATUS_TIMED_OUT;
        }
        int sig = signals.wait(left < kPollMs ? (long)left : kPollMs);
        if (isStopSignal(sig)) {
            GM_TRACE(t, TRC1_ERROR,
                     "Signal %d while the wrapper script runs: stopping its process group %ld", sig,
                     (long)pid);
            stopGroup(pid);
            if (onStop != nullptr && onStop->run != nullptr) onStop->run(onStop->context);
            endBySignal(sig);
        }
    }
}

}  // namespace

bool gm_append(char* buffer, size_t capacity, size_t* length, const char* text) {
    size_t add = strlen(text);
    if (*length >= capacity || add >= capacity - *length) return false;
    memcpy(buffer + *length, text, add + 1);
    *length += add;
    return true;
}

bool gm_append_quoted(char* buffer, size_t capacity, size_t* length, const char* arg) {
    size_t need = 2;
    for (const char* p = arg; *p != '\0'; ++p) need += (*p == '\'') ? 4 : 1;
    if (*length >= capacity || need >= capacity - *length) return false;
    char* out = buffer + *length;
    *out++ = '\'';
    for (const char* p = arg; *p != '\0'; ++p) {
        if (*p == '\'') {
            memcpy(out, "'\\''", 4);
            out += 4;
        } else {
            *out++ = *p;
        }
    }
    *out++ = '\'';
    *out = '\0';
    *length += need;
    return true;
}

int gm_parse_timeout(const char* value) {
    if (value == nullptr || value[0] == '\0') return 0;
    long long seconds = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        seconds = seconds * 10 + (*p - '0');
        if (seconds > INT_MAX) return -1;
    }
    return (int)seconds;
}

void gm_script_init_signals(void) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);  // no SA_NOCLDWAIT either
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
}

int gm_run_script(const char* command, int timeout, gm_trace trace, const gm_stop_hook* onStop) {
    return runAndWait(command, timeout > 0 ? timeout : 0, trace, onStop);
}
