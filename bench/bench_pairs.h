// The pairs that the benchmark binary compares, and the goal of each.
//
// A pair names the times of the project's code and of its anchor on the same input. Every pair
// runs as one paired benchmark that times both sides in turn and reports them as the counters
// ours_ns and anchor_ns; the reporter files them as "<run name>#ours" and "<run name>#anchor"
// (and a third side, reference_ns, as "<run name>#reference").
// The summary printed at the end of the run divides the anchor's time by ours (the speed
// factor: above 1 ours is faster) and checks it against the pair's least acceptable factor.
// With repetitions the medians are used.
#ifndef CPCI_BENCH_PAIRS_H_
#define CPCI_BENCH_PAIRS_H_

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_shapes.h"

namespace cpci_bench {

struct Pair {
    std::string ours;
    std::string anchor;
    double minSpeed;   // goal: anchor time / our time must be at least this; 0 = no goal
    std::string goal;  // the goal in words, for the table
    std::string label = std::string();  // the name in the table; empty: the run's name
};

// Every registered pair, in registration order.
std::vector<Pair>& pairs();

// Registers a pair at static initialisation: `static cpci_bench::PairRegistrar r{{...}};`.
struct PairRegistrar {
    explicit PairRegistrar(const Pair& pair) { pairs().push_back(pair); }
};

// CPU time of the calling thread in ns: time the thread was preempted by the machine's other
// work does not count.
inline double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Wall time in ns on the monotonic clock.
inline double wallNs() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reports the two sides of a paired benchmark: ns per operation of each, and their ratio.
inline void reportPaired(benchmark::State& state, double oursNs, double anchorNs, double ops) {
    if (ops <= 0 || oursNs <= 0) return;
    state.counters["ours_ns"] = oursNs / ops;
    state.counters["anchor_ns"] = anchorNs / ops;
    state.counters["speed"] = anchorNs / oursNs;
}

// The body of a paired CPU-bound benchmark (register it with UseManualTime()): each iteration
// runs `batch` calls of `ours` and `batch` calls of `anchor`, alternating which batch goes
// first, and times each batch in thread CPU time. A shared machine's load drifts far more
// between seconds than between two neighbouring batches, so the ratio holds where separate
// runs would not. `ours` and `anchor` return false on a wrong result.
template <typename Ours, typename Anchor>
void pairedLoop(benchmark::State& state, int batch, Ours ours, Anchor anchor) {
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    bool ok = true;
    auto timed = [&](auto side, double* total) {
        double start = threadCpuNs();
        for (int i = 0; i < batch; ++i) ok = side() && ok;
        *total += threadCpuNs() - start;
    };
    for (auto _ : state) {
        double before = oursNs + anchorNs;
        if (++n % 2 != 0) {
            timed(ours, &oursNs);
            timed(anchor, &anchorNs);
        } else {
            timed(anchor, &anchorNs);
            timed(ours, &oursNs);
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    if (!ok) state.SkipWithError("a side gave a wrong result");
    reportPaired(state, oursNs, anchorNs, (double)n * batch);
}

// Registers a paired benchmark `name` and its pair (goal `minSpeed`, described by `goal`).
template <typename Fn>
void registerPaired(const std::string& name, Fn fn, double minSpeed, const std::string& goal) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime();
    std::string run = name + "/manual_time";
    pairs().push_back(Pair{run + "#ours", run + "#anchor", minSpeed, goal});
}

}  // namespace cpci_bench

#endif  // CPCI_BENCH_PAIRS_H_
