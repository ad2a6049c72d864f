// Starting a provider for the agent on procutil's start, and its TERM, grace, KILL stop.
#include "provider_process.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_group.h"
#include "start_process.h"

extern char** environ;

namespace cpci_agent {

namespace {

// The environment of the provider: the given one or the caller's, with CP_PORT set over it.
std::vector<std::string> environmentOf(const ProviderCommand& command) {
    std::vector<std::string> env;
    if (command.env) {
        env = *command.env;
    } else {
        for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
    }
    std::vector<std::string> out = {"CP_PORT=" + std::to_string(command.port)};
    for (std::string& entry : env) {
        if (entry.compare(0, 8, "CP_PORT=") != 0) out.push_back(std::move(entry));
    }
    return out;
}

// Why a start failed, for people.
std::string startError(const ProviderCommand& command, const procutil::StartResult& result) {
    std::string reason = strerror(result.error);
    if (result.step == "exec") return "cannot run " + command.argv[0] + ": " + reason;
    if (result.step == "chdir") return "cannot enter " + command.cwd + ": " + reason;
    if (result.step == "setgid" || result.step == "setgroups" || result.step == "setuid") {
        return "cannot run as " + command.user + " (" + result.step + "): " + reason;
    }
    return "cannot start " + command.argv[0] + " (" + result.step + "): " + reason;
}

}  // namespace

ProviderProcess::~ProviderProcess() {
    stop();
}

bool ProviderProcess::start(const ProviderCommand& command) {
    if (pid_ > 0) {
        error_ = "the provider was started already";
        return false;
    }
    if (command.argv.empty() || command.argv[0].empty()) {
        error_ = "no provider command";
        return false;
    }
    procutil::StartSpec how;
    how.argv = command.argv;
    how.env = environmentOf(command);
    how.cwd = command.cwd;
    how.stdoutFd = command.stdoutFd;
    how.stderrFd = command.stderrFd;
    how.parentDeathSignal = command.deathSignal;
    if (!command.user.empty()) {
        std::string error;
        if (!procutil::lookUpUser(command.user, &how.uid, &how.gid, &how.groups, &error)) {
            error_ = error;
            return false;
        }
        if (geteuid() == 0) {
            how.switchUser = true;
        } else if (how.uid != geteuid()) {
            error_ = "cannot run as " + command.user + ": only root can switch the user";
            return false;
        }
    }
    procutil::StartResult result = procutil::startProcess(how);
    if (result.pid < 0) {
        error_ = startError(command, result);
        return false;
    }
    pid_ = result.pid;
    graceMs_ = command.graceMs;
    error_.clear();
    return true;
}

bool ProviderProcess::poll() {
    if (pid_ <= 0) return false;
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
    } else if (r < 0) {
        // No longer our child (reaped behind our back): nothing is left to wait for.
        reaped_ = true;
        status_ = 0;
    }
    return reaped_;
}

bool ProviderProcess::wait(long timeoutMs) {
    int64_t deadline = procutil::monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    while (!poll()) {
        if (pid_ <= 0 || procutil::monotonicMs() >= deadline) return false;
        usleep(5000);
    }
    return true;
}

std::optional<int> ProviderProcess::exitCode() const {
    if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

std::optional<int> ProviderProcess::termSignal() const {
    if (!reaped_ || !WIFSIGNALED(status_)) return std::nullopt;
    return WTERMSIG(status_);
}

std::string ProviderProcess::describe() const {
    if (pid_ <= 0) return "not started";
    if (!reaped_) return "running";
    if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) {
        return "killed by signal " + std::to_string(WTERMSIG(status_)) + " (" +
               strsignal(WTERMSIG(status_)) + ")";
    }
    return "ended";
}

void ProviderProcess::terminate() {
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
}

void ProviderProcess::kill() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool ProviderProcess::groupAlive() const {
    return pid_ > 0 && procutil::groupAlive(pid_);
}

void ProviderProcess::stop() {
    if (pid_ <= 0) return;
    if (poll()) {
        // The leader is gone; what it left in its group is stopped all the same.
        if (procutil::groupAlive(pid_)) procutil::stopGroup(-1, pid_, graceMs_);
        return;
    }
    int status = 0;
    procutil::stopGroup(-1, pid_, graceMs_);
    // stopGroup reaps only a leader it is told of; the status is wanted here, so it is reaped
    // here once the group is gone.
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = r == pid_ ? status : 0;
}

}  // namespace cpci_agent
