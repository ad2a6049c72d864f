// The configuration map under concurrent use: writers register sections and set values while
// readers look properties up and take snapshots, all through the locking functions (and
// configMap.lock() around direct method calls, as the header asks). Run under ThreadSanitizer
// by CI (label "threads").
//
// What "consistent" means for a snapshot taken while others write:
// - every subnode key property PC_TYPE_IDLABEL_n in it has the type's count PC_TYPE_COUNT
//   beside it, with a count >= n (a key is never seen before its count);
// - every such key has its value PC_TYPE_VAL_n beside it, and the value is the one derived
//   from that key (a writer stores both under one lock; removals take the key first or both);
// - a subnode view of a key found in the snapshot shows that key's own value.
// A key list of a type holds distinct keys, each of which some writer registered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConfigData.h"
#include "support/ScopedEnv.h"

namespace {

using Props = std::map<std::string, std::string>;

constexpr int kWriters = 4;
constexpr int kReaders = 3;
constexpr int kSectionsPerWriter = 60;
// Two writers share each type, so that section numbers are contended.
std::string typeOf(int writer) {
    return "T" + std::to_string(writer / 2);
}
std::string keyOf(int writer, int i) {
    return "w" + std::to_string(writer) + "k" + std::to_string(i);
}
std::string valueOf(const std::string& key) {
    return "value-of-" + key;
}

Props takeSnapshot(HashMap* snapshot) {
    Props props;
    if (snapshot == nullptr) return props;
    HashMapIterator it = snapshot->iterator();
    while (it.hasNext()) {
        it.next();
        props[it.getKey()] = static_cast<const char*>(it.getData());
    }
    freeConfigMapClone(snapshot);
    return props;
}

// Splits "Q7_T<t>_<what>_<n>" into type, what and n; false for other names.
bool parseName(const std::string& name, std::string& type, std::string& what, int& n) {
    if (name.rfind("Q7_T", 0) != 0) return false;
    size_t typeEnd = name.find('_', 3);
    size_t last = name.rfind('_');
    if (typeEnd == std::string::npos || last <= typeEnd) return false;
    type = name.substr(3, typeEnd - 3);
    what = name.substr(typeEnd + 1, last - typeEnd - 1);
    n = atoi(name.c_str() + last + 1);
    return n > 0;
}

// Returns the first inconsistency of a whole snapshot, or an empty text.
std::string checkSnapshot(const Props& props) {
    for (const auto& kv : props) {
        std::string type, what;
        int n;
        if (!parseName(kv.first, type, what, n)) continue;
        if (what != "IDLABEL") continue;
        auto count = props.find("Q7_" + type + "_COUNT");
        if (count == props.end()) return kv.first + " without a count";
        if (atoi(count->second.c_str()) < n) return kv.first + " above the count";
        auto value = props.find("Q7_" + type + "_VAL_" + std::to_string(n));
        if (value == props.end()) return kv.first + " without its value";
        if (value->second != valueOf(kv.second)) return kv.first + " with a foreign value";
    }
    return "";
}

TEST(ConfigThreads, WritersReadersAndSnapshotsStayConsistent) {
    cpci_test::ScopedEnv env;  // the map publishes what the writers set to the environment
    env.keepAll();
    configMap.lock();
    configMap.setConfigurationProperty("PXV_PRODUCT_CODE", "Q7");
    configMap.unlock();

    std::atomic<int> writersLeft{kWriters};
    std::vector<std::vector<int>> numbers(kWriters);
    std::vector<std::string> problems(kWriters + kReaders);

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([w, &numbers, &problems, &writersLeft] {
            std::string type = typeOf(w);
            for (int i = 0; i < kSectionsPerWriter; i++) {
                std::string key = keyOf(w, i);
                configMap.lock();
                int n = configMap.addSection(type.c_str(), key.c_str());
                configMap.setSubnodeProperty(type.c_str(), n, "VAL", valueOf(key).c_str(),
                                             i % 3 == 0);
                configMap.unlock();
                numbers[w].push_back(n);

                char* value = getSubnodeConfigurationProperty("VAL", type.c_str(), key.c_str());
                if (value == nullptr || valueOf(key) != value) {
                    problems[w] = "own value of " + key + " not read back";
                }
                free(value);
                // Now and then forget one of our own sections, or drop it with its values.
                if (i % 10 == 9) {
                    std::string old = keyOf(w, i - 5);
                    configMap.lock();
                    configMap.removeSection(type.c_str(), old.c_str());
                    configMap.unlock();
                } else if (i % 10 == 4 && i >= 5) {
                    configMap.lock();
                    configMap.removeSubnodeProperties(type.c_str(), numbers[w][i - 3]);
                    configMap.unlock();
                }
            }
            writersLeft--;
        });
    }
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([r, &problems, &writersLeft] {
            int rounds = 0;
            while (writersLeft.load() > 0 || rounds < 3) {
                rounds++;
                Props whole = takeSnapshot(cloneConfigMap());
                std::string problem = checkSnapshot(whole);
                if (!problem.empty()) problems[kWriters + r] = problem;
                for (const auto& kv : whole) {
                    std::string type, what;
                    int n;
                    if (!parseName(kv.first, type, what, n) || what != "IDLABEL") continue;
                    Props view =
                        takeSnapshot(cloneConfigMap(kv.second.c_str(), type.c_str(), false));
                    // The section may have been removed since; if not, its value is its own.
                    if (view.count("IDLABEL") && view["VAL"] != valueOf(kv.second)) {
                        problems[kWriters + r] = "view of " + kv.second + " shows " + view["VAL"];
                    }
                    break;  // one view per round keeps the rounds short
                }
                std::string type = "T" + std::to_string(rounds % (kWriters / 2));
                int count = 0;
                char** keys = getSubnodeKeys(type.c_str(), &count);
                std::set<std::string> seen;
                for (int i = 0; i < count; i++) {
                    if (!seen.insert(keys[i]).second) problems[kWriters + r] = "duplicate key";
                    if (std::string(keys[i]).rfind("w", 0) != 0) problems[kWriters + r] = "bad key";
                    free(keys[i]);
                }
                free(keys);
                char* code = getConfigurationProperty("PXV_PRODUCT_CODE");
                if (code == nullptr || std::string(code) != "Q7") problems[kWriters + r] = "code";
                free(code);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    for (const std::string& problem : problems) EXPECT_EQ(problem, "");
    // Numbers of a type are given out once each, 1 to the total, whoever asked.
    for (int t = 0; t < kWriters / 2; t++) {
        std::set<int> given;
        for (int w = 2 * t; w < 2 * t + 2; w++) given.insert(numbers[w].begin(), numbers[w].end());
        EXPECT_EQ(given.size(), 2u * kSectionsPerWriter);
        EXPECT_EQ(*given.begin(), 1);
        EXPECT_EQ(*given.rbegin(), 2 * kSectionsPerWriter);
        EXPECT_EQ(configMap.getHighestSubnodeIndex(("T" + std::to_string(t)).c_str()),
                  2 * kSectionsPerWriter);
    }
    EXPECT_EQ(checkSnapshot(takeSnapshot(cloneConfigMap())), "");
}

}  // namespace
