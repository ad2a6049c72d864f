// One run of a table's or a task's command: how its outcome becomes the answer, and what a
// task sends back.
#include "runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace cpci_exec {
namespace {

CommandDef shell(const std::string& text) {
    CommandDef c;
    c.shell = text;
    c.timeoutMs = 10000;
    c.graceMs = 300;
    return c;
}

TableDef table(const std::string& text) {
    TableDef d;
    d.name = d.group = "T";
    Column c;
    c.name = "a";
    d.columns = {c};
    d.command = shell(text);
    return d;
}

TaskDef task(const std::string& text) {
    TaskDef d;
    d.name = "t";
    d.command = shell(text);
    d.command.acceptNonZero = true;
    return d;
}

// SIGCHLD ignored while the object lives: the kernel then reaps every child itself, as when
// another thread's waitpid(-1) takes it, and the exit status is gone.
class ChildrenReapedElsewhere {
  public:
    ChildrenReapedElsewhere() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, &old_);
    }
    ~ChildrenReapedElsewhere() { sigaction(SIGCHLD, &old_, nullptr); }

  private:
    struct sigaction old_ {};
};

TEST(Runner, ALostChildIsAnErrorNotRows) {
    TableRun t;
    TaskRun k;
    {
        ChildrenReapedElsewhere reaped;
        t = runTable(table("echo row; exit 3"), FilterItems());
        k = runTask(task("echo out; exit 3"), {"t"}, "");
    }
    EXPECT_EQ(t.error, kErrLost) << t.reason;
    EXPECT_NE(t.reason.find("exit status could not be read"), std::string::npos) << t.reason;
    EXPECT_EQ(k.rc, kTaskLost);
    EXPECT_FALSE(k.reason.empty());
}

TEST(Runner, AFailedTaskSaysWhyInItsOutputAndReason) {
    TaskRun r = runTask(task("echo done part; echo 'no such service: x' >&2; echo second >&2; "
                             "exit 3"),
                        {"t"}, "");
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"done part", "stderr: no such service: x",
                                                 "stderr: second"}));
    EXPECT_EQ(r.reason, "exited with status 3; stderr: no such service: x | second");

    // A task that succeeds sends its own lines only, whatever it wrote to standard error.
    r = runTask(task("echo fine; echo chatter >&2"), {"t"}, "");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{"fine"});
    EXPECT_EQ(r.reason, "");

    // At most kTaskStderrLines of standard error follow, also beyond max_lines.
    TaskDef few = task("echo a; echo b; for i in $(seq 20); do echo e$i >&2; done; exit 1");
    few.maxLines = 1;
    r = runTask(few, {"t"}, "");
    ASSERT_EQ(r.lines.size(), 1 + kTaskStderrLines);
    EXPECT_EQ(r.lines[0], "a");
    EXPECT_EQ(r.lines[1], "stderr: e1");
    EXPECT_EQ(r.lines.back(), "stderr: e10");
}

TEST(Runner, TaskLinesOverMaxLineAreLeftOutAndCounted) {
    TaskDef t = task(
        "echo short; head -c 5000 /dev/zero | tr '\\000' x; echo; echo after; "
        "head -c 5000 /dev/zero | tr '\\000' y");
    t.command.maxLine = 100;
    TaskRun r = runTask(t, {"t"}, "");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"short", "after"}));
    EXPECT_EQ(r.linesTooLong, 2u);
}

}  // namespace
}  // namespace cpci_exec
