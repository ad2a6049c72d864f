// Instruction counts, which the machine's load does not blur: runs one side of one pair a given
// number of times inside count_one(), for
//   valgrind --tool=callgrind --toggle-collect=count_one build/bench/bench/cpci_bench_count WHAT N
// (instructions per operation = the total of the profile / N). WHAT is one of
//   parser-<shape>, handler-<shape>   Parser with a counting handler / ClientRequestXMLHandler on
//                                     a fresh copy of the message (shapes as in bench_parse.cpp:
//                                     dataRequest, startedNotice3, dataResponse1000x12)
//   escape-typical, escape-dense      substituteEntities on each value of the set
//   intake                            cp_WaitForRequest of one data request already in the socket
//   answer                            cp_SetAttributeValues of the typical row, cp_SendData,
//                                     cp_FreeRequest
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "CPCI.h"
#include "ClientRequestXMLHandler.h"
#include "Parser.h"
#include "bench_handler.h"
#include "bench_loopback.h"
#include "bench_shapes.h"

namespace {

struct Work {
    std::string what;
    std::string text;
    std::vector<char> buffer;
    cpci_bench::LibrarySession* session = nullptr;
    cpci_bench::LineReader* agent = nullptr;
    cpRequest* request = nullptr;
    long sink = 0;
};

Work work;

void parseCounting() {
    memcpy(work.buffer.data(), work.text.c_str(), work.text.size() + 1);
    cpci_bench::CountingHandler handler;
    Parser parser(&handler);
    parser.parse(work.buffer.data());
    work.sink += handler.events;
}

void parseWithHandler() {
    memcpy(work.buffer.data(), work.text.c_str(), work.text.size() + 1);
    ClientRequestXMLHandler handler;
    Parser parser(&handler);
    parser.parse(work.buffer.data());
    work.sink += handler.getAttrGroup() != nullptr;
}

void escapeAll(const char* const* values, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char* escaped = nullptr;
        substituteEntities(values[i], &escaped);
        work.sink += escaped != nullptr;
        free(escaped);
    }
}

void escapeTypical() {
    escapeAll(cpci_bench::kTypicalEpochAllRow, 12);
}

void escapeDense() {
    static const std::vector<std::string> dense = cpci_bench::denseValues();
    static std::vector<const char*> values;
    if (values.empty()) {
        for (const std::string& v : dense) values.push_back(v.c_str());
    }
    escapeAll(values.data(), values.size());
}

void intake() {
    work.sink += cp_WaitForRequest(&work.request);
}

void answer() {
    cp_SetAttributeValues(const_cast<const char**>(cpci_bench::kTypicalEpochAllRow), 12,
                          work.request->requestID);
    cp_SendData(work.request->requestID);
    cp_FreeRequest(work.request);
    work.request = nullptr;
}

void (*side)() = nullptr;

}  // namespace

// What callgrind counts: one run of the chosen side.
extern "C" __attribute__((noinline)) void count_one() {
    side();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s WHAT N\n", argv[0]);
        return 2;
    }
    setenv("PXV_TRACE", "none", 1);
    work.what = argv[1];
    long n = atol(argv[2]);
    for (const cpci_bench::Shape& shape : cpci_bench::shapes()) {
        if (work.what.find(shape.name) != std::string::npos) work.text = shape.text;
    }
    work.buffer.resize(work.text.size() + 1);
    if (work.what.compare(0, 7, "parser-") == 0) side = parseCounting;
    if (work.what.compare(0, 8, "handler-") == 0) side = parseWithHandler;
    if (work.what == "escape-typical") side = escapeTypical;
    if (work.what == "escape-dense") side = escapeDense;
    if (work.what == "intake") side = intake;
    if (work.what == "answer") side = answer;
    if (side == nullptr || (side != intake && side != answer && side != escapeTypical &&
                            side != escapeDense && work.text.empty())) {
        fprintf(stderr, "unknown WHAT: %s\n", argv[1]);
        return 2;
    }
    bool socket = work.what == "intake" || work.what == "answer";
    cpci_bench::LibrarySession session;
    cpci_bench::LineReader agent(session.agentFd);
    std::string line;
    if (socket && (!session.ok || !agent.readLine(&line))) return 1;
    const std::string ask = cpci_bench::dataRequestLine("10000001");
    for (long i = 0; i < n; ++i) {
        if (socket) {
            // The request is in the socket before the counted part starts.
            if (!cpci_bench::sendAll(session.agentFd, ask)) return 1;
            if (work.what == "answer") cp_WaitForRequest(&work.request);
        }
        count_one();
        if (work.what == "intake") {
            cp_FreeRequest(work.request);
            work.request = nullptr;
        }
        if (work.what == "answer" && !agent.readLine(&line)) return 1;
    }
    printf("%ld\n", work.sink);
    return 0;
}
