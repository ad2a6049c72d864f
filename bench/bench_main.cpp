// The benchmark binary's main: runs every benchmark, keeps the time of each (the median when
// repetitions are asked for), and ends with the table of pairs: both times, the speed factor
// and whether the goal is met.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "bench_pairs.h"

namespace cpci_bench {

void printWireCheck();
void printExecCheck();

std::vector<Pair>& pairs() {
    static std::vector<Pair> all;
    return all;
}

namespace {

// Prints as the console reporter does and keeps each run's time per iteration in ns, and the
// two sides of a paired run as "<run>#ours" and "<run>#anchor".
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed[run.run_name.str()] = run.error_message;
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            // Wall time for the benchmarks that wait on other threads or processes (they use
            // real time); CPU time for the single-threaded ones, which the shared machine's
            // load would otherwise blur.
            double time = run.run_name.time_type == "real_time" ? run.GetAdjustedRealTime()
                                                                : run.GetAdjustedCPUTime();
            double seconds = time / benchmark::GetTimeUnitMultiplier(run.time_unit);
            nanos[run.run_name.str()] = seconds * 1e9;
            // A paired run times both sides in turn and reports them as these counters.
            for (const char* side : {"ours_ns", "anchor_ns", "reference_ns"}) {
                auto c = run.counters.find(side);
                if (c != run.counters.end()) {
                    nanos[run.run_name.str() + "#" + std::string(side, strchr(side, '_'))] =
                        c->second.value;
                }
            }
        }
    }

    std::map<std::string, double> nanos;
    std::map<std::string, std::string> failed;
};

std::string shown(double ns) {
    char text[32];
    if (ns >= 1e6) {
        snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        snprintf(text, sizeof text, "%.3f us", ns / 1e3);
    } else {
        snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

// Prints the table; returns the number of goals missed.
int summarise(const RecordingReporter& r) {
    printf("\n%-64s %12s %12s %8s  %-24s %s\n", "pair (ours_vs_anchor)", "ours", "anchor", "speed",
           "goal", "met");
    int missed = 0;
    for (const Pair& p : pairs()) {
        auto o = r.nanos.find(p.ours);
        auto a = r.nanos.find(p.anchor);
        if (o == r.nanos.end() || a == r.nanos.end()) continue;  // filtered out of this run
        double speed = a->second / o->second;
        const char* met = "-";
        if (p.minSpeed > 0) {
            met = speed >= p.minSpeed ? "yes" : "NO";
            if (speed < p.minSpeed) missed++;
        }
        std::string name =
            !p.label.empty() ? p.label : p.ours.substr(0, p.ours.find("/manual_time#"));
        printf("%-64s %12s %12s %7.2fx  %-24s %s\n", name.c_str(), shown(o->second).c_str(),
               shown(a->second).c_str(), speed, p.goal.c_str(), met);
    }
    for (const auto& f : r.failed) printf("FAILED %s: %s\n", f.first.c_str(), f.second.c_str());
    printWireCheck();
    printExecCheck();
    printf("speed = anchor time / our time (above 1: ours is faster); goals missed: %d\n", missed);
    return missed;
}

}  // namespace
}  // namespace cpci_bench

int main(int argc, char** argv) {
    // The library and the provider stay quiet unless asked, and a peer that goes away must
    // not end the run.
    setenv("PXV_TRACE", getenv("PXV_TRACE") ? getenv("PXV_TRACE") : "none", 1);
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    cpci_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cpci_bench::summarise(reporter);
    // Missed goals are findings for docs/performance.md, not failures of the binary.
    return reporter.failed.empty() ? 0 : 1;
}
