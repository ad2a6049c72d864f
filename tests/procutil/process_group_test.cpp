// The shared process-group pieces: what a started leader inherits, the wait for it with its
// deadline and the stop signals, and the group stop that does not count zombie members.
#include "process_group.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace procutil {
namespace {

// A private folder, removed at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/procgroup_test.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
    }
};

// The value of a "Name:\tvalue" line of /proc/PID/status text, read in `base`.
unsigned long long field(const std::string& status, const std::string& name, int base = 16) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return std::stoull(line.substr(name.size() + 1), nullptr, base);
        }
    }
    return ~0ULL;
}

// A child in a process group of its own that ends at once and is left unreaped: a zombie.
pid_t zombieGroup() {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        _exit(0);
    }
    setpgid(pid, pid);
    siginfo_t info;
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);  // ended, still there to be reaped
    return pid;
}

// True as soon as no member of `group` is alive; false when one still is after 30 s. The stop
// waits only a moment for its SIGKILL to take effect, and a loaded machine may take longer to
// end the members: the check waits for that rather than expecting it at once. The members it
// watches sleep far longer than 30 s, so they cannot pass it by ending on their own.
bool groupGoneWithin30s(pid_t group) {
    int64_t until = monotonicMs() + 30000;
    while (groupAlive(group)) {
        if (monotonicMs() >= until) {
            kill(-group, SIGKILL);  // leave nothing behind when the check fails
            return false;
        }
        usleep(20000);
    }
    return true;
}

TEST(ProcessGroup, LeaderLeadsItsGroupWithTheCallersMaskAndIgnoredSignals) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string out = dir.path + "/status";
    // grep itself reports what it inherited (a shell would reset its mask at start).
    char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-E"),
                    const_cast<char*>("^(Sig|NSpgid)"), const_cast<char*>("/proc/self/status"),
                    nullptr};
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &saved);
    fflush(stdout);
    int savedOut = dup(1);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    pid_t pid = spawnGroupLeader("/bin/grep", argv, &mask);
    dup2(savedOut, 1);
    close(savedOut);
    close(file);
    sigaction(SIGUSR2, &saved, nullptr);
    ASSERT_GT(pid, 0);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(field(text, "SigBlk") & (1ULL << (SIGUSR1 - 1)), 0u) << text;
    EXPECT_NE(field(text, "SigIgn") & (1ULL << (SIGUSR2 - 1)), 0u) << text;
    EXPECT_EQ(field(text, "NSpgid", 10), (unsigned long long)pid) << text;

    char* missing[] = {const_cast<char*>("x"), nullptr};
    EXPECT_EQ(spawnGroupLeader("/nonexistent/program", missing, &mask), -1);
}

TEST(ProcessGroup, ZombieMembersDoNotCountAsAlive) {
    pid_t pid = zombieGroup();
    EXPECT_EQ(kill(-pid, 0), 0);  // the kernel still counts it
    EXPECT_FALSE(groupAlive(pid));
    // Nothing left to wait the grace for: the stop returns long before it (the grace is long
    // enough that half of it shows that on any machine).
    int64_t before = monotonicMs();
    stopGroup(-1, pid, 120000);
    EXPECT_LT(monotonicMs() - before, 60000);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
}

TEST(ProcessGroup, StopEndsMembersThatIgnoreTermAndReapsTheLeader) {
    StopSignals signals;  // SIGCHLD blocked, as in a run
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The stop must come once the members ignore SIGTERM, not while the shell starts up.
    std::string marker = dir.path + "/started";
    std::string script = "trap '' TERM; sleep 300 & echo > '" + marker + "'; sleep 300; wait";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &script[0], nullptr};
    pid_t pid = spawnGroupLeader("/bin/sh", argv, signals.callerMask());
    ASSERT_GT(pid, 0);
    int64_t until = monotonicMs() + 30000;
    while (access(marker.c_str(), F_OK) != 0 && monotonicMs() < until) usleep(10000);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the script did not start";
    EXPECT_TRUE(groupAlive(pid));
    stopGroup(pid, pid, 200);
    EXPECT_TRUE(groupGoneWithin30s(pid));
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessGroup, WaitLeaderOutcomes) {
    StopSignals signals;
    int ws = 0, sig = 0;
    char* quick[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"),
                     nullptr};
    pid_t pid = spawnGroupLeader("/bin/sh", quick, signals.callerMask());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitLeader(pid, INT64_MAX, &signals, &ws, &sig), LeaderWait::Ended);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 7);
    EXPECT_EQ(waitLeader(pid, INT64_MAX, &signals, &ws, &sig), LeaderWait::Lost);

    char* slow[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("sleep 300"), nullptr};
    pid = spawnGroupLeader("/bin/sh", slow, signals.callerMask());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitLeader(pid, monotonicMs() + 100, &signals, &ws, &sig), LeaderWait::TimedOut);
    // A stop signal reaching the thread is taken, not acted on.
    pthread_kill(pthread_self(), SIGHUP);
    EXPECT_EQ(waitLeader(pid, INT64_MAX, &signals, &ws, &sig), LeaderWait::StopSignal);
    EXPECT_EQ(sig, SIGHUP);
    stopGroup(pid, pid, 200);
    EXPECT_TRUE(groupGoneWithin30s(pid));
}

TEST(ProcessGroup, EndBySignalEndsTheProcessByThatSignal) {
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t pid = fork();
        if (pid == 0) {
            StopSignals signals;
            raise(stop);
            endBySignal(signals.wait(1000));
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == stop) << "signal " << stop;
    }
}

}  // namespace
}  // namespace procutil
