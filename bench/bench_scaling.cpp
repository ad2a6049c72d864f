// Cost against size: work on an incoming message must grow in proportion to its size. Each
// pair runs the same work on 4 MB ("ours") and on 1 MB ("anchor") of input, so the speed
// factor is the 1 MB time over the 4 MB time: about 0.25 when the cost is linear, 1/16 when it
// is quadratic. The goal asks for at least 0.2 (4 MB costs at most 5 times 1 MB).
//
// - Decoding: replaceEntities on a value made of "&lt;" alone, on a fresh copy each time.
// - Carrying filter items over: one cp_WaitForRequest that takes notices for a group that is
//   not registered, each carrying one filter item, and then a data request that ends the
//   wait with every item; timed in the waiting thread's CPU time (the agent side sends from a
//   thread of its own), the answer and the release of the record included.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "Parser.h"
#include "bench_loopback.h"
#include "bench_pairs.h"

namespace {

const size_t kMB = 1000 * 1000;

std::string references(size_t bytes) {
    std::string text;
    text.reserve(bytes + 1);
    while (text.size() + 4 <= bytes) text += "&lt;";
    return text;
}

// Decodes a fresh copy of `text`; false when the result is not one "<" per reference.
bool decode(const std::string& text, std::vector<char>* buffer) {
    memcpy(buffer->data(), text.c_str(), text.size() + 1);
    if (!replaceEntities(nullptr, buffer->data())) return false;
    return strlen(buffer->data()) == text.size() / 4 && (*buffer)[0] == '<';
}

void BM_Decoding(benchmark::State& state) {
    static const std::string large = references(4 * kMB);
    static const std::string small = references(kMB);
    std::vector<char> buffer(large.size() + 1);
    cpci_bench::pairedLoop(
        state, 1, [&] { return decode(large, &buffer); }, [&] { return decode(small, &buffer); });
}

// Notices for a group that is not registered, one filter item each, `bytes` in all, then a
// data request for Epoch_All that ends the wait.
std::string notices(size_t bytes, int* count) {
    std::string text;
    *count = 0;
    while (text.size() < bytes) {
        text +=
            "<startRequestInfo requestStartedID=\"4\" ag=\"none\"><requestInfo name=\"n\" "
            "value=\"" +
            std::to_string(*count) + "\"/></startRequestInfo>\n";
        ++*count;
    }
    return text + "<dataRequest id=\"17\"><attrGroup name=\"Epoch_All\"/></dataRequest>\n";
}

// One wait over the notices; false when the record does not carry every item.
bool carryOver(const cpci_bench::LibrarySession& session, const std::string& text, int count) {
    std::thread agent([&] { cpci_bench::sendAll(session.agentFd, text); });
    cpRequest* request = nullptr;
    bool ok = cp_WaitForRequest(&request) == CP_OK && request->type == CP_COLLECTDATA;
    int items = 0;
    for (const cpRequestInfo* item = ok ? request->requestInfo : nullptr; item; item = item->next)
        ++items;
    ok = ok && items == count && cp_SendError(1, request->requestID) == CP_OK;
    cp_FreeRequest(request);
    agent.join();
    return ok;
}

void BM_CarryOver(benchmark::State& state) {
    static int largeCount = 0, smallCount = 0;
    static const std::string large = notices(4 * kMB, &largeCount);
    static const std::string small = notices(kMB, &smallCount);
    cpci_bench::LibrarySession session;
    if (!session.ok) {
        state.SkipWithError("no library session");
        return;
    }
    cpci_bench::Drain answers(session.agentFd);
    cpci_bench::pairedLoop(
        state, 1, [&] { return carryOver(session, large, largeCount); },
        [&] { return carryOver(session, small, smallCount); });
}

bool registerAll() {
    const char* goal = ">= 0.2x (4 MB at most 5x 1 MB)";
    cpci_bench::registerPaired("scaling/decode_lt_references/4MB_vs_1MB", BM_Decoding, 0.2, goal);
    cpci_bench::registerPaired("scaling/carry_over_filter_items/4MB_vs_1MB", BM_CarryOver, 0.2,
                               goal);
    return true;
}

const bool registered = registerAll();

}  // namespace
