// Command lines for the wrapper script and the runs of the system shell, with the opt-in time
// limit and the stop signals.
#include "gm_script.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include "process_group.h"

namespace {

// The shell's exit code, or 128 + the signal that killed it (what a shell reports for a child).
int shellStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus >> 8;
}

// Runs the shell as the leader of its own process group, with the caller's signal mask, and
// waits for it. A stop signal ends the script's process group, then the process; the time limit,
// when there is one, ends the group.
int runAndWait(const char* command, int timeout, gm_trace t, const gm_stop_hook* onStop) {
    procutil::StopSignals signals;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    pid_t pid = procutil::spawnGroupLeader("/bin/sh", argv, signals.callerMask());
    if (pid < 0) return GM_STATUS_NO_SHELL;
    int64_t deadline = timeout > 0 ? procutil::monotonicMs() + (int64_t)timeout * 1000 : INT64_MAX;
    int waitStatus = 0;
    int sig = 0;
    switch (procutil::waitLeader(pid, deadline, &signals, &waitStatus, &sig)) {
        case procutil::LeaderWait::Ended:
            return shellStatus(waitStatus);
        case procutil::LeaderWait::Lost:
            return GM_STATUS_NO_SHELL;  // no longer our child
        case procutil::LeaderWait::TimedOut:
            GM_TRACE(t, TRC1_ERROR, "Command timed out after %d seconds: %s", timeout, command);
            procutil::stopGroup(pid, pid, GM_KILL_GRACE_MS);
            return GM_STATUS_TIMED_OUT;
        case procutil::LeaderWait::StopSignal:
            break;
    }
    GM_TRACE(t, TRC1_ERROR,
             "Signal %d while the wrapper script runs: stopping its process group %ld", sig,
             (long)pid);
    procutil::stopGroup(pid, pid, GM_KILL_GRACE_MS);
    if (onStop != nullptr && onStop->run != nullptr) onStop->run(onStop->context);
    procutil::endBySignal(sig);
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
    procutil::resetChildSignal();
}

int gm_run_script(const char* command, int timeout, gm_trace trace, const gm_stop_hook* onStop) {
    return runAndWait(command, timeout > 0 ? timeout : 0, trace, onStop);
}
