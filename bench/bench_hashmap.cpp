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

void BM_HashMapPut(benchmark::State& state) {
    const Keys& k = keysFor((int)state.range(0));
    for (auto _ : state) {
        HashMap map;
        fill(&map, k);
        benchmark::DoNotOptimize(map.getCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMapPut(benchmark::State& state) {
    const Keys& k = keysFor((int)state.range(0));
    for (auto _ : state) {
        StdMap map;
        fill(&map, k);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool kPresent>
void BM_HashMapGet(benchmark::State& state) {
    const Keys& k = keysFor((int)state.range(0));
    HashMap map;
    fill(&map, k);
    const std::vector<std::string>& asked = kPresent ? k.present : k.absent;
    for (auto _ : state) {
        long found = 0;
        for (const std::string& key : asked) found += map.get(key.c_str()) != nullptr;
        if (found != (kPresent ? (long)asked.size() : 0)) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool kPresent>
void BM_StdMapGet(benchmark::State& state) {
    const Keys& k = keysFor((int)state.range(0));
    StdMap map;
    fill(&map, k);
    const std::vector<std::string>& asked = kPresent ? k.present : k.absent;
    for (auto _ : state) {
        long found = 0;
        for (const std::string& key : asked) {
            auto it = map.find(key);
            found += it != map.end() && it->second != nullptr;
        }
        if (found != (kPresent ? (long)asked.size() : 0)) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_HashMapPut)->Arg(64)->Arg(10000);
BENCHMARK(BM_StdMapPut)->Arg(64)->Arg(10000);
BENCHMARK_TEMPLATE(BM_HashMapGet, true)->Name("BM_HashMapGet")->Arg(64)->Arg(10000);
BENCHMARK_TEMPLATE(BM_StdMapGet, true)->Name("BM_StdMapGet")->Arg(64)->Arg(10000);
BENCHMARK_TEMPLATE(BM_HashMapGet, false)->Name("BM_HashMapMiss")->Arg(64)->Arg(10000);
BENCHMARK_TEMPLATE(BM_StdMapGet, false)->Name("BM_StdMapMiss")->Arg(64)->Arg(10000);

bool registerPairs() {
    using cpci_bench::Pair;
    for (const char* n : {"64", "10000"}) {
        std::string s = n;
        cpci_bench::PairRegistrar(Pair{"BM_HashMapPut/" + s, "BM_StdMapPut/" + s, 0, "(none)"});
        cpci_bench::PairRegistrar(
            Pair{"BM_HashMapGet/" + s, "BM_StdMapGet/" + s, 1.0, "get at least as fast"});
        cpci_bench::PairRegistrar(Pair{"BM_HashMapMiss/" + s, "BM_StdMapMiss/" + s, 0, "(none)"});
    }
    return true;
}

const bool registered = registerPairs();

}  // namespace
