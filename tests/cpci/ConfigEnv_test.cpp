// Tests of the configuration map before it has a local map (environment mode), of its
// construction before main, and of the one-way switch to local-map mode.
//
// The process must start with its environment already set, so main() re-executes this binary
// with the variables below added (whether it is run by ctest or by hand). No test here creates
// the local map in this process: the switch is tested in a forked child (a death-test style
// EXPECT_EXIT), so the tests run in any order.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ConfigData.h"
#include "cpci.h"
#include "pxv_runtime.h"
#include "support/ScopedEnv.h"
#include "support/TraceCapture.h"

namespace {

const char* const kChildMarker = "CONFIG_ENV_TEST_CHILD";
const char* const kAgentBinDir = "/opt/agent/bin";

// The environment that the re-executed process starts with.
const char* const kStartEnvironment[][2] = {
    {"AGENT_BIN_DIR", kAgentBinDir}, {"CONFIG_ENV_A", "1"},
    {"PXV_PRODUCT_CODE", "Q7"},      {"Q7_INST_COUNT", "2"},
    {"Q7_INST_IDLABEL_1", "alpha"},  {"Q7_INST_IDLABEL_2", "beta2"},
    {"Q7_INST_INTERVAL_2", "15"},    {"Q7_INST_INTERVAL_DEFAULT", "60"},
    {"PXV_TRACE", "flow"},
};

// What a default-priority static object saw of configMap while it was being constructed,
// before main. The configuration map's own construction must already have run by then.
struct EarlyObserver {
    std::string agentBinDir;
    bool usingLocalMap;
    EarlyObserver() {
        const char* dir = configMap.getAgentBinDir();
        agentBinDir = dir != nullptr ? dir : "(null)";
        usingLocalMap = configMap.usingLocalMap();
    }
};
EarlyObserver earlyObserver;

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(ConfigStartUp, MapIsConstructedBeforeOtherStaticObjectsAndReadsTheAgentBinDir) {
    EXPECT_EQ(earlyObserver.agentBinDir, kAgentBinDir);
    EXPECT_FALSE(earlyObserver.usingLocalMap);
    EXPECT_STREQ(configMap.getAgentBinDir(), kAgentBinDir);
}

TEST(ConfigStartUp, ConstructorTracedBeforeMain) {
    // The trace file was named in the start environment; the constructor's entry event was
    // written during static initialisation, before any other line of this module.
    const char* path = getenv("PXV_TRACE_FILE");
    ASSERT_NE(path, nullptr);
    std::string text = readFile(path);
    size_t constructor = text.find("ConfigMap::ConfigMap: -> entry");
    ASSERT_NE(constructor, std::string::npos) << text;
    EXPECT_LT(constructor, text.find("ConfigMap::getAgentBinDir: -> entry"));
}

TEST(ConfigStartUp, AgentBinDirIsReadOnlyOnce) {
    const char* before = configMap.getAgentBinDir();
    cpci_test::ScopedEnv env({{"AGENT_BIN_DIR", "/elsewhere"}});
    EXPECT_EQ(configMap.getAgentBinDir(), before);
    EXPECT_STREQ(configMap.getAgentBinDir(), kAgentBinDir);
}

TEST(ConfigEnvironmentMode, LookUpsReadTheProcessEnvironment) {
    EXPECT_STREQ(configMap.get("CONFIG_ENV_A"), "1");
    EXPECT_EQ(configMap.get("CONFIG_ENV_A"), getenv("CONFIG_ENV_A"));  // the environment's text
    EXPECT_EQ(getConfigurationPropertyInternal("CONFIG_ENV_A"), getenv("CONFIG_ENV_A"));
    EXPECT_EQ(cp_GetConfigurationProperty("CONFIG_ENV_A"), getenv("CONFIG_ENV_A"));
    char* copy = getConfigurationProperty("CONFIG_ENV_A");
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, getenv("CONFIG_ENV_A"));
    EXPECT_STREQ(copy, "1");
    free(copy);
    EXPECT_EQ(configMap.get("CONFIG_ENV_NOT_SET"), nullptr);
    EXPECT_EQ(cp_GetConfigurationProperty("CONFIG_ENV_NOT_SET"), nullptr);
    EXPECT_FALSE(configMap.usingLocalMap());
}

TEST(ConfigEnvironmentMode, SubnodeLookUpsReadTheEnvironmentToo) {
    EXPECT_STREQ(cp_GetSubnodeConfigurationProperty("INTERVAL", "INST", "beta 2"), "15");
    EXPECT_STREQ(cp_GetSubnodeConfigurationProperty("INTERVAL", "INST", "alpha"), "60");
    char* copy = getSubnodeConfigurationProperty("INTERVAL", "INST", "alpha");
    EXPECT_STREQ(copy, "60");
    free(copy);
    EXPECT_EQ(configMap.getHighestSubnodeIndex("INST"), 2);
    EXPECT_FALSE(configMap.usingLocalMap());
}

TEST(ConfigEnvironmentMode, PutAndRemoveWithoutLocalMapChangeNothing) {
    configMap.put("CONFIG_ENV_A", "changed");
    configMap.put("CONFIG_ENV_NEW", "v");
    configMap.remove("CONFIG_ENV_A");
    configMap.removeSubnodeProperties("INST", 2);
    configMap.removeSection("INST", "alpha");
    EXPECT_FALSE(configMap.usingLocalMap());
    EXPECT_STREQ(configMap.get("CONFIG_ENV_A"), "1");
    EXPECT_EQ(configMap.get("CONFIG_ENV_NEW"), nullptr);
    EXPECT_STREQ(configMap.get("Q7_INST_IDLABEL_1"), "alpha");
}

TEST(ConfigEnvironmentMode, PublishingToTheEnvironmentOnlyKeepsEnvironmentMode) {
    cpci_test::ScopedEnv env;
    env.keep("CONFIG_ENV_PUBLISHED");
    configMap.setEnvProperty("CONFIG_ENV_PUBLISHED", "p", false, false);
    EXPECT_FALSE(configMap.usingLocalMap());
    EXPECT_STREQ(getenv("CONFIG_ENV_PUBLISHED"), "p");
    EXPECT_STREQ(configMap.get("CONFIG_ENV_PUBLISHED"), "p");
    configMap.setEnvProperty("CONFIG_ENV_PUBLISHED", nullptr, false, false);
    EXPECT_STREQ(configMap.get("CONFIG_ENV_PUBLISHED"), "p");
    EXPECT_FALSE(configMap.usingLocalMap());
}

TEST(ConfigEnvironmentMode, SnapshotsAreEmpty) {
    cpci_test::TraceCapture capture("detail");
    HashMap* whole = cloneConfigMap();
    HashMap* view = cloneConfigMap("alpha", "INST", true);
    int count = -1;
    char** keys = getSubnodeKeys("NOTYPE", &count);
    capture.stop();  // back to the start file and levels
    std::string text = capture.text();

    ASSERT_NE(whole, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(whole->getCount(), 0);
    EXPECT_EQ(view->getCount(), 0);
    freeConfigMapClone(whole);
    freeConfigMapClone(view);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(count, 0);
    free(keys);
    EXPECT_NE(text.find("cloneConfigMap: Found 0+0 variables for subnode Q7:alpha:INST"),
              std::string::npos);
    EXPECT_FALSE(configMap.usingLocalMap());
}

// The switch to local-map mode, in a child process (it cannot be undone).
int switchToLocalMap() {
    auto fail = [](const char* what) {
        fprintf(stderr, "failed: %s\n", what);
        _exit(1);
    };
    configMap.setConfigurationProperty("B", "2");
    if (!configMap.usingLocalMap()) fail("no local map after the first local set");
    if (configMap.get("CONFIG_ENV_A") != nullptr) fail("the environment is still consulted");
    if (cp_GetConfigurationProperty("CONFIG_ENV_A") != nullptr) fail("cp_ reads the environment");
    if (getenv("CONFIG_ENV_A") == nullptr) fail("the environment lost its variable");
    const char* b = configMap.get("B");
    if (b == nullptr || strcmp(b, "2") != 0) fail("B is not 2");
    configMap.setEnvProperty("CONFIG_ENV_ONLY", "e", false, false);
    if (configMap.get("CONFIG_ENV_ONLY") != nullptr) fail("an environment-only property is seen");
    // The product code now lives in the environment only, so subnode names lose it.
    if (configMap.addSection("INST", "gamma") != 1) fail("the count is still read from the env");
    if (configMap.get("_INST_IDLABEL_1") == nullptr) fail("names do not start with _");
    const char* dir = configMap.getAgentBinDir();
    if (dir == nullptr || strcmp(dir, kAgentBinDir) != 0) fail("AGENT_BIN_DIR changed");
    fprintf(stderr, "switched\n");
    _exit(0);
}

TEST(ConfigModeSwitch, FirstLocalSetSwitchesForGood) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(switchToLocalMap(), ::testing::ExitedWithCode(0), "switched");
    EXPECT_FALSE(configMap.usingLocalMap());  // this process is untouched
}

int countOf(const std::string& text, const std::string& wanted) {
    int n = 0;
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        n++;
    }
    return n;
}

TEST(ConfigExit, DestructorRunsAtNormalExit) {
    // A child with a local map exits normally; its static destruction traces the destructor
    // (flow level is on from the start).
    const char* path = getenv("PXV_TRACE_FILE");
    ASSERT_NE(path, nullptr);
    int before = countOf(readFile(path), "ConfigMap::~ConfigMap: -> entry");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            configMap.setConfigurationProperty("CONFIG_ENV_AT_EXIT", "1");
            configMap.setSubnodeProperty("T", 1, "V", "v", true);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(countOf(readFile(path), "ConfigMap::~ConfigMap: -> entry"), before + 1);
}

}  // namespace

// Starts the tests in a process whose environment was set before it began.
int main(int argc, char** argv) {
    if (getenv(kChildMarker) == nullptr) {
        for (const auto& variable : kStartEnvironment) setenv(variable[0], variable[1], 1);
        char path[] = "/tmp/config_env_start_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return 2;
        close(fd);
        setenv("PXV_TRACE_FILE", path, 1);
        setenv(kChildMarker, path, 1);
        execv("/proc/self/exe", argv);
        perror("execv");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    unlink(getenv(kChildMarker));
    return rc;
}
