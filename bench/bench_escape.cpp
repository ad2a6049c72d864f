// Escaping of attribute values: substituteEntities against a plain character-by-character
// escape into a fresh std::string, on the values of a typical row and on dense markup.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include "CPCI.h"
#include "bench_pairs.h"
#include "bench_shapes.h"
#include "support/EscapeModel.h"

namespace {

// The typical Epoch_All row: one of its values holds one character to escape.
const std::vector<std::string> kTypical(std::begin(cpci_bench::kTypicalEpochAllRow),
                                        std::end(cpci_bench::kTypicalEpochAllRow));

const std::vector<std::string> kDense = cpci_bench::denseValues();

// Each side escapes every value of the set once.
bool substituteAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) {
        char* escaped = nullptr;
        substituteEntities(v.c_str(), &escaped);
        benchmark::DoNotOptimize(escaped);
        free(escaped);
    }
    return true;
}

bool plainAll(const std::vector<std::string>& values) {
    for (const std::string& v : values) {
        std::string escaped = test_support::xmlEscapeModel(v);
        benchmark::DoNotOptimize(escaped.data());
    }
    return true;
}

void registerSet(const char* name, const std::vector<std::string>* values, double minSpeed,
                 const char* goal) {
    cpci_bench::registerPaired(
        std::string("escape/") + name + "/substituteEntities_vs_plain_std_string",
        [values](benchmark::State& state) {
            cpci_bench::pairedLoop(
                state, 1000, [&] { return substituteAll(*values); },
                [&] { return plainAll(*values); });
        },
        minSpeed, goal);
}

bool registerAll() {
    registerSet("typicalRow", &kTypical, 5.0, ">= 5x faster");
    registerSet("dense", &kDense, 2.5, ">= 2.5x faster");
    return true;
}

const bool registered = registerAll();

}  // namespace
