// Starting a long-running program as a group leader of its own, set up the way a supervisor
// sets up what it supervises.
#include "start_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace procutil {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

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

// The steps of the child, in the order it takes them; the index travels through the report
// pipe.
const char* const kSteps[] = {"exec",   "chdir",          "setgid", "setgroups",
                              "setuid", "open /dev/null", "dup2",   "prctl"};
enum Step { Exec, Chdir, Setgid, Setgroups, Setuid, DevNull, Dup2, Prctl };

struct ChildFailure {
    int step;
    int error;
};

[[noreturn]] void childFail(int fd, int step) {
    ChildFailure f = {step, errno};
    ssize_t ignored = write(fd, &f, sizeof f);
    (void)ignored;
    _exit(127);
}

// Moves `fd` to `target` for the exec (dup2 clears close-on-exec; the same descriptor needs it
// cleared by hand).
bool place(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const StartSpec& how, const char* file, char** argv, char** envp,
                            int report, pid_t parent) {
    setpgid(0, 0);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (how.parentDeathSignal > 0) {
        if (prctl(PR_SET_PDEATHSIG, how.parentDeathSignal) != 0) childFail(report, Prctl);
        // The parent may have ended before the request was in place.
        if (getppid() != parent) _exit(127);
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) childFail(report, DevNull);
    if (!place(devnull, 0)) childFail(report, Dup2);
    if (how.stdoutFd >= 0 && !place(how.stdoutFd, 1)) childFail(report, Dup2);
    if (how.stderrFd >= 0 && !place(how.stderrFd, 2)) childFail(report, Dup2);
    // Descriptors the caller holds without O_CLOEXEC stay out of the program as well; the report
    // pipe stays open until the exec.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel without it: each descriptor up to the limit, one by one.
        struct rlimit limit;
        rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        if (top > 65536) top = 65536;
        for (int fd = 3; fd < static_cast<int>(top); fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (how.switchUser) {
        if (setgid(how.gid) != 0) childFail(report, Setgid);
        if (setgroups(how.groups.size(), how.groups.data()) != 0) childFail(report, Setgroups);
        if (setuid(how.uid) != 0) childFail(report, Setuid);
    }
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) childFail(report, Chdir);
    execve(file, argv, envp);
    childFail(report, Exec);
}

}  // namespace

StartResult startProcess(const StartSpec& how) {
    StartResult result;
    if (how.argv.empty()) {
        result.error = EINVAL;
        result.step = "exec";
        return result;
    }
    // Everything the child needs is prepared here: after fork only system calls run, since
    // another thread may hold a lock that the child would never see released.
    std::string file = resolve(how.argv[0], how.env);
    std::vector<char*> argv = pointers(how.argv), envp = pointers(how.env);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        result.step = "fork";
        return result;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) childMain(how, file.c_str(), argv.data(), envp.data(), report[1], parent);
    int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        result.error = forkError;
        result.step = "fork";
        return result;
    }
    // Also set here, so that the group exists before this returns whatever the child's timing.
    setpgid(pid, pid);
    ChildFailure failure = {0, 0};
    ssize_t got;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.error = failure.error;
        int steps = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
        result.step = failure.step >= 0 && failure.step < steps ? kSteps[failure.step] : "exec";
        return result;
    }
    result.pid = pid;
    return result;
}

bool lookUpUser(const std::string& name, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups,
                std::string* error) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) {
        *error = "cannot look up user " + name + ": " + strerror(rc);
        return false;
    }
    if (found == nullptr) {
        *error = "unknown user " + name;
        return false;
    }
    *uid = entry.pw_uid;
    *gid = entry.pw_gid;
    int n = 64;
    groups->assign(static_cast<size_t>(n), 0);
    if (getgrouplist(name.c_str(), entry.pw_gid, groups->data(), &n) < 0) {
        groups->assign(static_cast<size_t>(n > 0 ? n : 1), 0);
        if (getgrouplist(name.c_str(), entry.pw_gid, groups->data(), &n) < 0) n = 0;
    }
    if (n <= 0) {
        groups->assign(1, entry.pw_gid);
    } else {
        groups->resize(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace procutil
