// The client library and gm_pmx_client linked against minimal_runtime.c, a runtime that defines
// only the agent runtime's own operations: that this binary and the program link at all is the
// first check; here short sessions show that they also work on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "CPCI.h"
#include "ConfigData.h"
#include "custom_dp/gm_provider_process.h"
#include "custom_dp/gm_test_support.h"
#include "support/ScopedEnv.h"
#include "support/TestAgent.h"
#include "support/TraceCapture.h"

namespace {

using std::chrono::seconds;

// The minimal runtime names its trace file in one variable, read anew for every line, and has
// neither levels nor a reconfiguration.
const cpci_test::TraceSettings kMinimalTrace = {"MINIMAL_RUNTIME_TRACE", nullptr, nullptr};

const char kEpoch[] = "epoch handle";

// One connection: registration, a data request answered with a row, the shutdown, the close.
void oneLibrarySession(cpci_test::TestAgent& agent, const std::string& id) {
    cp_setPort(agent.port());
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    ASSERT_EQ(cp_RegisterAttrGroup("Epoch", 1, kEpoch), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    EXPECT_EQ(agent.nextLine().value_or(""),
              "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" ver=\"1\"/>"
              "</attrGroupList></cpciRegister>");
    ASSERT_TRUE(agent.send("<dataRequest id=\"" + id +
                           "\"><attrGroup name=\"Epoch\"/></dataRequest>\n<shutdown/>\n"));
    cpRequest* request = nullptr;
    ASSERT_EQ(cp_WaitForRequest(&request), CP_OK);
    EXPECT_EQ(request->type, CP_COLLECTDATA);
    EXPECT_EQ(request->handle, kEpoch);
    const char* row[] = {"a&b", "2"};
    EXPECT_EQ(cp_SetAttributeValues(row, 2, request->requestID), CP_OK);
    EXPECT_EQ(cp_SendData(request->requestID), CP_OK);
    cp_FreeRequest(request);
    EXPECT_EQ(agent.nextLine().value_or(""),
              "<dataResponse id=\"" + id +
                  "\"><attrGroup name=\"Epoch\"><in><al><a v=\"a&amp;b\"/><a v=\"2\"/></al></in>"
                  "</attrGroup></dataResponse>");
    request = nullptr;
    ASSERT_EQ(cp_WaitForRequest(&request), CP_OK);
    EXPECT_EQ(request->type, CP_SHUTDOWN);
    cp_FreeRequest(request);
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
}

// Two sessions through every traced layer. Each function block is refreshed once, on its first
// entry; later entries use the cached level. (No other test in this binary enters these
// functions, so the first entry falls inside this test.)
TEST(MinimalRuntime, LibrarySessionsSyncEachBlockOnce) {
    cpci_test::TraceCapture trace(nullptr, kMinimalTrace);
    cpci_test::TestAgent agent;
    ASSERT_TRUE(agent.listening());
    oneLibrarySession(agent, "1");
    oneLibrarySession(agent, "2");
    for (const char* function :
         {"cp_OpenConnectionWithProperties", "cp_RegistrationComplete", "cp_WaitForRequest",
          "cp_SendData", "ClientSocket::receive", "ClientSocket::write"}) {
        SCOPED_TRACE(function);
        EXPECT_EQ(trace.count(std::string("sync ") + function + "\n"), 1);
        EXPECT_GE(trace.count(std::string(function) + ": -> entry\n"), 2);
    }
    EXPECT_EQ(trace.count("sync cp_setPort\n"), 1);
    EXPECT_EQ(trace.count("cp_setPort: -> entry\n"), 2);
    EXPECT_GE(gm_test::countOf(gm_test::readFile(trace.path()), "receive on socket"), 4);
}

// This runtime keeps every text given to OSL1_PutEnv, also one it reports as refused. The
// configuration map hands the text over and never frees it, so the environment's value stays
// intact while freed blocks of its size are handed out and overwritten.
// The variable stays set after the test: its text belongs to the environment for the life of
// the process, and taking the variable out would leave that text unreferenced (a leak).
TEST(MinimalRuntime, TextGivenToPutEnvIsNeverFreedEvenWhenRefused) {
    const char value[] = "a value that the runtime keeps";
    configMap.setEnvProperty("MINRT_REFUSED_A", value, false, false);
    size_t size = strlen("MINRT_REFUSED_A=") + strlen(value) + 1;
    std::vector<char*> blocks;
    for (int i = 0; i < 16; i++) {
        char* block = static_cast<char*>(malloc(size));
        ASSERT_NE(block, nullptr);
        memset(block, 'Z', size - 1);
        block[size - 1] = '\0';
        blocks.push_back(block);
    }
    EXPECT_STREQ(getenv("MINRT_REFUSED_A"), value);
    for (char* block : blocks) free(block);
}

// The real program's main and its library, on this runtime: registration, one collection, the
// shutdown, exit status 0.
TEST(MinimalRuntime, ProgramSessionRuns) {
    gm_test::Isolation iso;
    std::string why;
    if (!gm_test::isolation(&iso, &why)) GTEST_SKIP() << why;
    cpci_test::TestAgent agent;
    ASSERT_TRUE(agent.listening());
    gm_test::TempDir tmp;
    const std::string rec = tmp.path() + "/rec";
    const std::string home = tmp.path() + "/home";
    ASSERT_TRUE(gm_test::makeDirs(rec));
    ASSERT_TRUE(gm_test::makeDirs(home + "/pf4471/zq/bin"));
    ASSERT_TRUE(gm_test::writeFile(home + "/pf4471/zq/bin/unix_wrap",
                                   gm_test::fakeScript(rec, gm_test::kCacheHome), 0755));
    ASSERT_TRUE(gm_test::writeFile(rec + "/rows", "a;b;c;d;e;f;g;h;i;j;k;l\n"));
    ASSERT_TRUE(gm_test::writeFile(rec + "/action", "cp \"$d/rows\" \"$f\"; exit 0"));
    const std::string traceFile = tmp.path() + "/trace";

    gm_test::ProviderProcess provider;
    ASSERT_TRUE(provider.start({"CP_PORT=" + std::to_string(agent.port()), "TALVENHOME=" + home,
                                std::string(kMinimalTrace.fileVariable) + "=" + traceFile},
                               true, tmp.path()));
    ASSERT_TRUE(agent.waitForConnection(seconds(10)));
    EXPECT_NE(agent.nextLine(seconds(10)).value_or("").find("<attrGroup name=\"Epoch_All\""),
              std::string::npos);
    ASSERT_TRUE(agent.send(gm_test::dataRequest("3", "Epoch_All")));
    EXPECT_EQ(agent.nextLine(seconds(20)).value_or("<no answer>"),
              gm_test::dataAnswer("3", "Epoch_All",
                                  {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}}));
    ASSERT_TRUE(agent.send("<shutdown/>\n"));
    EXPECT_EQ(provider.waitExit(), 0);
    std::string trace = gm_test::readFile(traceFile);
    EXPECT_EQ(gm_test::countOf(trace, "sync ov_client::main\n"), 1);
    EXPECT_EQ(gm_test::countOf(trace, "ov_client::main: Received CP_COLLECTDATA\n"), 1);
}

}  // namespace
