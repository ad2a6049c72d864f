// The Python pairs: a provider written on the cpci Python package (bench_provider.py, run by
// Debian's python3 over this build's libcpci.so.1) against C providers answering the same
// requests with the same bytes, each in a process of its own, driven by the same agent code:
// - one-row round trip: a data request for "Parts" after a start notice SITE=south, answered
//   with one row of 3 values; the anchor is examples/minimal_provider.c itself;
// - 1000 rows: a data request for "Rows", answered with 1000 rows of 12 values (about 280 KB);
//   the anchor is rows_provider.c, written the same way as the example;
// - against the Prometheus Python client: the same request for "Rows" against
//   bench_prometheus.py, which renders the same 12,000 values as samples in that client's text
//   format for each request (about 520 KB); each side's answer is checked for its 1000 rows or
//   its 12,000 samples.
// Each iteration sends one request to each provider in turn (alternating which goes first) and
// times, in wall time, from the write of the request to the last byte of the answer. Both
// answers must be the same bytes. "ours" is the Python provider, "anchor" the C one.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_loopback.h"
#include "bench_pairs.h"

namespace cpci_bench {
namespace {

// A provider process connected to a listener of its own; ok() once it has registered.
class ProviderProcess {
  public:
    // `hello` begins the first line the process sends once it is ready.
    explicit ProviderProcess(const std::vector<std::string>& command,
                             const std::string& hello = "<cpciRegister") {
        if (listener_.fd < 0) return;
        // Everything the child needs is made before the fork: after it, only execve.
        std::vector<std::string> env = {"CP_PORT=" + std::to_string(listener_.port),
                                        std::string("PYTHONPATH=") + CPCI_PYTHON_PATH,
                                        std::string("CPCI_LIBRARY=") + CPCI_LIBRARY_PATH,
                                        "PYTHONDONTWRITEBYTECODE=1", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp, argv;
        for (std::string& entry : env) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        std::vector<std::string> words = command;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0) return;
        fd_ = listener_.acceptOne();
        if (fd_ < 0) return;
        reader_ = new LineReader(fd_);
        std::string registration;
        registered_ = reader_->readLine(&registration) && registration.rfind(hello, 0) == 0;
    }
    ~ProviderProcess() {
        if (fd_ >= 0) {
            sendAll(fd_, "<shutdown/>\n");
            close(fd_);
        }
        delete reader_;
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    bool ok() const { return registered_; }
    // CPU time (user and system) the process has used so far, in ns; 0 when unknown.
    double cpuNs() const {
        std::string path = "/proc/" + std::to_string(pid_) + "/stat";
        FILE* file = fopen(path.c_str(), "r");
        if (file == nullptr) return 0;
        char text[1024];
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[got] = '\0';
        // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
        const char* at = strrchr(text, ')');
        unsigned long long user = 0, system = 0;
        if (at == nullptr || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                    &user, &system) != 2) {
            return 0;
        }
        return (double)(user + system) * 1e9 / (double)sysconf(_SC_CLK_TCK);
    }
    bool send(const std::string& message) { return sendAll(fd_, message); }
    // One exchange: the request out, the answer's line in.
    bool ask(const std::string& request, std::string* answer) {
        return sendAll(fd_, request) && reader_->readLine(answer);
    }
    // An exchange whose answer is many lines, ended by the line `last`: read as it comes (the
    // process sends nothing unasked, so the line reader holds nothing after the first line).
    bool askUntil(const std::string& request, const std::string& last, std::string* answer) {
        if (!sendAll(fd_, request)) return false;
        const std::string end = "\n" + last + "\n";
        answer->clear();
        char chunk[65536];
        while (answer->size() < end.size() ||
               answer->compare(answer->size() - end.size(), end.size(), end) != 0) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            answer->append(chunk, (size_t)n);
        }
        return true;
    }

  private:
    Listener listener_;
    pid_t pid_ = -1;
    int fd_ = -1;
    LineReader* reader_ = nullptr;
    bool registered_ = false;
};

// The paired loop over two providers asked the same requests.
void pythonPair(benchmark::State& state, const std::vector<std::string>& anchorCommand,
                const std::string& setup, const std::string& group) {
    ProviderProcess python({CPCI_PYTHON3, CPCI_BENCH_PROVIDER_PY});
    ProviderProcess c(anchorCommand);
    if (!python.ok() || !c.ok()) {
        state.SkipWithError("a provider did not start (python3, the cpci package, the library)");
        return;
    }
    if (!setup.empty() && !(python.send(setup) && c.send(setup))) {
        state.SkipWithError("the setup message could not be sent");
        return;
    }
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    std::string oursAnswer, anchorAnswer;
    const double oursCpuStart = python.cpuNs(), anchorCpuStart = c.cpuNs();
    for (auto _ : state) {
        // Fixed-width ids: every answer of a run has the same size.
        std::string request = "<dataRequest id=\"" + std::to_string(10000000 + ++n) +
                              "\"><attrGroup name=\"" + group + "\"/></dataRequest>\n";
        bool ok = true;
        auto timed = [&](ProviderProcess& side, std::string* answer, double* total) {
            double start = wallNs();
            ok = side.ask(request, answer) && ok;
            *total += wallNs() - start;
        };
        double before = oursNs + anchorNs;
        if (n % 2 != 0) {
            timed(python, &oursAnswer, &oursNs);
            timed(c, &anchorAnswer, &anchorNs);
        } else {
            timed(c, &anchorAnswer, &anchorNs);
            timed(python, &oursAnswer, &oursNs);
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
        if (!ok || oursAnswer != anchorAnswer || oursAnswer.find("<error") != std::string::npos) {
            state.SkipWithError("no answer, or the two answers differ");
            return;
        }
    }
    state.counters["answer_bytes"] = (double)oursAnswer.size() + 1;
    // The providers' own CPU time per request: what the machine's load does not stretch.
    if (n > 0) {
        state.counters["ours_cpu_us"] = (python.cpuNs() - oursCpuStart) / 1e3 / (double)n;
        state.counters["anchor_cpu_us"] = (c.cpuNs() - anchorCpuStart) / 1e3 / (double)n;
    }
    reportPaired(state, oursNs, anchorNs, (double)state.iterations());
}

// Occurrences of `needle` in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The Python provider's answer of 1000 rows against the Prometheus client's rendering of the
// same 12,000 values, each in a process of its own, asked in turn as pythonPair asks.
void BM_PythonRowsVsPrometheus(benchmark::State& state) {
    ProviderProcess python({CPCI_PYTHON3, CPCI_BENCH_PROVIDER_PY});
    ProviderProcess prometheus({CPCI_PYTHON3, CPCI_BENCH_PROMETHEUS_PY}, "<promRegister");
    if (!python.ok() || !prometheus.ok()) {
        state.SkipWithError("a side did not start (python3, cpci, prometheus_client)");
        return;
    }
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    std::string oursAnswer, anchorAnswer;
    const double oursCpuStart = python.cpuNs(), anchorCpuStart = prometheus.cpuNs();
    for (auto _ : state) {
        std::string request = "<dataRequest id=\"" + std::to_string(10000000 + ++n) +
                              "\"><attrGroup name=\"Rows\"/></dataRequest>\n";
        bool ok = true;
        auto oursSide = [&] {
            double start = wallNs();
            ok = python.ask(request, &oursAnswer) && ok;
            oursNs += wallNs() - start;
        };
        auto anchorSide = [&] {
            double start = wallNs();
            ok = prometheus.askUntil(request, "# EOF", &anchorAnswer) && ok;
            anchorNs += wallNs() - start;
        };
        double before = oursNs + anchorNs;
        if (n % 2 != 0) {
            oursSide();
            anchorSide();
        } else {
            anchorSide();
            oursSide();
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
        // Every answer of ours holds the 1000 rows; the rendering, checked once, its 12,000
        // samples (the lines that are no comment).
        bool whole = ok && occurrences(oursAnswer, "<in>") == 1000 &&
                     oursAnswer.find("<error") == std::string::npos;
        if (whole && n == 1) {
            size_t comments = occurrences("\n" + anchorAnswer, "\n#");
            whole = occurrences(anchorAnswer, "\n") - comments == 12000;
        }
        if (!whole) {
            state.SkipWithError("no answer, or an answer without its rows or samples");
            return;
        }
    }
    state.counters["answer_bytes"] = (double)oursAnswer.size() + 1;
    state.counters["anchor_bytes"] = (double)anchorAnswer.size();
    if (n > 0) {
        state.counters["ours_cpu_us"] = (python.cpuNs() - oursCpuStart) / 1e3 / (double)n;
        state.counters["anchor_cpu_us"] = (prometheus.cpuNs() - anchorCpuStart) / 1e3 / (double)n;
    }
    reportPaired(state, oursNs, anchorNs, (double)state.iterations());
}

void BM_PythonOneRow(benchmark::State& state) {
    pythonPair(state, {CPCI_MINIMAL_PROVIDER},
               "<startRequestInfo requestStartedID=\"1\" ag=\"Parts\">"
               "<requestInfo name=\"SITE\" value=\"south\"/></startRequestInfo>\n",
               "Parts");
}

void BM_PythonRows(benchmark::State& state) {
    pythonPair(state, {CPCI_ROWS_PROVIDER}, "", "Rows");
}

bool registerAll() {
    // A provider that ends early must not end the benchmark binary with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    benchmark::RegisterBenchmark("python/round_trip/python_one_row_vs_c_example", BM_PythonOneRow)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("python/rows/python_1000x12_vs_c", BM_PythonRows)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("python/rows/python_1000x12_vs_prometheus_client",
                                 BM_PythonRowsVsPrometheus)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    PairRegistrar(Pair{"python/round_trip/python_one_row_vs_c_example/manual_time#ours",
                       "python/round_trip/python_one_row_vs_c_example/manual_time#anchor", 0.4,
                       ">= 0.4x the C example"});
    PairRegistrar(Pair{"python/rows/python_1000x12_vs_c/manual_time#ours",
                       "python/rows/python_1000x12_vs_c/manual_time#anchor", 0.2,
                       ">= 0.2x the C provider"});
    PairRegistrar(Pair{"python/rows/python_1000x12_vs_prometheus_client/manual_time#ours",
                       "python/rows/python_1000x12_vs_prometheus_client/manual_time#anchor", 5.0,
                       ">= 5x the Prometheus client"});
    return true;
}

const bool registered = registerAll();

}  // namespace
}  // namespace cpci_bench
