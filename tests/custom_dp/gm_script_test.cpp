// Command-line building, shell quoting and the shell runs with and without a time limit.
#include "gm_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>

#include "gm_test_support.h"
#include "support/TraceCapture.h"

namespace {

gm_trace noTrace() {
    return gm_trace{nullptr, 0};
}

TEST(Append, FitsExactlyAndRefusesOneMore) {
    char buf[8];
    size_t len = 0;
    buf[0] = '\0';
    EXPECT_TRUE(gm_append(buf, sizeof buf, &len, "abc"));
    EXPECT_TRUE(gm_append(buf, sizeof buf, &len, "defg"));  // 7 characters and the terminator
    EXPECT_EQ(std::string(buf), "abcdefg");
    EXPECT_FALSE(gm_append(buf, sizeof buf, &len, "h"));
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(std::string(buf), "abcdefg");
}

TEST(AppendQuoted, CountsTheQuotedLength) {
    char buf[8];
    size_t len = 0;
    buf[0] = '\0';
    EXPECT_FALSE(gm_append_quoted(buf, sizeof buf, &len, "a'b"));  // 'a'\''b' is 9 characters
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(gm_append_quoted(buf, sizeof buf, &len, "abcde"));  // 'abcde' is 7
    EXPECT_STREQ(buf, "'abcde'");
    EXPECT_FALSE(gm_append_quoted(buf, sizeof buf, &len, ""));
    EXPECT_STREQ(buf, "'abcde'");
}

// Each hostile argument goes through the real shell to printf and must come out unchanged;
// a marker file shows whether anything else ran.
class QuotedThroughShell : public ::testing::TestWithParam<std::string> {};

TEST_P(QuotedThroughShell, ReachesTheCommandUnchanged) {
    gm_test::TempDir tmp;
    std::string marker = tmp.path() + "/pwned";
    std::string arg = GetParam();
    size_t at = 0;
    while ((at = arg.find("MARKER", at)) != std::string::npos) arg.replace(at, 6, marker);
    char command[GM_COMMAND_MAX + 1];
    size_t len = 0;
    command[0] = '\0';
    std::string prefix = "printf '%s' ";
    ASSERT_TRUE(gm_append(command, sizeof command, &len, prefix.c_str()));
    ASSERT_TRUE(gm_append_quoted(command, sizeof command, &len, arg.c_str()));
    std::string out = tmp.path() + "/out";
    ASSERT_TRUE(gm_append(command, sizeof command, &len, (" > " + out).c_str()));
    EXPECT_EQ(gm_run_script(command, 0, noTrace(), nullptr), 0) << command;
    EXPECT_EQ(gm_test::readFile(out), arg);
    EXPECT_FALSE(gm_test::exists(marker)) << "the shell ran more than printf: " << command;
}

INSTANTIATE_TEST_SUITE_P(Hostile, QuotedThroughShell,
                         ::testing::Values("plain", "", "two words", "it's", "'", "''",
                                           "\"double\"", "semi;touch MARKER", "$(touch MARKER)",
                                           "`touch MARKER`", "line\ntouch MARKER",
                                           "x' ; touch MARKER ; echo '", "\\'\\",
                                           "$HOME ${PATH} * ? [a] ~ # & | < > !",
                                           "a'$(touch MARKER)'b", "' && touch MARKER && '",
                                           "\t\r\x01\x7f\xff"));

TEST(ParseTimeout, AcceptsWholeSecondsOnly) {
    struct {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 0},       {"", 0},
                 {"0", 0},           {"1", 1},
                 {"007", 7},         {"2147483647", 2147483647},
                 {"2147483648", -1}, {"99999999999999999999", -1},
                 {"1.5", -1},        {"-1", -1},
                 {"+1", -1},         {" 1", -1},
                 {"1 ", -1},         {"abc", -1},
                 {"10s", -1},        {"0x10", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(gm_parse_timeout(c.value), c.expected) << (c.value ? c.value : "(null)");
    }
}

// The statuses of the shell are the same with and without a limit.
struct StatusCase {
    const char* command;
    int status;
};

class Statuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Statuses, SameWithAndWithoutLimit) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(gm_run_script(c.command, 0, noTrace(), nullptr), c.status)
        << "no limit: " << c.command;
    EXPECT_EQ(gm_run_script(c.command, 30, noTrace(), nullptr), c.status)
        << "limit 30: " << c.command;
}

INSTANTIATE_TEST_SUITE_P(Shell, Statuses,
                         ::testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 1", 1},
                                           StatusCase{"exit 2", 2}, StatusCase{"exit 255", 255},
                                           StatusCase{"/nonexistent/unix_wrap get_epoch '1'", 127},
                                           StatusCase{"kill -KILL $$", 128 + SIGKILL},
                                           StatusCase{"kill -TERM $$", 128 + SIGTERM}));

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using gm_test::groupGoneWithin;

struct TimeoutCase {
    const char* name;
    const char* script;   // $d is the test's directory; writes "$d/armed" once it is set up
    double graceAtLeast;  // seconds the run must take at least past the limit
};

class TimeLimit : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeLimit, StopsTheWholeGroup) {
    const TimeoutCase& c = GetParam();
    gm_test::TempDir tmp;
    std::string command =
        "d='" + tmp.path() + "'; cut -d' ' -f5 /proc/$$/stat > \"$d/pgid\"; " + c.script;
    // The limit must end a script that is set up (its traps in place); on a loaded machine the
    // shell may not get that far in a second, and then the run is repeated with a longer limit.
    int limit = 0;
    double took = 0;
    for (int seconds : {1, 10, 30}) {
        limit = seconds;
        unlink((tmp.path() + "/armed").c_str());
        auto start = Clock::now();
        EXPECT_EQ(gm_run_script(command.c_str(), limit, noTrace(), nullptr), GM_STATUS_TIMED_OUT);
        took = secondsSince(start);
        if (gm_test::exists(tmp.path() + "/armed")) break;
    }
    ASSERT_TRUE(gm_test::exists(tmp.path() + "/armed")) << "the script never got set up";
    EXPECT_GE(took, limit + c.graceAtLeast);
    // Left alone, the script sleeps 300 s.
    EXPECT_LT(took, 150.0) << "did not stop the script";
    pid_t group = atoi(gm_test::readFile(tmp.path() + "/pgid").c_str());
    ASSERT_GT(group, 1);
    bool gone = groupGoneWithin(group);
    if (!gone) kill(-group, SIGKILL);  // leave nothing behind even when the check fails
    EXPECT_TRUE(gone) << "process group " << group << " outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TimeLimit,
    ::testing::Values(
        TimeoutCase{"HonoursTerm", "echo > \"$d/armed\"; sleep 300", 0},
        TimeoutCase{"IgnoresTerm", "trap '' TERM; echo > \"$d/armed\"; sleep 300", 1.9},
        // The shell ends on SIGTERM; its background child ignores it and is
        // killed at the end of the grace.
        TimeoutCase{"ChildIgnoresTerm",
                    "(trap '' TERM; echo > \"$d/armed\"; exec sleep 300) & sleep 300", 1.9}),
    [](const ::testing::TestParamInfo<TimeoutCase>& p) { return std::string(p.param.name); });

TEST(TimeLimitTrace, NamesTheCommandAtErrorLevel) {
    cpci_test::TraceCapture capture("error");
    static TRC1_Func block = {nullptr, "ov_client::main", 1, 0, 0};
    static const TRC1_Unit unit = {"t", "", "", "1.0", "pxv"};
    block.unit = &unit;
    gm_trace trace = {&block, TRC1_ERROR};
    EXPECT_EQ(gm_run_script("sleep 30", 1, trace, nullptr), GM_STATUS_TIMED_OUT);
    capture.stop();
    EXPECT_EQ(gm_test::countOf(capture.text(), "Command timed out after 1 seconds: sleep 30"), 1);
}

TEST(TimeLimit, ScriptWithinTheLimitKeepsItsStatusAndIsNotSignalled) {
    gm_test::TempDir tmp;
    std::string command = "trap 'echo term > " + tmp.path() + "/sig' TERM; sleep 0.2; exit 3";
    EXPECT_EQ(gm_run_script(command.c_str(), 5, noTrace(), nullptr), 3);
    EXPECT_FALSE(gm_test::exists(tmp.path() + "/sig"));
}

// A parent that left SIGCHLD ignored, or set SA_NOCLDWAIT, would have the kernel reap the shell
// before its status is read; the program takes the default action back at start.
struct InheritedChild {
    const char* name;
    void (*handler)(int);
    int flags;
};

class InheritedSigchld : public ::testing::TestWithParam<InheritedChild> {};

TEST_P(InheritedSigchld, DefaultActionIsTakenBackAndStatusesAreTheShells) {
    struct sigaction inherited, saved;
    memset(&inherited, 0, sizeof inherited);
    inherited.sa_handler = GetParam().handler;
    inherited.sa_flags = GetParam().flags;
    sigemptyset(&inherited.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &inherited, &saved), 0);
    gm_script_init_signals();
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    int exit3 = gm_run_script("exit 3", 0, noTrace(), nullptr);
    int killed = gm_run_script("kill -KILL $$", 0, noTrace(), nullptr);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, 0);
    EXPECT_EQ(exit3, 3);
    EXPECT_EQ(killed, 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, InheritedSigchld,
                         ::testing::Values(InheritedChild{"Ignored", SIG_IGN, 0},
                                           InheritedChild{"NoChildWait", SIG_DFL, SA_NOCLDWAIT}),
                         [](const ::testing::TestParamInfo<InheritedChild>& p) {
                             return std::string(p.param.name);
                         });

// The ignored signals of the script's own process, from /proc (the SigIgn mask, bit n-1 for
// signal n).
unsigned long long ignoredByScript(const std::string& statusFile) {
    std::string status = gm_test::readFile(statusFile);
    size_t at = status.find("SigIgn:");
    return at == std::string::npos ? ~0ULL : strtoull(status.c_str() + at + 7, nullptr, 16);
}

TEST(ScriptSignals, ShellStartsWithSigchldAtItsDefault) {
    gm_test::TempDir tmp;
    std::string command = "cat /proc/$$/status > '" + tmp.path() + "/status'";
    EXPECT_EQ(gm_run_script(command.c_str(), 0, noTrace(), nullptr), 0);
    EXPECT_EQ(ignoredByScript(tmp.path() + "/status") & (1ULL << (SIGCHLD - 1)), 0u);
}

// The stop path, in a child process because it ends the process: each stop signal stops the
// script's group, runs the hook, then ends the process by the same signal.
void touchMarker(void* context) {
    int fd = open(static_cast<const char*>(context), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

struct StopCase {
    const char* name;
    int signal;
};

class StopPath : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopPath, StopsTheGroupRunsTheHookAndEndsBySignal) {
    const int sig = GetParam().signal;
    gm_test::TempDir tmp;
    std::string marker = tmp.path() + "/hook";
    std::string command = "d='" + tmp.path() +
                          "'; cut -d' ' -f5 /proc/$$/stat > \"$d/pgid\"; sleep 300 & "
                          "echo > \"$d/started\"; sleep 300";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit noCore = {0, 0};  // SIGQUIT would leave a core file
        setrlimit(RLIMIT_CORE, &noCore);
        gm_stop_hook hook = {touchMarker, &marker[0]};
        gm_run_script(command.c_str(), 0, noTrace(), &hook);
        _exit(77);  // not reached: the signal ends the process
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!gm_test::exists(tmp.path() + "/started") && Clock::now() < until) usleep(10000);
    ASSERT_TRUE(gm_test::exists(tmp.path() + "/started"));
    pid_t group = atoi(gm_test::readFile(tmp.path() + "/pgid").c_str());
    ASSERT_GT(group, 1);
    ASSERT_EQ(kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    bool left = !groupGoneWithin(group);
    if (left) kill(-group, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_FALSE(left) << "process group " << group << " outlived the process";
    EXPECT_TRUE(gm_test::exists(marker)) << "the hook did not run";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopPath,
                         ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Int", SIGINT},
                                           StopCase{"Hup", SIGHUP}, StopCase{"Quit", SIGQUIT}),
                         [](const ::testing::TestParamInfo<StopCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
