// cpci-exec as a child process talking to the scripted test agent, in a private temporary
// folder that holds its configuration and whatever its commands write.
#ifndef CPCI_TESTS_EXEC_SESSION_H_
#define CPCI_TESTS_EXEC_SESSION_H_

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message_encoder.h"
#include "provider_message.h"
#include "support/TestAgent.h"

#ifndef CPCI_EXEC
#error "CPCI_EXEC must name the cpci-exec program"
#endif

namespace exec_test {

using std::chrono::milliseconds;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/cpci_exec_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Lines of a file (without their line feeds).
inline size_t lineCount(const std::string& path) {
    std::string t = readFile(path);
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
}

// Whether process `pid` exists and is not a zombie.
inline bool alive(pid_t pid) {
    std::string t = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = t.rfind(')');
    if (close == std::string::npos || close + 2 >= t.size()) return false;
    return t[close + 2] != 'Z' && t[close + 2] != 'X';
}

// Calls `visit(pid, state, ppid, pgrp)` for every process in /proc.
template <typename F>
void forEachProcess(F visit) {
    DIR* d = opendir("/proc");
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string t = readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = t.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (sscanf(t.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3)
            visit((pid_t)atoi(e->d_name), state, (pid_t)ppid, (pid_t)pgrp);
    }
    if (d != nullptr) closedir(d);
}

// The children of `parent` (from /proc), zombies included, with their states.
inline std::vector<std::pair<pid_t, char>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, char>> out;
    forEachProcess([&](pid_t pid, char state, pid_t ppid, pid_t) {
        if (ppid == parent) out.emplace_back(pid, state);
    });
    return out;
}

// Processes (not zombies) whose process group is `group`.
inline std::vector<pid_t> membersOf(pid_t group) {
    std::vector<pid_t> out;
    forEachProcess([&](pid_t pid, char state, pid_t, pid_t pgrp) {
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(pid);
    });
    return out;
}

// Waits until `done` holds, up to `ms`; returns whether it held.
template <typename F>
bool waitFor(F done, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
}

// A running cpci-exec with its agent. The configuration file is written before start().
class Session {
  public:
    Session() : config_(dir.file("exec.toml")) {}
    ~Session() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the program with SIGCHLD ignored, as a careless parent may leave it.
    bool ignoreChildSignal = false;

    // Writes the configuration (with @DIR@ replaced by the private folder), starts the program
    // and takes its registration. False when any of that fails.
    bool start(std::string configText) {
        writeConfig(configText);
        if (!agent.listening()) return false;
        pid_ = fork();
        if (pid_ == 0) {
            if (ignoreChildSignal) signal(SIGCHLD, SIG_IGN);
            setenv("CP_PORT", std::to_string(agent.port()).c_str(), 1);
            setenv("PXV_TRACE_FILE", dir.file("trace.log").c_str(), 1);
            execl(CPCI_EXEC, "cpci-exec", "--config", config_.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid_ < 0 || !agent.waitForConnection(milliseconds(20000))) return false;
        std::optional<std::string> reg = agent.nextLine(milliseconds(20000));
        return reg.has_value() && reg->find("<cpciRegister") != std::string::npos;
    }

    // Writes the configuration file (with @DIR@ replaced by the private folder), for the start
    // or for a reload.
    void writeConfig(std::string configText) {
        for (size_t at; (at = configText.find("@DIR@")) != std::string::npos;)
            configText.replace(at, 5, dir.path());
        writeFile(config_, configText);
    }
    const std::string& configFile() const { return config_; }

    // The next message of any kind, events included, decoded.
    bool nextAny(cpci_agent::ProviderMessage* m, int ms = 30000) {
        std::optional<std::string> line = agent.nextLine(milliseconds(ms));
        if (!line) return false;
        std::string error;
        if (cpci_agent::decodeProviderMessage(*line, m, &error)) return true;
        ADD_FAILURE() << error << ": " << *line;
        return false;
    }

    void startNotice(const std::string& group,
                     const std::vector<std::pair<std::string, std::string>>& items) {
        std::vector<cpci_agent::FilterItem> filter;
        for (const auto& [n, v] : items) {
            cpci_agent::FilterItem item;
            item.name = n;
            item.value = v;
            filter.push_back(item);
        }
        agent.send(cpci_agent::encodeStartNotice(std::to_string(++started_), group, filter));
    }

    // Sends a data request; returns its id.
    std::string collect(const std::string& group) {
        std::string id = std::to_string(++nextId_);
        cpci_agent::DataRequestOptions options;
        options.requestStartedId = std::to_string(started_);
        agent.send(cpci_agent::encodeDataRequest(id, group, options));
        return id;
    }

    std::string task(const std::string& command, const std::string& user = "") {
        std::string id = std::to_string(++nextId_);
        agent.send(cpci_agent::encodeTaskRequest(
            id, command, user.empty() ? std::nullopt : std::optional<std::string>(user)));
        return id;
    }

    // The next answer (data, error or task response), decoded; events are skipped.
    bool next(cpci_agent::ProviderMessage* m, int ms = 30000) {
        for (;;) {
            std::optional<std::string> line = agent.nextLine(milliseconds(ms));
            if (!line) return false;
            std::string error;
            if (!cpci_agent::decodeProviderMessage(*line, m, &error)) {
                ADD_FAILURE() << error << ": " << *line;
                return false;
            }
            if (m->kind != cpci_agent::ProviderMessage::Event) return true;
        }
    }

    // Answers for `count` requests, by id.
    std::map<std::string, cpci_agent::ProviderMessage> answers(size_t count, int ms = 30000) {
        std::map<std::string, cpci_agent::ProviderMessage> out;
        cpci_agent::ProviderMessage m;
        while (out.size() < count && next(&m, ms)) out[m.id] = m;
        return out;
    }

    // Sends the shutdown message and waits for the exit; returns the wait status or -1.
    int shutdown() {
        agent.send(cpci_agent::encodeShutdown());
        return waitExit();
    }

    int waitExit(int ms = 30000) {
        int status = -1;
        bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (done) pid_ = -1;
        return done ? status : -1;
    }

    pid_t pid() const { return pid_; }
    std::string trace() const { return readFile(dir.file("trace.log")); }

    TempDir dir;
    cpci_test::TestAgent agent;

  private:
    std::string config_;
    pid_t pid_ = -1;
    int nextId_ = 0;
    int started_ = 0;
};

}  // namespace exec_test

#endif  // CPCI_TESTS_EXEC_SESSION_H_
