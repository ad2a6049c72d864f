/*
 * provider_process.h: starting a provider for an agent and stopping it again.
 *
 * The provider runs as the leader of a process group of its own, with CP_PORT set to the
 * agent's port, standard input on /dev/null, standard output and error inherited (or on the
 * descriptors given), no other descriptor of the caller, an empty signal mask and every signal
 * at its default action. When the caller runs as root it may name a user: the provider then
 * runs as that user, with its groups, and enters its working folder as that user. The kernel
 * sends it a signal (SIGKILL unless told otherwise) when the thread that started it ends, so
 * no provider outlives the program that started it; start providers from a thread that lives
 * as long as they do (the main thread).
 *
 * Stopping is always the same sequence: SIGTERM to the whole group, a grace, SIGKILL to what
 * is left of the group, and the leader reaped. For a loop that owns many providers the three
 * steps are also there one by one (terminate, kill, poll), none of them blocking.
 *
 * Threads: one thread at a time per object. Nothing throws.
 */
#ifndef CPCI_AGENT_PROVIDER_PROCESS_H_
#define CPCI_AGENT_PROVIDER_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cpci_agent {

struct ProviderCommand {
    std::vector<std::string> argv;  // at least one word; argv[0] is looked up on PATH without
                                    // a slash (the PATH of `env` when given)
    int port = 0;                   // CP_PORT, the agent's port
    // The provider's whole environment ("NAME=value"); CP_PORT is set over it. Nothing: the
    // caller's environment.
    std::optional<std::vector<std::string>> env;
    std::string cwd;    // working folder; empty: the caller's
    std::string user;   // run as this user (by name) when the caller is root; empty: no switch.
                        // A caller that is not root may name only itself.
    int stdoutFd = -1;  // -1: inherited
    int stderrFd = -1;  // -1: inherited
    int deathSignal = SIGKILL;  // sent to the provider when the starting thread ends; 0:
                                // none
    long graceMs = 2000;        // between SIGTERM and SIGKILL in stop()
};

class ProviderProcess {
  public:
    ProviderProcess() = default;
    // Stops a provider still running (stop()).
    ~ProviderProcess();
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    // Starts the command. Returns true when it runs (its exec succeeded). On failure returns
    // false and error() says why ("cannot run ./x: No such file or directory", "unknown user
    // nobody2", "cannot enter /srv: Permission denied" ...); nothing is left running and
    // nothing to reap. A started object cannot be started again.
    bool start(const ProviderCommand& command);

    pid_t pid() const { return pid_; }  // -1 before start
    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    // Reaps the provider without blocking when it has ended; true when it has (now or
    // before).
    bool poll();
    // Waits up to `timeoutMs` for the provider to end; true when it has.
    bool wait(long timeoutMs);
    bool ended() const { return reaped_; }
    // The wait status (as waitpid gives it); valid once ended().
    int waitStatus() const { return status_; }
    // The exit status when it exited, else nothing.
    std::optional<int> exitCode() const;
    // The signal that ended it, else nothing.
    std::optional<int> termSignal() const;
    // "exited with status 3", "killed by signal 9 (Killed)", "running".
    std::string describe() const;

    // The stop: SIGTERM to the group, up to graceMs for it to end, SIGKILL to what is left, the
    // leader reaped. Blocks for at most the grace and a second. Cannot fail; nothing to do once
    // ended (the group is still swept of members the leader left behind).
    void stop();
    // The steps one by one, without blocking: SIGTERM, SIGKILL to the whole group.
    void terminate();
    void kill();
    // Whether any member of the group (zombies aside) still runs.
    bool groupAlive() const;

  private:
    pid_t pid_ = -1;
    long graceMs_ = 2000;
    bool reaped_ = false;
    int status_ = 0;
    std::string error_;
};

}  // namespace cpci_agent

#endif  // CPCI_AGENT_PROVIDER_PROCESS_H_
