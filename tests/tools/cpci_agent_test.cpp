// The agent simulator as a program: its exit status and what it prints, against fake
// providers that fail in one way each, and against the example provider built on libcpci.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpci.h"

namespace {

// Runs the agent as a child process through the shell and judges it from outside, by its exit code
// and its text. A test builds an argument list, withFake adds the fake provider and its script
// where one is needed, runAgent quotes and runs the command, and the assertions search the
// returned Result. Across these tests status 0 stands for a completed session, 1 for a failed
// session or a connect timeout, and 2 for a usage error. Status stays -1 when no exit code could
// be obtained, which matches none of the expected values. Tests share no state; those that need a
// file or a port create their own and remove it afterwards.
struct Result {
    int status = -1;
    std::string output;
};

// Makes one shell word of the text, since popen hands the command to a shell. Inside single quotes
// only the single quote itself is special, so it is replaced by: close the quote, an escaped
// quote, open again. For example it's becomes 'it'\''s', and an empty argument becomes '' and so
// still arrives as an argument.
std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs cpci-agent with the arguments; standard output and error together.
Result runAgent(const std::vector<std::string>& args) {
    // The words are quoted one by one, so spaces, angle brackets and double quotes in steps and
    // XML messages reach the agent unchanged.
    std::string command = quote(CPCI_AGENT);
    for (const std::string& a : args) command += " " + quote(a);
    // The redirection stays unquoted because the shell itself has to act on it. A pipe opened for
    // reading carries standard output only, and the tests also look for text that may be printed
    // as an error.
    command += " 2>&1";
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a process there is nothing to close; the default status of -1 then makes the
    // caller's status check fail.
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // The pipe has been read to its end before this wait. Waiting first could hang, because an
    // agent with much to print would block on a full pipe and never exit.
    int status = pclose(pipe);
    // The value from pclose is a wait status, not an exit code, so it must be unpacked before it
    // can be compared with 0, 1 or 2. An end by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Puts the agent's own arguments before the -- and the provider command after it. With {"-t",
// "30"} and {"good", "0"} the agent gets: -t 30 -- FAKE_PROVIDER good 0. The arguments are taken
// by value, so a caller's list is not changed and can be used again.
std::vector<std::string> withFake(std::vector<std::string> args,
                                  const std::vector<std::string>& fake) {
    args.push_back("--");
    args.push_back(FAKE_PROVIDER);
    args.insert(args.end(), fake.begin(), fake.end());
    return args;
}

// One way to fail: how the fake provider behaves, what the session asks of it, and the text that
// must show up. Steps may be empty for faults that need no request, such as a provider that exits
// before it connects.
struct FailureCase {
    const char* name;
    std::vector<std::string> fake;   // fake_provider arguments
    std::vector<std::string> steps;  // each passed with -e
    const char* expected;            // a line part the report must contain
};

// Every case must end with exit status 1 and the reason printed, within a short timeout.
TEST(CpciAgentFailures, EachFailureIsReportedWithStatusOne) {
    // The start of an answer with both elements still open. Cases append a faulty body and the
    // closing tags, so that the body is the only fault; the "half" case sends it as it stands to
    // have the connection end inside a message.
    const std::string drop = "<dataResponse id=\"1\"><attrGroup name=\"G\">";
    // Request ids count from 1, so a scripted answer with id="1" fits the first step, and id="9"
    // fits no request. Where a wrong answer must not leave the step waiting, the right one follows
    // it. Two cases use the same exchange with id 9 because it has to produce two separate
    // messages, one about the wait and one about the protocol. The pause of 300ms keeps the
    // session open until the surplus second answer has been read.
    const std::vector<FailureCase> cases = {
        {"provider exits before connecting", {"exit", "3"}, {}, "provider exited with status 3"},
        {"provider never registers", {"mute"}, {}, "timeout: no registration within"},
        {"data response never comes",
         {"silent"},
         {"collect G"},
         "timeout: no data response 1 within"},
        {"task result never comes", {"silent"}, {"task t"}, "timeout: no task result 1 within"},
        {"answer is not XML",
         {"reply", "<dataResponse id=\"1\"><in>"},
         {"collect G"},
         "malformed message from the provider: not well-formed XML"},
        {"answer is an unknown message",
         {"reply", "<hello/>"},
         {"collect G"},
         "malformed message from the provider: unknown message <hello>"},
        {"answer without id",
         {"reply", "<dataResponse><attrGroup name=\"G\"/></dataResponse>"},
         {"collect G"},
         "<dataResponse> has no id attribute"},
        {"error code not a number",
         {"reply", drop + "<error rc=\"x\"/></attrGroup></dataResponse>"},
         {"collect G"},
         "<error> rc=\"x\" is not a number"},
        {"value outside a row",
         {"reply", drop + "<a v=\"x\"/></attrGroup></dataResponse>"},
         {"collect G"},
         "<a> outside a row"},
        {"task result without rc",
         {"reply", "<taskResponse id=\"1\"/>"},
         {"task t"},
         "<taskResponse> has no rc attribute"},
        {"connection closed inside a message",
         {"half", drop},
         {"collect G"},
         "closed the connection in the middle of a message"},
        {"connection dropped",
         {"drop"},
         {"collect G"},
         "unexpected disconnect while waiting for data response 1"},
        {"answer for another id",
         {"reply", "<dataResponse id=\"9\"><attrGroup name=\"G\"></attrGroup></dataResponse>",
          "<dataResponse id=\"1\"><attrGroup name=\"G\"></attrGroup></dataResponse>"},
         {"collect G"},
         "unexpected answer: id 9 while waiting for data response 1"},
        {"answer for another id is a protocol fault",
         {"reply", "<dataResponse id=\"9\"><attrGroup name=\"G\"></attrGroup></dataResponse>",
          "<dataResponse id=\"1\"><attrGroup name=\"G\"></attrGroup></dataResponse>"},
         {"collect G"},
         "protocol fault: a data response for group G to request \"9\", which was never sent"},
        {"answer for another group",
         {"reply-gh", "<dataResponse id=\"1\"><attrGroup name=\"H\"></attrGroup></dataResponse>"},
         {"collect G"},
         "protocol fault: a data response for group H to request \"1\", which asked for group G"},
        {"second answer to one request",
         {"reply", "<dataResponse id=\"1\"><attrGroup name=\"G\"></attrGroup></dataResponse>",
          "<taskResponse id=\"1\" rc=\"0\"/>"},
         {"collect G", "pause 300ms"},
         "protocol fault: a task result to request \"1\", which was answered before"},
        {"answer of the other kind",
         {"reply", "<dataResponse id=\"1\"><attrGroup name=\"G\"></attrGroup></dataResponse>",
          "<taskResponse id=\"1\" rc=\"0\"/>"},
         {"task t"},
         "protocol fault: a data response for group G to request \"1\", a task request"},
        {"event of a group not registered",
         {"push",
          "<pureEvent><attrGroup name=\"X\"><in><al><a v=\"1\"/></al></in></attrGroup>"
          "</pureEvent>"},
         {},
         "protocol fault: an event of group X, which the provider did not register"},
        {"data request after the shutdown",
         {"late"},
         {},
         "protocol fault: a data request (id 5) after the shutdown"},
        {"provider fails at the end",
         {"good", "4"},
         {"collect G"},
         "provider exited with status 4"},
        {"expectation not met",
         {"good", "0"},
         {"collect G expect=error"},
         "expectation failed: collect G expect=error"},
        {"row count not met",
         {"good", "0"},
         {"collect G expect=rows:2"},
         "expectation failed: collect G expect=rows:2"},
        {"task rc not met",
         {"good", "0"},
         {"task t expect=rc:1"},
         "expectation failed: task t expect=rc:1"},
    };
    // The cases run one after another, each with a fresh agent and a fresh provider, so ids start
    // again at 1 and a failure in one case does not affect the next.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases whose point is the timeout keep it short; the others end on an event, and a
        // generous limit lets their earlier steps succeed on a loaded machine. Connecting has
        // its own timeout (10 s by default), so a slow start of the fake provider does not
        // turn into a different failure.
        bool waits = std::string(c.expected).find("timeout") != std::string::npos;
        // The expected text decides the limit: the three cases that look for "timeout" wait 0.5 s,
        // the others have up to 30 s but end as soon as their event occurs. A new timeout case
        // must therefore have that word in its expected text, or it will take the full 30 s.
        std::vector<std::string> args = {"-t", waits ? "0.5" : "30"};
        for (const std::string& s : c.steps) {
            args.push_back("-e");
            args.push_back(s);
        }
        Result r = runAgent(withFake(args, c.fake));
        EXPECT_EQ(r.status, 1) << r.output;
        // The reason is checked as well as the status, since status 1 alone would also be given
        // for a different failure than the one the case sets up.
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("session FAILED"), std::string::npos) << r.output;
    }
}

// A message over the cap closes the connection at the cap, also one that never ends.
TEST(CpciAgentFailures, TheMessageCapHolds) {
    // The markup takes 82 bytes and the value 300, so the message is 382 bytes long. That lies
    // between the two caps used below: 200 must refuse it and 400 must let it pass.
    const std::string line = "<pureEvent><attrGroup name=\"G\"><in><al><a v=\"" +
                             std::string(300, 'v') + "\"/></al></in></attrGroup></pureEvent>";
    Result r = runAgent(withFake({"-t", "30", "-m", "200"}, {"push", line}));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cpci-agent: malformed message: a message longer than 200 bytes (the "
                            "cap): the connection is closed\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("session FAILED"), std::string::npos) << r.output;
    // The same message under the larger cap, to show that its size was the reason for the failure
    // above and not its content.
    EXPECT_EQ(runAgent(withFake({"-t", "30", "-m", "400"}, {"push", line})).status, 0);

    // The flood case needs a cap that acts while the message is still arriving: an agent that
    // waited for the end of the message before measuring it would never get to report anything.
    r = runAgent(withFake({"-t", "30", "-m", "1048576"}, {"flood"}));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("a message longer than 1048576 bytes (the cap)"), std::string::npos)
        << r.output;
    // Zero, a negative number, a word and a number that is too large are refused as usage errors.
    // No provider is given, so a value wrongly accepted would lead to a connect timeout and status
    // 1 instead of 2.
    for (const char* bad : {"0", "-1", "x", "2000000000000"}) {
        EXPECT_EQ(runAgent({"-m", bad}).status, 2) << bad;
    }
}

// A request sent with a raw step is one the session asked: its answer is no protocol fault.
TEST(CpciAgentSession, ARawRequestIsAnsweredWithoutAFault) {
    // The ids r1 and r2 occur only inside the raw text, so the agent has to take them from there
    // to recognise the answers. The closing pause gives both answers time to arrive before the
    // session ends.
    Result r = runAgent(withFake(
        {"-t", "30", "-e", "raw <dataRequest id=\"r1\"><attrGroup name=\"G\"/></dataRequest>", "-e",
         "raw <taskRequest id=\"r2\"><task command=\"t\"/></taskRequest>", "-e", "pause 500ms"},
        {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("data response id=r1 group=G: 1 row"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("task result id=r2: rc 0"), std::string::npos) << r.output;
    // The absence is the point of the test: the answers could be printed properly and still be
    // reported as belonging to requests that were never sent.
    EXPECT_EQ(r.output.find("protocol fault"), std::string::npos) << r.output;
}

// The port from the line "cpci-agent: listening on 127.0.0.1:PORT ...", or "".
std::string listeningPort(const std::string& output) {
    const std::string key = "listening on 127.0.0.1:";
    std::string::size_type at = output.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return output.substr(at, output.find(' ', at) - at);
}

// Without a provider command nothing connects: the agent says where and how long it waits.
TEST(CpciAgentFailures, NoProviderConnectingTimesOut) {
    // No -p is given, so the port is not known beforehand and has to be read from the agent's own
    // output.
    Result r = runAgent({"-c", "0.3"});
    EXPECT_EQ(r.status, 1);
    std::string port = listeningPort(r.output);
    // Stops the test here, because the text expected below is built from the port and would mean
    // nothing without it.
    ASSERT_FALSE(port.empty()) << r.output;
    EXPECT_NE(r.output.find("cpci-agent: waiting up to 0.3 s for a provider to connect on port " +
                            port + " (start it with CP_PORT=" + port + ")\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("timeout: no provider connected within 0.3 s"), std::string::npos)
        << r.output;
}

// A provider command that cannot be run is a usage error, with the system's reason.
TEST(CpciAgentUsage, ProviderThatCannotBeRunIsAUsageError) {
    // mkstemp replaces the six X characters in place, so the path must be a writable array and not
    // a pointer to a literal. The file is created for reading and writing by its owner only, which
    // gives the "Permission denied" case.
    char path[] = "/tmp/cpci_agent_noexec_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);  // a file without any execute permission
    // Three ways to be unable to run: a path that does not exist, a bare name that is not found,
    // and a file that exists but is not executable. The first two share the system's reason, the
    // third has its own.
    struct Case {
        std::string command;
        std::string reason;
    } cases[] = {
        {"/nonexistent/provider", "cannot run /nonexistent/provider: No such file or directory"},
        {"no-such-provider-anywhere",
         "cannot run no-such-provider-anywhere: No such file or "
         "directory"},
        {path, std::string("cannot run ") + path + ": Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Result r = runAgent({"-t", "5", "--", c.command});
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("cpci-agent: " + c.reason + "\n"), std::string::npos) << r.output;
        // Neither "session completed" nor "session FAILED" may appear: a command that cannot be
        // run is reported as a mistake in the call and not as the result of a session.
        EXPECT_EQ(r.output.find("session"), std::string::npos) << r.output;
    }
    unlink(path);
}

// None of these calls names a provider that could connect. If the agent accepted one of them it
// would wait for a connection and end with status 1, so status 2 shows that the arguments
// themselves were refused.
TEST(CpciAgentUsage, BadCommandLinesExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-e", "collect"},              // step without its group
        {"-e", "frobnicate G"},         // unknown step
        {"-e", "pause soon"},           // bad duration
        {"-f", "/nonexistent/script"},  // unreadable script
        {"--"},                         // no provider after --
        {"-p", "70000"},                // bad port
        {"-t", "0"},                    // bad timeout
        {"-c", "soon"},                 // bad connect timeout
        {"--bogus"},                    // unknown option
    };
    for (const auto& args : cases) {
        // The second word is added only if there is one; "--" and "--bogus" stand alone.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Result r = runAgent(args);
        EXPECT_EQ(r.status, 2) << r.output;
    }
}

TEST(CpciAgentUsage, PortInUseIsAUsageError) {
    // Takes a port on the loopback address and keeps it listening while the agent runs. The
    // address is zeroed, so the port asked for is 0 and the system picks a free one; a fixed
    // number could collide with another program on the machine.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, so it must be set before the call.
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // Replaces the 0 in the address by the port that was really assigned. It has to come after
    // bind, and the value is in network byte order, hence ntohs wherever it is used.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Result r = runAgent({"-p", std::to_string(ntohs(addr.sin_port)), "-t", "0.3"});
    // Closed only after the agent has finished; closing it earlier would free the port and the
    // agent could listen on it.
    close(fd);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("cannot listen on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                            ": Address already in use\n"),
              std::string::npos)
        << r.output;
}

TEST(CpciAgentSession, GoodProviderPrintsTablesAndSucceeds) {
    // Both steps carry an expectation that is met, so status 0 covers the row count and the task's
    // rc as well as the orderly end of the session.
    Result r = runAgent(withFake(
        {"-t", "30", "-e", "collect G expect=rows:1", "-e", "task t expect=rc:0"}, {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    // The texts are searched for independently, so their order is not checked. The task has id 2
    // because collect took id 1: both kinds of request draw on one counter. The table texts
    // include their leading spaces and so fix the alignment too.
    for (const char* line :
         {"registration: protocol 6, single-threaded, 1 group\n", "  G  version 1\n",
          "data response id=1 group=G: 1 row\n", "     1  2\n", "  1  x  yy\n",
          "task result id=2: rc 0", "provider closed the connection\n",
          "provider exited with status 0\n", "session completed\n"}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;
    }
}

TEST(CpciAgentSession, ProviderDataRequestGetsAnEmptyAnswer) {
    // The command "ask" makes the fake provider send a data request to the agent in the course of
    // the task. Expecting rc 0 checks that the task still completes after the request in the
    // opposite direction.
    Result r = runAgent(withFake({"-t", "30", "-e", "task ask expect=rc:0"}, {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("data request from the provider id=268435456 group=G\n"),
              std::string::npos)
        << r.output;
}

// What each step puts on the wire, as --verbose shows it.
TEST(CpciAgentSession, StepsSendTheirMessages) {
    // One step of each kind that sends something, in one session. The step text has its own
    // quoting, apart from the shell's: B="x<y" loses its quotes and is then escaped as x&lt;y in
    // the attribute, while the text after raw goes out untouched.
    Result r = runAgent(withFake(
        {"-v", "-e", "start G A=1 B=\"x<y\"", "-e", "collect G", "-e", "stop G shutting-down", "-e",
         "connection 2", "-e", "task 'a b' user=ops id=t1", "-e", "raw <hello/>"},
        {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    // The start gets a requestStartedID of its own, and the collect after it refers to that id
    // next to its own request id; both are 1 here because they are counted separately. The
    // shutdown in the last line has no step: the agent sends it when the steps are done.
    for (const char* line :
         {"-> <startRequestInfo requestStartedID=\"1\" ag=\"G\"><requestInfo name=\"A\" "
          "value=\"1\"/><requestInfo name=\"B\" value=\"x&lt;y\"/></startRequestInfo>\n",
          "-> <dataRequest id=\"1\" requestStartedID=\"1\"><attrGroup name=\"G\"/></dataRequest>\n",
          "-> <stopRequestInfo requestStartedID=\"1\" ag=\"G\" shuttingDown=\"true\"/>\n",
          "-> <connection id=\"2\"/>\n",
          "-> <taskRequest id=\"t1\"><task command=\"a b\" user=\"ops\"/></taskRequest>\n",
          "-> <hello/>\n", "-> <shutdown/>\n"}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;
    }
}

TEST(CpciAgentUsage, HelpDescribesOptionsAndStepsAndEndsWithTwoExamples) {
    Result r = runAgent({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"usage: cpci-agent", "--timeout SECS", "--columns GROUP=NAME", "collect GROUP [id=ID]",
          "task COMMAND [user=USER]", "columns GROUP NAME", "Exit status:", "--version"}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << text;
    }
    // The newlines on both sides make this match a heading on a line of its own and not the word
    // inside a sentence.
    std::string::size_type examples = r.output.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << r.output;
    // 11 is the length of the heading searched for, with its two newlines; it must change if that
    // text does.
    std::string tail = r.output.substr(examples + 11);
    std::vector<std::string> lines;
    // Splits the rest into lines. A final newline adds no empty line, because the loop ends once
    // the position reaches the end. A last line without a newline is kept as well: substr cuts the
    // oversized length, and the position is then set to the end.
    for (std::string::size_type at = 0; at < tail.size();) {
        std::string::size_type end = tail.find('\n', at);
        lines.push_back(tail.substr(at, end - at));
        at = end == std::string::npos ? tail.size() : end + 1;
    }
    // Blank lines count too, so this also demands that nothing follows the two examples.
    ASSERT_EQ(lines.size(), 2u) << tail;
    // rfind with position 0 can match only at the start, which makes it a test for the prefix.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("  cpci-agent ", 0), 0u) << line;
}

TEST(CpciAgentUsage, VersionIsTheLibrarysVersion) {
    Result r = runAgent({"--version"});
    EXPECT_EQ(r.status, 0);
    // Compared as a whole and not searched, so any additional output would fail. The numbers come
    // from the library's header, so a new library version needs no change here.
    EXPECT_EQ(r.output, "cpci-agent " + std::to_string(CPCI_VERSION_MAJOR) + "." +
                            std::to_string(CPCI_VERSION_MINOR) + "." +
                            std::to_string(CPCI_VERSION_PATCH) + "\n");
}

// Names from the command line and from a script head the tables; without names the columns
// keep their numbers.
TEST(CpciAgentSession, ColumnNamesHeadTheTables) {
    char path[] = "/tmp/cpci_agent_columns_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The script both names the columns and collects, which is why the cases with -f have no -e
    // step. The quoted name shows that a column name may contain a space.
    std::string script = "columns G first 'the second'\ncollect G\n";
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    // Columns are as wide as their widest entry, heading included: "first" has five letters, so
    // "x" is padded to five and "yy" moves to the right, while "p" and "q" leave the table as
    // narrow as the numbers do. Names given for the group Other leave the table of G unchanged.
    struct Case {
        std::vector<std::string> args;
        const char* header;
    } cases[] = {
        {{"-e", "collect G"}, "     1  2\n  1  x  yy\n"},
        {{"-n", "G=first,second", "-e", "collect G"}, "     first  second\n  1  x      yy\n"},
        {{"-n", "Other=a,b", "-e", "collect G"}, "     1  2\n  1  x  yy\n"},
        {{"-f", path}, "     first  the second\n  1  x      yy\n"},
        // A later definition for the same group replaces the earlier one.
        {{"-f", path, "-n", "G=p,q"}, "     p  q\n  1  x  yy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Result r = runAgent(withFake(c.args, {"good", "0"}));
        EXPECT_EQ(r.status, 0) << r.output;
        // Searched for as one text, so the heading must come directly after the response line and
        // the row directly after the heading.
        EXPECT_NE(r.output.find(std::string("data response id=1 group=G: 1 row\n") + c.header),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    }
    unlink(path);
    // An empty name in the list, and a columns step without names, are refused before a session
    // starts; hence no provider is given.
    EXPECT_EQ(runAgent({"-n", "G=a,,b"}).status, 2);
    EXPECT_EQ(runAgent({"-e", "columns G"}).status, 2);
}

// A row whose value count differs from the named columns, or without names from the group's
// first row, is shown with a warning; the session still succeeds.
TEST(CpciAgentSession, RaggedRowsAreWarnedAbout) {
    // Three rows with 2, 1 and 2 values, so that the odd row is in the middle and the first row
    // sets a width that the third meets again.
    const std::string ragged =
        "<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"x\"/><a v=\"y\"/></al></in>"
        "<in><al><a v=\"z\"/></al></in><in><al><a v=\"p\"/><a v=\"q\"/></al></in></attrGroup>"
        "</dataResponse>";
    // Which rows are reported depends on the width compared with. Without names it is 2, from the
    // first row, and only row 2 differs. With three names all three rows differ. With one name row
    // 2 fits and rows 1 and 3 are reported. With --raw the check is made just the same.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each expected; those with "warning" are all of them
    } cases[] = {
        {{"-e", "collect G"},
         {"cpci-agent: warning: row 2 of G has 1 value, but the first row of G had 2\n"}},
        {{"-n", "G=a,b,c", "-e", "collect G"},
         {"cpci-agent: warning: row 1 of G has 2 values, but 3 columns are named\n",
          "cpci-agent: warning: row 2 of G has 1 value, but 3 columns are named\n",
          "cpci-agent: warning: row 3 of G has 2 values, but 3 columns are named\n"}},
        // Fewer names than values: the rest keep their numbers, with a warning.
        {{"--columns", "G=a", "-e", "collect G"},
         {"     a  2\n  1  x  y\n  2  z\n  3  p  q\n",
          "cpci-agent: warning: row 1 of G has 2 values, but 1 column is named\n",
          "cpci-agent: warning: row 3 of G has 2 values, but 1 column is named\n"}},
        {{"--raw", "-e", "collect G"},
         {"cpci-agent: warning: row 2 of G has 1 value, but the first row of G had 2\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        // Works on a copy and puts the time limit in front, so the case's own options and steps
        // keep their order.
        args.insert(args.begin(), {"-t", "30"});
        Result r = runAgent(withFake(args, {"reply", ragged}));
        EXPECT_EQ(r.status, 0) << r.output;
        std::size_t count = 0;
        // Counts the occurrences of the word in the output, to be compared with the number
        // expected. Searching for the expected lines alone would not notice a warning too many.
        for (std::string::size_type at = r.output.find("warning"); at != std::string::npos;
             at = r.output.find("warning", at + 1)) {
            count++;
        }
        std::size_t warnings = 0;
        // The comparison adds 1 for a line with the word and 0 for another, so the line that shows
        // a table is left out of the count.
        for (const std::string& w : c.lines) warnings += w.find("warning") != std::string::npos;
        EXPECT_EQ(count, warnings) << r.output;
        for (const std::string& w : c.lines) {
            EXPECT_NE(r.output.find(w), std::string::npos) << w << " in\n" << r.output;
        }
    }
    // Rows of the same width as the group's first row, across answers: no warning.
    Result r = runAgent(withFake({"-e", "collect G", "-e", "collect G"}, {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
}

TEST(CpciAgentSession, RawPrintsTheLinesAsReceived) {
    // The expected text begins with a newline: the message must start its line, with no prefix
    // before it, and is otherwise exactly what the provider sent.
    Result r = runAgent(withFake({"--raw", "-e", "collect G"}, {"good", "0"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\n<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"x\"/>"
                            "<a v=\"yy\"/></al></in></attrGroup></dataResponse>\n"),
              std::string::npos)
        << r.output;
}

TEST(CpciAgentSession, ScriptFileStepsRunInOrder) {
    char path[] = "/tmp/cpci_agent_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Covers what a script may contain besides plain steps: a comment, an empty line, an indented
    // step and a quoted command with a space.
    std::string script = "# a comment\n\ncollect G id=a7\n  task \"two words\" user=ops\n";
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    Result r = runAgent(withFake({"-f", path}, {"good", "0"}));
    // The agent has exited when runAgent returns, so the file is no longer needed, and removing it
    // before the checks leaves nothing behind if one fails.
    unlink(path);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string::size_type collect = r.output.find("data response id=a7 group=G");
    // The task gets id 1 although it is the second request: the id a7 given to collect does not
    // use up a number.
    std::string::size_type task = r.output.find("task result id=1: rc 0");
    EXPECT_NE(collect, std::string::npos) << r.output;
    EXPECT_NE(task, std::string::npos) << r.output;
    EXPECT_LT(collect, task);
}

// The example provider on the real library: rows, an error answer, an event and task results.
TEST(CpciAgentSession, ExampleProviderAnswersEveryKind) {
    // The second start changes SITE, and the collect after it gets an error where the first got
    // two rows. An error answer that is expected does not fail the session. The start steps take
    // no request ids: the two collects have 1 and 2, and the ping task has 3.
    Result r =
        runAgent({"-t", "30", "-e", "start Parts SITE=north", "-e", "collect Parts expect=rows:2",
                  "-e", "start Parts SITE=mars", "-e", "collect Parts expect=error:1", "-e",
                  "task ping expect=rc:0", "-e", "task event expect=rc:0", "--", MINIMAL_PROVIDER});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* line : {"  1  bolt-m6  north  1200\n", "  2  nut-m6   north  950\n",
                             "error response id=2 group=Parts: code 1\n",
                             "task result id=3: rc 0, 1 output line\n  pong\n",
                             "event group=Parts: 1 row\n", "provider exited with status 0\n"}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;
    }
}

}  // namespace

namespace {

// Events pushed by the fake provider, one row of one value or an error code, for a group.
std::string eventRow(const std::string& group, const std::string& value) {
    return "<pureEvent><attrGroup name=\"" + group + "\"><in><al><a v=\"" + value +
           "\"/></al></in></attrGroup></pureEvent>";
}
// The counterpart of eventRow for an event that carries a code in place of rows. eventError("G",
// 4) gives an attrGroup for G holding just an error element with rc="4".
std::string eventError(const std::string& group, int code) {
    return "<pureEvent><attrGroup name=\"" + group + "\"><error rc=\"" + std::to_string(code) +
           "\"/></attrGroup></pureEvent>";
}

// Unlike FailureCase this has its own exit status, because the table mixes sessions that succeed
// with sessions that fail.
struct EventCase {
    const char* name;
    std::vector<std::string> push;   // what the fake provider sends after its registration
    std::vector<std::string> steps;  // each passed with -e
    int status;
    const char* expected;  // a part of the output; "" for none
};

// The event step against a provider that pushes events. A step "task t" first makes the
// pushed events arrive before the event step begins: the provider sends them before it
// answers the task. Without it, the event step has to wait for them.
TEST(CpciAgentEvents, EventStepChecksWhatArrives) {
    // g1 and g2 differ only in their value. The expectations look at the group and the number of
    // rows, so g1 may be pushed twice and counts twice.
    const std::string g1 = eventRow("G", "1"), g2 = eventRow("G", "2"), h = eventRow("H", "1");
    // An event step uses up the rows it counts. With g1 and g2 already there, the first step for
    // one row takes one, the second takes the other, and the step for no rows then finds nothing
    // for 100ms and passes. Messages end in "within ..." when the time ran out; those without it
    // were settled earlier by what arrived, as with the row that breaks expect=rows:0 although 5 s
    // were allowed. The words sleep:200 and exit:0 are instructions to the fake provider, not
    // messages.
    const std::vector<EventCase> cases = {
        {"an event that comes later is waited for", {"sleep:200", g1}, {"event G"}, 0, ""},
        {"rows counted across events", {g1, g2, g1}, {"event G expect=rows:3"}, 0, ""},
        {"rows before the step count",
         {g1, g2},
         {"task t", "event G expect=rows:1", "event G expect=rows:1",
          "event G expect=rows:0 within=100ms"},
         0,
         ""},
        {"an error event with its code", {eventError("G", 4)}, {"event G expect=error:4"}, 0, ""},
        {"no event where none is expected", {}, {"event G expect=rows:0 within=100ms"}, 0, ""},
        {"too few rows",
         {g1, g2, g1},
         {"task t", "event G expect=rows:5 within=200ms", "task u"},
         1,
         "cpci-agent: expectation failed: event G expect=rows:5 within=200ms: expected 5 rows, "
         "got 3 within 0.2 s\n"},
        {"another code",
         {eventError("G", 2)},
         {"event G expect=error:4"},
         1,
         "expectation failed: event G expect=error:4: expected error 4, got error 2\n"},
        {"an error where rows are expected",
         {g1, eventError("G", 4)},
         {"event G expect=rows:2"},
         1,
         "expected 2 rows, got 1 row and then error 4\n"},
        {"rows where an error is expected",
         {g1},
         {"event G expect=error"},
         1,
         "expected an error event, got 1 row\n"},
        {"an event where none is expected",
         {g1},
         {"task t", "event G expect=rows:0 within=5s"},
         1,
         "expected 0 rows, got 1\n"},
        {"another group's events do not count",
         {h},
         {"task t", "event G within=200ms"},
         1,
         "expected an event, got nothing within 0.2 s\n"},
        {"the provider goes away during the wait",
         {"exit:0"},
         {"event G"},
         1,
         "unexpected disconnect while waiting for events of G\n"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-t", "30"};
        for (const std::string& s : c.steps) {
            args.push_back("-e");
            args.push_back(s);
        }
        // With an empty push list the provider is started with "push" alone: it registers and
        // stays, but sends no events.
        std::vector<std::string> fake = {"push"};
        fake.insert(fake.end(), c.push.begin(), c.push.end());
        Result r = runAgent(withFake(args, fake));
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        // The printed verdict has to agree with the exit status, so the text looked for is chosen
        // by the status the case expects.
        EXPECT_NE(r.output.find(c.status == 0 ? "session completed" : "session FAILED"),
                  std::string::npos)
            << r.output;
    }
}

// After a failed event step the session goes on with the next steps.
TEST(CpciAgentEvents, SessionGoesOnAfterAFailedEventStep) {
    // No event is pushed, so the first step must fail after 100ms. The task that follows succeeds,
    // yet the status is still 1: a later success does not cancel an earlier failure.
    Result r =
        runAgent(withFake({"-e", "event G within=100ms", "-e", "task t expect=rc:0"}, {"push"}));
    EXPECT_EQ(r.status, 1) << r.output;
    std::string::size_type failed = r.output.find("expectation failed: event G");
    std::string::size_type task = r.output.find("task result id=1: rc 0");
    // Both must be found before their positions are compared, since npos is the largest value and
    // would make the order meaningless.
    ASSERT_NE(failed, std::string::npos) << r.output;
    ASSERT_NE(task, std::string::npos) << r.output;
    EXPECT_LT(failed, task);
}

// The example provider on the real library pushes an event while it runs the task "event".
TEST(CpciAgentEvents, ExampleProvidersEventIsChecked) {
    // The two runs differ only in the last step. The event arrives while the task runs, before the
    // event step begins, and is still counted: it satisfies rows:1 in the first run and
    // contradicts error:1 in the second.
    Result r = runAgent({"-e", "start Parts SITE=north", "-e", "task event expect=rc:0", "-e",
                         "event Parts expect=rows:1", "--", MINIMAL_PROVIDER});
    EXPECT_EQ(r.status, 0) << r.output;
    r = runAgent({"-e", "start Parts SITE=north", "-e", "task event expect=rc:0", "-e",
                  "event Parts expect=error:1 within=100ms", "--", MINIMAL_PROVIDER});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("expected error 1, got 1 row\n"), std::string::npos) << r.output;
}

// A failed expectation of collect and task says what came instead.
TEST(CpciAgentSession, FailedExpectationsSayWhatArrived) {
    // Each step is given to a provider that answers properly, with one row or with rc 0, so the
    // expectation is the only thing that can fail. Two of the texts include the step itself, which
    // tells the user which one failed.
    struct Case {
        const char* step;
        const char* said;
    } cases[] = {
        {"collect G expect=rows:5",
         "expectation failed: collect G expect=rows:5: expected 5 rows, "
         "got 1\n"},
        {"collect G expect=error", "expected an error, got 1 row\n"},
        {"task t expect=rc:3", "expectation failed: task t expect=rc:3: expected rc 3, got rc 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Result r = runAgent(withFake({"-e", c.step}, {"good", "0"}));
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    }
}

// --strict turns the warning about a row of the wrong width into a failure; rows of the right
// width pass under it.
TEST(CpciAgentSession, StrictFailsOnRowsOfTheWrongWidth) {
    // Without --strict first, as the baseline: one row of two values under three names gives a
    // warning and status 0. The next run adds only the option, so the change to "error" and status
    // 1 comes from it alone.
    Result warned = runAgent(withFake({"-n", "G=a,b,c", "-e", "collect G"}, {"good", "0"}));
    EXPECT_EQ(warned.status, 0) << warned.output;
    EXPECT_NE(warned.output.find("cpci-agent: warning: row 1 of G has 2 values, but 3 columns are "
                                 "named\n"),
              std::string::npos)
        << warned.output;

    Result strict =
        runAgent(withFake({"--strict", "-n", "G=a,b,c", "-e", "collect G"}, {"good", "0"}));
    EXPECT_EQ(strict.status, 1) << strict.output;
    EXPECT_NE(strict.output.find("cpci-agent: error: row 1 of G has 2 values, but 3 columns are "
                                 "named\n"),
              std::string::npos)
        << strict.output;
    EXPECT_NE(strict.output.find("session FAILED"), std::string::npos) << strict.output;

    // Without names the group's first row sets the width, for events as for responses.
    Result ragged = runAgent(withFake({"--strict", "-e", "event G expect=rows:2"},
                                      {"push", eventRow("G", "1"),
                                       "<pureEvent><attrGroup name=\"G\"><in><al><a v=\"1\"/>"
                                       "<a v=\"2\"/></al></in></attrGroup></pureEvent>"}));
    // The two pushed events satisfy rows:2, so the failure comes from the width. The report says
    // row 1 although it is the second row received: rows are numbered anew in each event, while
    // the width set by the group's first row is kept from one event to the next.
    EXPECT_EQ(ragged.status, 1) << ragged.output;
    EXPECT_NE(ragged.output.find("error: row 1 of G has 2 values, but the first row of G had 1\n"),
              std::string::npos)
        << ragged.output;

    // Two collects, to check that rows of the right width also pass in a later answer of the same
    // session.
    Result fine = runAgent(
        withFake({"--strict", "-n", "G=a,b", "-e", "collect G", "-e", "collect G"}, {"good", "0"}));
    EXPECT_EQ(fine.status, 0) << fine.output;
}

// The usual slips on the command line are usage errors that say what to do.
TEST(CpciAgentUsage, CommonMistakesSayWhatToDo) {
    // A directory given as the script: it exists, so the reason must be that it cannot be read as
    // a file, not that it is missing.
    char dir[] = "/tmp/cpci_agent_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // In the second case an option follows the stray word, and the message must still name the
    // word, since that is where the -- is needed. The last two are event steps whose text is
    // wrong, without a group or with a word for a duration.
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"./my_provider"},
         "cpci-agent: unexpected argument ./my_provider: put the provider command after --, as "
         "in: cpci-agent [options] -- ./my_provider\n"},
        {{"-e", "collect G", "my_provider", "--verbose"},
         "unexpected argument my_provider: put the provider command after --"},
        {{"-f", dir}, std::string("cpci-agent: cannot read ") + dir + ": Is a directory\n"},
        {{"-e", "event"}, "event needs a group"},
        {{"-e", "event G within=soon"}, "within must be a duration (500, 500ms or 2s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        Result r = runAgent(c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        // The mistake has to be found before the port is opened, so that the user sees the advice
        // at once and not after a wait for a provider.
        EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
    }
    rmdir(dir);
}

TEST(CpciAgentUsage, HelpNamesTheEventStepAndStrictAndNoFixedPort) {
    Result r = runAgent({"--help"});
    EXPECT_EQ(r.status, 0);
    // The help must show the port as a shell variable, both for the agent's -p and for the CP_PORT
    // the provider is started with, so that the two visibly belong together.
    for (const char* text : {"event GROUP [expect=rows|rows:N|error|error:N] [within=DURATION]",
                             "--strict", "-p \"$PORT\"", "CP_PORT=\"$PORT\""}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << text << " in\n" << r.output;
    }
    // A literal port in the help would be copied as it stands and could already be in use on the
    // reader's machine.
    EXPECT_EQ(r.output.find("4711"), std::string::npos) << r.output;
}

}  // namespace
