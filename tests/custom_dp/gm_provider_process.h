// The real gm_pmx_client as a child process in a private mount namespace with a fresh tmpfs
// over /var/adm (or /var when /var/adm does not exist), so that its fixed cache directory
// exists and nothing changes on the host. Shared by the end-to-end tests and the soak test.
#ifndef GM_PROVIDER_PROCESS_H_
#define GM_PROVIDER_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// The program to run: the including target defines GM_PMX_CLIENT as its path.
#ifndef GM_PMX_CLIENT
#error "GM_PMX_CLIENT must name the gm_pmx_client program"
#endif

extern char** environ;

namespace gm_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr char kCacheHome[] = "/var/adm/tavon/cache/global_monitor/";

// How the child gets its private /var/adm: as root a new mount namespace is enough; otherwise
// a user namespace maps the caller to root inside.
struct Isolation {
    bool userNamespace = false;
    char uidMap[32] = "";
    char gidMap[32] = "";
};

inline bool writeProcFile(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t want = (ssize_t)strlen(text);
    bool ok = write(fd, text, (size_t)want) == want;
    close(fd);
    return ok;
}

// Runs in the forked child before exec: system calls only. Returns 0 or the failed step.
inline int enterPrivateCache(const Isolation& iso) {
    if (iso.userNamespace) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 1;
        writeProcFile("/proc/self/setgroups", "deny");
        if (!writeProcFile("/proc/self/uid_map", iso.uidMap)) return 2;
        if (!writeProcFile("/proc/self/gid_map", iso.gidMap)) return 2;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return 1;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
    struct stat st;
    const char* target = stat("/var/adm", &st) == 0 && S_ISDIR(st.st_mode) ? "/var/adm" : "/var";
    if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return 4;
    for (const char* dir : {"/var/adm", "/var/adm/tavon", "/var/adm/tavon/cache",
                            "/var/adm/tavon/cache/global_monitor"}) {
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) return 5;
    }
    return 0;
}

inline const char* stepName(int step) {
    switch (step) {
        case 1:
            return "unshare";
        case 2:
            return "writing the user namespace maps";
        case 3:
            return "making the mounts private";
        case 4:
            return "mounting a tmpfs";
        case 5:
            return "creating the cache directory";
        case 6:
            return "binding the test's cache directory";
        case 7:
            return "setting standard error";
    }
    return "an unknown step";
}

// Tries the setup in a throw-away child. Returns the step that failed, or 0.
inline int probe(const Isolation& iso) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(enterPrivateCache(iso));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Decides once per process how to isolate; false with the reason when neither way works.
inline bool isolation(Isolation* out, std::string* why) {
    static int state = -1;  // -1 unknown, 0 unavailable, 1 available
    static Isolation chosen;
    static std::string reason;
    if (state < 0) {
        int asRoot = probe(chosen);
        if (asRoot == 0) {
            state = 1;
        } else {
            chosen.userNamespace = true;
            snprintf(chosen.uidMap, sizeof chosen.uidMap, "0 %u 1", (unsigned)getuid());
            snprintf(chosen.gidMap, sizeof chosen.gidMap, "0 %u 1", (unsigned)getgid());
            int asUser = probe(chosen);
            state = asUser == 0 ? 1 : 0;
            reason = std::string("no private mount namespace for /var/adm: as root ") +
                     stepName(asRoot) + " failed, in a user namespace " + stepName(asUser) +
                     " failed";
        }
    }
    *out = chosen;
    *why = reason;
    return state == 1;
}

// How the program starts besides its environment.
struct StartOptions {
    bool ignoreSigchld = false;  // inherits SIGCHLD ignored, as from a careless parent
    int standardError = -1;      // becomes its standard error (SIGPIPE then at its default)
    std::string cacheSource;     // a directory of the test's bound over the cache directory, so
                                 // that what is left there outlives the program
};

// Runs in the forked child before exec: system calls only. Returns 0 or the failed step.
inline int applyOptions(const StartOptions& options) {
    if (!options.cacheSource.empty() &&
        mount(options.cacheSource.c_str(), kCacheHome, nullptr, MS_BIND, nullptr) != 0) {
        return 6;
    }
    if (options.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
    if (options.standardError >= 0) {
        if (dup2(options.standardError, STDERR_FILENO) < 0) return 7;
        signal(SIGPIPE, SIG_DFL);
    }
    struct rlimit noCore = {0, 0};  // a provider ended by SIGQUIT leaves no core file
    setrlimit(RLIMIT_CORE, &noCore);
    return 0;
}

// The program as a child process. The destructor kills it if it still runs.
class ProviderProcess {
  public:
    ~ProviderProcess() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // `env`: "NAME=value" entries added to the test's environment, from which the program's
    // own variables are dropped first. `isolate`: run in a private mount namespace.
    bool start(const std::vector<std::string>& env, bool isolate, const std::string& cwd,
               const StartOptions& options = StartOptions()) {
        Isolation iso;
        std::string why;
        if (isolate && !isolation(&iso, &why)) return false;
        // The tmpfs over /var/adm (or /var) would hide a source there.
        if (!options.cacheSource.empty() &&
            (!isolate || options.cacheSource.compare(0, 5, "/var/") == 0)) {
            return false;
        }
        buildEnvironment(env);
        std::vector<char*> envp;
        for (std::string& e : env_) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(GM_PMX_CLIENT), nullptr};
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int step = isolate ? enterPrivateCache(iso) : 0;
            if (step == 0) step = applyOptions(options);
            if (step != 0) _exit(200 + step);
            if (chdir(cwd.c_str()) != 0) _exit(210);
            execve(GM_PMX_CLIENT, argv, envp.data());
            _exit(211);
        }
        return true;
    }

    // The exit status when the program ends within the timeout; 1000 + the signal when a
    // signal ended it; -1 when it still runs.
    int waitExit(milliseconds timeout = milliseconds(20000)) {
        auto until = Clock::now() + timeout;
        while (!ended_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > until) return -1;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return status_;
    }

    // The program's process id; -1 before start().
    pid_t pid() const { return pid_; }

    // The program's cache directory as seen from its mount namespace.
    std::string cacheDir() const { return "/proc/" + std::to_string(pid_) + "/root" + kCacheHome; }

  private:
    void buildEnvironment(const std::vector<std::string>& extra) {
        static const char* const kOwn[] = {"CP_PORT=",   "TALVENHOME=",     "GM_SCRIPT_TIMEOUT=",
                                           "PXV_TRACE=", "PXV_TRACE_FILE=", "PXV_SLEEP_UNIT_MS="};
        for (char** e = environ; *e != nullptr; ++e) {
            bool own = false;
            for (const char* prefix : kOwn) own = own || strncmp(*e, prefix, strlen(prefix)) == 0;
            if (!own) env_.push_back(*e);
        }
        for (const std::string& e : extra) env_.push_back(e);
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::vector<std::string> env_;
};

}  // namespace gm_test

#endif  // GM_PROVIDER_PROCESS_H_
