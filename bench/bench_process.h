// Programs started by the benchmarks as child processes: a provider that connects to a listener
// of this process (CP_PORT), or a daemon on loopback, each in a private temporary folder that
// goes with the object. Nothing is written outside that folder.
#ifndef CPCI_BENCH_PROCESS_H_
#define CPCI_BENCH_PROCESS_H_

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_loopback.h"

extern char** environ;

namespace cpci_bench {

// A folder from mkdtemp, removed with its content when the object goes.
class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/cpci_bench_exec.XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempFolder() {
        if (path.empty()) return;
        nftw(
            path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes `text` to file(name); returns the path ("" on failure).
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary);
        out << text;
        return out ? file(name) : "";
    }
    std::string path;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `argv` (found on PATH unless it names a file) with `env` added to this process's
// environment; returns the pid or -1. Standard output goes to `stdoutFd` when one is given;
// `quiet` sends the rest of the output to /dev/null.
inline pid_t spawnWith(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}, bool quiet = false,
                       int stdoutFd = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Ends `pid` (SIGTERM, then SIGKILL after about two seconds) and reaps it.
inline void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A provider program connected to this process as its agent. `agentFd` is the agent's end;
// the registration has been read (into `registration`) when `ok` holds.
class ProviderProcess {
  public:
    explicit ProviderProcess(const std::vector<std::string>& argv) {
        if (listener_.fd < 0) return;
        pid = spawnWith(argv, {"CP_PORT=" + std::to_string(listener_.port)});
        if (pid < 0) return;
        agentFd = listener_.acceptOne();
        if (agentFd < 0) return;
        // One byte at a time, so that nothing after the registration is taken from the
        // socket before the caller picks its own reader.
        char c;
        while (recv(agentFd, &c, 1, 0) == 1 && c != '\n') registration += c;
        ok = registration.find("Register") != std::string::npos;
    }
    ~ProviderProcess() {
        if (agentFd >= 0) {
            sendAll(agentFd, std::string("<shutdown/>\n"));
            close(agentFd);
        }
        stopProcess(pid);
    }
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    // The resident size of the process in KiB (VmRSS), -1 when unknown.
    long residentKib() const {
        std::string status = readText("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }

    // Waits (up to 2 s) until no thread of the process has been running for three looks a
    // millisecond apart: work a program does after its answer, such as freeing the result it
    // replaced, then does not overlap the other side of a pair.
    void settle() const {
        int quiet = 0;
        for (int i = 0; i < 2000 && quiet < 3; ++i) {
            quiet = anyThreadRunning() ? 0 : quiet + 1;
            usleep(1000);
        }
    }

    bool ok = false;
    pid_t pid = -1;
    int agentFd = -1;
    std::string registration;

  private:
    bool anyThreadRunning() const {
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) return false;
        bool running = false;
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::string stat = readText(tasks + "/" + e->d_name + "/stat");
            size_t paren = stat.rfind(')');  // the state follows the command's name
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R')
                running = true;
        }
        closedir(dir);
        return running;
    }

    Listener listener_;
};

inline std::string startNotice(const std::string& group, const std::string& name,
                               const std::string& value) {
    return "<startRequestInfo requestStartedID=\"1\" ag=\"" + group + "\"><requestInfo name=\"" +
           name + "\" value=\"" + value + "\"/></startRequestInfo>\n";
}

inline std::string dataRequest(const std::string& id, const std::string& group) {
    return "<dataRequest id=\"" + id + "\" requestStartedID=\"1\"><attrGroup name=\"" + group +
           "\"/></dataRequest>\n";
}

// Whether `program` exists and may be run.
inline bool runnable(const std::string& program) {
    return access(program.c_str(), X_OK) == 0;
}

}  // namespace cpci_bench

#endif  // CPCI_BENCH_PROCESS_H_
