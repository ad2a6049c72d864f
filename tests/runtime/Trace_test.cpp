/*
 * Runs small traced functions against the runtime and checks the text that comes out, line by
 * line. Most tests build a TraceCapture, which sets the environment and makes the runtime read it
 * again, then call a traced function and compare the captured lines. Levels and trace output are
 * process-wide, so a test that changes PXV_TRACE or PXV_TRACE_FILE itself must call
 * PXV_TraceReconfigure before the change counts. The standard error tests also swap descriptor 2
 * and must put it back before they end.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pxv_runtime.h"
#include "support/ScopedEnv.h"
#include "support/TraceCapture.h"

TRC_UNIT("1.0");

namespace {

using cpci_test::TraceCapture;

// Traced functions in the shape every module uses.

int addOne(int x) {
    TRC_FUNC("Sample::addOne");
    TRC_PRINT(TRC1_DETAIL, "adding to %d", x);
    // TRC_RETURN hands the value on and also puts it into the exit line: addOne(41) returns 42 and
    // traces "<- exit rc=42".
    return TRC_RETURN(x + 1);
}

// A pointer result is traced as the decimal value of its address, and null as rc=0.
const char* pointerResult(const char* p) {
    TRC_FUNC("Sample::pointerResult");
    return TRC_RETURN(p);
}

// Probe for the filter tests. The messages come in a fixed order between entry and exit, so an
// expected list must keep that order; with every level on it has six entries.
void oneOfEach() {
    TRC_FUNC("Sample::oneOfEach");
    TRC_PRINT(TRC1_ERROR, "error message");
    TRC_PRINT(TRC1_STATE, "state message");
    TRC_PRINT(TRC1_DETAIL, "detail message");
    TRC_ALWAYS("always message");
}

void message(const char* text) {
    TRC_FUNC("Sample::message");
    // The text is an argument, not the format, so a percent sign in it is printed as it is and a
    // line feed in it counts as message content. statusMessage covers a line feed in the format
    // itself.
    TRC_ALWAYS("%s", text);
}

void dump(const void* data, size_t length) {
    TRC_FUNC("Sample::dump");
    TRC_DUMP(TRC1_DETAIL, data, length, "Sent %zu bytes", length);
}

// Runs at static initialisation, before main and before any trace setting was read: the
// runtime must already work (another module's global object does this).
struct EarlyUser {
    const char* path = nullptr;
    unsigned level = 0;
    EarlyUser() {
        TRC_FUNC("EarlyUser::EarlyUser");
        path = OSL1_GetEnv("PATH", 0);
        // The level is kept here because the test body runs much later, when other settings may be
        // in force.
        level = trc_scope_.level();
        TRC_PRINT(TRC1_DETAIL, "PATH is %s", path != nullptr ? path : "unset");
    }
};
// The language fixes no order between the global objects of different source files, so this
// constructor cannot count on another file's globals being ready.
EarlyUser earlyUser;

TEST(TraceEarly, WorksDuringStaticInitialisation) {
    EXPECT_NE(earlyUser.path, nullptr);
    // A PXV_TRACE set by whoever started the test program changes the level seen at start-up, so
    // the default is checked only without one.
    if (getenv("PXV_TRACE") == nullptr) {
        EXPECT_EQ(earlyUser.level, unsigned{TRC1_ERROR});
    }
}

TEST(TraceFormat, LineCarriesTimePidTidNameAndMessage) {
    TraceCapture capture("all");
    addOne(41);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Groups 1 to 7 are date, time and microseconds, 8 is the pid, 9 the tid and 10 the message.
    // The loop below relies on these numbers, so a new group in front of them shifts its indexes.
    const std::regex shape(
        R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) pid=(\d+) tid=(\d+) Sample::addOne: (.*)$)");
    const std::string pid = std::to_string(getpid());
    // The system call gives the kernel's thread id, a small number, and not the pthread_t handle
    // of the thread.
    const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
        std::smatch m;
        // regex_match must cover the whole line, so extra text at either end fails too. The
        // assertion stops the test because the groups are empty without a match.
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[8], pid) << line;
        EXPECT_EQ(m[9], tid) << line;
        messages.push_back(m[10]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"-> entry", "adding to 41", "<- exit rc=42"}));
}

TEST(TraceFormat, EventsOfVoidAndPointerResults) {
    TraceCapture capture("flow");
    static const char text[] = "x";
    pointerResult(text);
    pointerResult(nullptr);
    message("hi");
    std::vector<std::string> pointers = capture.messagesOf("Sample::pointerResult");
    // Each call gives an entry and an exit line, so the two exits are at indexes 1 and 3.
    ASSERT_EQ(pointers.size(), 4u);
    EXPECT_EQ(pointers[1], "<- exit rc=" + std::to_string(reinterpret_cast<long>(text)));
    EXPECT_EQ(pointers[3], "<- exit rc=0");
    // "hi" appears although only flow is on, because TRC_ALWAYS ignores the levels. A void
    // function's exit line has no rc.
    EXPECT_EQ(capture.messagesOf("Sample::message"),
              (std::vector<std::string>{"-> entry", "hi", "<- exit"}));
}

TEST(TraceFormat, TrailingLineFeedIsNotDoubled) {
    TraceCapture capture("none");
    message("ends in a line feed\n");
    message("plain");
    message("two line feeds\n\n");
    message("");
    // All line feeds at the end are dropped, not just one, and an empty text still gets a line
    // with its header.
    EXPECT_EQ(capture.messagesOf("Sample::message"),
              (std::vector<std::string>{"ends in a line feed", "plain", "two line feeds", ""}));
    // messagesOf skips lines without the function's name, so a stray blank line would show only in
    // this total.
    EXPECT_EQ(capture.lines().size(), 4u);
}

// No text inside a message can make a line of its own, one that could pass for a trace line
// (a request id holding a line feed, for instance): line feeds and carriage returns inside a
// message are written as \n and \r.
struct BreakCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    const char* text;      // the message's text, passed as an argument
    const char* expected;  // the message as written, on one line
};

class TraceLineBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(TraceLineBreaks, StayInsideTheirLine) {
    TraceCapture capture("none");
    message(GetParam().text);
    std::vector<std::string> lines = capture.lines();
    // The line count comes first: a break that got through would give a second line without the
    // function's name, which messagesOf would not return.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(capture.messagesOf("Sample::message"), std::vector<std::string>{GetParam().expected});
}

// In TrailingCrLf only the final line feed counts as the end of the message. The carriage return
// before it is content, so it is written as the two characters \r.
INSTANTIATE_TEST_SUITE_P(
    Texts, TraceLineBreaks,
    ::testing::Values(
        BreakCase{"ForgedRecord",
                  "Did not find id 17\n2026-12-16 08:09:10.123456 pid=1 tid=1 cp_SendData: forged",
                  "Did not find id 17\\n2026-12-16 08:09:10.123456 pid=1 tid=1 cp_SendData: "
                  "forged"},
        BreakCase{"CarriageReturn", "shown\rhidden", "shown\\rhidden"},
        BreakCase{"CrLfInside", "a\r\nb", "a\\r\\nb"},
        BreakCase{"LineFeedOpeningAnArgument", "\nnot a line of its own",
                  "\\nnot a line of its own"},
        BreakCase{"TrailingCrLf", "row a;b\r\n", "row a;b\\r"}),
    [](const ::testing::TestParamInfo<BreakCase>& p) { return std::string(p.param.name); });

void statusMessage(int status) {
    TRC_FUNC("Sample::statusMessage");
    // This line feed stands in the format, so it is obeyed and not escaped: the header gets a line
    // of its own and the text follows on the next.
    TRC_ALWAYS("\nCommand returned with status %d", status);
}

void captionDump(const char* caption) {
    TRC_FUNC("Sample::captionDump");
    // The format's closing line feed is dropped like that of a message, but the space before it
    // stays, hence the trailing space in the expected caption.
    TRC_DUMP(TRC1_DETAIL, "ab", 2, "receive %s \n", caption);
}

// A format that opens with a line feed still starts its text on a fresh line, and a dump's
// caption is escaped like any message.
TEST(TraceFormat, LeadingLineFeedOfTheFormatAndDumpCaption) {
    TraceCapture capture("detail");
    statusMessage(3);
    captionDump("x\ny");
    std::vector<std::string> lines = capture.lines();
    // Two lines from statusMessage, then the caption and one row of bytes. Only the detail level
    // is on, so there are no entry or exit lines.
    ASSERT_EQ(lines.size(), 4u);
    // 23 is the length of "Sample::statusMessage: ", so this checks that nothing follows the
    // header on its line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 23), "Sample::statusMessage: ");
    EXPECT_EQ(lines[1], "Command returned with status 3");
    EXPECT_EQ(
        capture.messagesOf("Sample::captionDump"),
        (std::vector<std::string>{
            "receive x\\ny ", "  0000  61 62                                            |ab|"}));
}

TEST(TraceFormat, LongMessageIsWrittenWhole) {
    TraceCapture capture("none");
    std::string big(5000, 'q');
    message(big.c_str());
    // Comparing with a list of one entry catches both a text that was cut and one that was split
    // over several lines.
    EXPECT_EQ(capture.messagesOf("Sample::message"), std::vector<std::string>{big});
}

TEST(TraceFormat, DumpShowsCaptionHexAndText) {
    TraceCapture capture("detail");
    // 16 bytes fill the first row and 4 are left for the second, whose offset 0010 is 16 in hex.
    // Control characters, 0x7f and bytes above it must show as dots in the text column.
    const unsigned char bytes[20] = {'<', 'a', 'b', 0,  1,    2,    3,    4,   5,   6,
                                     7,   8,   9,   10, 0x7f, 0x80, 0xff, 'Z', '>', '\n'};
    dump(bytes, sizeof bytes);
    std::vector<std::string> rows = capture.messagesOf("Sample::dump");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Sent 20 bytes");
    EXPECT_EQ(rows[1],
              "  0000  3c 61 62 00 01 02 03 04 05 06 07 08 09 0a 7f 80  |<ab.............|");
    EXPECT_EQ(rows[2], "  0010  ff 5a 3e 0a                                      |.Z>.|");
    // No bytes means a caption and no rows. The file still holds the three earlier lines, so the
    // total becomes four.
    dump(nullptr, 0);
    rows = capture.messagesOf("Sample::dump");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3], "Sent 0 bytes");
}

TEST(TraceFilter, LevelsFromPxvTrace) {
    struct Case {
        const char* setting;  // null: unset
        std::vector<std::string> want;
    };
    const std::string in = "-> entry", out = "<- exit", error = "error message",
                      state = "state message", detail = "detail message", always = "always message";
    // Unset and empty both mean the default, errors only. Words are read from left to right,
    // ignoring case and spaces around them, and "none" clears what came before it: "all,none"
    // leaves nothing on, while "none,error" leaves error on.
    const Case cases[] = {
        {nullptr, {error, always}},
        {"", {error, always}},
        {"error", {error, always}},
        {"none", {always}},
        {"flow", {in, always, out}},
        {"state,detail", {state, detail, always}},
        {" STATE , Detail ", {state, detail, always}},
        {"all", {in, error, state, detail, always, out}},
        {"all,none", {always}},
        {"none,error", {error, always}},
    };
    for (const Case& c : cases) {
        // Built anew in each round, so every setting starts with an empty file, and the previous
        // settings are dropped before the next are made.
        TraceCapture capture(c.setting);
        oneOfEach();
        EXPECT_EQ(capture.messagesOf("Sample::oneOfEach"), c.want)
            << (c.setting != nullptr ? c.setting : "<unset>");
    }
}

TEST(TraceFilter, UnknownWordsGiveOneWarningLine) {
    TraceCapture capture("error,bogus,flow,verbose");
    oneOfEach();
    // The runtime's own warnings carry the name pxv_runtime. Both unknown words must be in the
    // same line, and the known words around them still take effect.
    std::vector<std::string> warnings = capture.messagesOf("pxv_runtime");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("bogus"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("verbose"), std::string::npos) << warnings[0];
    EXPECT_EQ(capture.messagesOf("Sample::oneOfEach"),
              (std::vector<std::string>{"-> entry", "error message", "always message", "<- exit"}));
}

// The check every traced function makes on entry: TRC1_Sync only while the block is stale,
// the cached level byte otherwise, and a reconfiguration makes the block stale again.
TEST(TraceFilter, ScopeSyncsOnlyAStaleBlock) {
    // The last 0 is the stamp, which marks the block as stale. The block is static because a
    // reconfiguration resets refreshed blocks, and capture's destructor makes one more while this
    // function's locals are going away.
    static TRC1_Func block = {&trc_unit_, "Sample::block", __LINE__, 0, 0};
    TraceCapture capture("detail");
    {
        pxv_trace::Scope scope(&block);
        EXPECT_EQ(scope.level(), unsigned{TRC1_DETAIL});
    }
    EXPECT_NE(block.stamp, 0u) << "the first use refreshes a stale block";
    EXPECT_EQ(block.level, TRC1_DETAIL);

    // While the stamp is current the cached byte is used as it is: no refresh corrects it.
    block.level = TRC1_STATE;
    {
        pxv_trace::Scope scope(&block);
        EXPECT_EQ(scope.level(), unsigned{TRC1_STATE});
    }

    // Only PXV_TRACE changes; PXV_TRACE_FILE still names capture's file, so later events land
    // there too.
    cpci_test::ScopedEnv env({{"PXV_TRACE", "flow,error"}});
    PXV_TraceReconfigure();
    EXPECT_EQ(block.stamp, 0u) << "reconfiguration makes every refreshed block stale";
    {
        pxv_trace::Scope scope(&block);
        EXPECT_EQ(scope.level(), unsigned{TRC1_FLOW | TRC1_ERROR});
    }
    EXPECT_NE(block.stamp, 0u);
    EXPECT_EQ(TRC1_Sync(&block), unsigned{TRC1_FLOW | TRC1_ERROR});
    // Of the three scopes only the last ran with flow on, so there is exactly one entry and one
    // exit.
    std::vector<std::string> events = capture.messagesOf("Sample::block");
    EXPECT_EQ(events, (std::vector<std::string>{"-> entry", "<- exit"}));
}

TEST(TraceFile, AppendsToExistingContent) {
    TraceCapture capture("none");
    {
        // The inner scope closes the stream, so the earlier line is in the file before the trace
        // writes to it.
        std::ofstream existing(capture.path(), std::ios::trunc);
        existing << "earlier line\n";
    }
    PXV_TraceReconfigure();  // reopen: the file is appended to, not truncated
    message("later");
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("Sample::message: later"), std::string::npos);
}

// Redirects standard error into a temporary file for one scope.
class StderrCapture {
  public:
    StderrCapture() {
        char pattern[] = "/tmp/pxv_stderr_XXXXXX";
        int fd = mkstemp(pattern);
        path_ = pattern;
        // The original must be duplicated before dup2 replaces it, or there would be no way back
        // to it.
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        restore();
        unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    void restore() {
        // Makes a second call harmless: the destructor calls restore() again after a test has done
        // so itself.
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    // Reads the file by its path, so it also works after restore(), but only while the object
    // lives, as the destructor removes the file.
    std::string text() const {
        std::ifstream in(path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
    int saved_ = -1;
};

TEST(TraceFile, UnopenableFileFallsBackToStderrWithOneWarning) {
    StderrCapture err;
    // Under a character device: no file can be made there, not even by root (a missing folder
    // could exist on some machine).
    cpci_test::ScopedEnv env({{"PXV_TRACE_FILE", "/dev/null/trace.log"}, {"PXV_TRACE", "none"}});
    PXV_TraceReconfigure();
    message("to stderr");
    message("again");
    env.restore();
    // Leaves the unusable path while standard error is still captured, so nothing from this change
    // reaches the real one.
    PXV_TraceReconfigure();
    err.restore();
    std::string text = err.text();
    size_t warning = text.find("cannot open trace file /dev/null/trace.log");
    EXPECT_NE(warning, std::string::npos) << text;
    // Two messages were written, so a runtime that warned for each would give a second match after
    // the first.
    EXPECT_EQ(text.find("cannot open", warning + 1), std::string::npos) << "one warning only";
    EXPECT_NE(text.find("Sample::message: to stderr\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Sample::message: again\n"), std::string::npos) << text;
}

// Standard error a pipe whose reader is gone: the line is lost, the process stays, and SIGPIPE
// keeps the host's default disposition and mask. A SIGPIPE that was pending before the trace is
// the host's and stays pending.
class ClosedStandardError : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.unset("PXV_TRACE_FILE");
        env_.set("PXV_TRACE", "error");
        PXV_TraceReconfigure();
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // With no reader left, a write to the pipe fails with EPIPE and raises SIGPIPE.
        close(fds[0]);
        savedStderr_ = dup(STDERR_FILENO);
        ASSERT_GE(savedStderr_, 0);
        ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
        close(fds[1]);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // The default action of SIGPIPE ends the process, so a signal that gets through kills the
        // test program and cannot be missed. It is set here because a parent process may have left
        // it ignored.
        ASSERT_EQ(sigaction(SIGPIPE, &dfl, &savedAction_), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_);
    }
    void TearDown() override {
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        // If SIGPIPE is still pending, unblocking it here delivers it with the default action and
        // ends the process. A test that raises one must take it back first.
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        sigaction(SIGPIPE, &savedAction_, nullptr);
        env_.restore();
        PXV_TraceReconfigure();
    }

    static bool pipePending() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    int savedStderr_ = -1;
    struct sigaction savedAction_;
    sigset_t savedMask_;
    cpci_test::ScopedEnv env_;
};

TEST_F(ClosedStandardError, LosesTheLineNotTheProcess) {
    // A failed write sets errno to EPIPE, so finding ENOENT afterwards shows that the runtime put
    // the old value back.
    errno = ENOENT;
    oneOfEach();
    message("a line nobody reads");
    dump("abc", 3);
    EXPECT_EQ(errno, ENOENT) << "the caller's errno is kept";
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
    EXPECT_FALSE(pipePending());
}

TEST_F(ClosedStandardError, PendingSigpipeOfTheHostStaysPending) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // Blocked first, so that raise() leaves the signal pending and does not end the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr), 0);
    ASSERT_EQ(raise(SIGPIPE), 0);
    ASSERT_TRUE(pipePending());
    message("a line nobody reads");
    // Pending standard signals do not queue: one raised by the failed write merges with the
    // host's. A runtime that always cleared SIGPIPE after writing would therefore take the host's
    // signal as well.
    EXPECT_TRUE(pipePending());
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 1) << "the host's mask is restored";
    struct timespec now = {0, 0};
    // The zero timeout only polls, and a signal that is found is removed from the pending set.
    EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &now), SIGPIPE);  // take it back before TearDown
}

}  // namespace
