// Starting a process group's leader, waiting for it with the stop signals taken, and the TERM,
// grace, KILL stop of the group.
#include "process_group.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace procutil {
namespace {

const long kPollMs = 20;
const long kReapMs = 1000;

void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // an early wake-up only shortens one poll
}

enum class Reap { Reaped, Running, Lost };

// Reaps `pid` once it has ended, polling until `deadline`. Lost: it is no longer our child.
Reap reapBy(pid_t pid, int64_t deadline, int* waitStatus) {
    for (;;) {
        pid_t r = waitpid(pid, waitStatus, WNOHANG);
        if (r == pid) return Reap::Reaped;
        if (r < 0 && errno != EINTR) return Reap::Lost;
        int64_t left = deadline - monotonicMs();
        if (left <= 0) return Reap::Running;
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

}  // namespace

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

pid_t spawnGroupLeader(const char* path, char* const argv[], const sigset_t* mask) {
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
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Members that outlived the leader belong to init, which may take a while to reap them: a
// zombie among them must not hold the grace open.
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

void stopGroup(pid_t leader, pid_t group, long graceMs) {
    kill(-group, SIGTERM);
    int64_t deadline = monotonicMs() + std::max(0L, graceMs);
    int waitStatus = 0;
    bool reaped = leader < 0 || reapBy(leader, deadline, &waitStatus) != Reap::Running;
    while (reaped && groupAlive(group) && monotonicMs() < deadline) sleepMs(kPollMs);
    if (!reaped || groupAlive(group)) kill(-group, SIGKILL);
    if (!reaped) reapBlocking(leader, &waitStatus);
    // SIGKILL takes effect asynchronously: wait a moment for the group to be gone.
    deadline = monotonicMs() + kReapMs;
    while (groupAlive(group) && monotonicMs() < deadline) sleepMs(kPollMs);
}

void resetChildSignal() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);  // no SA_NOCLDWAIT either
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
}

bool isStopSignal(int sig) {
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

StopSignals::StopSignals() {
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

StopSignals::~StopSignals() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int StopSignals::wait(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    int sig = sigtimedwait(&taken_, nullptr, &ts);
    return sig > 0 ? sig : 0;
}

LeaderWait waitLeader(pid_t leader, int64_t deadlineMs, StopSignals* signals, int* waitStatus,
                      int* signal) {
    for (;;) {
        pid_t r = waitpid(leader, waitStatus, WNOHANG);
        if (r == leader) return LeaderWait::Ended;
        if (r < 0 && errno != EINTR) return LeaderWait::Lost;
        int64_t left = deadlineMs - monotonicMs();
        if (left <= 0) return LeaderWait::TimedOut;
        int sig = signals->wait(left < kPollMs ? (long)left : kPollMs);
        if (isStopSignal(sig)) {
            *signal = sig;
            return LeaderWait::StopSignal;
        }
    }
}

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

}  // namespace procutil
