// cpci-exec end to end with the test agent: filter values, time limits, caching and coalescing,
// a slow table beside a fast one, tasks, and the stop.
#include <gtest/gtest.h>

#include "exec_session.h"

namespace exec_test {
namespace {

using cpci_agent::ProviderMessage;

// A script that records how it was called: the number of arguments, each argument, and the
// filter variable V, each in a file of its own.
const char kRecorder[] = R"(#!/bin/sh
d=$(dirname "$0")
printf '%s' "$#" > "$d/argc"
printf '%s' "$1" > "$d/arg1"
printf '%s' "$2" > "$d/arg2"
printf '%s' "$CPCI_FILTER_V" > "$d/env"
echo ok
)";

TEST(ExecE2E, HostileFilterValuesArriveAsOneUnchangedArgumentAndRunNothing) {
    Session s;
    writeFile(s.dir.file("rec.sh"), kRecorder);
    writeFile(s.dir.file("mark.sh"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/dash-ran\"\necho ok\n");
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Rec"
columns = ["r"]
command = ["/bin/sh", "@DIR@/rec.sh", "{V}", "--v={V}"]

[[table]]
group = "Dash"
columns = ["r"]
command = ["/bin/sh", "@DIR@/mark.sh", "{V}"]
no_leading_dash = ["V"]
)"));
    std::string pwned = s.dir.file("pwned");
    const std::vector<std::string> values = {"a b",
                                             "$(touch " + pwned + ")",
                                             "`touch " + pwned + "`",
                                             "x; touch " + pwned,
                                             "x && touch " + pwned,
                                             "line1\nline2",
                                             "'\"",
                                             "{V}",
                                             "*",
                                             "",
                                             "-rf --help",
                                             "tab\there",
                                             "| touch " + pwned,
                                             "\\",
                                             "&lt;&amp;<>"};
    for (const std::string& v : values) {
        s.startNotice("Rec", {{"V", v}});
        std::string id = s.collect("Rec");
        ProviderMessage m;
        ASSERT_TRUE(s.next(&m));
        ASSERT_EQ(m.kind, ProviderMessage::DataResponse) << v;
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(readFile(s.dir.file("argc")), "2") << v;
        EXPECT_EQ(readFile(s.dir.file("arg1")), v);
        EXPECT_EQ(readFile(s.dir.file("arg2")), "--v=" + v);
        EXPECT_EQ(readFile(s.dir.file("env")), v);
    }
    EXPECT_FALSE(exists(pwned));

    s.startNotice("Dash", {{"V", "-rf"}});
    s.collect("Dash");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(m.code, 6);
    EXPECT_FALSE(exists(s.dir.file("dash-ran")));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

struct Stubborn {
    const char* name;
    const char* shell;  // writes the pid of a member that must be gone to @DIR@/member
};

class ExecTimeLimit : public ::testing::TestWithParam<Stubborn> {};

TEST_P(ExecTimeLimit, StopsTheGroupAnswersTheErrorAndServesTheNext) {
    Session s;
    ASSERT_TRUE(s.start(std::string(R"(
[exec]
workers = 2
[[table]]
group = "Slow"
columns = ["r"]
timeout = 0.5
grace = 0.3
shell = ")") + GetParam().shell +
                        R"("
[[table]]
group = "Quick"
columns = ["r"]
command = ["echo", "quick"]
)"));
    // The limit must stop a shell that got as far as starting its member; on a loaded machine
    // it may not in 0.5 s, and then the table is asked again.
    ProviderMessage m;
    for (int attempt = 0; attempt < 10 && readFile(s.dir.file("member")).empty(); ++attempt) {
        s.collect("Slow");
        ASSERT_TRUE(s.next(&m));
        EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
        EXPECT_EQ(m.code, 1);
    }
    pid_t member = atoi(readFile(s.dir.file("member")).c_str());
    ASSERT_GT(member, 0);
    EXPECT_TRUE(waitFor([&] { return !alive(member); }));
    for (const auto& [pid, state] : childrenOf(s.pid())) EXPECT_NE(state, 'Z') << "zombie " << pid;

    s.collect("Quick");
    ASSERT_TRUE(s.next(&m));
    ASSERT_EQ(m.kind, ProviderMessage::DataResponse);
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"quick"}}));
    s.collect("Slow");  // served again, not stuck
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(m.code, 1);
    EXPECT_NE(s.trace().find("source Slow: timed out"), std::string::npos) << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExecTimeLimit,
    ::testing::Values(Stubborn{"forked_sleeper", "sleep 300 & echo $! > @DIR@/member; sleep 300"},
                      Stubborn{"ignores_term",
                               "trap '' TERM; sleep 300 & echo $! > @DIR@/member; wait; wait"}),
    [](const ::testing::TestParamInfo<Stubborn>& p) { return std::string(p.param.name); });

// A parent that left SIGCHLD ignored would have the kernel reap every command before its
// status can be read: the program starts with the disposition it needs, and the command's exit
// status still decides the answer.
TEST(ExecE2E, InheritedIgnoredChildSignalStillGivesExitStatuses) {
    Session s;
    s.ignoreChildSignal = true;
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Good"
columns = ["r"]
command = ["/bin/echo", "row"]

[[table]]
group = "Bad"
columns = ["r"]
shell = "echo row; exit 3"
)"));
    std::string good = s.collect("Good");
    std::string bad = s.collect("Bad");
    auto answers = s.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[good].kind, ProviderMessage::DataResponse);
    EXPECT_EQ(cpci_agent::rowTexts(answers[good].rows),
              (std::vector<std::vector<std::string>>{{"row"}}));
    EXPECT_EQ(answers[bad].kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(answers[bad].code, 3);  // a non-zero exit, not a lost status
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, ConcurrentRequestsShareOneRun) {
    Session s;
    // The run waits for a release file, so every request arrives while it is under way.
    ASSERT_TRUE(s.start(R"(
[exec]
workers = 2
[[table]]
group = "Once"
columns = ["r"]
shell = "echo run >> @DIR@/runs; while [ ! -e @DIR@/release ]; do sleep 0.02; done; echo row"
)"));
    std::vector<std::string> ids;
    ids.push_back(s.collect("Once"));
    ASSERT_TRUE(waitFor([&] { return lineCount(s.dir.file("runs")) == 1; }));
    for (int i = 0; i < 7; ++i) ids.push_back(s.collect("Once"));
    // The release comes only after the program read every request: a task answered after them
    // proves it (the request loop handles messages in order).
    s.task("unknown-task");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(m.kind, ProviderMessage::TaskResponse);
    writeFile(s.dir.file("release"), "");
    auto answers = s.answers(ids.size());
    ASSERT_EQ(answers.size(), ids.size());
    for (const std::string& id : ids) {
        EXPECT_EQ(answers[id].kind, ProviderMessage::DataResponse) << id;
        EXPECT_EQ(cpci_agent::rowTexts(answers[id].rows),
                  (std::vector<std::vector<std::string>>{{"row"}}));
    }
    EXPECT_EQ(lineCount(s.dir.file("runs")), 1u);
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, SlowTableDoesNotDelayAnother) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[exec]
workers = 2
[[table]]
group = "Slow"
columns = ["r"]
max_running = 1
shell = "mkdir @DIR@/running || echo overlap >> @DIR@/overlaps; while [ ! -e @DIR@/release ]; do sleep 0.02; done; rmdir @DIR@/running; echo slow-$CPCI_FILTER_K"
[[table]]
group = "Fast"
columns = ["r"]
command = ["echo", "fast"]
)"));
    // More slow requests than workers, each with its own filter items: one runs, the others
    // wait in the queue without a worker.
    std::vector<std::string> slow;
    for (int k = 0; k < 4; ++k) {
        s.startNotice("Slow", {{"K", std::to_string(k)}});
        slow.push_back(s.collect("Slow"));
    }
    for (int i = 0; i < 3; ++i) {
        std::string id = s.collect("Fast");
        ProviderMessage m;
        ASSERT_TRUE(s.next(&m));
        EXPECT_EQ(m.id, id) << "a slow answer came first";
        EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"fast"}}));
    }
    writeFile(s.dir.file("release"), "");
    auto answers = s.answers(slow.size());
    ASSERT_EQ(answers.size(), slow.size());
    for (size_t k = 0; k < slow.size(); ++k)
        EXPECT_EQ(cpci_agent::rowTexts(answers[slow[k]].rows),
                  (std::vector<std::vector<std::string>>{{"slow-" + std::to_string(k)}}));
    EXPECT_FALSE(exists(s.dir.file("overlaps"))) << "two runs of a table with max_running = 1";
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// With the default settings (4 workers, 8 commands at once), four slow tables running at once
// leave a thread for a fifth: its answer does not wait for them.
TEST(ExecE2E, SlowTablesWithTheDefaultsDoNotDelayAnother) {
    Session s;
    std::string config;
    for (int k = 0; k < 5; ++k)
        config += "[[table]]\ngroup = \"Slow" + std::to_string(k) +
                  "\"\ncolumns = [\"r\"]\nshell = \"echo x >> @DIR@/started; while [ ! -e "
                  "@DIR@/release ]; do sleep 0.02; done; echo slow\"\n";
    config += "[[table]]\ngroup = \"Fast\"\ncolumns = [\"r\"]\ncommand = [\"echo\", \"fast\"]\n";
    ASSERT_TRUE(s.start(config));
    std::vector<std::string> slow;
    for (int k = 0; k < 5; ++k) slow.push_back(s.collect("Slow" + std::to_string(k)));
    ASSERT_TRUE(waitFor([&] { return lineCount(s.dir.file("started")) >= 5; }))
        << "five slow tables did not all start";
    std::string fast = s.collect("Fast");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m, 10000)) << "the fast table waited for the slow ones";
    EXPECT_EQ(m.id, fast);
    writeFile(s.dir.file("release"), "");
    EXPECT_EQ(s.answers(slow.size()).size(), slow.size());
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, GlobalLimitHoldsAcrossTables) {
    Session s;
    const std::string body =
        "mkdir @DIR@/running || echo overlap >> @DIR@/overlaps; echo x >> @DIR@/started; "
        "while [ ! -e @DIR@/release ]; do sleep 0.02; done; rmdir @DIR@/running; echo done";
    ASSERT_TRUE(
        s.start("[exec]\nworkers = 3\nmax_running = 1\n"
                "[[table]]\ngroup = \"A\"\ncolumns = [\"r\"]\nshell = \"" +
                body +
                "\"\n"
                "[[table]]\ngroup = \"B\"\ncolumns = [\"r\"]\nshell = \"" +
                body + "\"\n"));
    std::string a = s.collect("A"), b = s.collect("B");
    ASSERT_TRUE(waitFor([&] { return lineCount(s.dir.file("started")) >= 1; }));
    s.task("unknown");  // answered after both requests were read
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(lineCount(s.dir.file("started")), 1u) << "the second table started beyond the limit";
    writeFile(s.dir.file("release"), "");
    auto answers = s.answers(2);
    EXPECT_EQ(cpci_agent::rowTexts(answers[a].rows),
              (std::vector<std::vector<std::string>>{{"done"}}));
    EXPECT_EQ(cpci_agent::rowTexts(answers[b].rows),
              (std::vector<std::vector<std::string>>{{"done"}}));
    EXPECT_EQ(lineCount(s.dir.file("started")), 2u);
    EXPECT_FALSE(exists(s.dir.file("overlaps")));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, CacheStaleServingAndTheEmptyRun) {
    Session s;
    // The command's behaviour follows the file mode: rows, an empty output, or a failure.
    writeFile(s.dir.file("mode"), "good");
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Stale"
columns = ["r"]
max_age = 3600
shell = "echo run >> @DIR@/runs; m=$(cat @DIR@/mode); [ $m = fail ] && { echo broken >&2; echo twice >&2; exit 1; }; [ $m = good ] && echo v-$(wc -l < @DIR@/runs); exit 0"
[[table]]
group = "Cached"
columns = ["r"]
ttl = 3600
shell = "echo run >> @DIR@/cached; echo c-$CPCI_FILTER_K"
[[table]]
group = "Strict"
columns = ["r"]
command = ["false"]
)"));
    auto rowOf = [&](const std::string& group) {
        s.collect(group);
        ProviderMessage m;
        EXPECT_TRUE(s.next(&m));
        if (m.kind == ProviderMessage::ErrorResponse) return "error " + std::to_string(m.code);
        return m.rows.empty() ? std::string("no rows") : m.rows[0][0].value_or("");
    };
    EXPECT_EQ(rowOf("Stale"), "v-1");
    writeFile(s.dir.file("mode"), "empty");
    EXPECT_EQ(rowOf("Stale"), "v-1");  // the empty run kept the last good result
    writeFile(s.dir.file("mode"), "fail");
    EXPECT_EQ(rowOf("Stale"), "v-1");  // served stale while the refresh fails
    writeFile(s.dir.file("mode"), "good");
    EXPECT_EQ(rowOf("Stale"), "v-4");
    EXPECT_EQ(lineCount(s.dir.file("runs")), 4u);

    s.startNotice("Cached", {{"K", "a"}});
    EXPECT_EQ(rowOf("Cached"), "c-a");
    EXPECT_EQ(rowOf("Cached"), "c-a");
    s.startNotice("Cached", {{"K", "b"}});
    EXPECT_EQ(rowOf("Cached"), "c-b");
    s.startNotice("Cached", {{"K", "a"}});
    EXPECT_EQ(rowOf("Cached"), "c-a");
    EXPECT_EQ(lineCount(s.dir.file("cached")), 2u);  // one run per set of filter items

    EXPECT_EQ(rowOf("Strict"), "error 3");
    EXPECT_NE(s.trace().find("source Stale: exited with status 1; stderr: broken | twice"),
              std::string::npos)
        << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, TasksWithArgumentsOutputAndCodes) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[task]]
name = "echo"
command = ["printf", "%s|", "{1}", "{args}", "{user}"]
[[task]]
name = "fail"
shell = "echo out-$1; echo line2; exit 5"
max_lines = 1
[[task]]
name = "hang"
command = ["sleep", "300"]
timeout = 0.3
grace = 0.2
)"));
    auto run = [&](const std::string& cmd, const std::string& user = "") {
        s.task(cmd, user);
        ProviderMessage m;
        EXPECT_TRUE(s.next(&m));
        EXPECT_EQ(m.kind, ProviderMessage::TaskResponse);
        return m;
    };
    ProviderMessage m = run("echo  one  'two three' four", "ops");
    EXPECT_EQ(m.code, 0);
    ASSERT_EQ(m.outputs.size(), 1u);
    EXPECT_EQ(m.outputs[0].value, "one|one|'two|three'|four|ops|");
    m = run("fail x");
    EXPECT_EQ(m.code, 5);
    ASSERT_EQ(m.outputs.size(), 1u);
    EXPECT_EQ(m.outputs[0].value, "out-x");
    EXPECT_EQ(run("hang").code, 124);
    EXPECT_EQ(run("nothing here").code, 127);
    EXPECT_EQ(run("").code, 127);
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A long output is answered while it is still being read, in parts; the answer must be the same
// as if it had been read whole: every row in order, the error of a failed run without any row,
// the drops counted, the full rows for requests that joined the run, and (with max_age) the last
// good result when the run fails after printing rows.
TEST(ExecE2E, LongOutputsAnswerAsIfReadWhole) {
    Session s;
    writeFile(s.dir.file("mode"), "good");
    const std::string rows = "awk 'BEGIN{for(i=FROM;i<=TO;i++) print \\\"P\\\" i, i}'";
    auto print = [&](const char* prefix, int from, int to) {
        std::string c = rows;
        c.replace(c.find("FROM"), 4, std::to_string(from));
        c.replace(c.find("TO"), 2, std::to_string(to));
        c.replace(c.find('P'), 1, prefix);
        return c;
    };
    ASSERT_TRUE(
        s.start(R"(
[exec]
workers = 2
[[table]]
group = "Long"
columns = ["name", "n"]
shell = ")" + print("r", 1, 20000) +
                R"("
[[table]]
group = "LongFails"
columns = ["name", "n"]
shell = ")" + print("r", 1, 20000) +
                R"(; exit 3"
[[table]]
group = "LongBad"
columns = ["name", "n"]
shell = ")" + print("r", 1, 9000) +
                R"(; echo bad; )" + print("r", 9001, 20000) +
                R"(; echo worse"
[[table]]
group = "LongJoined"
columns = ["name", "n"]
shell = ")" + print("r", 1, 10000) +
                R"(; touch @DIR@/half; while [ ! -e @DIR@/release ]; do sleep 0.02; done; )" +
                print("r", 10001, 20000) + R"("
[[table]]
group = "LongStale"
columns = ["name", "n"]
max_age = 3600
shell = "if [ $(cat @DIR@/mode) = good ]; then )" +
                print("r", 1, 20000) + R"(; else )" + print("s", 1, 20000) +
                R"(; exit 1; fi"
)"));
    std::vector<std::vector<std::string>> expected;
    for (int i = 1; i <= 20000; ++i)
        expected.push_back({"r" + std::to_string(i), std::to_string(i)});
    auto answerOf = [&](const std::string& group) {
        s.collect(group);
        ProviderMessage m;
        EXPECT_TRUE(s.next(&m)) << group;
        return m;
    };

    ProviderMessage m = answerOf("Long");
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), expected);

    m = answerOf("LongFails");
    EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(m.code, 3);
    EXPECT_TRUE(m.rows.empty());

    m = answerOf("LongBad");
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), expected);
    EXPECT_NE(s.trace().find("source LongBad: 2 line(s) of the output gave no row"),
              std::string::npos);
    EXPECT_NE(s.trace().find("source LongBad: dropped line 20002: 1 values, 2 columns"),
              std::string::npos)
        << s.trace();

    std::vector<std::string> ids{s.collect("LongJoined")};
    ASSERT_TRUE(waitFor([&] { return exists(s.dir.file("half")); }));
    for (int i = 0; i < 3; ++i) ids.push_back(s.collect("LongJoined"));
    s.task("unknown-task");  // answered after the program read the requests before it
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(m.kind, ProviderMessage::TaskResponse);
    writeFile(s.dir.file("release"), "");
    auto answers = s.answers(ids.size());
    ASSERT_EQ(answers.size(), ids.size());
    for (const std::string& id : ids)
        EXPECT_EQ(cpci_agent::rowTexts(answers[id].rows), expected) << id;

    EXPECT_EQ(cpci_agent::rowTexts(answerOf("LongStale").rows), expected);
    writeFile(s.dir.file("mode"), "fail");
    m = answerOf("LongStale");  // the failed run printed its rows, yet the last good ones go
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), expected);
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// Occurrences of `what` in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The bound of filter sets is least recently used: a set answered from the cache stays, the set
// that was neither run nor asked for longest goes.
TEST(ExecE2E, CacheBoundForgetsTheLeastRecentlyUsedSet) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "T"
columns = ["r"]
ttl = 600
max_filter_sets = 2
shell = "echo $CPCI_FILTER_K >> @DIR@/runs; echo $CPCI_FILTER_K"
)"));
    auto ask = [&](const std::string& k) {
        s.startNotice("T", {{"K", k}});
        std::string id = s.collect("T");
        ProviderMessage m;
        EXPECT_TRUE(s.next(&m));
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{k}}));
    };
    ask("a");
    ask("b");
    ask("a");  // from the cache: a is now the more recently used
    ask("c");  // one set too many: b goes
    ask("a");  // still kept
    EXPECT_EQ(readFile(s.dir.file("runs")), "a\nb\nc\n");
    ask("b");
    EXPECT_EQ(readFile(s.dir.file("runs")), "a\nb\nc\nb\n");
    EXPECT_EQ(occurrences(s.trace(), "(max_filter_sets)"), 1u) << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A run of the old definition still under way at a reload answers its own request, and is not
// what the next request gets within the ttl.
TEST(ExecE2E, ARunUnderWayAtAReloadIsNotCachedForTheNewDefinition) {
    Session s;
    const std::string table = R"(
[[table]]
group = "T"
columns = ["r"]
ttl = 600
shell = "touch @DIR@/started; while [ ! -e @DIR@/release ]; do sleep 0.02; done; echo $V"
)";
    ASSERT_TRUE(s.start(table + "env = { V = \"old\" }\n"));
    std::string first = s.collect("T");
    ASSERT_TRUE(waitFor([&] { return exists(s.dir.file("started")); }));
    s.writeConfig(table + "env = { V = \"new\" }\n");
    kill(s.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        return s.trace().find("reload: configuration read again: 1 table(s)") != std::string::npos;
    })) << s.trace();
    writeFile(s.dir.file("release"), "");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(m.id, first);
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"old"}}));
    s.collect("T");
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"new"}}));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A data request for an event source's group has no table to answer with: it gets error 10 at
// once, traced, and the program goes on.
TEST(ExecE2E, ADataRequestForAnEventGroupIsAnsweredWithItsError) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[events]]
group = "Ev"
name = "Log"
columns = ["r"]
shell = "exec sleep 600"
[[table]]
group = "T"
columns = ["r"]
command = ["echo", "t"]
)"));
    std::string id = s.collect("Ev");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m, 10000));
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(m.code, 10);
    EXPECT_NE(s.trace().find("source Log: a data request for the group of an event source"),
              std::string::npos)
        << s.trace();
    s.collect("T");
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"t"}}));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// A request runs with the items of the start notice it names, whatever other notices of its
// group are open; stopping one notice leaves the others.
TEST(ExecE2E, FilterItemsBelongToTheirStartNotice) {
    Session s;
    writeFile(s.dir.file("rec.sh"), kRecorder);
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Rec"
columns = ["r"]
command = ["/bin/sh", "@DIR@/rec.sh", "{V}"]
)"));
    std::string one = s.startNotice("Rec", {{"V", "one"}});
    std::string two = s.startNotice("Rec", {{"V", "two"}});
    ProviderMessage m;
    s.collectFor("Rec", one);
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(readFile(s.dir.file("arg1")), "one");
    EXPECT_EQ(readFile(s.dir.file("env")), "one");
    s.stopNotice("Rec", one);
    s.collectFor("Rec", two);
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(readFile(s.dir.file("arg1")), "two");
    EXPECT_EQ(readFile(s.dir.file("env")), "two");
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// Item names reach a command in one form (capitals, others as _): no_leading_dash holds
// whatever the case the agent sends, and two items of one name give the first one's value to
// both the placeholder and the variable.
TEST(ExecE2E, ItemNamesHaveOneFormForTheCommand) {
    Session s;
    writeFile(s.dir.file("rec.sh"), kRecorder);
    writeFile(s.dir.file("mark.sh"), "#!/bin/sh\ntouch \"$(dirname \"$0\")/dash-ran\"\necho ok\n");
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Rec"
columns = ["r"]
command = ["/bin/sh", "@DIR@/rec.sh", "{v}"]

[[table]]
group = "Dash"
columns = ["r"]
shell = "sh @DIR@/mark.sh \"$CPCI_FILTER_V\""
no_leading_dash = ["V"]
)"));
    ProviderMessage m;
    for (const char* name : {"v", "V"}) {
        s.startNotice("Dash", {{name, "--evil-option"}});
        s.collect("Dash");
        ASSERT_TRUE(s.next(&m));
        EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse) << name;
        EXPECT_EQ(m.code, 6) << name;
    }
    EXPECT_FALSE(exists(s.dir.file("dash-ran")));
    s.startNotice("Rec", {{"v", "first"}, {"V", "second"}});
    s.collect("Rec");
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(readFile(s.dir.file("arg1")), "first");
    EXPECT_EQ(readFile(s.dir.file("env")), "first");
    EXPECT_NE(s.trace().find("filter item(s) V dropped"), std::string::npos) << s.trace();
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// Items that cannot fit a command's environment are refused at their notice, traced once;
// every request of the notice gets error 6 without a run.
TEST(ExecE2E, AStartNoticeTooLargeForAnEnvironmentIsRefusedOnce) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "T"
columns = ["r"]
shell = "touch @DIR@/ran; echo ok"
)"));
    s.startNotice("T", {{"V", std::string(200 * 1024, 'x')}});
    for (int i = 0; i < 3; ++i) {
        s.collect("T");
        ProviderMessage m;
        ASSERT_TRUE(s.next(&m));
        EXPECT_EQ(m.kind, ProviderMessage::ErrorResponse);
        EXPECT_EQ(m.code, 6);
    }
    EXPECT_FALSE(exists(s.dir.file("ran")));
    EXPECT_EQ(occurrences(s.trace(), "refused: filter item V is"), 1u) << s.trace();
    s.startNotice("T", {{"V", "small"}});
    s.collect("T");
    ProviderMessage m;
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(cpci_agent::rowTexts(m.rows), (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

// SIGTERM while the agent reads nothing: sends block (there is no send timeout), yet the
// program stops its commands and ends within the longest grace and a second more.
TEST(ExecE2E, SigtermEndsTheProgramWhileTheAgentDoesNotRead) {
    Session s;
    // The program ends there with threads that it cannot join (one is blocked in a send): under
    // ThreadSanitizer that is a "thread leak" report, and the exit status would be its own.
    const char* tsan = getenv("TSAN_OPTIONS");
    std::string before = tsan != nullptr ? tsan : "";
    setenv("TSAN_OPTIONS", (before + (before.empty() ? "" : ":") + "report_thread_leaks=0").c_str(),
           1);
    bool started = s.start(R"(
[[events]]
group = "Flood"
columns = ["r"]
grace = 0.5
shell = "echo $$ > @DIR@/group; while :; do echo a-line-of-some-length-to-fill-the-socket; done"
)");
    if (tsan != nullptr)
        setenv("TSAN_OPTIONS", before.c_str(), 1);
    else
        unsetenv("TSAN_OPTIONS");
    ASSERT_TRUE(started);
    s.agent.pauseReading(true);
    ASSERT_TRUE(waitFor([&] { return !readFile(s.dir.file("group")).empty(); }));
    pid_t group = atoi(readFile(s.dir.file("group")).c_str());
    // Long enough for the socket's buffers to fill and the sender to block.
    std::this_thread::sleep_for(milliseconds(1500));
    kill(s.pid(), SIGTERM);
    int status = s.waitExit(6000);
    ASSERT_NE(status, -1) << "still running 6 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(waitFor([&] { return membersOf(group).empty(); }, 5000));
}

// Starts cpci-exec with `args` (after the program's name) and CP_PORT `port`; returns its pid.
pid_t startProgram(const std::vector<std::string>& args, int port, const std::string& trace) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CP_PORT", std::to_string(port).c_str(), 1);
        setenv("PXV_TRACE_FILE", trace.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>("cpci-exec")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CPCI_EXEC, argv.data());
        _exit(127);
    }
    return pid;
}

// The wait status of `pid` within `ms`, or -1 (the program is then killed).
int exitWithin(pid_t pid, int ms) {
    int status = -1;
    bool done = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (done) return status;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// SIGTERM while the agent cannot be reached (the connection's retries take about 30 s) ends the
// program at once.
TEST(ExecE2E, SigtermWhileConnectingEndsAtOnce) {
    TempDir dir;
    writeFile(dir.file("exec.toml"),
              "[[table]]\ngroup = \"T\"\ncolumns = [\"r\"]\ncommand = [\"echo\", \"x\"]\n");
    cpci_test::TestAgent gone;
    ASSERT_TRUE(gone.listening());
    int port = gone.port();
    gone.stopListening();
    pid_t pid = startProgram({"--config", dir.file("exec.toml")}, port, dir.file("trace.log"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor(
        [&] { return readFile(dir.file("trace.log")).find("retrying") != std::string::npos; },
        10000));
    kill(pid, SIGTERM);
    int status = exitWithin(pid, 3000);
    ASSERT_NE(status, -1) << "still connecting 3 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --test takes SIGINT and SIGTERM while its command runs: the command's group is stopped and
// the program ends by the signal.
TEST(ExecE2E, TestModeStopsItsCommandOnASignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        writeFile(dir.file("exec.toml"),
                  "[[table]]\ngroup = \"T\"\ncolumns = [\"r\"]\ntimeout = 300\ngrace = 0.5\n"
                  "shell = \"sleep 300 & echo $! > " +
                      dir.file("member") + "; wait\"\n");
        pid_t pid = startProgram({"--test", "T", "--config", dir.file("exec.toml")}, 1,
                                 dir.file("trace.log"));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitFor([&] { return !readFile(dir.file("member")).empty(); }));
        pid_t member = atoi(readFile(dir.file("member")).c_str());
        kill(pid, sig);
        int status = exitWithin(pid, 5000);
        ASSERT_NE(status, -1) << "signal " << sig << " did not end --test";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(waitFor([&] { return !alive(member); }, 5000));
    }
}

// Start notices that are never stopped do not grow the program without bound: beyond 4096 open
// ones the oldest is forgotten (traced once) and its requests run without items.
TEST(ExecE2E, OpenStartNoticesAreBounded) {
    Session s;
    writeFile(s.dir.file("rec.sh"), kRecorder);
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Rec"
columns = ["r"]
command = ["/bin/sh", "@DIR@/rec.sh", "{V}"]
)"));
    std::vector<std::string> ids;
    for (int i = 0; i < 4098; ++i) ids.push_back(s.startNotice("Rec", {{"V", std::to_string(i)}}));
    ProviderMessage m;
    s.collectFor("Rec", ids[1]);  // the second oldest: forgotten too
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(readFile(s.dir.file("arg1")), "");
    s.collectFor("Rec", ids[2]);
    ASSERT_TRUE(s.next(&m));
    EXPECT_EQ(readFile(s.dir.file("arg1")), "2");
    EXPECT_EQ(occurrences(s.trace(), "more than 4096 start notices are open"), 1u);
    EXPECT_EQ(WEXITSTATUS(s.shutdown()), 0);
}

TEST(ExecE2E, SigtermStopsRunningCommandsAndEndsCleanly) {
    Session s;
    ASSERT_TRUE(s.start(R"(
[[table]]
group = "Long"
columns = ["r"]
timeout = 300
shell = "sleep 300 & echo $! > @DIR@/member; wait"
)"));
    s.collect("Long");
    ASSERT_TRUE(waitFor([&] { return !readFile(s.dir.file("member")).empty(); }));
    pid_t member = atoi(readFile(s.dir.file("member")).c_str());
    kill(s.pid(), SIGTERM);
    int status = s.waitExit();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(waitFor([&] { return !alive(member); }));
    // The trace tells the program's own stop, not a close by the agent.
    std::string trace = s.trace();
    EXPECT_EQ(occurrences(trace, "signal 15: stopping the commands and closing the connection"), 1u)
        << trace;
    EXPECT_EQ(occurrences(trace, "Peer shutdown."), 0u) << trace;
}

}  // namespace
}  // namespace exec_test
