// Peak memory of one received message: how much the process grows while cp_WaitForRequest
// receives, parses and interprets one large message, against the message's size. The shapes
// are the ones that cost the most per byte: empty values ("<a/>" repeated in one row), empty
// rows ("<in/>" repeated) and filter items ("<requestInfo name="n" value="v"/>" repeated).
//
// Measured as the growth of the resident set's high-water mark (VmHWM, reset through
// /proc/self/clear_refs before each message) over the resident size just before it; the
// agent's copy of the message exists before that. Reported as counters: peak_MiB, message_MiB
// and peak_x (peak growth / message size; the goal is at most 4, plus a constant that is
// negligible at this size).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "bench_loopback.h"

namespace {

const size_t kMessageBytes = 32u << 20;

// The kB figure of `field` ("VmHWM:", "VmRSS:") in /proc/self/status, -1 when unreadable.
long statusKb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0) kb = atol(line + n);
    }
    fclose(f);
    return kb;
}

bool resetPeak() {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

std::string repeated(const std::string& head, const std::string& unit, const std::string& tail) {
    std::string text = head;
    text.reserve(kMessageBytes + tail.size() + 1);
    while (text.size() + unit.size() + tail.size() < kMessageBytes) text += unit;
    return text + tail + "\n";
}

std::string shape(int which) {
    switch (which) {
        case 0:
            return repeated("<dataResponse id=\"1\"><attrGroup name=\"Epoch\"/>", "<a/>",
                            "</dataResponse>");
        case 1:
            return repeated("<dataResponse id=\"1\"><attrGroup name=\"Epoch\"/>", "<in/>",
                            "</dataResponse>");
        default:
            return repeated("<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/>",
                            "<requestInfo name=\"n\" value=\"v\"/>", "</dataRequest>");
    }
}

void BM_ParsedMemory(benchmark::State& state) {
    const std::string text = shape((int)state.range(0));
    cpci_bench::LibrarySession session;
    if (!session.ok) {
        state.SkipWithError("no library session");
        return;
    }
    cpci_bench::Drain answers(session.agentFd);
    double peakX = 0, peakMiB = 0;
    for (auto _ : state) {
        long before = statusKb("VmRSS:");
        if (!resetPeak() || before < 0) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        std::thread agent([&] { cpci_bench::sendAll(session.agentFd, text); });
        cpRequest* request = nullptr;
        bool ok = cp_WaitForRequest(&request) == CP_OK &&
                  (request->type == CP_DATARESPONSE || request->type == CP_COLLECTDATA);
        long peak = statusKb("VmHWM:");
        if (ok && request->type == CP_COLLECTDATA) cp_SendError(1, request->requestID);
        cp_FreeRequest(request);
        agent.join();
        if (!ok) {
            state.SkipWithError("the message was not taken");
            return;
        }
        peakMiB = (double)(peak - before) / 1024;
        peakX = (double)(peak - before) * 1024 / (double)text.size();
    }
    state.counters["message_MiB"] = (double)text.size() / (1 << 20);
    state.counters["peak_MiB"] = peakMiB;
    state.counters["peak_x"] = peakX;
}

BENCHMARK(BM_ParsedMemory)
    ->Name("memory/one_message/empty_values")
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParsedMemory)
    ->Name("memory/one_message/empty_rows")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParsedMemory)
    ->Name("memory/one_message/filter_items")
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
