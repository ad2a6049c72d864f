// The pairs that the benchmark binary compares, and the goal of each.
//
// A pair names two benchmarks by their run names (with arguments, e.g. "BM_HashMapGet/64"):
// the project's code and its anchor, run on the same input. The summary printed at the end of
// the run divides the anchor's time by ours (the speed factor: above 1 ours is faster) and
// checks it against the pair's least acceptable factor. With repetitions the medians are used.
#ifndef CPCI_BENCH_PAIRS_H_
#define CPCI_BENCH_PAIRS_H_

#include <string>
#include <vector>

namespace cpci_bench {

struct Pair {
    std::string ours;
    std::string anchor;
    double minSpeed;   // goal: anchor time / our time must be at least this; 0 = no goal
    std::string goal;  // the goal in words, for the table
};

// Every registered pair, in registration order.
std::vector<Pair>& pairs();

// Registers a pair at static initialisation: `static cpci_bench::PairRegistrar r{{...}};`.
struct PairRegistrar {
    explicit PairRegistrar(const Pair& pair) { pairs().push_back(pair); }
};

}  // namespace cpci_bench

#endif  // CPCI_BENCH_PAIRS_H_
