// Running commands: results, start failures, the time limit reaching the whole process group
// (also members that ignore SIGTERM), the output cap, descriptors and signal state of the child.
#include "run_command.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace procutil {
namespace {

struct Collected {
    RunResult result;
    std::string out;
};

// How the child is started: commands that keep the program's user are spawned, those that
// switch users are forked; both must set the child up alike.
enum class Start { KeepUser, SwitchUser };

// Fills in a switch to the user we run as: only root may set the supplementary groups.
bool switchToSelf(Invocation* invocation) {
    if (geteuid() != 0) return false;
    passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) return false;
    invocation->switchUser = true;
    invocation->uid = pw->pw_uid;
    invocation->gid = pw->pw_gid;
    invocation->userName = pw->pw_name;
    return true;
}

class BothStarts : public ::testing::TestWithParam<Start> {
  protected:
    void SetUp() override {
        if (GetParam() == Start::SwitchUser && !switchToSelf(&probe_))
            GTEST_SKIP() << "switching users needs root";
    }
    Invocation invocation(std::vector<std::string> argv) const {
        Invocation i = probe_;
        i.argv = std::move(argv);
        i.env = {"PATH=/usr/bin:/bin"};
        return i;
    }
    Collected run(std::vector<std::string> argv) const {
        Collected c;
        c.result = runCommand(invocation(std::move(argv)),
                              [&](const char* d, size_t n) { c.out.append(d, n); });
        return c;
    }

  private:
    Invocation probe_;
};

INSTANTIATE_TEST_SUITE_P(RunCommand, BothStarts,
                         ::testing::Values(Start::KeepUser, Start::SwitchUser),
                         [](const ::testing::TestParamInfo<Start>& param) {
                             return param.param == Start::KeepUser ? "Spawned" : "ForkedAsUser";
                         });

Collected run(std::vector<std::string> argv, long timeoutMs = 10000, size_t cap = 1 << 20,
              long graceMs = 300) {
    Invocation invocation;
    invocation.argv = std::move(argv);
    invocation.env = {"PATH=/usr/bin:/bin"};
    invocation.timeoutMs = timeoutMs;
    invocation.graceMs = graceMs;
    invocation.outputCap = cap;
    Collected c;
    c.result = runCommand(invocation, [&](const char* d, size_t n) { c.out.append(d, n); });
    return c;
}

// Whether process `pid` exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(RunCommand, ExitStatusOutputAndStderr) {
    size_t fds = openDescriptors();
    Collected c = run({"sh", "-c", "printf 'a\\nb'; echo oops >&2; exit 3"});
    EXPECT_EQ(openDescriptors(), fds) << "the pipes and the watch on the command's end are closed";
    EXPECT_EQ(c.result.outcome, Outcome::Exited);
    EXPECT_EQ(c.result.exitCode, 3);
    EXPECT_EQ(c.out, "a\nb");
    EXPECT_EQ(c.result.stderrHead, "oops\n");
    EXPECT_NE(describe(c.result).find("status 3"), std::string::npos);
}

TEST_P(BothStarts, StartFailures) {
    Collected missing = run({"no-such-program-here"});
    EXPECT_EQ(missing.result.outcome, Outcome::StartFailed);
    EXPECT_EQ(missing.result.startError, ENOENT);
    EXPECT_EQ(missing.result.startStep, "exec");

    Invocation in = invocation({"true"});
    in.cwd = "/no/such/folder";
    RunResult r = runCommand(in, [](const char*, size_t) {});
    EXPECT_EQ(r.outcome, Outcome::StartFailed);
    EXPECT_EQ(r.startStep, "chdir");
    EXPECT_NE(describe(r).find("chdir"), std::string::npos);

    // A folder that can be entered, with a program that cannot be run there.
    in = invocation({"./no-such-program-here"});
    in.cwd = "/";
    r = runCommand(in, [](const char*, size_t) {});
    EXPECT_EQ(r.outcome, Outcome::StartFailed);
    EXPECT_EQ(r.startError, ENOENT);
    EXPECT_EQ(r.startStep, "exec");
}

TEST(RunCommand, EnvironmentAndFolderAreTheSpecs) {
    Invocation invocation;
    invocation.argv = {"sh", "-c", "pwd; echo \"$ONLY\"; env | wc -l"};
    invocation.env = {"PATH=/usr/bin:/bin", "ONLY=x y"};
    invocation.cwd = "/";
    std::string out;
    RunResult r = runCommand(invocation, [&](const char* d, size_t n) { out.append(d, n); });
    EXPECT_EQ(r.outcome, Outcome::Exited);
    // sh adds PWD (and may add a few of its own), but nothing of the caller's environment.
    EXPECT_EQ(out.substr(0, 6), "/\nx y\n");
    EXPECT_LE(std::stoi(out.substr(6)), 5);
}

struct Stubborn {
    const char* name;
    const char* script;  // prints the pid of a member that must be gone afterwards
};

class TimeLimit : public ::testing::TestWithParam<Stubborn> {};

TEST_P(TimeLimit, StopsTheWholeGroup) {
    size_t fds = openDescriptors();
    // The script must print its member before the limit ends it; on a loaded machine the shell
    // may not get that far in 300 ms, and then the run is repeated with a longer limit.
    Collected c;
    for (long limitMs : {300L, 3000L, 30000L}) {
        c = run({"sh", "-c", GetParam().script}, limitMs);
        if (!c.out.empty()) break;
    }
    EXPECT_EQ(c.result.outcome, Outcome::TimedOut);
    ASSERT_FALSE(c.out.empty());
    pid_t member = std::stoi(c.out);
    // SIGKILL takes effect asynchronously; the member may linger as a zombie of its new parent.
    // It sleeps 300 s, so only the stop can end it within this wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (alive(member) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(member));
    if (alive(member)) kill(member, SIGKILL);  // leave nothing behind when the check fails
    EXPECT_TRUE(runningGroups().empty());
    EXPECT_EQ(openDescriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeLimit,
    ::testing::Values(Stubborn{"forked_sleeper", "sleep 300 & echo $!; sleep 300"},
                      Stubborn{"ignores_term", "trap '' TERM; sleep 300 & echo $!; wait; wait"},
                      Stubborn{"closes_output_and_lingers",
                               "sleep 300 & echo $!; exec >&- 2>&-; sleep 300"}),
    [](const ::testing::TestParamInfo<Stubborn>& p) { return std::string(p.param.name); });

TEST(RunCommand, OutputCapStopsTheRun) {
    Collected c = run({"yes"}, 10000, 1000);
    EXPECT_EQ(c.result.outcome, Outcome::OutputCapped);
    EXPECT_EQ(c.out.size(), 1000u);
    EXPECT_TRUE(runningGroups().empty());
}

TEST_P(BothStarts, ChildGetsOnlyTheStandardDescriptors) {
    // A descriptor of ours without O_CLOEXEC must not reach the child either.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // ls lists its own descriptors: the three standard ones and 3, the folder it reads. (A
    // shell pipeline would show the pipe's ends for as long as the shell still holds them.)
    Collected c = run({"ls", "/proc/self/fd"});
    close(leaked);
    EXPECT_EQ(c.out, "0\n1\n2\n3\n");
}

TEST_P(BothStarts, ChildSignalStateIsDefault) {
    sigset_t set, saved;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);
    Collected c = run({"sh", "-c", "kill -INT $$; kill -TERM $$; sleep 5"});
    sigaction(SIGINT, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(c.result.outcome, Outcome::Signaled);
    EXPECT_EQ(c.result.signal, SIGINT);
}

// The value of the line "Name:" of a /proc/<pid>/status text, or "".
std::string statusField(const std::string& status, const std::string& name) {
    size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    at = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(at, status.find('\n', at) - at);
}

TEST_P(BothStarts, NoSignalStartsIgnoredOrBlocked) {
    // The C library's internal signals too: a command must not start with any of them ignored.
    Collected c = run({"cat", "/proc/self/status"});
    ASSERT_EQ(c.result.outcome, Outcome::Exited);
    EXPECT_EQ(statusField(c.out, "SigIgn"), "0000000000000000");
    EXPECT_EQ(statusField(c.out, "SigBlk"), "0000000000000000");
}

TEST(RunCommand, UserIsTakenOnBeforeTheFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    char folder[] = "/tmp/procutil-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(chmod(folder, 0700), 0);  // root's alone
    Invocation in;
    in.argv = {"/bin/true"};
    in.env = {"PATH=/usr/bin:/bin"};
    in.cwd = folder;
    in.switchUser = true;
    in.uid = pw->pw_uid;
    in.gid = pw->pw_gid;
    in.userName = "nobody";
    RunResult r = runCommand(in, [](const char*, size_t) {});
    rmdir(folder);
    EXPECT_EQ(r.outcome, Outcome::StartFailed) << describe(r);
    EXPECT_EQ(r.startStep, "chdir");
    EXPECT_EQ(r.startError, EACCES);
}

TEST(RunCommand, LostChildIsNotACleanExit) {
    // With SIGCHLD ignored the kernel reaps the command itself, and its status is gone.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    Collected c = run({"sh", "-c", "echo row; exit 3"});
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(c.result.outcome, Outcome::Lost) << describe(c.result);
    EXPECT_EQ(c.out, "row\n") << "the output is still read to its end";
    EXPECT_NE(describe(c.result).find("could not be read"), std::string::npos);
    EXPECT_TRUE(runningGroups().empty());
}

// Waits until `set` runs a command.
void awaitRunning(const CommandSet& set) {
    for (int i = 0; i < 500 && set.groups().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(RunCommand, StopOfASetEndsItsRunningAndLaterCommandsOnly) {
    CommandSet stopped, other;
    auto inSet = [](CommandSet* set, std::vector<std::string> argv) {
        Invocation in;
        in.argv = std::move(argv);
        in.env = {"PATH=/usr/bin:/bin"};
        in.graceMs = 300;
        in.timeoutMs = 0;
        in.commands = set;
        return runCommand(in, [](const char*, size_t) {});
    };
    RunResult otherRun;
    std::thread bystander([&] { otherRun = inSet(&other, {"sh", "-c", "sleep 1; exit 4"}); });
    std::thread stopper([&] {
        awaitRunning(stopped);
        awaitRunning(other);
        stopped.stop();
    });
    RunResult r = inSet(&stopped, {"sleep", "300"});
    stopper.join();
    bystander.join();
    EXPECT_EQ(r.outcome, Outcome::Stopped);
    EXPECT_TRUE(stopped.stopped());
    EXPECT_EQ(inSet(&stopped, {"true"}).outcome, Outcome::Stopped) << "later ones are refused";
    // The other set and commands of no set go on as if nothing happened.
    EXPECT_EQ(otherRun.outcome, Outcome::Exited);
    EXPECT_EQ(otherRun.exitCode, 4);
    EXPECT_EQ(inSet(&other, {"true"}).outcome, Outcome::Exited);
    EXPECT_EQ(run({"true"}).result.outcome, Outcome::Exited);
    EXPECT_TRUE(stopped.groups().empty());
    EXPECT_TRUE(runningGroups().empty());
}

}  // namespace
}  // namespace procutil
