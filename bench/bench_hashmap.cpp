// HashMap against std::unordered_map<std::string, const void*> for 64 and 10,000 short keys:
// building a map of every key (put), looking every key up (get) and looking up as many absent
// keys (miss). The anchor is given its keys as ready-made std::string objects, so no side pays
// for converting a key.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "HashMap.h"
#include "bench_pairs.h"

namespace {

struct Keys {
    std::vector<std::string> present;  // "attr_<n>", 6 to 10 characters
    std::vector<std::string> absent;   // "miss_<n>"
};

const Keys& keysFor(int count) {
    static std::unordered_map<int, Keys> made;
    Keys& k = made[count];
    if (k.present.empty()) {
        for (int i = 0; i < count; ++i) {
            k.present.push_back("attr_" + std::to_string(i));
            k.absent.push_back("miss_" + std::to_string(i));
        }
    }
    return k;
}

using StdMap = std::unordered_map<std::string, const void*>;

void fill(HashMap* map, const Keys& k) {
    for (const std::string& key : k.present) map->put(key.c_str(), &key);
}
void fill(StdMap* map, const Keys& k) {
    for (const std::string& key : k.present) (*map)[key] = &key;
}

// Each side answers every key once: a whole build, or a look-up of each key.
bool putAll(const Keys& k, HashMap*) {
    HashMap map;
    fill(&map, k);
    return map.getCount() == (int)k.present.size();
}
bool putAll(const Keys& k, StdMap*) {
    StdMap map;
    fill(&map, k);
    return map.size() == k.present.size();
}
bool getAll(const HashMap& map, const std::vector<std::string>& asked, long expected) {
    long found = 0;
    for (const std::string& key : asked) found += map.get(key.c_str()) != nullptr;
    return found == expected;
}
bool getAll(const StdMap& map, const std::vector<std::string>& asked, long expected) {
    long found = 0;
    for (const std::string& key : asked) {
        auto it = map.find(key);
        found += it != map.end() && it->second != nullptr;
    }
    return found == expected;
}

void registerSize(int count) {
    using cpci_bench::registerPaired;
    std::string n = "/" + std::to_string(count);
    int batch = 20000 / count + 1;  // batches of about 20,000 keys
    registerPaired(
        "hashmap/put" + n,
        [count, batch](benchmark::State& state) {
            const Keys& k = keysFor(count);
            cpci_bench::pairedLoop(
                state, batch, [&] { return putAll(k, (HashMap*)nullptr); },
                [&] { return putAll(k, (StdMap*)nullptr); });
        },
        0, "(none)");
    for (bool present : {true, false}) {
        registerPaired(
            std::string(present ? "hashmap/get" : "hashmap/miss") + n,
            [count, batch, present](benchmark::State& state) {
                const Keys& k = keysFor(count);
                HashMap ours;
                StdMap anchor;
                fill(&ours, k);
                fill(&anchor, k);
                const std::vector<std::string>& asked = present ? k.present : k.absent;
                long expected = present ? count : 0;
                cpci_bench::pairedLoop(
                    state, batch, [&] { return getAll(ours, asked, expected); },
                    [&] { return getAll(anchor, asked, expected); });
            },
            present ? 1.0 : 0, present ? "get at least as fast" : "(none)");
    }
}

bool registerAll() {
    registerSize(64);
    registerSize(10000);
    return true;
}

const bool registered = registerAll();

}  // namespace
