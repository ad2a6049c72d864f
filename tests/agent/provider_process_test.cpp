// Starting a provider and stopping it: what the provider finds when it starts (port, process
// group, standard input, descriptors, environment, folder, user), how it is stopped, and that
// none outlives the thread that started it.
#include "provider_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process_group.h"

namespace cpci_agent {
namespace {

// A private folder for what the shell scripts write.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/agent_process_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
        if (made != nullptr) chmod(made, 0755);
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until `path` exists and holds a line feed, up to 10 s.
std::string waitForFile(const std::string& path) {
    for (int i = 0; i < 1000; i++) {
        std::string text = readFile(path);
        if (text.find('\n') != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// Whether process `pid` runs: it exists and is no zombie (an orphan may wait a while for init
// to reap it).
bool running(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
           stat[end + 2] != 'X';
}

ProviderCommand shell(const std::string& script, int port = 4711) {
    ProviderCommand command;
    command.argv = {"/bin/sh", "-c", script};
    command.port = port;
    return command;
}

TEST(ProviderProcess, TheProviderStartsInItsOwnSetting) {
    TempDir dir;
    // A descriptor of the caller without close-on-exec: the provider must not get it.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ProviderProcess p;
    // The shell's own descriptors are listed before it opens any for redirections.
    ProviderCommand command =
        shell("ls /proc/$$/fd | sort -n | tr '\\n' ' ' > " + dir.file("fds") + "; cat > " +
              dir.file("stdin") +
              "; { echo \"port=$CP_PORT\"; echo \"pgid=$(cut -d' ' -f5 "
              "/proc/$$/stat)\"; echo \"sigmask=$(grep SigBlk /proc/$$/status | cut -f2)\"; } > " +
              dir.file("env"));
    command.port = 5150;
    ASSERT_TRUE(p.start(command)) << p.error();
    close(leaked);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.exitCode(), std::optional<int>(0));
    std::string env = readFile(dir.file("env"));
    EXPECT_NE(env.find("port=5150\n"), std::string::npos) << env;
    EXPECT_NE(env.find("pgid=" + std::to_string(p.pid()) + "\n"), std::string::npos) << env;
    EXPECT_EQ(readFile(dir.file("stdin")), "");      // /dev/null: the end at once
    EXPECT_EQ(readFile(dir.file("fds")), "0 1 2 ");  // nothing of the caller
    EXPECT_NE(env.find("sigmask=0000000000000000\n"), std::string::npos) << env;
}

TEST(ProviderProcess, EnvironmentAndFolderAreTheGivenOnes) {
    TempDir dir;
    ProviderProcess p;
    ProviderCommand command = shell("echo \"$CP_PORT $ONLY ${HOME:-none} $(pwd)\" > out");
    command.env = std::vector<std::string>{"ONLY=yes", "CP_PORT=1", "PATH=/usr/bin:/bin"};
    command.cwd = dir.path();
    command.port = 99;
    ASSERT_TRUE(p.start(command)) << p.error();
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(readFile(dir.file("out")), "99 yes none " + dir.path() + "\n");
}

TEST(ProviderProcess, AStartThatFailsSaysWhy) {
    struct Case {
        ProviderCommand command;
        std::string error;
    } cases[] = {
        {shell(""), ""},
        {{}, "no provider command"},
    };
    cases[0].command.argv = {"/nonexistent/provider"};
    cases[0].error = "cannot run /nonexistent/provider: No such file or directory";
    for (const Case& c : cases) {
        ProviderProcess p;
        EXPECT_FALSE(p.start(c.command));
        EXPECT_EQ(p.error(), c.error);
        EXPECT_FALSE(p.started());
        EXPECT_EQ(p.pid(), -1);
    }
    ProviderProcess p;
    ProviderCommand command = shell("true");
    command.cwd = "/nonexistent/folder";
    EXPECT_FALSE(p.start(command));
    EXPECT_EQ(p.error(), "cannot enter /nonexistent/folder: No such file or directory");
    command.cwd.clear();
    command.user = "no-such-user-here";
    EXPECT_FALSE(p.start(command));
    EXPECT_EQ(p.error(), "unknown user no-such-user-here");
    // Not found on PATH is the exec's failure as well.
    ProviderCommand missing;
    missing.argv = {"no-such-provider-on-path"};
    EXPECT_FALSE(p.start(missing));
    EXPECT_EQ(p.error(), "cannot run no-such-provider-on-path: No such file or directory");
}

TEST(ProviderProcess, StatusesAreReported) {
    ProviderProcess exited;
    ASSERT_TRUE(exited.start(shell("exit 3")));
    EXPECT_EQ(exited.describe(), exited.ended() ? "exited with status 3" : "running");
    ASSERT_TRUE(exited.wait(10000));
    EXPECT_EQ(exited.exitCode(), std::optional<int>(3));
    EXPECT_EQ(exited.termSignal(), std::nullopt);
    EXPECT_EQ(exited.describe(), "exited with status 3");
    ProviderProcess killed;
    ASSERT_TRUE(killed.start(shell("kill -USR1 $$")));
    ASSERT_TRUE(killed.wait(10000));
    EXPECT_EQ(killed.termSignal(), std::optional<int>(SIGUSR1));
    EXPECT_EQ(killed.describe(), "killed by signal 10 (User defined signal 1)");
    EXPECT_EQ(ProviderProcess().describe(), "not started");
}

// The stop reaches the whole group: TERM, and KILL for what ignores it after the grace.
TEST(ProviderProcess, StopIsTermGraceKillOfTheWholeGroup) {
    TempDir dir;
    {
        ProviderProcess polite;
        ASSERT_TRUE(polite.start(shell("sleep 1000 & echo $! > " + dir.file("child") + "; wait")));
        std::string child = waitForFile(dir.file("child"));
        ASSERT_FALSE(child.empty());
        int64_t before = procutil::monotonicMs();
        polite.stop();
        EXPECT_LT(procutil::monotonicMs() - before, 1500);
        EXPECT_TRUE(polite.ended());
        EXPECT_EQ(polite.termSignal(), std::optional<int>(SIGTERM));
        EXPECT_FALSE(polite.groupAlive());
        EXPECT_FALSE(running(std::stoi(child)));  // the grandchild is gone too
    }
    {
        ProviderProcess stubborn;
        ProviderCommand command = shell("trap '' TERM; (trap '' TERM; sleep 1000) & echo up > " +
                                        dir.file("up") + "; while :; do sleep 1; done");
        command.graceMs = 300;
        ASSERT_TRUE(stubborn.start(command));
        ASSERT_FALSE(waitForFile(dir.file("up")).empty());
        int64_t before = procutil::monotonicMs();
        stubborn.stop();
        int64_t took = procutil::monotonicMs() - before;
        EXPECT_GE(took, 300);
        EXPECT_LT(took, 3000);
        EXPECT_EQ(stubborn.termSignal(), std::optional<int>(SIGKILL));
        EXPECT_FALSE(stubborn.groupAlive());
    }
}

// The steps one at a time, as a loop with many providers takes them.
TEST(ProviderProcess, TheStopInSteps) {
    ProviderProcess p;
    ASSERT_TRUE(p.start(shell("trap '' TERM; while :; do sleep 1; done")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(p.poll());
    p.terminate();
    EXPECT_FALSE(p.wait(300));  // ignored
    p.kill();
    EXPECT_TRUE(p.wait(10000));
    EXPECT_EQ(p.termSignal(), std::optional<int>(SIGKILL));
}

// A provider does not outlive the thread that started it.
TEST(ProviderProcess, NoProviderOutlivesItsStarter) {
    pid_t pid = -1;
    std::thread starter([&pid] {
        ProviderProcess* p = new ProviderProcess();  // never stopped: the kernel must do it
        if (p->start(shell("while :; do sleep 1; done"))) pid = p->pid();
    });
    starter.join();
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int status = 0;
        gone = waitpid(pid, &status, WNOHANG) == pid && WIFSIGNALED(status) &&
               WTERMSIG(status) == SIGKILL;
    }
    EXPECT_TRUE(gone);
}

// As root the provider runs as the user given, and enters its folder as that user.
TEST(ProviderProcess, AsRootTheProviderRunsAsTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ProviderProcess p;
    ProviderCommand command =
        shell("id -un > " + dir.file("who") + "; id -G >> " + dir.file("who"));
    command.user = "nobody";
    chmod(dir.path().c_str(), 0777);
    ASSERT_TRUE(p.start(command)) << p.error();
    ASSERT_TRUE(p.wait(10000));
    std::string who = readFile(dir.file("who"));
    EXPECT_EQ(who.substr(0, who.find('\n')), "nobody") << who;
    // A folder that only root may enter is refused to the user.
    std::string closed = dir.file("closed");
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ProviderProcess refused;
    command.cwd = closed;
    EXPECT_FALSE(refused.start(command));
    EXPECT_EQ(refused.error(), "cannot enter " + closed + ": Permission denied");
}

}  // namespace
}  // namespace cpci_agent
