// End-to-end: the real gm_pmx_client against the test agent, with a fake unix_wrap that
// records its arguments and writes cache files on instruction.
//
// The program always uses /var/adm/tavon/cache/global_monitor/, so each case that runs the
// wrapper starts the program in a private mount namespace with a fresh tmpfs over /var/adm (or
// over /var when /var/adm does not exist); nothing changes on the host. The test reaches the
// program's cache directory through /proc/<pid>/root. Cases that never get as far as the
// cache directory (start-up failures) run without a namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gm_provider_process.h"
#include "gm_test_support.h"
#include "support/RefusingPort.h"
#include "support/TestAgent.h"

extern char** environ;

using gm_test::Row;
using Clock = std::chrono::steady_clock;
using gm_test::Isolation;
using gm_test::isolation;
using gm_test::kCacheHome;
using gm_test::ProviderProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The installation: <tmp>/home/pf4471/zq/bin/unix_wrap (the fake), records in <tmp>/rec.
class Installation {
  public:
    Installation() {
        gm_test::makeDirs(rec());
        gm_test::makeDirs(home() + "/pf4471/zq/bin");
        gm_test::writeFile(script(), gm_test::fakeScript(rec(), kCacheHome), 0755);
    }
    std::string home() const { return tmp.path() + "/home"; }
    std::string rec() const { return tmp.path() + "/rec"; }
    std::string script() const { return home() + "/pf4471/zq/bin/unix_wrap"; }
    std::string traceFile() const { return tmp.path() + "/trace.log"; }
    std::string trace() const { return gm_test::readFile(traceFile()); }

    void action(const std::string& text) const { gm_test::writeFile(rec() + "/action", text); }
    void rows(const std::string& text) const { gm_test::writeFile(rec() + "/rows", text); }
    int calls() const { return atoi(gm_test::readFile(rec() + "/count").c_str()); }
    std::string record(int call, const std::string& what) const {
        return gm_test::readFile(rec() + "/call" + std::to_string(call) + "." + what);
    }

    gm_test::TempDir tmp;
};

class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Isolation iso;
        std::string why;
        if (!isolation(&iso, &why)) GTEST_SKIP() << why;
        ASSERT_TRUE(agent.listening());
    }

    // Starts the program with the standard environment plus `extra`, and takes its
    // registration line.
    void start(const std::vector<std::string>& extra = {},
               const gm_test::StartOptions& options = gm_test::StartOptions()) {
        startAs(provider, 1, extra, options);
    }

    // Starts `p` as the `nth` provider that connects to the agent.
    void startAs(ProviderProcess& p, int nth, const std::vector<std::string>& extra,
                 const gm_test::StartOptions& options) {
        std::vector<std::string> env = {"CP_PORT=" + std::to_string(agent.port()),
                                        "TALVENHOME=" + inst.home(), "PXV_TRACE=error,detail"};
        if (options.standardError < 0) env.push_back("PXV_TRACE_FILE=" + inst.traceFile());
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(p.start(env, true, inst.tmp.path(), options));
        ASSERT_TRUE(agent.waitForConnections(nth, seconds(10)));
        registration = agent.nextLine(seconds(10)).value_or("");
        ASSERT_NE(registration, "");
    }

    // A cache directory of the test's, bound over the program's, so that what a stopped
    // program left there can be seen afterwards and handed to the next one.
    gm_test::StartOptions sharedCache() {
        gm_test::StartOptions options;
        options.cacheSource = inst.tmp.path() + "/cache";
        EXPECT_TRUE(gm_test::makeDirs(options.cacheSource));
        return options;
    }

    static bool dirEmpty(const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return false;
        int entries = 0;
        while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
        return entries == 0;
    }

    // Sends a message that gets no answer.
    void tell(const std::string& message) { ASSERT_TRUE(agent.send(message)); }

    std::string ask(const std::string& message, seconds timeout = seconds(20)) {
        if (!agent.send(message)) return "<send failed>";
        return agent.nextLine(timeout).value_or("<no answer>");
    }

    void setFamily(const std::string& fam = gm_test::kFamuuid, const std::string& rep = "rep-1") {
        tell(gm_test::startNotice("Epoch", {{"FAMUUID", fam}, {"REPUUID", rep}}));
    }

    bool cacheEmpty() { return dirEmpty(provider.cacheDir()); }

    void shutDown() {
        tell("<shutdown/>\n");
        EXPECT_EQ(provider.waitExit(), 0);
    }

    Installation inst;
    cpci_test::TestAgent agent;
    ProviderProcess provider;
    std::string registration;
};

const char kEpochRows[] = "a;b;c;d;e;f;g;h;i\nj;k;l;m;n;o;p;q;r\n";
const char kTwelveRows[] = "a;b;c;d;e;f;g;h;i;j;k;l\n";
const char kCopy[] = "cp \"$d/rows\" \"$f\"; ";

Row letters(char first, int n) {
    Row r;
    for (int i = 0; i < n; ++i) r.push_back(std::string(1, static_cast<char>(first + i)));
    return r;
}

Row withStatus(Row r, const std::string& status) {
    r.push_back(status);
    return r;
}

TEST_F(E2E, RegistersTheThreeGroupsAndShutsDown) {
    start();
    for (const char* name : {"Epoch", "Epoch_All", "Packet_References"}) {
        EXPECT_NE(registration.find(std::string("<attrGroup name=\"") + name + "\" ver=\"1\"/>"),
                  std::string::npos)
            << registration;
    }
    tell("<shutdown/>\n");
    EXPECT_TRUE(agent.waitForPeerClose(seconds(10)));
    EXPECT_EQ(provider.waitExit(), 0);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Received CP_SHUTDOWN"), 1);
    EXPECT_EQ(inst.calls(), 0);
}

TEST_F(E2E, EpochRowsWithTheScriptArguments) {
    start();
    setFamily();
    inst.rows(kEpochRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("21", "Epoch")),
              gm_test::dataAnswer("21", "Epoch", {letters('a', 9), letters('j', 9)}));
    EXPECT_EQ(inst.record(1, "argc"), "4\n");
    EXPECT_EQ(inst.record(1, "arg0"), "get_one_epoch");
    EXPECT_EQ(inst.record(1, "arg1"), "21");
    EXPECT_EQ(inst.record(1, "arg2"), gm_test::kFamuuid);
    EXPECT_EQ(inst.record(1, "arg3"), "rep-1");
    EXPECT_TRUE(cacheEmpty()) << "the cache file is removed";
    shutDown();
}

TEST_F(E2E, EpochAllRowsAndNoDataRow) {
    start();
    inst.rows(kTwelveRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch_All")),
              gm_test::dataAnswer("1", "Epoch_All", {letters('a', 12)}));
    EXPECT_EQ(inst.record(1, "arg0"), "get_epoch");
    EXPECT_EQ(inst.record(1, "argc"), "2\n");
    inst.action(std::string(kCopy) + "exit 1");
    EXPECT_EQ(ask(gm_test::dataRequest("2", "Epoch_All")),
              gm_test::dataAnswer("2", "Epoch_All", {gm_test::noDataRow(12)}));
    inst.action(std::string(kCopy) + "exit 2");
    EXPECT_EQ(ask(gm_test::dataRequest("3", "Epoch_All")),
              gm_test::dataAnswer("3", "Epoch_All", {letters('a', 12)}));
    EXPECT_TRUE(cacheEmpty());
    shutDown();
}

TEST_F(E2E, PacketReferencesInputRowsAndNoDataRow) {
    start();
    const std::string concat = "a;b;c;d;e;f;g;h;i;j;k;l";
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", concat}}));
    inst.action("exit 0");  // the input stays and is read as the rows
    EXPECT_EQ(ask(gm_test::dataRequest("5", "Packet_References")),
              gm_test::dataAnswer("5", "Packet_References", {withStatus(letters('a', 12), "1")}));
    EXPECT_EQ(inst.record(1, "input"), concat);
    EXPECT_EQ(inst.record(1, "arg0"), "list_one_pkt");
    EXPECT_EQ(inst.record(1, "arg1"), "5");
    inst.action("rm -f \"$f\"; exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("6", "Packet_References")),
              gm_test::dataAnswer("6", "Packet_References", {gm_test::noDataRow(13)}));
    EXPECT_TRUE(cacheEmpty());
    shutDown();
}

// Codes 1 and 3 to 6 in one run; the library refuses a row (code 2, and 3 or 4 for a refused
// row) only when it runs out of memory, which the reader's own tests provoke.
TEST_F(E2E, AnswerCodes) {
    start();
    inst.rows(kEpochRows);
    inst.action("exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch_All")),
              gm_test::errorAnswer("1", "Epoch_All", 1));
    tell(gm_test::startNotice("Epoch", {{"REPUUID", "r"}}));  // FAMUUID falls back to "0"
    EXPECT_EQ(ask(gm_test::dataRequest("2", "Epoch")), gm_test::errorAnswer("2", "Epoch", 6));
    EXPECT_EQ(ask(gm_test::dataRequest("3", "Epoch")), gm_test::errorAnswer("3", "Epoch", 6));
    setFamily();
    inst.action(std::string(kCopy) + "exit 1");
    EXPECT_EQ(ask(gm_test::dataRequest("4", "Epoch")), gm_test::errorAnswer("4", "Epoch", 3));
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", "p"}}));
    EXPECT_EQ(ask(gm_test::dataRequest("5", "Packet_References")),
              gm_test::errorAnswer("5", "Packet_References", 4));
    EXPECT_EQ(ask(gm_test::dataRequest("a/b", "Epoch_All")),
              gm_test::errorAnswer("a/b", "Epoch_All", 5));
    EXPECT_EQ(ask(gm_test::dataRequest(std::string(1100, '7'), "Epoch_All")),
              gm_test::errorAnswer(std::string(1100, '7'), "Epoch_All", 5));
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", ""}}));
    EXPECT_EQ(ask(gm_test::dataRequest("6", "Packet_References")),
              gm_test::errorAnswer("6", "Packet_References", 6));
    EXPECT_EQ(inst.calls(), 3) << "only requests with valid input run the script";
    EXPECT_TRUE(cacheEmpty());
    shutDown();
}

TEST_F(E2E, CacheDirectoryMissingGivesFourWithoutRunningTheScript) {
    start();
    ASSERT_EQ(rmdir(provider.cacheDir().c_str()), 0);
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", "p"}}));
    EXPECT_EQ(ask(gm_test::dataRequest("7", "Packet_References")),
              gm_test::errorAnswer("7", "Packet_References", 4));
    EXPECT_EQ(inst.calls(), 0);
    EXPECT_EQ(gm_test::countOf(inst.trace(),
                               std::string("Could not write cache ") + kCacheHome + "pktref7.log"),
              1);
    shutDown();
}

TEST_F(E2E, CacheFilesAreRemovedAndOthersLeftAlone) {
    start();
    std::string stale = provider.cacheDir() + "epoch99.log";
    ASSERT_TRUE(gm_test::writeFile(stale, kTwelveRows));
    setFamily();
    inst.rows(kEpochRows);
    inst.action(std::string(kCopy) + "exit 1");  // leaves its file behind
    EXPECT_EQ(ask(gm_test::dataRequest("8", "Epoch")), gm_test::errorAnswer("8", "Epoch", 3));
    EXPECT_FALSE(gm_test::exists(provider.cacheDir() + "epochdp8.log"));
    inst.action("exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("98", "Epoch_All")),
              gm_test::errorAnswer("98", "Epoch_All", 1))
        << "another request's file is never read";
    EXPECT_EQ(gm_test::readFile(stale), kTwelveRows);
    shutDown();
}

TEST_F(E2E, HostileValuesReachTheScriptAsSingleArguments) {
    start();
    std::string marker = inst.tmp.path() + "/p";
    const std::string fam = "'$(touch " + marker + ")'`;\"";
    const std::string rep = "a b\n' ; touch pwned ; '\"$HOME\"";
    const std::string id = "9 ';touch pwned;' $(touch pwned) `touch pwned` \"q\" &x";
    ASSERT_GE(fam.size(), 32u);
    ASSERT_LE(fam.size(), 50u);
    setFamily(gm_test::xmlEscape(fam), gm_test::xmlEscape(rep));
    inst.rows(kEpochRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest(gm_test::xmlEscape(id), "Epoch")),
              gm_test::dataAnswer(id, "Epoch", {letters('a', 9), letters('j', 9)}));
    EXPECT_EQ(inst.record(1, "argc"), "4\n");
    EXPECT_EQ(inst.record(1, "arg1"), id);
    EXPECT_EQ(inst.record(1, "arg2"), fam);
    EXPECT_EQ(inst.record(1, "arg3"), rep);
    EXPECT_FALSE(gm_test::exists(marker));
    EXPECT_FALSE(gm_test::exists(inst.tmp.path() + "/pwned"));
    EXPECT_TRUE(cacheEmpty());
    shutDown();
}

// A link planted at the name goes before the run, unfollowed, and the input is written into a
// file of the provider's own.
TEST_F(E2E, PlantedLinkIsRemovedNotFollowed) {
    start();
    std::string victim = inst.tmp.path() + "/victim";
    ASSERT_TRUE(gm_test::writeFile(victim, "keep me"));
    ASSERT_EQ(symlink(victim.c_str(), (provider.cacheDir() + "pktref3.log").c_str()), 0);
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", "overwrite"}}));
    inst.action("exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("3", "Packet_References")),
              gm_test::dataAnswer("3", "Packet_References", {}));
    EXPECT_EQ(gm_test::readFile(victim), "keep me");
    EXPECT_EQ(inst.calls(), 1);
    EXPECT_EQ(inst.record(1, "input"), "overwrite");
    EXPECT_TRUE(cacheEmpty());
    shutDown();
    EXPECT_EQ(gm_test::countOf(inst.trace(),
                               std::string("Removed stale cache ") + kCacheHome + "pktref3.log"),
              1);
}

TEST_F(E2E, LostConnectionEndsWithZero) {
    start();
    agent.closeConnection();
    EXPECT_EQ(provider.waitExit(), 0);
}

TEST_F(E2E, StopNoticeIsFreedAndServingGoesOn) {
    start();
    tell("<stopRequestInfo requestStartedID=\"1\" ag=\"Epoch_All\"/>\n");
    inst.action("exit 1");
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch_All")),
              gm_test::dataAnswer("1", "Epoch_All", {gm_test::noDataRow(12)}));
    shutDown();
}

TEST_F(E2E, UnrecognisedRequestTypeEndsWithZero) {
    start();
    tell("<taskRequest id=\"4\"><task command=\"x\" user=\"u\"/></taskRequest>\n");
    EXPECT_EQ(provider.waitExit(), 0);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Failed to recognize request type=2"), 1);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Received CP_SHUTDOWN"), 0);
}

// Start-up failures never reach the cache directory, so these run without a namespace.
class StartUp : public ::testing::Test {
  protected:
    int run(const std::vector<std::string>& env) {
        std::vector<std::string> all = {"PXV_TRACE=error,detail",
                                        "PXV_TRACE_FILE=" + inst.traceFile()};
        all.insert(all.end(), env.begin(), env.end());
        if (!provider.start(all, false, inst.tmp.path())) return -2;
        return provider.waitExit();
    }
    std::string port() { return "CP_PORT=" + std::to_string(agent.port()); }

    Installation inst;
    cpci_test::TestAgent agent;
    ProviderProcess provider;
};

TEST_F(StartUp, NoPortGives255) {
    EXPECT_EQ(run({"TALVENHOME=" + inst.home()}), 255);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Unable to open connection for Orvalis agent"), 1);
    EXPECT_EQ(agent.connectionCount(), 0);
}

TEST_F(StartUp, NothingListeningGives254) {
    cpci_test::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    EXPECT_EQ(run({"CP_PORT=" + std::to_string(refusing.port()), "PXV_SLEEP_UNIT_MS=1",
                   "TALVENHOME=" + inst.home()}),
              254);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Unable to open connection for Orvalis agent"), 1);
}

TEST_F(StartUp, NoHomeShutsDownWithZero) {
    EXPECT_EQ(run({port()}), 0);
    EXPECT_TRUE(agent.waitForPeerClose(seconds(5)));
    EXPECT_NE(agent.lines().at(0).find("<cpciRegister"), std::string::npos);
    std::string trace = inst.trace();
    EXPECT_EQ(gm_test::countOf(trace, "TALVENHOME must be defined."), 1);
    EXPECT_EQ(gm_test::countOf(trace, "Shutting down Custom Data Provider"), 1);
    EXPECT_EQ(gm_test::countOf(trace, "Out of the loop!"), 1);
}

TEST_F(StartUp, NoWrapperShutsDownWithZero) {
    EXPECT_EQ(run({port(), "TALVENHOME=" + inst.tmp.path() + "/elsewhere"}), 0);
    std::string trace = inst.trace();
    EXPECT_EQ(gm_test::countOf(trace, "Cannot find unix_wrap script"), 1);
    EXPECT_EQ(gm_test::countOf(trace, std::string("cache_home is ") + kCacheHome), 1);
    EXPECT_EQ(gm_test::countOf(trace, "script_home is '"), 1);
    EXPECT_EQ(gm_test::countOf(trace, "Shutting down Custom Data Provider"), 1);
}

TEST_F(StartUp, SecondPlatformDirectoryIsUsed) {
    std::string home = inst.tmp.path() + "/other";
    ASSERT_TRUE(gm_test::makeDirs(home + "/pf9932/zq/bin"));
    ASSERT_TRUE(gm_test::writeFile(home + "/pf9932/zq/bin/unix_wrap", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(provider.start(
        {port(), "TALVENHOME=" + home, "PXV_TRACE=error", "PXV_TRACE_FILE=" + inst.traceFile()},
        false, inst.tmp.path()));
    ASSERT_TRUE(agent.waitForLines(1, seconds(10)));
    ASSERT_TRUE(agent.send("<shutdown/>\n"));
    EXPECT_EQ(provider.waitExit(), 0);
    EXPECT_EQ(
        gm_test::countOf(inst.trace(), "script_home is '" + home + "/pf9932/zq/bin/unix_wrap' "),
        1);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Shutting down"), 0);
}

// The longest wrapper path the limits allow, 1021 characters, still starts the provider once it
// is quoted; no command line fits behind it, so a collection is refused with code 5.
TEST_F(StartUp, LongestWrapperPathStartsUp) {
    const std::string tail = "/pf4471/zq/bin/unix_wrap";
    std::string home = inst.tmp.path() + "/long";
    while (home.size() + tail.size() + 201 < 1021) home += "/" + std::string(200, 'h');
    home += "/" + std::string(1021 - tail.size() - home.size() - 1, 'h');
    const std::string wrapper = home + tail;
    ASSERT_EQ(wrapper.size(), 1021u);
    ASSERT_TRUE(gm_test::makeDirs(home + "/pf4471/zq/bin"));
    ASSERT_TRUE(gm_test::writeFile(wrapper, "#!/bin/sh\n", 0755));
    Isolation iso;
    std::string why;
    if (!isolation(&iso, &why)) GTEST_SKIP() << why;  // the refused request names a cache file
    ASSERT_TRUE(provider.start(
        {port(), "TALVENHOME=" + home, "PXV_TRACE=error", "PXV_TRACE_FILE=" + inst.traceFile()},
        true, inst.tmp.path()));
    ASSERT_NE(agent.nextLine(seconds(10)).value_or(""), "");  // the registration
    ASSERT_TRUE(agent.send(gm_test::dataRequest("1", "Epoch_All")));
    EXPECT_EQ(agent.nextLine(seconds(10)).value_or("<no answer>"),
              gm_test::errorAnswer("1", "Epoch_All", 5));
    ASSERT_TRUE(agent.send("<shutdown/>\n"));
    EXPECT_EQ(provider.waitExit(), 0);
    std::string trace = inst.trace();
    EXPECT_EQ(gm_test::countOf(trace, "script_home is '" + wrapper + "' "), 1);
    EXPECT_EQ(gm_test::countOf(trace, "sprintf failed"), 0);
    EXPECT_EQ(gm_test::countOf(trace, "Shutting down"), 0);
}

// The opt-in time limit.
TEST_F(E2E, TimeLimitStopsEachGroupsScript) {
    start({"GM_SCRIPT_TIMEOUT=1"});
    inst.rows(kTwelveRows);
    inst.action(std::string(kCopy) + "sleep 30; exit 0");
    // Each notice resets the filter values of the others, so each request gets its own.
    struct {
        std::string notice;
        const char* id;
        const char* group;
        std::string answer;
    } cases[] = {
        {gm_test::startNotice("Epoch", {{"FAMUUID", gm_test::kFamuuid}}), "1", "Epoch",
         gm_test::errorAnswer("1", "Epoch", 3)},
        // Epoch_All reads what the stopped script left in the cache.
        {"", "2", "Epoch_All", gm_test::dataAnswer("2", "Epoch_All", {letters('a', 12)})},
        {gm_test::startNotice("Packet_References", {{"CONCAT", "p"}}), "3", "Packet_References",
         gm_test::errorAnswer("3", "Packet_References", 4)},
    };
    for (const auto& c : cases) {
        if (!c.notice.empty()) tell(c.notice);
        auto begin = Clock::now();
        EXPECT_EQ(ask(gm_test::dataRequest(c.id, c.group)), c.answer) << c.group;
        EXPECT_GE(Clock::now() - begin, seconds(1)) << c.group;
    }
    EXPECT_TRUE(cacheEmpty());
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Command timed out after 1 seconds: "), 3);
    inst.action("exit 1");
    EXPECT_EQ(ask(gm_test::dataRequest("4", "Epoch_All")),
              gm_test::dataAnswer("4", "Epoch_All", {gm_test::noDataRow(12)}))
        << "the next request is served normally";
    shutDown();
}

using gm_test::groupGoneWithin;
using gm_test::groupHasLiveMember;

TEST_F(E2E, TimeLimitKillsAScriptThatIgnoresTerm) {
    start({"GM_SCRIPT_TIMEOUT=1"});
    setFamily();
    inst.action("trap '' TERM; sleep 300 & sleep 300; exit 0");
    auto begin = Clock::now();
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch")), gm_test::errorAnswer("1", "Epoch", 3));
    EXPECT_GE(Clock::now() - begin, seconds(1));
    pid_t group = atoi(inst.record(1, "pgid").c_str());
    ASSERT_GT(group, 1);
    bool gone = groupGoneWithin(group);
    if (!gone) kill(-group, SIGKILL);  // leave nothing behind even when the check fails
    EXPECT_TRUE(gone) << "process group " << group << " outlived the answer";
    inst.rows(kEpochRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("2", "Epoch")),
              gm_test::dataAnswer("2", "Epoch", {letters('a', 9), letters('j', 9)}));
    shutDown();
}

// A provider stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT while the wrapper script hangs ends
// the script's whole process group and removes the cache file the run left before it ends
// itself, as the signal would have ended it.
struct SignalCase {
    const char* name;
    int signal;
    const char* timeout;  // GM_SCRIPT_TIMEOUT, empty for none
    const char* action;   // writes "started" once the group's second process runs
};

class StopSignal : public E2E, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignal, EndsTheScriptsProcessGroupFirst) {
    const SignalCase& c = GetParam();
    std::vector<std::string> env;
    if (c.timeout[0] != '\0') env.push_back(std::string("GM_SCRIPT_TIMEOUT=") + c.timeout);
    gm_test::StartOptions options = sharedCache();
    start(env, options);
    inst.rows(kTwelveRows);
    inst.action(std::string(kCopy) + c.action);
    tell(gm_test::dataRequest("1", "Epoch_All"));
    auto until = Clock::now() + seconds(10);
    while (!gm_test::exists(inst.rec() + "/started") && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(gm_test::exists(inst.rec() + "/started"));
    pid_t group = atoi(inst.record(1, "pgid").c_str());
    ASSERT_GT(group, 1);
    // In the test's own group the script could not be stopped apart from the test (nor checked).
    ASSERT_NE(group, getpgrp()) << "the script does not run in a process group of its own";
    ASSERT_TRUE(groupHasLiveMember(group));
    ASSERT_TRUE(gm_test::exists(options.cacheSource + "/epoch1.log"));
    ASSERT_EQ(kill(provider.pid(), c.signal), 0);
    int status = provider.waitExit();
    bool left = !groupGoneWithin(group);
    if (left) kill(-group, SIGKILL);  // leave nothing behind even when the check fails
    EXPECT_EQ(status, 1000 + c.signal);
    EXPECT_FALSE(left) << "process group " << group << " outlived the provider";
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Signal " + std::to_string(c.signal) +
                                                 " while the wrapper script runs"),
              1);
    EXPECT_EQ(agent.lines().size(), 1u) << "no answer is sent";
    EXPECT_TRUE(dirEmpty(options.cacheSource)) << "the stopped run's cache file is left";
}

const char kHang[] = "sleep 300 & echo > \"$d/started\"; sleep 300; exit 0";

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    ::testing::Values(SignalCase{"TermWithoutLimit", SIGTERM, "", kHang},
                      SignalCase{"TermWithLimit", SIGTERM, "60", kHang},
                      SignalCase{"IntWithoutLimit", SIGINT, "", kHang},
                      SignalCase{"IntWithLimit", SIGINT, "60", kHang},
                      SignalCase{"HupWithoutLimit", SIGHUP, "", kHang},
                      SignalCase{"HupWithLimit", SIGHUP, "60", kHang},
                      SignalCase{"QuitWithoutLimit", SIGQUIT, "", kHang},
                      SignalCase{"QuitWithLimit", SIGQUIT, "60", kHang},
                      // A script that ignores SIGTERM is killed after the grace.
                      SignalCase{"TermIgnoredByTheScript", SIGTERM, "",
                                 "trap '' TERM; sleep 300 & echo > \"$d/started\"; sleep 300"}),
    [](const ::testing::TestParamInfo<SignalCase>& p) { return std::string(p.param.name); });

// Only a regular file at the cache file's name is read: a link (here to a file of rows the
// provider may read, to nowhere, or to a FIFO with a writer waiting), a FIFO or a directory
// counts as no cache file. Nothing there is opened (the writer would be released) or followed;
// each is removed but the directory, which is not the provider's to remove.
struct PlantedCase {
    const char* name;
    const char* group;
    const char* plant;  // shell text that puts something at $f
    bool errorAnswer;   // code 1, else the Packet_References no-data row
    bool removed;
};

class PlantedCache : public E2E, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedCache, CountsAsNoCacheFile) {
    const PlantedCase& c = GetParam();
    start();
    inst.rows(kTwelveRows);
    if (std::string(c.group) == "Packet_References") {
        tell(gm_test::startNotice("Packet_References", {{"CONCAT", "p"}}));
    }
    inst.action(std::string("rm -f \"$f\"; ") + c.plant + "; exit 0");
    std::string expected = c.errorAnswer
                               ? gm_test::errorAnswer("1", c.group, 1)
                               : gm_test::dataAnswer("1", c.group, {gm_test::noDataRow(13)});
    EXPECT_EQ(ask(gm_test::dataRequest("1", c.group)), expected);
    EXPECT_EQ(gm_test::readFile(inst.rec() + "/rows"), kTwelveRows) << "the link's target stays";
    std::string fifo = inst.rec() + "/fifo";
    if (gm_test::exists(fifo)) {
        // An open of the FIFO would have released the writer at once.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(gm_test::exists(inst.rec() + "/opened")) << "the FIFO was opened";
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // let the writer go
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(cacheEmpty(), c.removed);
    shutDown();
    if (!c.removed) {
        EXPECT_EQ(gm_test::countOf(inst.trace(), std::string("Cache ") + kCacheHome + "epoch1.log" +
                                                     " is a directory, not removed"),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedCache,
    ::testing::Values(
        PlantedCase{"LinkEpochAll", "Epoch_All", "ln -s \"$d/rows\" \"$f\"", true, true},
        PlantedCase{"LinkPacketReferences", "Packet_References", "ln -s \"$d/rows\" \"$f\"", false,
                    true},
        PlantedCase{"DanglingLinkEpochAll", "Epoch_All", "ln -s \"$d/nowhere\" \"$f\"", true, true},
        PlantedCase{"LinkToFifoEpochAll", "Epoch_All",
                    "mkfifo \"$d/fifo\"; (: > \"$d/fifo\"; echo > \"$d/opened\") & "
                    "ln -s \"$d/fifo\" \"$f\"",
                    true, true},
        PlantedCase{"FifoEpochAll", "Epoch_All", "mkfifo \"$f\"", true, true},
        PlantedCase{"DirectoryEpochAll", "Epoch_All", "mkdir \"$f\"", true, false}),
    [](const ::testing::TestParamInfo<PlantedCase>& p) { return std::string(p.param.name); });

TEST_F(E2E, InvalidTimeLimitIsTracedAndIgnored) {
    start({"GM_SCRIPT_TIMEOUT=1.5"});
    setFamily();
    inst.rows(kEpochRows);
    inst.action(std::string("sleep 2; ") + kCopy + "exit 0");  // longer than a 1 s limit
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch")),
              gm_test::dataAnswer("1", "Epoch", {letters('a', 9), letters('j', 9)}));
    shutDown();
    std::string trace = inst.trace();
    EXPECT_EQ(gm_test::countOf(trace, "GM_SCRIPT_TIMEOUT=1.5 is not a whole number of seconds"), 1);
    EXPECT_EQ(gm_test::countOf(trace, "timed out"), 0);
}

// Without a limit, and with one that is not reached, the statuses are the shell's.
class Statuses : public E2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(Statuses, SameWithAndWithoutLimit) {
    std::vector<std::string> env;
    if (GetParam()[0] != '\0') env.push_back(std::string("GM_SCRIPT_TIMEOUT=") + GetParam());
    start(env);
    inst.rows(kTwelveRows);
    struct {
        const char* action;
        int status;
        std::string answer;
    } cases[] = {
        {"exit 0", 0, gm_test::dataAnswer("1", "Epoch_All", {letters('a', 12)})},
        {"exit 1", 1, gm_test::dataAnswer("2", "Epoch_All", {gm_test::noDataRow(12)})},
        {"exit 2", 2, gm_test::dataAnswer("3", "Epoch_All", {letters('a', 12)})},
        {"kill -KILL $$", 128 + SIGKILL, gm_test::dataAnswer("4", "Epoch_All", {letters('a', 12)})},
        {nullptr, 127, gm_test::errorAnswer("5", "Epoch_All", 1)},  // the script is missing
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        if (c.action != nullptr) {
            inst.action(std::string(kCopy) + c.action);
        } else {
            ASSERT_EQ(rename(inst.script().c_str(), (inst.script() + ".gone").c_str()), 0);
        }
        EXPECT_EQ(ask(gm_test::dataRequest(std::to_string(id), "Epoch_All")), c.answer);
        EXPECT_EQ(gm_test::countOf(inst.trace(), "Command returned with status " +
                                                     std::to_string(c.status) + "\n"),
                  1)
            << "status " << c.status;
    }
    shutDown();
}

INSTANTIATE_TEST_SUITE_P(Limits, Statuses, ::testing::Values("", "0", "30"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return p.param[0] == '\0' ? std::string("Unset")
                                                       : std::string("Limit") + p.param;
                         });

// Started by a parent that left SIGCHLD ignored, the provider still reads its scripts' statuses
// (the kernel would otherwise reap the shell first and every status be lost), and the script
// starts with SIGCHLD at its default.
TEST_F(E2E, InheritedIgnoredSigchld) {
    gm_test::StartOptions options;
    options.ignoreSigchld = true;
    start({}, options);
    setFamily();
    inst.rows(kEpochRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch")),
              gm_test::dataAnswer("1", "Epoch", {letters('a', 9), letters('j', 9)}));
    inst.action("exit 1");
    EXPECT_EQ(ask(gm_test::dataRequest("2", "Epoch_All")),
              gm_test::dataAnswer("2", "Epoch_All", {gm_test::noDataRow(12)}));
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", "a;b;c;d;e;f;g;h;i;j;k;l"}}));
    inst.action("exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("3", "Packet_References")),
              gm_test::dataAnswer("3", "Packet_References", {withStatus(letters('a', 12), "1")}));
    EXPECT_EQ(gm_test::inSignalMask(inst.record(1, "signals"), "SigIgn", SIGCHLD), 0);
    EXPECT_TRUE(cacheEmpty());
    shutDown();
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Command returned with status 0\n"), 2);
    EXPECT_EQ(gm_test::countOf(inst.trace(), "Command returned with status 1\n"), 1);
}

// A provider killed after its script wrote the cache file leaves the file; the next provider
// asked for the same id removes it before the run, so a script that then writes nothing is
// answered as such and never with the old rows.
TEST_F(E2E, StaleCacheFromAStoppedRunIsNeverAnswered) {
    gm_test::StartOptions options = sharedCache();
    start({}, options);
    inst.rows(kTwelveRows);
    inst.action(std::string(kCopy) + "kill -KILL " + std::to_string(provider.pid()) + "; exit 0");
    tell(gm_test::dataRequest("7", "Epoch_All"));
    EXPECT_EQ(provider.waitExit(), 1000 + SIGKILL);
    ASSERT_EQ(gm_test::readFile(options.cacheSource + "/epoch7.log"), kTwelveRows)
        << "the killed run left its file";
    // Files of the same kind for the other groups, as runs stopped the same way leave them.
    ASSERT_TRUE(gm_test::writeFile(options.cacheSource + "/epochdp8.log", kEpochRows));
    ASSERT_TRUE(gm_test::writeFile(options.cacheSource + "/pktref9.log", kTwelveRows));

    ProviderProcess next;
    startAs(next, 2, {}, options);
    inst.action("exit 2");
    EXPECT_EQ(ask(gm_test::dataRequest("7", "Epoch_All")),
              gm_test::errorAnswer("7", "Epoch_All", 1));
    EXPECT_FALSE(gm_test::exists(inst.rec() + "/call2.input")) << "the script found the old file";
    setFamily();
    inst.action("exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("8", "Epoch")), gm_test::errorAnswer("8", "Epoch", 1));
    tell(gm_test::startNotice("Packet_References", {{"CONCAT", "p"}}));
    EXPECT_EQ(ask(gm_test::dataRequest("9", "Packet_References")),
              gm_test::dataAnswer("9", "Packet_References", {}));
    EXPECT_EQ(inst.record(4, "input"), "p") << "the script finds the provider's input alone";
    EXPECT_TRUE(dirEmpty(options.cacheSource));
    tell("<shutdown/>\n");
    EXPECT_EQ(next.waitExit(), 0);
    std::string trace = inst.trace();
    for (const char* name : {"epoch7.log", "epochdp8.log", "pktref9.log"}) {
        EXPECT_EQ(gm_test::countOf(trace, std::string("Removed stale cache ") + kCacheHome + name),
                  1)
            << name;
    }
}

// With standard error a pipe nobody reads and no trace file, every trace line is lost but the
// provider serves on; the script starts with SIGPIPE neither ignored nor blocked, as it would
// without the provider.
TEST_F(E2E, ClosedStandardErrorLosesLinesNotTheProcess) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[0]);
    gm_test::StartOptions options;
    options.standardError = pipeFds[1];
    start({}, options);
    close(pipeFds[1]);
    inst.rows(kTwelveRows);
    inst.action(std::string(kCopy) + "exit 0");
    EXPECT_EQ(ask(gm_test::dataRequest("1", "Epoch_All")),
              gm_test::dataAnswer("1", "Epoch_All", {letters('a', 12)}));
    EXPECT_EQ(ask(gm_test::dataRequest("2", "Epoch")), gm_test::errorAnswer("2", "Epoch", 6));
    std::string signals = inst.record(1, "signals");
    EXPECT_EQ(gm_test::inSignalMask(signals, "SigIgn", SIGPIPE), 0) << signals;
    EXPECT_EQ(gm_test::inSignalMask(signals, "SigBlk", SIGPIPE), 0) << signals;
    shutDown();
}

}  // namespace
