// cpci-exec end to end with the test agent: event sources (order, restarts with back-off, error
// events per failure streak, restart policies, standard error), the stop of every process group,
// the health table and --status, and reloads on SIGHUP.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include "exec_session.h"
#include "support/Sanitizers.h"

namespace exec_test {
namespace {

using cpci_agent::ProviderMessage;

// Cells are matched to these names by position, so the order here must be the order in which the
// program sends them. The --status output starts in the same order, which is why a test can read a
// source's kind at index 2 and its state at index 3.
const std::vector<std::string> kHealthColumns = {
    "source", "group",   "kind", "state",    "last_run",   "duration_ms", "exit",
    "rows",   "dropped", "runs", "failures", "last_error", "age_s",       "queue_full"};

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa". Tests use it to tell "traced once" from "traced again" in a
// trace that only grows.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The restart delays traced for `source`, in order.
std::vector<long> delaysOf(const std::string& trace, const std::string& source) {
    std::vector<long> out;
    // The source name becomes part of the pattern as it stands, so callers pass plain words such
    // as "Crash". The bracketed group captures the milliseconds alone.
    std::regex re("source " + source + ": restarting its command in ([0-9]+) ms");
    for (std::sregex_iterator it(trace.begin(), trace.end(), re), end; it != end; ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

// The answer to request `id`; events that come first are appended to *events.
bool answerOf(Session& s, const std::string& id, ProviderMessage* answer,
              std::vector<ProviderMessage>* events = nullptr) {
    // Reads messages until the wanted answer appears. When no further message comes the result is
    // false and *answer keeps its old value, so callers must check the result before using it.
    ProviderMessage m;
    while (s.nextAny(&m)) {
        if (m.kind == ProviderMessage::Event || m.kind == ProviderMessage::EventError) {
            if (events != nullptr) events->push_back(m);
            continue;
        }
        // An answer with another id is dropped here and cannot be read later, so a request whose
        // answer matters has to be waited for before the next one is passed to this function.
        if (m.id == id) {
            *answer = m;
            return true;
        }
    }
    return false;
}

// The health table's rows by source name, each as column name to value.
// Events received before the answer are appended to *events.
std::map<std::string, std::map<std::string, std::string>> health(
    Session& s, const std::string& group = "cpci_exec",
    std::vector<ProviderMessage>* events = nullptr) {
    std::map<std::string, std::map<std::string, std::string>> out;
    ProviderMessage m;
    if (!answerOf(s, s.collect(group), &m, events)) return out;
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);
    for (const auto& row : cpci_agent::rowTexts(m.rows)) {
        EXPECT_EQ(row.size(), kHealthColumns.size());
        for (size_t c = 0; c < row.size() && c < kHealthColumns.size(); ++c)
            out[row[0]][kHealthColumns[c]] = row[c];
    }
    return out;
}

// A word for the shell, whatever it holds (the build may live in a folder with blanks).
std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `cpci-exec --status` for the session's configuration: its output and exit status.
std::pair<std::string, int> status(Session& s) {
    std::string cmd = quote(CPCI_EXEC) + " --status --config " + quote(s.configFile());
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = p != nullptr ? pclose(p) : -1;
    return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// The --status line of a source, split at runs of blanks (empty cells collapse).
std::vector<std::string> statusRow(const std::string& text, const std::string& source) {
    // Because empty cells vanish, an index is reliable only up to the first cell that may be
    // empty; the tests go no further than index 3, the state. No matching line gives an empty
    // vector, so callers check the size before indexing.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (!w.empty() && w[0] == source) return w;
    }
    return {};
}

TEST(ExecEvents, LinesArriveAsEventsInOrderWithTheSubnodeAndBadLinesAreCountedAndTraced) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[exec]
status_file = "@DIR@/status"

[[events]]
group = "Lines"
columns = [{ name = "n", type = "integer" }, "text"]
subnode = "node1"
restart = "never"
shell = "i=1; while [ $i -le 25 ]; do echo \"complaint $i\" >&2; i=$((i+1)); done; i=1; while [ $i -le 2000 ]; do echo \"$i line $i\"; if [ $i = 1000 ]; then echo 'x not-a-number'; fi; i=$((i+1)); done"
)"));
    std::vector<ProviderMessage> events;
    ProviderMessage m;
    while (events.size() < 2000 && s.nextAny(&m)) {
        ASSERT_EQ(m.kind, ProviderMessage::Event);
        events.push_back(m);
    }
    ASSERT_EQ(events.size(), 2000u);
    for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].group, "Lines");
        EXPECT_EQ(events[i].subnode, "node1");
        ASSERT_EQ(events[i].rows.size(), 1u);
        ASSERT_EQ(
            cpci_agent::rowTexts(events[i].rows)[0],
            (std::vector<std::string>{std::to_string(i + 1), "line " + std::to_string(i + 1)}))
            << i;
    }
    ASSERT_TRUE(waitFor([&] { return s.trace().find("is not restarted") != std::string::npos; }));
    auto h = health(s);
    EXPECT_EQ(h["Lines"]["kind"], "events");
    EXPECT_EQ(h["Lines"]["rows"], "2000");
    EXPECT_EQ(h["Lines"]["dropped"], "1");
    EXPECT_EQ(h["Lines"]["runs"], "1");
    EXPECT_EQ(h["Lines"]["state"], "ok");
    EXPECT_NE(s.trace().find("source Lines: 1 line(s) of the output gave no event"),
              std::string::npos)
        << s.trace();
    // Standard error: the first 10 lines of the window traced with the source's name, the
    // other 15 counted.
    EXPECT_EQ(countOf(s.trace(), "source Lines: stderr: complaint "), 10u);
    EXPECT_NE(s.trace().find("source Lines: stderr: complaint 10\n"), std::string::npos);
    EXPECT_NE(s.trace().find("source Lines: 15 more line(s) of standard error not traced"),
              std::string::npos)
        << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A source that fails until the file "ok" exists: restarts with growing delays, one error event
// per streak, its standard error traced with its name.
// Resident size of process `pid` in KiB, from /proc; -1 when unknown.
long residentKib(pid_t pid) {
    // The kernel writes the line as a label, blanks, a number and a unit; atol skips the blanks
    // and stops at the unit. Without such a line the result is -1, which the caller rejects before
    // comparing sizes.
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(status, l);) {
        if (l.compare(0, 6, "VmRSS:") == 0) return atol(l.c_str() + 6);
    }
    return -1;
}

// Waits until a child of `parent` is blocked writing to a full pipe: the program has stopped
// reading that command's output. Up to 30 s, the wait ends as soon as that shows. Where the
// kernel does not say what a sleeping process waits in (wchan reads "0"), it waits 2 s instead.
void waitForBlockedWriter(pid_t parent) {
    bool hidden = false;
    // A wait channel of "0" only sets the flag, and the scan goes on, so another child that does
    // show pipe_write in the same pass still counts as proof. The flag ends the wait after the
    // pass, because polling further would reveal nothing more.
    bool blocked = waitFor(
        [&] {
            for (const auto& [pid, state] : childrenOf(parent)) {
                std::string wchan = readFile("/proc/" + std::to_string(pid) + "/wchan");
                if (state == 'S' && wchan == "0") hidden = true;
                if (state == 'S' && wchan.find("pipe_write") != std::string::npos) return true;
            }
            return hidden;
        },
        30000);
    // Also reached when 30 s passed without a blocked writer. After a real sighting the flag may
    // still be set by another child, which costs two seconds but does no harm.
    if (hidden || !blocked) std::this_thread::sleep_for(milliseconds(2000));
}

// While the agent does not read, the queue fills, the program stops reading the command's
// output and its memory stays put; once the agent reads again every line arrives, in order.
TEST(ExecEvents, AnAgentThatDoesNotReadStallsTheSourceWithBoundedMemoryAndLosesNothing) {
    // The command prints 1 to 600000, so each row carries its own expected position. With a queue
    // of 256 nearly all of them have to wait in the command rather than in the program.
    const long lines = 600000;
    Session s;
    ASSERT_TRUE(s.start(R"(
[[events]]
group = "Flood"
columns = [{ name = "n", type = "integer" }]
command = ["seq", ")" + std::to_string(lines) +
                        R"("]
restart = "never"
queue = 256
)"));
    s.agent.pauseReading(true);
    // Once the socket buffers and the queue are full the command's writes block.
    waitForBlockedWriter(s.pid());
    long last = residentKib(s.pid());
    ASSERT_GT(last, 0);
#if !CPCI_TEST_SANITIZED
    // Everything unsent would take far more than this: 600,000 rows are 4 MB of text alone.
    // (Under a sanitizer the shadow memory and the quarantine of freed blocks make the
    // resident size say nothing about the queue; queue_full below still shows it was held.)
    EXPECT_LT(last, 16 * 1024) << "KiB resident while the agent does not read";
#endif
    // With restart = "never" this text appears as soon as the command ends. Its absence shows that
    // seq is still alive and blocked, and so that the low memory use is not just the calm after
    // the output was finished or thrown away.
    EXPECT_EQ(countOf(s.trace(), "is not restarted"), 0u) << "the command is held, not ended";
    s.agent.pauseReading(false);
    long n = 0;
    ProviderMessage m;
    // Row n must hold n + 1, so a lost, repeated or swapped line fails at the first place where it
    // shows. If the events merely stop early, the count after the loop catches it.
    while (n < lines && s.nextAny(&m)) {
        ASSERT_EQ(m.kind, ProviderMessage::Event);
        ASSERT_EQ(m.rows.at(0).at(0), std::to_string(n + 1));
        ++n;
    }
    EXPECT_EQ(n, lines);
    auto h = health(s);
    EXPECT_GE(std::stol(h["Flood"]["queue_full"]), 1);
    EXPECT_EQ(h["Flood"]["rows"], std::to_string(lines));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A command that writes a line without end: the program holds at most max_line of it, drops it
// once it goes over, and reads the next line as usual.
TEST(ExecEvents, AnEndlessLineIsDroppedWithinMaxLine) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[events]]
group = "Endless"
columns = [{ name = "n", type = "integer" }, "text"]
restart = "never"
shell = "head -c 67108864 /dev/zero | tr '\\000' x; echo; echo 1 ok"
)"));
    ProviderMessage m;
    ASSERT_TRUE(s.nextAny(&m));
    ASSERT_EQ(m.kind, ProviderMessage::Event);
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"1", "ok"}}));
    long peakKib = -1;
    std::istringstream status(readFile("/proc/" + std::to_string(s.pid()) + "/status"));
    for (std::string l; std::getline(status, l);) {
        if (l.compare(0, 6, "VmHWM:") == 0) peakKib = atol(l.c_str() + 6);
    }
    EXPECT_GT(peakKib, 0);
    EXPECT_LT(peakKib, 48 * 1024) << "the 64 MiB line was held";
    ASSERT_TRUE(waitFor([&] { return s.trace().find("is not restarted") != std::string::npos; }));
    EXPECT_NE(
        s.trace().find("source Endless: dropped line 1: longer than max_line (1048576 bytes)"),
        std::string::npos)
        << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecEvents, ACrashingSourceIsRestartedWithGrowingDelaysAndOneErrorEventPerStreak) {
    Session s;
    writeFile(s.dir.file("crash.sh"), R"(#!/bin/sh
d=$(dirname "$0")
echo run >> "$d/runs"
if [ -e "$d/ok" ]; then echo "fine"; exit 0; fi
echo "boom from the source" >&2
exit 3
)");
    ASSERT_TRUE(s.start(R"(
[[events]]
group = "Crash"
columns = ["v"]
command = ["/bin/sh", "@DIR@/crash.sh"]
backoff = 0.05
backoff_max = 0.4
)"));
    ASSERT_TRUE(waitFor([&] { return delaysOf(s.trace(), "Crash").size() >= 6; }));
    std::vector<long> d = delaysOf(s.trace(), "Crash");
    EXPECT_EQ(std::vector<long>(d.begin(), d.begin() + 6),
              (std::vector<long>{50, 100, 200, 400, 400, 400}));
    EXPECT_NE(s.trace().find("source Crash: stderr: boom from the source"), std::string::npos);

    std::vector<ProviderMessage> got;
    auto h = health(s, "cpci_exec", &got);
    EXPECT_TRUE(h["Crash"]["state"] == "backing-off" || h["Crash"]["state"] == "running")
        << h["Crash"]["state"];
    EXPECT_GE(std::stoi(h["Crash"]["failures"]), 6);
    EXPECT_NE(h["Crash"]["last_error"].find("exited with status 3"), std::string::npos);

    // A clean run ends the streak; the next failure opens a new one with its own error event.
    writeFile(s.dir.file("ok"), "");
    ASSERT_TRUE(
        waitFor([&] { return countOf(s.trace(), "Crash: its command exited with status 0") > 0; }));
    unlink(s.dir.file("ok").c_str());
    size_t runs = lineCount(s.dir.file("runs"));
    ASSERT_TRUE(waitFor([&] { return lineCount(s.dir.file("runs")) >= runs + 3; }));

    ProviderMessage m;
    std::string id = s.collect("cpci_exec");
    ASSERT_TRUE(answerOf(s, id, &m, &got));
    size_t errors = 0, fine = 0;
    for (const ProviderMessage& e : got) {
        if (e.kind == ProviderMessage::EventError) {
            ++errors;
            EXPECT_EQ(e.group, "Crash");
            EXPECT_EQ(e.code, 3);
        } else if (!e.rows.empty() &&
                   cpci_agent::rowTexts(e.rows)[0] == std::vector<std::string>{"fine"}) {
            ++fine;
        }
    }
    EXPECT_EQ(errors, 2u) << "one per streak, not one per try";
    EXPECT_GE(fine, 1u);
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// The shared script notes each run in the file given as its first argument and exits with the
// status given as its second, so the three sources differ only in policy and outcome.
TEST(ExecEvents, RestartNeverAndOnFailureEndAsTheySay) {
    Session s;
    writeFile(s.dir.file("count.sh"), "#!/bin/sh\necho run >> \"$1\"\necho \"one\"\nexit \"$2\"\n");
    ASSERT_TRUE(s.start(R"(
[[events]]
group = "Never"
columns = ["v"]
command = ["/bin/sh", "@DIR@/count.sh", "@DIR@/never", "1"]
restart = "never"
backoff = 0.01

[[events]]
group = "OnFailureClean"
columns = ["v"]
command = ["/bin/sh", "@DIR@/count.sh", "@DIR@/clean", "0"]
restart = "on-failure"
backoff = 0.01

[[events]]
group = "OnFailureBad"
columns = ["v"]
command = ["/bin/sh", "@DIR@/count.sh", "@DIR@/bad", "1"]
restart = "on-failure"
backoff = 0.01
backoff_max = 0.01
)"));
    // The source that keeps failing serves as the clock: by its tenth run the other two, with the
    // same 10 ms delay, would have been started again if their policy allowed it. Its backoff_max
    // keeps the nine delays at 90 ms in total; doubling would make them 5110 ms.
    ASSERT_TRUE(waitFor([&] { return lineCount(s.dir.file("bad")) >= 10; }));
    auto h = health(s);
    EXPECT_EQ(lineCount(s.dir.file("never")), 1u);
    EXPECT_EQ(lineCount(s.dir.file("clean")), 1u);
    // No restart follows in either case, but the state still reflects the last exit: status 1
    // leaves "failing", status 0 leaves "ok".
    EXPECT_EQ(h["Never"]["state"], "failing");
    EXPECT_EQ(h["Never"]["runs"], "1");
    EXPECT_EQ(h["OnFailureClean"]["state"], "ok");
    EXPECT_EQ(h["OnFailureClean"]["failures"], "0");
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// An event source whose command forks a sleeper and a member that ignores SIGTERM; each way of
// stopping the program must leave nothing of its process group.
TEST(ExecEvents, NoProcessOfASourceOutlivesTheProgram) {
    // Each way of stopping gets a session of its own, because the program is gone after the first.
    // SCOPED_TRACE names the way in a failure message.
    for (const char* way : {"shutdown", "SIGTERM", "SIGINT", "lost connection"}) {
        SCOPED_TRACE(way);
        Session s;
        writeFile(s.dir.file("tree.sh"), R"(#!/bin/sh
sleep 1000 &
sh -c 'trap "" TERM; while :; do sleep 1; done' &
echo $$ > "$(dirname "$0")/pgid"
while :; do echo tick; sleep 0.1; done
)");
        ASSERT_TRUE(s.start(R"(
[[table]]
group = "T"
columns = ["v"]
command = ["echo", "x"]

[[events]]
group = "Tree"
columns = ["v"]
command = ["/bin/sh", "@DIR@/tree.sh"]
grace = 0.3
)"));
        ASSERT_TRUE(waitFor([&] { return !readFile(s.dir.file("pgid")).empty(); }));
        pid_t group = (pid_t)std::stol(readFile(s.dir.file("pgid")));
        ASSERT_TRUE(waitFor([&] { return membersOf(group).size() >= 3; }));
        std::string w = way;
        if (w == "shutdown")
            s.agent.send(cpci_agent::encodeShutdown());
        else if (w == "SIGTERM")
            kill(s.pid(), SIGTERM);
        else if (w == "SIGINT")
            kill(s.pid(), SIGINT);
        else
            s.agent.closeConnection();
        int st = s.waitExit();
        ASSERT_TRUE(WIFEXITED(st)) << st;
        // A lost agent is no shutdown: the status asks for a restart.
        EXPECT_EQ(WEXITSTATUS(st), w == "lost connection" ? 1 : 0);
        EXPECT_EQ(membersOf(group), std::vector<pid_t>{});
    }
}

TEST(ExecEvents, HealthTableAndStatusAgreeWithWhatHappened) {
    Session s;
    // Succeeds until the file "broken" appears, so the table first gains a good result and then
    // fails.
    writeFile(s.dir.file("flaky.sh"),
              "#!/bin/sh\nif [ -e \"$(dirname \"$0\")/broken\" ]; then exit 1; fi\necho good\n");
    ASSERT_TRUE(s.start(R"(
[exec]
health_group = "exec_health"
status_file = "@DIR@/status"

[[table]]
group = "Failing"
columns = ["v"]
command = ["/bin/sh", "-c", "echo bad >&2; exit 2"]

[[table]]
group = "Stale"
columns = ["v"]
command = ["/bin/sh", "@DIR@/flaky.sh"]
max_age = 3600

[[table]]
group = "Good"
columns = ["v"]
command = ["echo", "1"]

[[events]]
group = "Down"
columns = ["v"]
command = ["/bin/sh", "-c", "exit 4"]
backoff = 600
backoff_max = 600
)"));
    ProviderMessage m;
    ASSERT_TRUE(answerOf(s, s.collect("Failing"), &m));
    EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
    // The order matters: this good run has to come before "broken" is written, because without an
    // earlier result there would be nothing stale to serve.
    ASSERT_TRUE(answerOf(s, s.collect("Stale"), &m));
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);
    writeFile(s.dir.file("broken"), "");
    ASSERT_TRUE(answerOf(s, s.collect("Stale"), &m));
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);  // the last good result
    ASSERT_TRUE(answerOf(s, s.collect("Good"), &m));
    // Once the delay is traced, the source has failed once and waits 600 s, so it stays in
    // "backing-off" with one failure for the rest of the test.
    ASSERT_TRUE(waitFor([&] { return !delaysOf(s.trace(), "Down").empty(); }));

    auto h = health(s, "exec_health");
    EXPECT_EQ(h["Failing"]["state"], "failing");
    EXPECT_EQ(h["Failing"]["exit"], "exited with status 2");
    EXPECT_NE(h["Failing"]["last_error"].find("bad"), std::string::npos);
    // This table never had a good result, so it has no age. The stale one has an age, and its row
    // count is still 1 from the good run although the failed run printed nothing.
    EXPECT_EQ(h["Failing"]["age_s"], "");
    EXPECT_EQ(h["Stale"]["state"], "stale");
    EXPECT_EQ(h["Stale"]["runs"], "2");
    EXPECT_EQ(h["Stale"]["failures"], "1");
    EXPECT_EQ(h["Stale"]["rows"], "1");
    EXPECT_NE(h["Stale"]["age_s"], "");
    EXPECT_EQ(h["Good"]["state"], "ok");
    EXPECT_EQ(h["Down"]["state"], "backing-off");
    EXPECT_EQ(h["Down"]["kind"], "events");
    EXPECT_EQ(h["Down"]["failures"], "1");

    // --status shows the same, once the next status write has happened.
    std::pair<std::string, int> st;
    ASSERT_TRUE(waitFor([&] {
        st = status(s);
        return statusRow(st.first, "Stale").size() > 3 &&
               statusRow(st.first, "Stale")[3] == "stale";
    })) << st.first;
    EXPECT_EQ(st.second, 0) << st.first;
    // The time of writing in the table's form (ISO 8601, UTC), and its age read back from it.
    EXPECT_TRUE(std::regex_search(
        st.first,
        std::regex("^cpci-exec pid [0-9]+, written 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:"
                   "[0-5][0-9]:[0-6][0-9]Z\n")))
        << st.first;
    EXPECT_TRUE(std::regex_search(st.first, std::regex("\\(written [0-2] s ago\\)\n$")))
        << st.first;
    for (const char* source : {"Failing", "Stale", "Good", "Down"}) {
        std::vector<std::string> row = statusRow(st.first, source);
        ASSERT_GE(row.size(), 4u) << source << "\n" << st.first;
        EXPECT_EQ(row[3], h[source]["state"]) << source;
        EXPECT_EQ(row[2], h[source]["kind"]) << source;
    }
    struct stat fileInfo;
    ASSERT_EQ(stat(s.dir.file("status").c_str(), &fileInfo), 0);
    EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
    EXPECT_EQ(fileInfo.st_uid, geteuid());

    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
    // A clean stop removes the status file, and --status then reports its absence with exit status
    // 5 instead of printing the last known state.
    EXPECT_FALSE(exists(s.dir.file("status")));
    EXPECT_EQ(status(s).second, 5);
}

// --- Reloads --------------------------------------------------------------------------------

const char kReloadBase[] = R"(
[[table]]
group = "A"
columns = ["v"]
command = ["echo", "@A@"]

[[events]]
group = "Keep"
columns = ["v"]
shell = "echo $$ > @DIR@/keep.pid; exec sleep 1000"

[[events]]
group = "Change"
columns = ["v"]
shell = "echo $$ > @DIR@/change.pid; exec sleep @SLEEP@"
)";

std::string reloadConfig(const std::string& a, const std::string& sleep,
                         const std::string& extra = "") {
    // The two marks are 3 and 7 characters long and occur once each in the base text. @DIR@ is
    // left in place for the session to fill in, and extra is appended unchanged after the final
    // newline.
    std::string t = kReloadBase;
    t.replace(t.find("@A@"), 3, a);
    t.replace(t.find("@SLEEP@"), 7, sleep);
    return t + extra;
}

std::string answerValue(Session& s, const std::string& group) {
    ProviderMessage m;
    if (!answerOf(s, s.collect(group), &m) || m.rows.empty() || m.rows[0].empty()) return "?";
    return m.rows[0][0].value_or("");
}

// Applied and refused reloads both count as finished, and *seen holds how many the caller already
// knows of. With *seen at 0, the wait ends when the trace holds one of either kind, and *seen then
// becomes 1 for the next call. A failed wait ends only this function, not the test that called it.
void reloadAndWait(Session& s, size_t* seen) {
    kill(s.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        std::string t = s.trace();
        return countOf(t, "reload: configuration read again") + countOf(t, "reload refused") >
               *seen;
    })) << s.trace();
    std::string t = s.trace();
    *seen = countOf(t, "reload: configuration read again") + countOf(t, "reload refused");
}

TEST(ExecReload, AValidChangeIsAppliedAndOnlyChangedEventSourcesRestart) {
    Session s;
    ASSERT_TRUE(s.start(reloadConfig("one", "1000")));
    // Both sources must have written their pids before the reload, or there would be nothing to
    // compare with. Their shells use exec, so the recorded pid is that of the running sleep.
    ASSERT_TRUE(waitFor([&] {
        return !readFile(s.dir.file("keep.pid")).empty() &&
               !readFile(s.dir.file("change.pid")).empty();
    }));
    std::string keep = readFile(s.dir.file("keep.pid")),
                change = readFile(s.dir.file("change.pid"));
    EXPECT_EQ(answerValue(s, "A"), "one");

    // The text of "A" and the sleep of "Change" differ from the first configuration while "Keep"
    // is the same, hence one table changed and one event source restarted.
    s.writeConfig(reloadConfig("two", "1001"));
    size_t seen = 0;
    reloadAndWait(s, &seen);
    EXPECT_NE(s.trace().find("1 table(s) changed, 1 event source(s) restarted"), std::string::npos)
        << s.trace();
    EXPECT_EQ(answerValue(s, "A"), "two");
    // The shell empties the file before writing the new pid, so an empty read means "not yet" and
    // must not be taken for a change.
    ASSERT_TRUE(waitFor([&] {
        std::string p = readFile(s.dir.file("change.pid"));
        return !p.empty() && p != change;
    }));
    EXPECT_EQ(readFile(s.dir.file("keep.pid")), keep);
    EXPECT_TRUE(alive((pid_t)std::stol(keep)));
    EXPECT_FALSE(alive((pid_t)std::stol(change)));
    EXPECT_EQ(membersOf((pid_t)std::stol(change)), std::vector<pid_t>{});
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecReload, RefusedReloadsApplyNothing) {
    struct Case {
        const char* what;
        std::string config;
        const char* trace;  // @FILE@:@LINE@ stand for the file and the line of `at`
        const char* at;
    };
    // Except for the broken syntax and the unknown key, the files are valid but alter what was
    // registered: groups, columns or the health table. The syntax error is reported at column 9,
    // just past the eight characters of "[[table]". The replaced text is 15 characters long, and
    // its first match is the column list of table A.
    const std::vector<Case> cases = {
        {"not TOML", reloadConfig("two", "1000") + "\n[[table]\n",
         "reload refused: @FILE@:@LINE@:9: ", "[[table]\n"},
        {"unknown key", reloadConfig("two", "1000") + "\n[exec]\nworkerz = 3\n",
         "reload refused: @FILE@:@LINE@:1: unknown key \"workerz\"", "workerz"},
        {"a group added",
         reloadConfig("two", "1000",
                      "\n[[table]]\ngroup = \"B\"\ncolumns = [\"v\"]\ncommand = [\"true\"]\n"),
         "now: table B v1: v); a restart is needed", ""},
        {"a column renamed",
         reloadConfig("two", "1000", "")
             .replace(reloadConfig("two", "1000", "").find("columns = [\"v\"]"), 15,
                      "columns = [\"w\"]"),
         "a restart is needed", ""},
        {"the health table off", "[exec]\nhealth_group = \"\"\n" + reloadConfig("two", "1000"),
         "was: health cpci_exec", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        ASSERT_TRUE(s.start(reloadConfig("one", "1000")));
        ASSERT_TRUE(waitFor([&] { return !readFile(s.dir.file("change.pid")).empty(); }));
        std::string change = readFile(s.dir.file("change.pid"));
        s.writeConfig(c.config);
        size_t seen = 0;
        reloadAndWait(s, &seen);
        std::string expected = c.trace;
        if (expected.find("@FILE@") != std::string::npos)
            expected.replace(expected.find("@FILE@"), 6, s.configFile());
        if (expected.find("@LINE@") != std::string::npos) {
            size_t at = c.config.find(c.at);
            size_t line = 1 + std::count(c.config.begin(), c.config.begin() + at, '\n');
            expected.replace(expected.find("@LINE@"), 6, std::to_string(line));
        }
        std::string t = s.trace();
        EXPECT_NE(t.find(expected), std::string::npos) << t;
        EXPECT_EQ(countOf(t, "reload refused"), 1u);
        EXPECT_NE(t.find("the running configuration stays in force"), std::string::npos);
        EXPECT_EQ(answerValue(s, "A"), "one");  // the changed command was not applied
        // The same pid means the event source was not even restarted. The health table must answer
        // as well, also in the case whose refused file turned it off.
        EXPECT_EQ(readFile(s.dir.file("change.pid")), change);
        EXPECT_FALSE(health(s).empty());
        EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
    }
}

TEST(ExecReload, ASighupStormLeavesTheProgramServingAndUnchangedSourcesRunning) {
    Session s;
    ASSERT_TRUE(s.start(reloadConfig("one", "1000")));
    ASSERT_TRUE(waitFor([&] { return !readFile(s.dir.file("keep.pid")).empty(); }));
    std::string keep = readFile(s.dir.file("keep.pid"));
    for (int round = 0; round < 5; ++round) {
        // Signals of one kind that are already pending merge, so 1000 of them give an unknown
        // number of reloads. The test therefore asks for at least one and checks between the
        // bursts that requests are still answered.
        for (int i = 0; i < 200; ++i) kill(s.pid(), SIGHUP);
        EXPECT_EQ(answerValue(s, "A"), "one");
    }
    EXPECT_TRUE(
        waitFor([&] { return countOf(s.trace(), "reload: configuration read again") > 0; }));
    // The file never changed, so every finished reload has to report zero of both. Equal counts
    // mean that no summary line names any other numbers.
    EXPECT_EQ(countOf(s.trace(), "event source(s) restarted"),
              countOf(s.trace(), "0 table(s) changed, 0 event source(s) restarted"));
    EXPECT_EQ(readFile(s.dir.file("keep.pid")), keep);
    EXPECT_TRUE(alive((pid_t)std::stol(keep)));
    EXPECT_TRUE(alive(s.pid()));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// 50 tables behind a long cache: a reload that changes one of them runs that one again and
// answers the other 49 from their caches.
TEST(ExecReload, FiftySourcesKeepTheirCachesAcrossAReloadThatChangesOne) {
    Session s;
    // Each table appends to its own count file when its command runs, which makes a cache hit
    // visible as a missing line. Passing -1 matches no index and gives the unchanged set.
    auto config = [](int changed) {
        std::string t;
        for (int i = 0; i < 50; ++i) {
            t += "[[table]]\ngroup = \"T" + std::to_string(i) +
                 "\"\ncolumns = [\"v\"]\nttl = 3600\nshell = \"echo run >> @DIR@/count" +
                 std::to_string(i) + "; echo " + std::to_string(i) +
                 (i == changed ? " changed" : "") + "\"\n\n";
        }
        return t;
    };
    ASSERT_TRUE(s.start(config(-1)));
    // Fills all the caches: every count file now has one line, and with a ttl of 3600 s none
    // expires during the test.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(answerValue(s, "T" + std::to_string(i)), std::to_string(i));
    s.writeConfig(config(7));
    size_t seen = 0;
    reloadAndWait(s, &seen);
    EXPECT_NE(s.trace().find("1 table(s) changed"), std::string::npos) << s.trace();
    for (int i = 0; i < 50; ++i) {
        std::string v = answerValue(s, "T" + std::to_string(i));
        EXPECT_EQ(v, std::to_string(i) + (i == 7 ? " changed" : "")) << i;
        // Table 7 has two lines, one from before the reload and one from its new command. A second
        // line anywhere else would mean that the reload dropped the cache of an unchanged table.
        EXPECT_EQ(lineCount(s.dir.file("count" + std::to_string(i))), i == 7 ? 2u : 1u) << i;
    }
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

}  // namespace
}  // namespace exec_test
