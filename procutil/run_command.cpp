// Starting a command in its own process group, reading its output under a time limit, and the
// TERM, grace, KILL stop of the group.
#include "run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "process_group.h"

namespace procutil {
namespace {

const long kPollMs = 20;

void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // an early wake-up only shortens one poll
}

// The running groups of every set, for runningGroups.
std::mutex g_registryMutex;
std::set<pid_t> g_groups;

void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Owns the two ends of a pipe.
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    ~Pipe() {
        closeFd(&fd[0]);
        closeFd(&fd[1]);
    }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The value of PATH in `env`, or the system default.
std::string pathOf(const std::vector<std::string>& env) {
    for (const std::string& e : env) {
        if (e.compare(0, 5, "PATH=") == 0) return e.substr(5);
    }
    return "/usr/local/bin:/usr/bin:/bin";
}

// The file to execute for argv[0]: itself when it holds a slash, else the first executable
// match on PATH (the first match at all when none is executable, so that exec reports why).
std::string resolve(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = pathOf(env), first;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (first.empty() && access(candidate.c_str(), F_OK) == 0) first = candidate;
        start = end + 1;
    }
    return first.empty() ? name : first;
}

// What the forked child writes to the status pipe when a step fails before exec.
struct ChildFailure {
    int step;
    int error;
};
const char* const kSteps[] = {"exec", "chdir", "setgid", "setgroups", "setuid", "open /dev/null"};

[[noreturn]] void childFail(int fd, int step) {
    ChildFailure f = {step, errno};
    ssize_t ignored = write(fd, &f, sizeof f);
    (void)ignored;
    _exit(127);
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const Invocation& invocation, const std::vector<gid_t>& groups,
                            const char* file, char** argv, char** envp, int out, int err,
                            int status, int devnull) {
    setpgid(0, 0);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(devnull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(status, 5);
    // Descriptors the program inherited without O_CLOEXEC stay out of the command as well; the
    // status pipe stays open until the exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The user first, then the folder: a folder the user may not enter fails as the user.
    if (invocation.switchUser) {
        if (setgid(invocation.gid) != 0) childFail(status, 2);
        if (setgroups(groups.size(), groups.data()) != 0) childFail(status, 3);
        if (setuid(invocation.uid) != 0) childFail(status, 4);
    }
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) childFail(status, 1);
    execve(file, argv, envp);
    childFail(status, 0);
}

// Whether a command could make `folder` its working folder.
bool enterable(const std::string& folder) {
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           access(folder.c_str(), X_OK) == 0;
}

// Starts a command that keeps the program's user with posix_spawn, which shares the program's
// memory until the exec where fork copies its page tables (and the child's exit tears them
// down again): on a virtual machine that is most of the cost of starting a short command.
// The child is set up as childMain sets it up. Returns the pid, or -1 with the failed step in
// `result` (the folder when it cannot be entered, else the exec).
pid_t spawn(const Invocation& invocation, const char* file, char** argv, char** envp, int out,
            int err, RunResult* result) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        result->startError = errno;
        result->startStep = "pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Descriptors the program inherited without O_CLOEXEC stay out of the command as well.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!invocation.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, invocation.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Every signal to its default action, the C library's internal ones included: sigfillset
    // leaves those out, and the spawned child would then start with them ignored (which exec
    // keeps). The set is copied as it is, so all its bits count.
    sigset_t all, none;
    memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, file, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (rc == 0) return pid;
    result->startError = rc;
    result->startStep = !invocation.cwd.empty() && !enterable(invocation.cwd) ? "chdir" : "exec";
    return -1;
}

// Starts the child. Returns its pid, or -1 with the failed step in `result`.
pid_t start(const Invocation& invocation, int out, int err, RunResult* result) {
    std::string file = resolve(invocation.argv[0], invocation.env);
    std::vector<char*> argv = pointers(invocation.argv), envp = pointers(invocation.env);
    if (!invocation.switchUser)
        return spawn(invocation, file.c_str(), argv.data(), envp.data(), out, err, result);
    // The user's groups are looked up here: the forked child of a threaded program may only make
    // system calls, and the look-up reads files and allocates.
    std::vector<gid_t> groups;
    if (invocation.switchUser) {
        int n = 64;
        groups.resize(n);
        if (getgrouplist(invocation.userName.c_str(), invocation.gid, groups.data(), &n) < 0) {
            groups.resize(n);
            if (getgrouplist(invocation.userName.c_str(), invocation.gid, groups.data(), &n) < 0)
                n = 0;
        }
        groups.resize(n > 0 ? n : 1);
        if (n <= 0) groups[0] = invocation.gid;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Pipe status;
    if (devnull < 0 || !status.open()) {
        result->startError = errno;
        result->startStep = "pipe";
        if (devnull >= 0) close(devnull);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
        childMain(invocation, groups, file.c_str(), argv.data(), envp.data(), out, err,
                  status.fd[1], devnull);
    int forkError = errno;
    close(devnull);
    closeFd(&status.fd[1]);
    if (pid < 0) {
        result->startError = forkError;
        result->startStep = "fork";
        return -1;
    }
    setpgid(pid, pid);  // also here, so that a stop right after the start reaches the group
    ChildFailure f;
    ssize_t n;
    do n = read(status.fd[0], &f, sizeof f);
    while (n < 0 && errno == EINTR);
    if (n == (ssize_t)sizeof f) {
        int ws;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        result->startError = f.error;
        result->startStep = kSteps[f.step >= 0 && f.step < 6 ? f.step : 0];
        return -1;
    }
    return pid;
}

// A descriptor that becomes readable when `pid` ends (close-on-exec), or -1 where the kernel
// has none; then the loop below checks for the end on a short timer instead.
int watchEnd(pid_t pid) {
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

// Reaps `pid` if it has ended: true when reaped (status in *ws), with *lost set when it is no
// longer our child (someone else reaped it, or SIGCHLD is ignored), so that no status is known.
bool tryReap(pid_t pid, int* ws, bool* lost) {
    pid_t r = waitpid(pid, ws, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) {
        *lost = true;
        return true;
    }
    return false;
}

// A running command in the registry of all and in its set. Stops the command at once when its
// set is stopped already.
struct Registration {
    Registration(pid_t g, CommandSet* s) : group(g), set(s) {
        {
            std::lock_guard<std::mutex> lock(g_registryMutex);
            g_groups.insert(group);
        }
        if (set != nullptr && !set->add(group)) kill(-group, SIGTERM);
    }
    ~Registration() {
        if (set != nullptr) set->remove(group);
        std::lock_guard<std::mutex> lock(g_registryMutex);
        g_groups.erase(group);
    }
    pid_t group;
    CommandSet* set;
};

bool stopAsked(const Invocation& invocation) {
    return (invocation.commands != nullptr && invocation.commands->stopped()) ||
           (invocation.cancel != nullptr && invocation.cancel->load());
}

// Reads what is ready on the pipes. Returns false when the output went over the cap.
bool readReady(pollfd* fds, const Invocation& invocation, const OutputSink& sink,
               const OutputSink& errSink, size_t* total, RunResult* result, char* buf,
               size_t size) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = read(fds[i].fd, buf, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            close(fds[i].fd);
            fds[i].fd = -1;
            continue;
        }
        if (i == 1) {
            size_t keep =
                std::min((size_t)n, invocation.stderrKeep -
                                        std::min(invocation.stderrKeep, result->stderrHead.size()));
            result->stderrHead.append(buf, keep);
            if (errSink) errSink(buf, (size_t)n);
            continue;
        }
        size_t room = invocation.outputCap - std::min(invocation.outputCap, *total);
        if ((size_t)n > room) {
            if (room > 0) sink(buf, room);
            *total += room;
            return false;
        }
        sink(buf, (size_t)n);
        *total += (size_t)n;
    }
    return true;
}

}  // namespace

RunResult runCommand(const Invocation& invocation, const OutputSink& sink) {
    return runCommand(invocation, sink, OutputSink());
}

RunResult runCommand(const Invocation& invocation, const OutputSink& sink,
                     const OutputSink& errSink) {
    RunResult result;
    int64_t started = monotonicMs();
    if (invocation.argv.empty() || stopAsked(invocation)) {
        result.outcome = invocation.argv.empty() ? Outcome::StartFailed : Outcome::Stopped;
        result.startError = EINVAL;
        result.startStep = "exec";
        return result;
    }
    Pipe out, err;
    if (!out.open() || !err.open()) {
        result.startError = errno;
        result.startStep = "pipe";
        return result;
    }
#ifdef F_SETPIPE_SZ
    // A refusal leaves the pipe as it was: nothing else changes.
    if (invocation.pipeBytes > 0) fcntl(out.fd[0], F_SETPIPE_SZ, invocation.pipeBytes);
#endif
    pid_t pid = start(invocation, out.fd[1], err.fd[1], &result);
    closeFd(&out.fd[1]);
    closeFd(&err.fd[1]);
    if (pid < 0) return result;
    Registration registration(pid, invocation.commands);

    // The command's output, its standard error and its end, watched together: a short command
    // is reaped the moment it ends, however its output closed before.
    int ended = watchEnd(pid);
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {ended, POLLIN, 0}};
    out.fd[0] = err.fd[0] = -1;  // owned by fds now
    // Reads take as much as the pipe can hold; without memory for that, 64 KiB at a time.
    char small[65536];
    std::unique_ptr<char[]> large;
    if (invocation.pipeBytes > (int)sizeof small)
        large.reset(new (std::nothrow) char[(size_t)invocation.pipeBytes]);
    char* buf = large ? large.get() : small;
    size_t bufSize = large ? (size_t)invocation.pipeBytes : sizeof small;
    int64_t deadline = invocation.timeoutMs > 0 ? started + invocation.timeoutMs : INT64_MAX;
    size_t total = 0;
    int ws = 0;
    bool reaped = false, lost = false;
    Outcome stopped = Outcome::Exited;
    long idleMs = 1;
    while (!(reaped && fds[0].fd < 0 && fds[1].fd < 0)) {
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            stopped = Outcome::TimedOut;
            break;
        }
        bool pipesOpen = fds[0].fd >= 0 || fds[1].fd >= 0;
        long wait =
            pipesOpen && !reaped ? std::min<int64_t>(left, 200) : std::min<int64_t>(left, kPollMs);
        if (pipesOpen || fds[2].fd >= 0) {
            int n = poll(fds, 3, (int)wait);
            if (n > 0 &&
                !readReady(fds, invocation, sink, errSink, &total, &result, buf, bufSize)) {
                stopped = Outcome::OutputCapped;
                break;
            }
        } else {
            // No end to watch: the output closes a moment before the command becomes a
            // zombie, so check again soon, then less often.
            sleepMs(std::min<long>(wait, idleMs));
            idleMs = std::min<long>(idleMs * 2, kPollMs);
        }
        // A lost leader has ended as well (or will end without us): its output is read to the
        // end as after a reap.
        if (!reaped) reaped = tryReap(pid, &ws, &lost);
        if (reaped) fds[2].fd = -1;  // stays readable; only the pipes are left to drain
        if (stopAsked(invocation)) {
            stopped = Outcome::Stopped;
            break;
        }
    }
    closeFd(&fds[0].fd);
    closeFd(&fds[1].fd);
    closeFd(&ended);
    result.elapsedMs = (long)(monotonicMs() - started);
    if (stopped != Outcome::Exited) {
        stopGroup(reaped ? -1 : pid, pid, invocation.graceMs);
        if (reaped) kill(-pid, SIGKILL);
        result.outcome = stopped;
    } else if (lost) {
        result.outcome = Outcome::Lost;
    } else if (WIFSIGNALED(ws)) {
        result.outcome = Outcome::Signaled;
        result.signal = WTERMSIG(ws);
    } else {
        result.outcome = Outcome::Exited;
        result.exitCode = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    return result;
}

void CommandSet::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
    for (pid_t g : groups_) kill(-g, SIGTERM);
}

std::vector<pid_t> CommandSet::groups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<pid_t>(groups_.begin(), groups_.end());
}

bool CommandSet::add(pid_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.load()) return false;
    groups_.insert(group);
    return true;
}

void CommandSet::remove(pid_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.erase(group);
}

std::vector<pid_t> runningGroups() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return std::vector<pid_t>(g_groups.begin(), g_groups.end());
}

std::string describe(const RunResult& r) {
    switch (r.outcome) {
        case Outcome::Exited:
            return "exited with status " + std::to_string(r.exitCode);
        case Outcome::Signaled:
            return std::string("ended by signal ") + std::to_string(r.signal) + " (" +
                   strsignal(r.signal) + ")";
        case Outcome::TimedOut:
            return "timed out after " + std::to_string(r.elapsedMs) +
                   " ms; its process group was stopped";
        case Outcome::OutputCapped:
            return "wrote more output than the cap; its process group was stopped";
        case Outcome::StartFailed:
            return "could not be started (" + r.startStep + ": " + strerror(r.startError) + ")";
        case Outcome::Stopped:
            return "stopped because the program is stopping";
        case Outcome::Lost:
            return "ended, but its exit status could not be read (it was reaped elsewhere)";
    }
    return "unknown outcome";
}

}  // namespace procutil
