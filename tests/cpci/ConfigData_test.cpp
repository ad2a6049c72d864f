// Tests of the configuration map in local-map mode: plain properties, subnode settings,
// snapshots, masking in traces and out-of-memory paths.
//
// The map is a process global that never returns to environment mode, so every test here
// starts from an empty local map (the fixture empties it) and none depends on another's order.
// Environment-mode behaviour lives in ConfigEnv_test.cpp, which runs in a process of its own.
#include "ConfigData.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cpci.h"
#include "pxv_runtime.h"
#include "support/FailAlloc.h"
#include "support/ScopedEnv.h"
#include "support/TraceCapture.h"

namespace {

using Props = std::map<std::string, std::string>;
using OptText = std::optional<std::string>;

// Absent and empty stay apart: null becomes nullopt, while "" becomes an OptText holding an empty
// string. Comparisons against expected values are then by text, not by pointer.
OptText opt(const char* text) {
    return text != nullptr ? OptText(text) : std::nullopt;
}

// Takes a heap text handed out by the module and frees it.
OptText take(char* text) {
    // The text is copied into the result before the free. A null pointer passes through both
    // steps, since free accepts null, so look-ups that find nothing can be wrapped directly.
    OptText result = opt(text);
    free(text);
    return result;
}

// The contents of a snapshot; frees it.
Props takeSnapshot(HashMap* snapshot) {
    Props props;
    // A null snapshot reads the same as an empty map, so a test that must tell a failed clone from
    // an empty one has to check the pointer first, as localMap does.
    if (snapshot == nullptr) return props;
    HashMapIterator it = snapshot->iterator();
    while (it.hasNext()) {
        it.next();
        // Key and value are copied into std::string here, so the result no longer depends on the
        // snapshot once it is freed below. The iteration order does not matter, because Props
        // sorts by key.
        props[it.getKey()] = static_cast<const char*>(it.getData());
    }
    freeConfigMapClone(snapshot);
    return props;
}

// Every property of the local map.
Props localMap() {
    // The map is read through cloneConfigMap, so comparisons made with localMap also rely on the
    // whole-map snapshot. EXPECT_NE lets the test go on after a null snapshot, and the result is
    // then an empty Props.
    HashMap* snapshot = cloneConfigMap();
    EXPECT_NE(snapshot, nullptr);
    return takeSnapshot(snapshot);
}

// The trace output of a scope, read as "Function: message" lines (see support/TraceCapture.h).
using cpci_test::TraceCapture;

// The lines of `all` that are messages (not entry or exit events).
std::vector<std::string> messages(const std::vector<std::string>& all) {
    std::vector<std::string> result;
    for (const std::string& line : all) {
        // The markers are searched anywhere in the line, because the function name that comes
        // before them varies.
        if (line.find(": -> entry") == std::string::npos &&
            line.find(": <- exit") == std::string::npos) {
            result.push_back(line);
        }
    }
    return result;
}

int countOf(const std::vector<std::string>& lines, const std::string& wanted) {
    int n = 0;
    // Only whole lines count, prefix included: a line that merely contains the wanted text adds
    // nothing. The conditional covers the comparison, so each match adds 1.
    for (const std::string& line : lines) n += line == wanted ? 1 : 0;
    return n;
}

// The properties of the worked example (product code Q7, subnode type INST), in the local map.
const Props kWorkedExample = {
    {"PXV_PRODUCT_CODE", "Q7"},
    {"Q7_INST_IDLABEL_1", "alpha"},
    {"Q7_INST_IDLABEL_2", "beta2"},
    {"Q7_INST_SECTIONID_2", "beta 2"},
    {"Q7_INST_COUNT", "2"},
    {"Q7_INST_INTERVAL_DEFAULT", "60"},
    {"Q7_INST_INTERVAL_2", "15"},
    {"Q7_INST_LOGIN_1", "ops"},
    {"Q7_INST_LOGIN_1_PXV_TRACE", "xxx"},
};

// The tests share the one global configMap, while gtest builds a new fixture object for each test.
// SetUp therefore has to bring the map back to empty, and the env member lives exactly as long as
// one test.
class ConfigMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The module publishes properties to the environment: all of it is put back after.
        env.keepAll();
        // Local-map mode for the whole binary, then an empty map.
        configMap.lock();
        configMap.setConfigurationProperty("CONFIG_TEST_START", "1");
        // Keys are collected in one pass and removed in a second, so that no entry disappears
        // under the iterator while it is still walking. Copies are kept because the key text
        // belongs to the map entry being removed.
        std::vector<std::string> keys;
        HashMapIterator it = configMap.iterator();
        while (it.hasNext()) {
            it.next();
            keys.push_back(it.getKey());
        }
        for (const std::string& key : keys) configMap.remove(key.c_str());
        // The lock is released before the assertions, since a failing ASSERT returns from SetUp at
        // once and would otherwise leave the map locked for the tests that follow. gtest skips the
        // test body after such a failure.
        configMap.unlock();
        ASSERT_TRUE(configMap.usingLocalMap());
        ASSERT_TRUE(localMap().empty());
    }

    // Steps 1 to 6 of the worked example, with their return values checked.
    static void buildWorkedExample() {
        // The product code comes first because it becomes the prefix of the names built by the
        // calls below. Set later, it would leave entries such as _INST_IDLABEL_1 in place of
        // Q7_INST_IDLABEL_1.
        configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
        EXPECT_EQ(configMap.addSection("INST", "alpha"), 1);
        EXPECT_EQ(configMap.addSection("INST", "beta 2"), 2);
        // A null id adds no section. It yields 0 here because INST already has a count; for a type
        // without one the result would be -1, as AddSectionCases shows.
        EXPECT_EQ(configMap.addSection("INST", nullptr), 0);
        // Number 0 addresses the defaults of the type, so this writes Q7_INST_INTERVAL_DEFAULT,
        // while number 2 on the next line writes Q7_INST_INTERVAL_2.
        configMap.setSubnodeProperty("INST", 0, "INTERVAL", "60", false);
        configMap.setSubnodeProperty("INST", 2, "INTERVAL", "15", false);
        // The last argument asks for masking: besides Q7_INST_LOGIN_1=ops, the marker
        // Q7_INST_LOGIN_1_PXV_TRACE=xxx is stored.
        configMap.setSubnodeProperty("INST", 1, "LOGIN", "ops", true);
    }

    cpci_test::ScopedEnv env;
};

// ---------------------------------------------------------------------------------------------
// Plain properties

TEST_F(ConfigMapTest, LocalMapHidesTheEnvironment) {
    // The variable exists in the process environment only. The three look-up functions must each
    // miss it, which proves that none of them falls back to getenv in local-map mode.
    env.set("CONFIG_TEST_ONLY_IN_ENV", "1");
    configMap.setConfigurationProperty("B", "2");
    EXPECT_EQ(configMap.get("CONFIG_TEST_ONLY_IN_ENV"), nullptr);
    EXPECT_EQ(take(getConfigurationProperty("CONFIG_TEST_ONLY_IN_ENV")), std::nullopt);
    EXPECT_EQ(cp_GetConfigurationProperty("CONFIG_TEST_ONLY_IN_ENV"), nullptr);
    EXPECT_STREQ(configMap.get("B"), "2");
}

TEST_F(ConfigMapTest, LookUpsAgreeAndOnlyTheLockedOneCopies) {
    configMap.setConfigurationProperty("A", "1");
    const char* stored = configMap.get("A");
    ASSERT_STREQ(stored, "1");
    // EXPECT_EQ on two char pointers compares addresses. These look-ups must return the stored
    // text itself, so the caller must not free it, and it stays usable only as long as the entry
    // does.
    EXPECT_EQ(getConfigurationPropertyInternal("A"), stored);
    EXPECT_EQ(cp_GetConfigurationProperty("A"), stored);
    char* copy = getConfigurationProperty("A");
    ASSERT_NE(copy, nullptr);
    // The copying look-up must return a different address with the same text. The caller owns that
    // copy and frees it.
    EXPECT_NE(copy, stored);
    EXPECT_STREQ(copy, "1");
    free(copy);
}

TEST_F(ConfigMapTest, PutReplacesAndRemoveForgets) {
    configMap.put("P", "1");
    configMap.put("P", "2");
    EXPECT_EQ(localMap(), (Props{{"P", "2"}}));
    // A value that is the stored text itself survives its own replacement.
    configMap.put("P", configMap.get("P"));
    EXPECT_EQ(localMap(), (Props{{"P", "2"}}));
    configMap.remove("P");
    // Removing a name that was never stored is a harmless no-op, not an error.
    configMap.remove("never-set");
    EXPECT_TRUE(localMap().empty());
}

TEST_F(ConfigMapTest, NullArgumentsChangeNothing) {
    configMap.put(nullptr, "v");
    configMap.put("N", nullptr);
    configMap.setConfigurationProperty(nullptr, "v");
    configMap.setConfigurationProperty("N", nullptr);
    configMap.remove(nullptr);
    // Both flags are on, so a null name must stop the store and the marker alike; otherwise an
    // entry would show up in the map checked below.
    configMap.setEnvProperty(nullptr, "v", true, true);
    EXPECT_TRUE(localMap().empty());
    EXPECT_EQ(configMap.get(nullptr), nullptr);
    EXPECT_EQ(take(getConfigurationProperty(nullptr)), std::nullopt);
    EXPECT_EQ(cp_GetConfigurationProperty(nullptr), nullptr);
    // Without a name there is no marker to look for, so the value comes back unchanged.
    EXPECT_STREQ(configMap.getTraceableValue(nullptr, "v"), "v");
}

TEST_F(ConfigMapTest, SetEnvPropertyPublishesStoresAndMasks) {
    TraceCapture trace("all");
    // The third argument keeps the property in the local map as well as in the environment, and
    // the fourth adds the _PXV_TRACE marker. Later tests pass the other combinations.
    configMap.setEnvProperty("CONFIG_TEST_P", "v", true, true);
    configMap.trace();
    std::vector<std::string> lines = messages(trace.records());

    EXPECT_EQ(localMap(), (Props{{"CONFIG_TEST_P", "v"}, {"CONFIG_TEST_P_PXV_TRACE", "xxx"}}));
    EXPECT_STREQ(getenv("CONFIG_TEST_P"), "v");
    EXPECT_STREQ(getenv("CONFIG_TEST_P_PXV_TRACE"), "xxx");
    std::vector<std::string> setting;
    for (const std::string& line : lines) {
        // rfind with position 0 can match only at the start, so this is a starts-with test. It
        // picks out the setting messages from everything else that level "all" records.
        if (line.rfind("ConfigMap::setEnvProperty: Setting config value", 0) == 0) {
            setting.push_back(line);
        }
    }
    // Two messages are expected, in this order, because the marker is set as a property of its own
    // after the property it masks. Neither message contains a value.
    EXPECT_EQ(setting, (std::vector<std::string>{
                           "ConfigMap::setEnvProperty: Setting config value for property: "
                           "CONFIG_TEST_P",
                           "ConfigMap::setEnvProperty: Setting config value for property: "
                           "CONFIG_TEST_P_PXV_TRACE"}));
    EXPECT_EQ(countOf(lines, "ConfigMap::trace: CONFIG_TEST_P=xxx"), 1);
    // The marker has no marker itself, so it is listed with its own value, which happens to be xxx
    // too.
    EXPECT_EQ(countOf(lines, "ConfigMap::trace: CONFIG_TEST_P_PXV_TRACE=xxx"), 1);
}

TEST_F(ConfigMapTest, SetEnvPropertyWithoutValueRemovesNothingButMasks) {
    configMap.setConfigurationProperty("CONFIG_TEST_Q", "kept");
    TraceCapture trace("error");  // the message is traced whatever the level
    configMap.setEnvProperty("CONFIG_TEST_Q", nullptr, true, true);
    std::vector<std::string> lines = trace.records();
    EXPECT_EQ(countOf(lines,
                      "ConfigMap::setEnvProperty: Eventually remove CONFIG_TEST_Q, but "
                      "for now leave it alone"),
              1);
    // A null value leaves the old entry in place, yet the masking flag still takes effect: "kept"
    // stays stored and gains a marker.
    EXPECT_EQ(localMap(), (Props{{"CONFIG_TEST_Q", "kept"}, {"CONFIG_TEST_Q_PXV_TRACE", "xxx"}}));
}

TEST_F(ConfigMapTest, PublishedOnlyToTheEnvironmentIsNotSeenLocally) {
    configMap.setConfigurationProperty("CONFIG_TEST_R", "local");
    // With the store flag off, only the environment changes. CONFIG_TEST_R then holds two values
    // at once, "env" for getenv and "local" for the map, and CONFIG_TEST_S does not exist for the
    // map at all.
    configMap.setEnvProperty("CONFIG_TEST_R", "env", false, false);
    configMap.setEnvProperty("CONFIG_TEST_S", "env", false, false);
    EXPECT_STREQ(getenv("CONFIG_TEST_R"), "env");
    EXPECT_STREQ(configMap.get("CONFIG_TEST_R"), "local");
    EXPECT_EQ(configMap.get("CONFIG_TEST_S"), nullptr);
}

TEST_F(ConfigMapTest, NameWithEqualsSignIsNotPublishedAsAnotherVariable) {
    env.set("CONFIG_TEST_VICTIM", "original");
    // Joined as name=value, this would read CONFIG_TEST_VICTIM=x=y, which the environment splits
    // at the first equals sign into CONFIG_TEST_VICTIM with the value x=y. The variable must keep
    // its old value, while the local map accepts the name as it stands.
    configMap.setEnvProperty("CONFIG_TEST_VICTIM=x", "y", true, false);
    EXPECT_STREQ(getenv("CONFIG_TEST_VICTIM"), "original");
    EXPECT_STREQ(configMap.get("CONFIG_TEST_VICTIM=x"), "y");
}

TEST_F(ConfigMapTest, MissingPropertyIsReportedAtErrorLevelOnly) {
    {
        // Each capture sits in a block of its own, so the first one ends before the second starts
        // with another level.
        TraceCapture trace("error");
        EXPECT_EQ(take(getConfigurationProperty("CONFIG_TEST_MISSING")), std::nullopt);
        EXPECT_EQ(countOf(trace.records(),
                          "getConfigurationProperty: Configuration property "
                          "CONFIG_TEST_MISSING not found"),
                  1);
    }
    {
        TraceCapture trace("flow");
        EXPECT_EQ(take(getConfigurationProperty("CONFIG_TEST_MISSING")), std::nullopt);
        // Entry and exit events may appear at this level, so they are filtered out first; what
        // remains must be nothing at all.
        EXPECT_TRUE(messages(trace.records()).empty());
    }
}

TEST_F(ConfigMapTest, DetailLookUpOfAMarkedPropertyTracesTheMarkerChainFirst) {
    configMap.setConfigurationProperty("P", "secret");
    configMap.setTraceableValue("P", true);
    configMap.setConfigurationProperty("U", "plain");
    // The capture starts after the properties are set, so its records hold look-ups only and can
    // be compared as a complete list.
    TraceCapture trace("detail");
    EXPECT_STREQ(configMap.get("P"), "secret");
    EXPECT_STREQ(configMap.get("U"), "plain");
    EXPECT_EQ(configMap.get("NONE"), nullptr);
    const std::string map = " in the configuration property map";
    // To show P, the look-up first asks for P_PXV_TRACE, and to show that one it asks for
    // P_PXV_TRACE_PXV_TRACE. The chain ends there because a missing name has no value to mask.
    // This is why the innermost line comes first, and why NONE takes a single line while U takes
    // two.
    EXPECT_EQ(trace.records(), (std::vector<std::string>{
                                   "ConfigMap::get: P_PXV_TRACE_PXV_TRACE not found" + map,
                                   "ConfigMap::get: found property P_PXV_TRACE=xxx" + map,
                                   "ConfigMap::get: found property P=xxx" + map,
                                   "ConfigMap::get: U_PXV_TRACE not found" + map,
                                   "ConfigMap::get: found property U=plain" + map,
                                   "ConfigMap::get: NONE not found" + map,
                               }));
}

TEST_F(ConfigMapTest, AnyMarkerValueReplacesTheShownValue) {
    configMap.setConfigurationProperty("P", "secret");
    EXPECT_STREQ(configMap.getTraceableValue("P", "secret"), "secret");
    configMap.setConfigurationProperty("P_PXV_TRACE", "");
    // Presence of the marker decides, not its content: an empty marker hides the value behind an
    // empty text instead of showing it.
    EXPECT_STREQ(configMap.getTraceableValue("P", "secret"), "");
    configMap.setConfigurationProperty("P_PXV_TRACE", "hidden");
    EXPECT_STREQ(configMap.getTraceableValue("P", "secret"), "hidden");
}

TEST_F(ConfigMapTest, IteratorWalksTheLocalMap) {
    configMap.setConfigurationProperty("I1", "a");
    configMap.setConfigurationProperty("I2", "b");
    Props seen;
    HashMapIterator it = configMap.iterator();
    while (it.hasNext()) {
        // next() has to come before getKey and getData, because the iterator starts in front of
        // the first entry.
        it.next();
        seen[it.getKey()] = static_cast<const char*>(it.getData());
    }
    EXPECT_EQ(seen, (Props{{"I1", "a"}, {"I2", "b"}}));
}

// ---------------------------------------------------------------------------------------------
// Subnodes

TEST(ValidCharFilter, KeepsOnlyKeyCharacters) {
    struct Case {
        const char* text;
        OptText expected;
    } cases[] = {
        {"a b/c-d.e_f!", "abc-d.e_f"},
        {"///", ""},
        {"", ""},
        {"Server01", "Server01"},
        {"\xe9t\xe9\x80", "t"},  // bytes from 0x80 up are never letters
        {"tab\there\n", "tabhere"},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Null and empty results are different outcomes here: "///" filters down to an empty text,
        // whereas null input gives null. In the first row the space, the slash and the exclamation
        // mark go, while the dash, dot and underscore stay.
        EXPECT_EQ(take(validCharFilter(c.text)), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(NameBuilders, FormatTheSubnodeNames) {
    EXPECT_EQ(take(mallocSubnodeKeyVarName("Q7", "INST", 2)), "Q7_INST_IDLABEL_2");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    // With its sign it takes 11 characters, the longest an int can need, so a name buffer sized
    // too tightly would show here.
    EXPECT_EQ(take(mallocSectionIDVarName("Q7", "INST", -2147483647 - 1)),
              "Q7_INST_SECTIONID_-2147483648");
    // Null parts count as empty and the separators stay: empty, underscore, empty, then
    // _IDLABEL_1.
    EXPECT_EQ(take(mallocSubnodeKeyVarName(nullptr, nullptr, 1)), "__IDLABEL_1");
}

TEST_F(ConfigMapTest, WorkedExampleStoresTheSchemeNames) {
    buildWorkedExample();
    EXPECT_EQ(localMap(), kWorkedExample);
    EXPECT_EQ(configMap.getHighestSubnodeIndex("INST"), 2);
    // "beta 2" loses its space in the key, so the original id is stored separately in
    // Q7_INST_SECTIONID_2. "alpha" is unchanged by the filter, has no SECTIONID entry, and is
    // answered from its IDLABEL instead.
    EXPECT_STREQ(configMap.getSectionID("INST", 2), "beta 2");
    EXPECT_STREQ(configMap.getSectionID("INST", 1), "alpha");
    EXPECT_EQ(configMap.getSectionID("INST", 3), nullptr);
}

// getSectionID writes no trace line at any level: not for a section id, not on its fall-back
// to the key, not for a subnode without either.
TEST_F(ConfigMapTest, GetSectionIDTracesNothing) {
    buildWorkedExample();
    configMap.setEnvProperty("Q7_INST_IDLABEL_4", "", true, false);  // an empty key is no key
    TraceCapture trace("all");
    EXPECT_STREQ(configMap.getSectionID("INST", 2), "beta 2");
    EXPECT_STREQ(configMap.getSectionID("INST", 1), "alpha");
    EXPECT_EQ(configMap.getSectionID("INST", 3), nullptr);
    EXPECT_EQ(configMap.getSectionID("INST", 4), nullptr);
    EXPECT_EQ(trace.records(), std::vector<std::string>{});
}

TEST_F(ConfigMapTest, WorkedExampleLookUps) {
    buildWorkedExample();
    // The rows follow the fall-back. "beta 2" is filtered to beta2, found as number 2, and gets 15
    // from INTERVAL_2. "alpha" is number 1 without an INTERVAL_1, so it gets the default 60, as
    // does the unknown "gamma". RETRIES has neither form and is taken from the plain property when
    // there is one.
    struct Case {
        const char* var;
        const char* key;
        const char* plainRetries;  // a plain property RETRIES, or null for none
        OptText expected;
    } cases[] = {
        {"INTERVAL", "beta 2", nullptr, "15"},
        {"INTERVAL", "beta2", nullptr, "15"},  // keys are compared filtered
        {"INTERVAL", "alpha", nullptr, "60"},
        {"INTERVAL", "gamma", nullptr, "60"},
        {"RETRIES", "alpha", nullptr, std::nullopt},
        {"RETRIES", "alpha", "3", "3"},
        {"LOGIN", "alpha", nullptr, "ops"},
        {"LOGIN", "beta 2", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + " for " + c.key);
        if (c.plainRetries != nullptr) {
            configMap.setConfigurationProperty("RETRIES", c.plainRetries);
        } else {
            // The rows share one map, so RETRIES is removed again for rows that do not want it;
            // otherwise the 3 from one row would still be there for the rows after it.
            configMap.remove("RETRIES");
        }
        EXPECT_EQ(take(getSubnodeConfigurationProperty(c.var, "INST", c.key)), c.expected);
        const char* stored = getSubnodeConfigurationPropertyInternal(c.var, "INST", c.key);
        EXPECT_EQ(opt(stored), c.expected);
        // The two non-copying variants must return the same address, or null together, while the
        // copying one above is compared by text.
        EXPECT_EQ(cp_GetSubnodeConfigurationProperty(c.var, "INST", c.key), stored);
    }
}

TEST_F(ConfigMapTest, WorkedExampleNamesTriedInOrder) {
    buildWorkedExample();
    // The search stops at the first value found, so INTERVAL for "beta 2" tries one name only. An
    // unknown key has no number, which leaves the first candidate for "gamma" ending in a bare
    // underscore.
    struct Case {
        const char* var;
        const char* key;
        std::vector<std::string> tried;  // names looked up after the key's number is known
    } cases[] = {
        {"INTERVAL", "beta 2", {"Q7_INST_INTERVAL_2"}},
        {"INTERVAL", "alpha", {"Q7_INST_INTERVAL_1", "Q7_INST_INTERVAL_DEFAULT"}},
        {"INTERVAL", "gamma", {"Q7_INST_INTERVAL_", "Q7_INST_INTERVAL_DEFAULT"}},
        {"RETRIES", "alpha", {"Q7_INST_RETRIES_1", "Q7_INST_RETRIES_DEFAULT", "RETRIES"}},
        {"LOGIN", "alpha", {"Q7_INST_LOGIN_1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + " for " + c.key);
        TraceCapture trace("detail");
        free(getSubnodeConfigurationProperty(c.var, "INST", c.key));
        // The candidate names are the look-ups after "Returning index"; markers are skipped.
        std::vector<std::string> tried;
        bool afterIndex = false;
        for (const std::string& line : trace.records()) {
            // Finding the number takes look-ups of its own, which are not candidates. Collecting
            // therefore begins only once the line that reports the index has gone by.
            if (line.find("Returning index = ") != std::string::npos) afterIndex = true;
            if (!afterIndex || line.rfind("ConfigMap::get: ", 0) != 0) continue;
            std::string text = line.substr(strlen("ConfigMap::get: "));
            // The 15 is the length of "found property ". From "found property
            // Q7_INST_INTERVAL_2=15 in ..." the name is cut at the equals sign; a line of the
            // other form, "RETRIES not found ...", is cut before " not found".
            std::string name = text.rfind("found property ", 0) == 0
                                   ? text.substr(15, text.find('=') - 15)
                                   : text.substr(0, text.find(" not found"));
            if (name.find("_PXV_TRACE") == std::string::npos) tried.push_back(name);
        }
        EXPECT_EQ(tried, c.tried);
    }
}

TEST_F(ConfigMapTest, WorkedExampleRemovals) {
    buildWorkedExample();
    // Removing a section drops only its key and its section id. INTERVAL_2 and the count stay
    // behind.
    configMap.removeSection("INST", "beta 2");
    Props expected = kWorkedExample;
    expected.erase("Q7_INST_IDLABEL_2");
    expected.erase("Q7_INST_SECTIONID_2");
    EXPECT_EQ(localMap(), expected);

    // This call works by number and clears what belongs to number 1, key and marker included.
    configMap.removeSubnodeProperties("INST", 1);
    expected.erase("Q7_INST_IDLABEL_1");
    expected.erase("Q7_INST_LOGIN_1");
    expected.erase("Q7_INST_LOGIN_1_PXV_TRACE");
    EXPECT_EQ(localMap(), expected);

    // The count is still 2 after both removals, so the next section gets 3. Numbers are not given
    // out again, which keeps a leftover such as INTERVAL_2 from attaching itself to a new section.
    EXPECT_EQ(configMap.addSection("INST", "delta"), 3);
}

TEST_F(ConfigMapTest, AddSectionCases) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    // A count alone makes a type known, without any section. The first one added then gets 4 + 1 =
    // 5.
    configMap.setConfigurationProperty("Q7_KNOWN_COUNT", "4");
    // A null or empty id gives -1 for an unknown type and 0 for a known one. An id with no valid
    // character gives -3 in both cases and adds nothing, not even a count, which is why FRESH
    // still starts at 1 in the last row.
    struct Case {
        const char* type;
        const char* id;
        int expected;
        Props added;  // properties that the call adds
    } cases[] = {
        {"NEW", nullptr, -1, {}},
        {"NEW", "", -1, {}},
        {"KNOWN", "", 0, {}},
        {"KNOWN", nullptr, 0, {}},
        {"KNOWN",
         "plain.id-1_x",
         5,
         {{"Q7_KNOWN_IDLABEL_5", "plain.id-1_x"}, {"Q7_KNOWN_COUNT", "5"}}},
        {"KNOWN",
         "a b",
         6,
         {{"Q7_KNOWN_IDLABEL_6", "ab"}, {"Q7_KNOWN_SECTIONID_6", "a b"}, {"Q7_KNOWN_COUNT", "6"}}},
        {"KNOWN", "!! //", -3, {}},
        {"FRESH", "//", -3, {}},
        {"FRESH", "one", 1, {{"Q7_FRESH_IDLABEL_1", "one"}, {"Q7_FRESH_COUNT", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + (c.id ? c.id : "(null)"));
        // The rows build on one another, so the expected map is the state just before the call
        // plus the row's additions. This also catches an entry that a call changes or drops
        // without being asked to.
        Props before = localMap();
        EXPECT_EQ(configMap.addSection(c.type, c.id), c.expected);
        Props expected = before;
        for (const auto& kv : c.added) expected[kv.first] = kv.second;
        EXPECT_EQ(localMap(), expected);
    }
}

TEST_F(ConfigMapTest, InvalidIdIsAlwaysTracedAfterItsDetailMessage) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    {
        TraceCapture trace("error");
        EXPECT_EQ(configMap.addSection("T", "%%"), -3);
        EXPECT_EQ(
            messages(trace.records()),
            (std::vector<std::string>{"ConfigMap::addSection: Invalid subnode id %%, ignoring"}));
    }
    TraceCapture trace("detail");
    EXPECT_EQ(configMap.addSection("T", "%%"), -3);
    std::vector<std::string> lines = trace.records();
    auto adding = std::find(lines.begin(), lines.end(),
                            "ConfigMap::addSection: Adding section T ID %% with number 1 (new "
                            "subnode type)");
    auto invalid = std::find(lines.begin(), lines.end(),
                             "ConfigMap::addSection: Invalid subnode id %%, ignoring");
    // Both searches must have succeeded before the iterators are compared, since end() would make
    // the order check meaningless.
    ASSERT_NE(adding, lines.end());
    ASSERT_NE(invalid, lines.end());
    EXPECT_LT(adding, invalid);
    // The rejected id left no count behind, so the type is still unknown.
    EXPECT_EQ(configMap.getHighestSubnodeIndex("T"), -1);
}

TEST_F(ConfigMapTest, SameIdTwiceGetsTwoNumbersAndTheLowerWins) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    EXPECT_EQ(configMap.addSection("T", "same"), 1);
    // A duplicate id is accepted and simply gets the next number. Looking it up afterwards gives
    // the lowest match, so the second section cannot be reached by its key.
    EXPECT_EQ(configMap.addSection("T", "same"), 2);
    EXPECT_EQ(take(getSubnodeIndex("Q7", "same", "T")), "1");
    // The key is filtered before the comparison: "s a m e" becomes "same" and matches number 1.
    EXPECT_EQ(take(configMap.getSubnodeIndex("Q7", "s a m e", "T")), "1");
}

TEST_F(ConfigMapTest, SubnodeIndexSkipsRemovedAndEmptyKeys) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    for (const char* id : {"k1", "k2", "k3", "k4"}) configMap.addSection("T", id);
    // One key is missing and one is empty, which leaves holes at numbers 1 and 2. The search must
    // run on to the count of 4 and not stop at the first hole, or k4 would not be found.
    configMap.remove("Q7_T_IDLABEL_1");
    configMap.setConfigurationProperty("Q7_T_IDLABEL_2", "");
    EXPECT_EQ(take(getSubnodeIndex("Q7", "k4", "T")), "4");
    EXPECT_EQ(take(getSubnodeIndex("Q7", "k1", "T")), std::nullopt);
    EXPECT_EQ(take(getSubnodeIndex("Q7", "", "T")), std::nullopt);  // an empty key is no key
    EXPECT_EQ(take(getSubnodeIndex("Q7", nullptr, "T")), std::nullopt);
    EXPECT_EQ(take(getSubnodeIndex("Q7", "k4", "NOTYPE")), std::nullopt);
    // The entry for number 2 exists but is empty, and it is reported like a missing one.
    EXPECT_EQ(take(getSubnodeKey("Q7", "T", 2)), std::nullopt);
    EXPECT_EQ(take(getSubnodeKey("Q7", "T", 3)), "k3");
}

TEST_F(ConfigMapTest, HighestSubnodeIndexReadsTheCountLikeAtoi) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    // A missing count means an unknown type and gives -1, while an empty or non-numeric one gives
    // 0. Leading digits are used, and a number too large for int is capped at 2147483647. The row
    // with that number has to stay last, because the check after the loop relies on the count it
    // leaves behind.
    struct Case {
        const char* count;  // null: no count property
        int expected;
    } cases[] = {{nullptr, -1}, {"7", 7}, {"abc", 0},
                 {"12xyz", 12}, {"", 0},  {"99999999999", 2147483647}};
    for (const Case& c : cases) {
        if (c.count != nullptr) {
            configMap.setConfigurationProperty("Q7_T_COUNT", c.count);
        } else {
            configMap.remove("Q7_T_COUNT");
        }
        EXPECT_EQ(configMap.getHighestSubnodeIndex("T"), c.expected) << (c.count ? c.count : "");
    }
    // A count at the top of the range gives out no further number.
    EXPECT_EQ(configMap.addSection("T", "more"), -1);
}

TEST_F(ConfigMapTest, SubnodePropertyNames) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    struct Case {
        int n;
        const char* name;
    } cases[] = {{3, "Q7_T_V_3"}, {1, "Q7_T_V_1"}, {0, "Q7_T_V_DEFAULT"}, {-5, "Q7_T_V_DEFAULT"}};
    for (const Case& c : cases) {
        configMap.setSubnodeProperty("T", c.n, "V", "x", false);
        EXPECT_STREQ(configMap.get(c.name), "x") << c.n;
        // The entry is taken out again under the expected name only. Had the call stored anything
        // more, it would still be in the map at the final comparison.
        configMap.remove(c.name);
    }
    EXPECT_EQ(localMap(), (Props{{"PXV_PRODUCT_CODE", "Q7"}}));
}

TEST_F(ConfigMapTest, RemoveSubnodePropertiesTouchesOnlyThatNumberAndType) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.setSubnodeProperty("T", 1, "V", "one", true);
    // Number 11 also ends in the digit 1, so it shows that the whole piece after the last
    // underscore is compared. The type U and the plain V_1 check the front part of the name in the
    // same way.
    configMap.setSubnodeProperty("T", 11, "V", "eleven", false);
    configMap.setSubnodeProperty("T", 0, "V", "default", true);
    configMap.setSubnodeProperty("U", 1, "V", "other type", false);
    configMap.setConfigurationProperty("V_1", "plain");
    Props before = localMap();

    configMap.removeSubnodeProperties("T", 1);
    Props expected = before;
    expected.erase("Q7_T_V_1");
    expected.erase("Q7_T_V_1_PXV_TRACE");
    EXPECT_EQ(localMap(), expected);

    // A negative number means the defaults, just as 0 does when setting, so V_DEFAULT and its
    // marker go.
    configMap.removeSubnodeProperties("T", -2);
    expected.erase("Q7_T_V_DEFAULT");
    expected.erase("Q7_T_V_DEFAULT_PXV_TRACE");
    EXPECT_EQ(localMap(), expected);
}

TEST_F(ConfigMapTest, EmptyValuesInTheFallback) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.addSection("T", "k");
    configMap.setSubnodeProperty("T", 1, "V", "", false);
    configMap.setSubnodeProperty("T", 0, "V", "dflt", false);
    configMap.setSubnodeProperty("T", 1, "W", "", false);
    configMap.setSubnodeProperty("T", 0, "W", "", false);
    configMap.setConfigurationProperty("W", "");
    // An empty value of the subnode does not end the search: V_1 is empty, so the default is used.
    EXPECT_EQ(take(getSubnodeConfigurationProperty("V", "T", "k")), "dflt");
    // All three candidates for W exist and are empty. The result is then an empty text and not
    // null, so a caller can still tell "set to nothing" from "not set".
    EXPECT_EQ(take(getSubnodeConfigurationProperty("W", "T", "k")), "");
    EXPECT_EQ(take(getSubnodeConfigurationVariable("Q7", "T", "V", "1")), "dflt");
    // A null index behaves like an unknown subnode and goes to the default.
    EXPECT_EQ(take(getSubnodeConfigurationVariable("Q7", "T", "V", nullptr)), "dflt");
    EXPECT_EQ(take(getSubnodeConfigurationProperty(nullptr, "T", "k")), std::nullopt);
}

TEST_F(ConfigMapTest, WithoutProductCodeNamesStartWithTheUnderscore) {
    EXPECT_EQ(configMap.addSection("INST", "alpha"), 1);
    configMap.setSubnodeProperty("INST", 1, "V", "x", false);
    EXPECT_EQ(localMap(),
              (Props{{"_INST_IDLABEL_1", "alpha"}, {"_INST_COUNT", "1"}, {"_INST_V_1", "x"}}));
    // Setting and looking up build names by the same rule, so a missing product code only shortens
    // the prefix and the value is still found.
    EXPECT_EQ(take(getSubnodeConfigurationProperty("V", "INST", "alpha")), "x");
}

TEST_F(ConfigMapTest, FreeSubnodeKeyTraces) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.addSection("INST", "alpha");
    {
        TraceCapture trace("detail");
        EXPECT_EQ(take(getSubnodeKey("Q7", "INST", 1)), "alpha");
        std::vector<std::string> lines = trace.records();
        int lookups = 0;
        for (const std::string& line : lines) {
            // The search text begins at the colon, so the function name in front is ignored. One
            // call must write this line twice. The spelling subnodeTYpe is that of the message and
            // has to match exactly.
            lookups += line.find(": Lookup of pc=Q7 subnodeTYpe=INST index=1") != std::string::npos
                           ? 1
                           : 0;
        }
        EXPECT_EQ(lookups, 2);
        EXPECT_EQ(countOf(lines, "getSubnodeKey: Found subnode key alpha for type INST, index = 1"),
                  1);
    }
    TraceCapture trace("error");
    EXPECT_EQ(take(getSubnodeKey("Q7", "INST", 9)), std::nullopt);
    EXPECT_EQ(
        messages(trace.records()),
        (std::vector<std::string>{"getSubnodeKey: subnode key for subnode type INST not found"}));
}

TEST_F(ConfigMapTest, SubnodeTraceNames) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.addSection("INST", "alpha");
    TraceCapture trace("flow");
    // No value for V exists, so the result may be null, which free accepts. Only the trace lines
    // matter here.
    free(getSubnodeConfigurationVariable("Q7", "INST", "V", "1"));
    configMap.setHighestSubnodeIndex("INST", 1);
    std::string text = trace.text();
    EXPECT_NE(text.find("getSubnodeConfigurationVariableInternal: -> entry"), std::string::npos);
    EXPECT_NE(text.find("getSubnodeConfigurationVariable: -> entry"), std::string::npos);
    // The leading space makes sure that the bare function name is meant: in a ConfigMap:: form the
    // name would follow a colon.
    EXPECT_NE(text.find(" setHighestSubnodeIndex: -> entry"), std::string::npos);
    EXPECT_EQ(text.find("ConfigMap::setHighestSubnodeIndex"), std::string::npos);
    EXPECT_EQ(text.find("ConfigMap::getSubnodeConfigurationVariable"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Snapshots

TEST_F(ConfigMapTest, SubnodeViews) {
    buildWorkedExample();
    configMap.setConfigurationProperty("RETRIES", "3");
    // Names lose the Q7_INST_ prefix and their last piece, so Q7_INST_LOGIN_1_PXV_TRACE shows up
    // as LOGIN_1_PXV. The message counts the subnode's own values plus the rest. In the last row
    // 3+6 is 9 for only 8 entries, because the plain INTERVAL=5 is counted too and takes the place
    // of the subnode's own 15.
    struct Case {
        const char* key;
        bool includeOthers;
        const char* plainInterval;  // a plain property INTERVAL, or null for none
        Props expected;
        std::string found;  // the detail message "Found %d+%d variables ..."
    } cases[] = {
        {"alpha",
         false,
         nullptr,
         {{"IDLABEL", "alpha"}, {"LOGIN", "ops"}, {"INTERVAL", "60"}},
         "Found 2+1 variables for subnode Q7:alpha:INST"},
        {"beta 2",
         false,
         nullptr,
         {{"IDLABEL", "beta2"}, {"SECTIONID", "beta 2"}, {"INTERVAL", "15"}},
         "Found 3+0 variables for subnode Q7:beta 2:INST"},
        {"gamma",
         false,
         nullptr,
         {{"INTERVAL", "60"}},
         "Found 0+1 variables for subnode Q7:gamma:INST"},
        {"alpha",
         true,
         nullptr,
         {{"IDLABEL", "alpha"},
          {"LOGIN", "ops"},
          {"INTERVAL", "60"},
          {"PXV_PRODUCT_CODE", "Q7"},
          {"RETRIES", "3"},
          {"COUNT", "2"},
          {"SECTIONID", "beta 2"},
          {"LOGIN_1_PXV", "xxx"}},
         "Found 2+6 variables for subnode Q7:alpha:INST"},
        {"beta 2",
         true,
         "5",
         {{"IDLABEL", "beta2"},
          {"SECTIONID", "beta 2"},
          {"INTERVAL", "5"},
          {"PXV_PRODUCT_CODE", "Q7"},
          {"RETRIES", "3"},
          {"COUNT", "2"},
          {"LOGIN", "ops"},
          {"LOGIN_1_PXV", "xxx"}},
         "Found 3+6 variables for subnode Q7:beta 2:INST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.includeOthers ? " with others" : ""));
        if (c.plainInterval != nullptr) {
            configMap.setConfigurationProperty("INTERVAL", c.plainInterval);
        } else {
            // The rows share the map, so a plain INTERVAL must not remain from another row, as it
            // would replace the value expected in the views that include other properties.
            configMap.remove("INTERVAL");
        }
        TraceCapture trace("detail");
        EXPECT_EQ(takeSnapshot(cloneConfigMap(c.key, "INST", c.includeOthers)), c.expected);
        EXPECT_EQ(countOf(trace.records(), "cloneConfigMap: " + c.found), 1);
    }
}

TEST_F(ConfigMapTest, SubnodeViewWithOthersTracesEveryKey) {
    buildWorkedExample();
    TraceCapture trace("error");  // these two messages are traced whatever the level
    // The view itself is not checked here; takeSnapshot is called only to free it.
    takeSnapshot(cloneConfigMap("alpha", "INST", true));
    std::vector<std::string> lines = trace.records();
    for (const auto& kv : kWorkedExample) {
        EXPECT_EQ(countOf(lines, "cloneConfigMap: Checking Key " + kv.first), 1) << kv.first;
    }
    // Keys of the type that pass neither test: COUNT, IDLABEL_2, SECTIONID_2, INTERVAL_2 and
    // the marker of LOGIN_1.
    EXPECT_EQ(countOf(lines,
                      "cloneConfigMap: It's a default or index value, see if it has "
                      "already been added"),
              5);
}

TEST_F(ConfigMapTest, FriendlyNamesAndDefaultsTest) {
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.addSection("T", "k");
    // A view without others takes a name whose last piece is the subnode's number or matches
    // DEFAULT over the shorter of the two lengths. D and DEF are beginnings of DEFAULT, and
    // DEFAULTS begins with it, so these pass, while DEFAULX does not. An empty last piece, as in
    // Q7_T_H_, is left out, and Q7_TX_A_1 belongs to another type.
    struct Case {
        const char* name;
        const char* friendly;  // null: not in the view of subnode k without others
    } cases[] = {
        {"Q7_T_A_1", "A"},     {"Q7_T_A_B_1", "A_B"},       {"Q7_T_B_D", "B"},
        {"Q7_T_C_DEF", "C"},   {"Q7_T_E_DEFAULTS", "E"},    {"Q7_T_F_DEFAULX", nullptr},
        {"Q7_T_G_2", nullptr}, {"Q7_T_DEFAULT", "DEFAULT"}, {"Q7_T_H_", nullptr},
        {"Q7_T_", nullptr},    {"Q7_TX_A_1", nullptr},      {"Q7_T_1", "1"},
    };
    // Each property has its own name as its value, so the view shows which property ended up under
    // which friendly name.
    for (const Case& c : cases) configMap.setConfigurationProperty(c.name, c.name);
    Props view = takeSnapshot(cloneConfigMap("k", "T", false));
    for (const Case& c : cases) {
        // Rows that must be left out are covered by the size check after the loop, as each of them
        // would add an entry.
        if (c.friendly == nullptr) continue;
        EXPECT_EQ(view[c.friendly], c.name) << c.name;
    }
    EXPECT_EQ(view.size(), 8u);  // the seven above and IDLABEL
    EXPECT_EQ(view["IDLABEL"], "k");
}

TEST_F(ConfigMapTest, SnapshotIsIndependentOfLaterChanges) {
    buildWorkedExample();
    HashMap* whole = cloneConfigMap();
    HashMap* view = cloneConfigMap("alpha", "INST", true);
    // The changes touch a value, a section and the product code after both snapshots were taken.
    // They show only if a snapshot shares its texts with the live map.
    configMap.setSubnodeProperty("INST", 1, "LOGIN", "changed", false);
    configMap.removeSection("INST", "alpha");
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Z9");
    EXPECT_EQ(takeSnapshot(whole), kWorkedExample);
    Props alpha = takeSnapshot(view);
    EXPECT_EQ(alpha["LOGIN"], "ops");
    EXPECT_EQ(alpha["IDLABEL"], "alpha");
}

TEST_F(ConfigMapTest, SubnodeKeys) {
    buildWorkedExample();
    auto keys = [](const char* type) {
        // The count starts at -1, so if the call failed to set it, the loop would not run and the
        // lists would differ.
        int count = -1;
        char** array = getSubnodeKeys(type, &count);
        EXPECT_NE(array, nullptr);
        std::vector<std::string> result;
        for (int i = 0; array != nullptr && i < count; i++) {
            result.push_back(array[i]);
            // The caller owns each key as well as the array, so both levels are freed.
            free(array[i]);
        }
        free(array);
        return result;
    };
    EXPECT_EQ(keys("INST"), (std::vector<std::string>{"alpha", "beta2"}));
    configMap.removeSection("INST", "beta 2");
    EXPECT_EQ(keys("INST"), (std::vector<std::string>{"alpha"}));
    // A type without any keys gives an empty array that is not null, with a count of 0. The lambda
    // checks the pointer on each call.
    EXPECT_EQ(keys("NOTYPE"), (std::vector<std::string>{}));
    configMap.setConfigurationProperty("Q7_ZERO_COUNT", "0");
    EXPECT_EQ(keys("ZERO"), (std::vector<std::string>{}));
    // m0 gets number 1 and m39 gets number 40. Removing m0 leaves a hole at the very front, so 39
    // keys must come back, still in number order, from a list far longer than the others here.
    for (int i = 0; i < 40; i++) configMap.addSection("MANY", ("m" + std::to_string(i)).c_str());
    configMap.removeSection("MANY", "m0");
    std::vector<std::string> many = keys("MANY");
    ASSERT_EQ(many.size(), 39u);
    EXPECT_EQ(many.front(), "m1");
    EXPECT_EQ(many.back(), "m39");
    // With nowhere to store the count the call gives up and returns null, so there is nothing to
    // free.
    EXPECT_EQ(getSubnodeKeys("INST", nullptr), nullptr);
}

TEST_F(ConfigMapTest, SubnodeKeysTraces) {
    buildWorkedExample();
    TraceCapture trace("detail");
    int count = 0;
    char** keys = getSubnodeKeys("INST", &count);
    for (int i = 0; i < count; i++) free(keys[i]);
    free(keys);
    keys = getSubnodeKeys("NOTYPE", &count);
    free(keys);
    std::vector<std::string> lines = trace.records();
    EXPECT_EQ(countOf(lines, "getSubnodeKeys: Found 2 subnode instances of type INST"), 1);
    EXPECT_EQ(countOf(lines, "getSubnodeKeys: Found no subnode instances of type NOTYPE"), 1);
}

TEST_F(ConfigMapTest, LoadAgentEnvironmentVariable) {
    env.set("CONFIG_TEST_AGENT_VAR", "from agent");
    {
        TraceCapture trace("error");
        // A local array is used because the name can then be passed as a writable char pointer,
        // which a string literal does not allow.
        char name[] = "CONFIG_TEST_AGENT_VAR";
        loadAgentEnvironmentVariable(name);
        EXPECT_EQ(countOf(trace.records(),
                          "ConfigMap::setEnvProperty: Setting config value for "
                          "property: CONFIG_TEST_AGENT_VAR"),
                  1);
    }
    EXPECT_EQ(localMap(), (Props{{"CONFIG_TEST_AGENT_VAR", "from agent"}}));

    // The name is unset first, so a variable of that name inherited from the shell that runs the
    // tests cannot change the outcome.
    env.unset("CONFIG_TEST_AGENT_ABSENT");
    TraceCapture trace("error");
    char absent[] = "CONFIG_TEST_AGENT_ABSENT";
    loadAgentEnvironmentVariable(absent);
    loadAgentEnvironmentVariable(nullptr);
    std::string text = trace.text();
    EXPECT_NE(text.find("loadAgentEnvironmentVariable: Could not find any value for the variable "
                        "CONFIG_TEST_AGENT_ABSENT\n"),
              std::string::npos);
    // Neither the absent variable nor the null name may leave an entry, so the map still holds
    // just the one loaded before.
    EXPECT_EQ(localMap(), (Props{{"CONFIG_TEST_AGENT_VAR", "from agent"}}));
}

TEST_F(ConfigMapTest, FreeConfigMapCloneAcceptsEmptyAndNull) {
    HashMap* empty = cloneConfigMap();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getCount(), 0);
    freeConfigMapClone(empty);  // leak-checked under the sanitizers
    freeConfigMapClone(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Masking: no masked value reaches the trace, on any path.

TEST_F(ConfigMapTest, NoMaskedValueIsEverTraced) {
    // The masked values; none of them may appear in the trace.
    const std::vector<std::string> secrets = {"s3cretPlain",    "s3cretOwn", "s3cretDefault",
                                              "s3cretFallback", "hidden1",   "hidden 2"};
    // The capture opens before the first property is set, because setting a value must not trace
    // it any more than looking it up.
    TraceCapture trace("all");

    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.setEnvProperty("DB_PASSWORD", "s3cretPlain", true, true);
    // A subnode whose key is masked, marked before the section exists, and one whose section
    // id is masked.
    configMap.setTraceableValue("Q7_SEC_IDLABEL_1", true);
    // Only the section id of number 2 is marked, not its key. The filtered key hidden2 is
    // therefore not in the list of masked values, while the raw "hidden 2" is. The marker names
    // foresee the numbers 1 and 2 that the next two calls hand out.
    configMap.setTraceableValue("Q7_SEC_SECTIONID_2", true);
    EXPECT_EQ(configMap.addSection("SEC", "hidden1"), 1);
    EXPECT_EQ(configMap.addSection("SEC", "hidden 2"), 2);
    EXPECT_EQ(configMap.addSection("SEC", nullptr), 0);
    configMap.setSubnodeProperty("SEC", 1, "LOGIN", "s3cretOwn", true);
    configMap.setSubnodeProperty("SEC", 0, "TOKEN", "s3cretDefault", true);
    configMap.setEnvProperty("PLAIN_KEY", "s3cretFallback", true, true);

    // Look-ups of every kind.
    EXPECT_STREQ(configMap.get("DB_PASSWORD"), "s3cretPlain");
    free(getConfigurationProperty("DB_PASSWORD"));
    EXPECT_STREQ(cp_GetConfigurationProperty("DB_PASSWORD"), "s3cretPlain");
    // "hidden 2" and "hidden2" both lead to number 2, once by filtering and once directly. LOGIN
    // exists for number 1 only, TOKEN comes from the type's default and PLAIN_KEY from the plain
    // property, so the loop reaches each stage of the fall-back.
    for (const char* key : {"hidden1", "hidden 2", "hidden2"}) {
        EXPECT_EQ(take(getSubnodeConfigurationProperty("LOGIN", "SEC", key)),
                  std::string(key) == "hidden1" ? OptText("s3cretOwn") : std::nullopt);
        EXPECT_EQ(take(getSubnodeConfigurationProperty("TOKEN", "SEC", key)), "s3cretDefault");
        EXPECT_STREQ(cp_GetSubnodeConfigurationProperty("PLAIN_KEY", "SEC", key), "s3cretFallback");
        free(getSubnodeIndex("Q7", key, "SEC"));
    }
    EXPECT_EQ(take(getSubnodeConfigurationVariable("Q7", "SEC", "LOGIN", "1")), "s3cretOwn");
    EXPECT_EQ(take(getSubnodeKey("Q7", "SEC", 1)), "hidden1");
    EXPECT_STREQ(configMap.getSectionID("SEC", 2), "hidden 2");

    // Listings and snapshots.
    configMap.trace();
    int count = 0;
    char** keys = getSubnodeKeys("SEC", &count);
    for (int i = 0; i < count; i++) free(keys[i]);
    free(keys);
    takeSnapshot(cloneConfigMap());
    for (const char* key : {"hidden1", "hidden 2", "nobody"}) {
        takeSnapshot(cloneConfigMap(key, "SEC", false));
        takeSnapshot(cloneConfigMap(key, "SEC", true));
    }
    char name[] = "DB_PASSWORD";
    // The variable is in the environment because setEnvProperty published it above. Loading it
    // sets the property again, and the marker already stored has to cover that as well.
    loadAgentEnvironmentVariable(name);

    // Removals.
    configMap.removeSection("SEC", "hidden 2");
    configMap.removeSubnodeProperties("SEC", 1);

    // The text is read only after the removals, so their messages are searched too.
    std::string text = trace.text();
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in the trace";
    }
    // The paths ran and traced their placeholders.
    for (const char* shown : {
             "found property DB_PASSWORD=xxx in the configuration property map",
             "found variable LOGIN from property Q7_SEC_LOGIN_1=xxx",
             "found variable TOKEN from property Q7_SEC_TOKEN_DEFAULT=xxx",
             "found variable PLAIN_KEY from property PLAIN_KEY=xxx",
             "ConfigMap::trace: DB_PASSWORD=xxx",
             "ConfigMap::trace: Q7_SEC_IDLABEL_1=xxx",
             "getSubnodeKey: Found subnode key xxx for type SEC, index = 1",
             "Returning index = 1 for subnode key xxx",
             "Returning index = 2 for subnode key xxx",
             "Adding section SEC ID xxx with number 1 (new subnode type)",
             "Adding section SEC ID xxx with number 2 (new subnode)",
             "Found 2+1 variables for subnode Q7:xxx:SEC",
             "cloneConfigMap: Checking Key DB_PASSWORD",
         }) {
        // These are parts of lines, so the function names in front do not matter. Without this
        // check the test would also pass if a path had traced nothing. The 2+1 is for hidden1: its
        // IDLABEL and LOGIN, plus the TOKEN default.
        EXPECT_NE(text.find(shown), std::string::npos) << "missing: " << shown;
    }
}

TEST_F(ConfigMapTest, MaskedProductCodeIsShownAsItsMarker) {
    configMap.setEnvProperty("PXV_PRODUCT_CODE", "Q7", true, true);
    configMap.addSection("T", "k");
    TraceCapture trace("detail");
    // The product code is passed in as plain text here, so the trace has to notice that it is a
    // masked value and show the marker in its place.
    free(getSubnodeKey("Q7", "T", 1));
    takeSnapshot(cloneConfigMap("k", "T", false));
    std::string text = trace.text();
    EXPECT_EQ(text.find("pc=Q7"), std::string::npos);
    EXPECT_NE(text.find("Lookup of pc=xxx subnodeTYpe=T index=1"), std::string::npos);
    // Only the product code is masked; the key k and the type T still appear as they are.
    EXPECT_NE(text.find("variables for subnode xxx:k:T"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Out of memory: a failed allocation never half-changes the map nor hands out a partial result.

TEST_F(ConfigMapTest, FailedCopiesChangeNothing) {
    configMap.setConfigurationProperty("K", "old");
    for (int ok = 0; ok < 2; ok++) {  // fail the key copy, then the value copy
        {
            // The argument is the number of allocations that succeed first: 0 fails the key copy,
            // 1 lets it through and fails the value copy. Later allocations have to fail as well,
            // since the second put must not store FRESH either.
            failalloc::FailScope fail(ok);
            configMap.put("K", "new");
            configMap.put("FRESH", "v");
        }
        // The map is read after the scope has closed, because taking a snapshot needs memory
        // itself.
        EXPECT_EQ(localMap(), (Props{{"K", "old"}})) << ok;
    }
}

TEST_F(ConfigMapTest, EveryAllocationFailureLeavesAWholeResultOrNone) {
    buildWorkedExample();
    configMap.setConfigurationProperty("RETRIES", "3");
    // The reference results are taken while memory is available. Each result under failure must
    // equal them or be missing altogether.
    const Props whole = localMap();
    const Props view = takeSnapshot(cloneConfigMap("alpha", "INST", true));
    int keyCount = 0;
    char** keys = getSubnodeKeys("INST", &keyCount);
    for (int i = 0; i < keyCount; i++) free(keys[i]);
    free(keys);

    // Fail the n-th allocation for every n until a call needs no more than n.
    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        HashMap* a;
        HashMap* b;
        char** c;
        char* d;
        int count = -1;
        int attempts;
        {
            failalloc::FailScope fail(n);
            a = cloneConfigMap();
            b = cloneConfigMap("alpha", "INST", true);
            c = getSubnodeKeys("INST", &count);
            d = getSubnodeConfigurationProperty("INTERVAL", "INST", "beta 2");
            // The number of attempts is read inside the block, while the scope that counts them is
            // still active.
            attempts = failalloc::attempts();
        }
        if (a != nullptr) {
            // A null snapshot is an accepted outcome, but one that is handed out must be complete;
            // a missing entry would look to the caller like a property that is not set.
            EXPECT_EQ(takeSnapshot(a), whole);
        }
        if (b != nullptr) {
            EXPECT_EQ(takeSnapshot(b), view);
        }
        if (c != nullptr) {
            EXPECT_EQ(count, keyCount);
            for (int i = 0; i < count; i++) free(c[i]);
            free(c);
        } else {
            // On failure the count must be 0 and not the -1 it started with or a partial number,
            // so a caller that loops up to the count never touches the null array.
            EXPECT_EQ(count, 0);
        }
        // Never the default 60 in place of the subnode's own 15.
        if (d != nullptr) {
            EXPECT_STREQ(d, "15");
        }
        free(d);
        EXPECT_EQ(localMap(), whole);
        // With n allocations allowed and no more than n attempted, none was refused. For example,
        // if the calls need 20, the loop ends at n = 20 after failing each position from 0 to 19.
        if (attempts <= n) break;  // nothing failed: every path was covered
    }
}

TEST_F(ConfigMapTest, ChangesUnderAllocationFailureAreAllOrNothing) {
    buildWorkedExample();
    const Props before = localMap();
    // "new id" is filtered to newid, so a complete addition consists of the key, the original id
    // and the raised count. Any subset of these is a half-made change.
    Props added = before;
    added["Q7_INST_IDLABEL_3"] = "newid";
    added["Q7_INST_SECTIONID_3"] = "new id";
    added["Q7_INST_COUNT"] = "3";
    Props removed = before;
    removed.erase("Q7_INST_IDLABEL_1");
    removed.erase("Q7_INST_LOGIN_1");
    removed.erase("Q7_INST_LOGIN_1_PXV_TRACE");

    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        int number;
        int attempts;
        {
            failalloc::FailScope fail(n);
            number = configMap.addSection("INST", "new id");
            attempts = failalloc::attempts();
        }
        Props after = localMap();
        if (number == 3) {
            EXPECT_EQ(after, added);
        } else {
            // Either error code is accepted, since the result depends on which allocation was
            // refused.
            EXPECT_TRUE(number == -1 || number == -3) << number;
            // The environment copy may remain; the local map is as it was (a count may have
            // moved on, which only leaves a gap).
            after["Q7_INST_COUNT"] = before.at("Q7_INST_COUNT");
            EXPECT_EQ(after, before);
        }
        if (number == 3) break;
        // A failure without a refused allocation would repeat for every larger n, so this stops
        // what would otherwise be an endless loop.
        ASSERT_GT(attempts, n) << "failed although no allocation failed";
        // A failed attempt may already have raised the count. It is put back to 2 so that the next
        // attempt again aims for number 3, which the success check expects.
        configMap.setConfigurationProperty("Q7_INST_COUNT", "2");
    }

    // The added section is undone before the second half. Removing it leaves the count at 3, so
    // the count is set back to 2 by hand, as the expected map "removed" was derived from the state
    // before the addition.
    configMap.removeSection("INST", "new id");
    configMap.remove("Q7_INST_COUNT");
    configMap.setConfigurationProperty("Q7_INST_COUNT", "2");
    // More values than the collecting list holds at first, so that it must grow midway.
    for (int i = 0; i < 12; i++) {
        // Number 1 now has these 12 values plus its key, its LOGIN and the marker, 15 properties
        // in all, and one call must remove them together.
        configMap.setSubnodeProperty("INST", 1, ("V" + std::to_string(i)).c_str(), "v", false);
    }
    const Props many = localMap();
    for (int n = 0;; n++) {
        SCOPED_TRACE(n);
        int attempts;
        {
            failalloc::FailScope fail(n);
            configMap.removeSubnodeProperties("INST", 1);
            attempts = failalloc::attempts();
        }
        Props after = localMap();
        // Only the two end states are allowed: nothing removed, or all of it. A list that could
        // not grow must not lead to just the first few being removed.
        EXPECT_TRUE(after == many || after == removed);
        if (after == removed) break;
        ASSERT_GT(attempts, n) << "removed nothing although no allocation failed";
    }
}

TEST_F(ConfigMapTest, FailedNameBuildingNeverShowsAMaskedValue) {
    configMap.setConfigurationProperty("P", "s3cret");
    TraceCapture trace("detail");
    {
        failalloc::FailScope fail(0);
        // P has no marker, so normally its value would be shown. With no memory for building the
        // name P_PXV_TRACE, that cannot be found out, and the placeholder is used in case the
        // value is a masked one.
        EXPECT_STREQ(configMap.getTraceableValue("P", "s3cret"), "xxx");
        configMap.get("P");
        configMap.trace();
    }
    // The check runs after the failing scope has ended, as reading the trace text needs memory
    // too.
    EXPECT_EQ(trace.text().find("s3cret"), std::string::npos);
}

}  // namespace
