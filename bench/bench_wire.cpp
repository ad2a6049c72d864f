// The socket and process paths, each against an anchor written here. On a shared, loaded
// machine the wall time of these drifts by tens of percent from one second to the next, so each
// pair runs as one paired benchmark: every iteration times our side and the anchor in turn
// (alternating which goes first) on the same connections, and reports both as the counters
// ours_ns and anchor_ns, from which the summary takes the ratio.
// - cache file to wire: setValsFromCache + cp_SendData for a 20 MB Epoch_All cache file, against
//   a reference pipeline (fgets with 4096 bytes, split on ';', escape with strcspn runs, append
//   to one buffer, one write), both to a loopback peer that drains them, both producing the
//   same bytes;
// - round trip: the agent sends a data request and the library answers one row, against a raw
//   TCP ping-pong of the same sizes;
// - intake of one message: the agent's data request from the socket to the record that
//   cp_WaitForRequest hands out, against the same bytes read from a socket and parsed by
//   pugixml into a fresh document;
// - collection cycle: gm_collect of one Epoch_All request with a trivial script, against a bare
//   system() of the same command line.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "bench_pairs.h"
#include "bench_reference.h"
#include "cpci.h"
#include "gm_client.h"
#include "gm_cycle.h"
#include "gm_reader.h"

namespace cpci_bench {
namespace {

const char kFamily[] = "7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a";
const char kRepository[] = "3c4d5e6f708192a3b4c5d6e7f8091a2b";

// Fixed-width request ids, so that every answer of a run has the same size.
std::string requestId(long n) {
    return std::to_string(10000000 + n);
}

// Runs both sides of one iteration of a paired benchmark, the first one first on odd
// iterations, and adds the time each took (ns) to its total.
template <typename Ours, typename Anchor>
void runPaired(long iteration, Ours ours, Anchor anchor, double* oursNs, double* anchorNs) {
    auto timed = [](auto side, double* total) {
        double start = wallNs();
        side();
        *total += wallNs() - start;
    };
    if (iteration % 2 != 0) {
        timed(ours, oursNs);
        timed(anchor, anchorNs);
    } else {
        timed(anchor, anchorNs);
        timed(ours, oursNs);
    }
}

// The loop of a pair whose sides each do one exchange and return false when it failed: one
// exchange per side and iteration, timed in wall time, then the pair's report. False, with the
// benchmark skipped for `failure`, once a side failed (neither side runs again after that).
template <typename Ours, typename Anchor>
bool exchangeLoop(benchmark::State& state, Ours ours, Anchor anchor, const char* failure) {
    bool ok = true;
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    for (auto _ : state) {
        double before = oursNs + anchorNs;
        runPaired(
            ++n, [&] { ok = ok && ours(); }, [&] { ok = ok && anchor(); }, &oursNs, &anchorNs);
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    reportPaired(state, oursNs, anchorNs, (double)state.iterations());
    return ok;
}

// A library session, and a loopback connection for the anchor side: the anchor talks on
// `client`, its peer answers or drains on `server`. Both ends are closed at the end of the scope.
struct Wire {
    Wire() : client(listener.connectTo()), server(listener.acceptOne()) {}
    ~Wire() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // False, with the benchmark marked skipped, when something could not be opened.
    bool ready(benchmark::State& state) const {
        if (session.ok && client >= 0 && server >= 0) return true;
        state.SkipWithError("no library session or loopback connection");
        return false;
    }

    LibrarySession session;
    Listener listener;
    int client;
    int server;
};

// The agent sends a data request for Epoch_All and the library hands it over.
cpRequest* takeRequest(const LibrarySession& session, const std::string& id) {
    cpRequest* request = nullptr;
    if (!sendAll(session.agentFd, dataRequestLine(id)) || cp_WaitForRequest(&request) != CP_OK ||
        request->type != CP_COLLECTDATA) {
        cp_FreeRequest(request);
        return nullptr;
    }
    return request;
}

// A scratch directory removed with its content at exit.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/cpci_bench.XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~Scratch() {
        if (!path.empty()) {
            std::string command = "rm -rf '" + path + "'";
            if (system(command.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    }
    std::string path;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// The 20 MB Epoch_All cache file: rows of 12 columns within the group's widths, every tenth
// label holding an & and every seventh closing time empty.
const std::string& cacheFile() {
    static std::string path;
    if (!path.empty()) return path;
    path = scratch().path + "/epoch_all.log";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return path;
    long written = 0;
    for (long row = 0; written < 20L * 1024 * 1024; ++row) {
        int n =
            fprintf(f, "%s;%s;%012ld;%012ld;%s;%ld;%ld;2026-12-14T06:00:00Z;%s;talven;%s %ld;1\n",
                    kFamily, kRepository, 1000 + row, 999 + row, row % 3 ? "CLSD" : "OPEN",
                    row % 500, row % 3, row % 7 ? "2026-12-15T06:00:00Z" : "",
                    row % 10 ? "nightly east" : "nightly east & west", row);
        written += n;
    }
    fclose(f);
    return path;
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

long oursBytes = 0;
long referenceBytes = 0;

// The reference: the same rows, the same bytes, the plainest fast way.
bool referencePipeline(const std::string& path, const std::string& id, const int* widths,
                       std::string* out, int fd) {
    out->clear();
    *out += "<dataResponse id=\"" + id + "\"><attrGroup name=\"Epoch_All\">";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        *out += "<in><al>";
        char* field = line;
        for (int c = 0; c < 12; ++c) {
            char* end = c < 11 ? strchr(field, ';') : nullptr;
            if (end != nullptr) *end = '\0';
            if (strlen(field) > (size_t)widths[c]) field[widths[c]] = '\0';
            *out += "<a v=\"";
            appendEscaped(out, field);
            *out += "\"/>";
            if (end == nullptr) break;
            field = end + 1;
        }
        *out += "</al></in>";
    }
    fclose(f);
    *out += "</attrGroup></dataResponse>\n";
    return sendAll(fd, *out);
}

void BM_CacheToWire(benchmark::State& state) {
    const std::string& path = cacheFile();
    Wire wire;
    if (!wire.ready(state)) return;
    {
        Drain oursDrain(wire.session.agentFd);
        Drain anchorDrain(wire.server);
        long oursLines = 1;  // the registration
        const gm_group_def* def = gm_find_group(gm_handle_epoch_all);
        int widths[GM_COLUMNS_MAX];
        memcpy(widths, def->widths, sizeof widths);
        std::string buffer;
        double oursNs = 0, anchorNs = 0;
        long n = 0;
        for (auto _ : state) {
            std::string id = requestId(++n);
            cpRequest* request = takeRequest(wire.session, id);
            if (request == nullptr) {
                state.SkipWithError("no collection request");
                break;
            }
            bool ok = true;
            auto ours = [&] {
                bool seen = false;
                ok = ok &&
                     setValsFromCache(request->requestID, const_cast<char*>(path.c_str()), widths,
                                      def->columns, GM_EPOCH_ALL, false, &seen) == 0 &&
                     cp_SendData(request->requestID) == CP_OK && oursDrain.waitLines(++oursLines);
            };
            auto anchor = [&] {
                ok = ok && referencePipeline(path, id, def->widths, &buffer, wire.client) &&
                     anchorDrain.waitLines(n);
            };
            double before = oursNs + anchorNs;
            runPaired(n, ours, anchor, &oursNs, &anchorNs);
            cp_FreeRequest(request);
            if (!ok) state.SkipWithError("an answer was not sent");
            state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
        }
        oursBytes = oursDrain.lastLineBytes();
        referenceBytes = anchorDrain.lastLineBytes();
        reportPaired(state, oursNs, anchorNs, (double)state.iterations());
        state.SetBytesProcessed(state.iterations() * fileSize(path));
    }
}

// Round trip ---------------------------------------------------------------------------------

const char* const* const kRow = cpci_bench::kTypicalEpochAllRow;

std::string expectedAnswer(const std::string& id) {
    std::string out = "<dataResponse id=\"" + id + "\"><attrGroup name=\"Epoch_All\"><in><al>";
    for (const char* v : cpci_bench::kTypicalEpochAllRow) {
        out += "<a v=\"";
        appendEscaped(&out, v);
        out += "\"/>";
    }
    return out + "</al></in></attrGroup></dataResponse>";
}

void BM_RoundTrip(benchmark::State& state) {
    Wire wire;
    if (!wire.ready(state)) return;
    LineReader agent(wire.session.agentFd);
    std::string line;
    agent.readLine(&line);  // the registration
    std::thread provider([] {
        for (;;) {
            cpRequest* request = nullptr;
            if (cp_WaitForRequest(&request) != CP_OK || request->type == CP_SHUTDOWN) {
                cp_FreeRequest(request);
                // Closed by the answering thread, as a provider's loop does: the connection
                // releases this thread's response buffer with it.
                cp_CloseConnection();
                return;
            }
            if (request->type == CP_COLLECTDATA) {
                cp_SetAttributeValues(const_cast<const char**>(kRow), 12, request->requestID);
                cp_SendData(request->requestID);
            }
            cp_FreeRequest(request);
        }
    });
    const std::string id = requestId(1);
    const std::string ask = dataRequestLine(id);
    const std::string expected = expectedAnswer(id);
    // The raw side: an echo peer answering each line with as many bytes as the library does.
    const std::string answer = std::string(expected.size(), 'x') + "\n";
    std::thread echo([server = wire.server, &answer] {
        LineReader reader(server);
        std::string request;
        while (reader.readLine(&request) && sendAll(server, answer)) {
        }
    });
    LineReader raw(wire.client);
    std::string rawLine;
    bool ok = exchangeLoop(
        state, [&] { return sendAll(wire.session.agentFd, ask) && agent.readLine(&line); },
        [&] { return sendAll(wire.client, ask) && raw.readLine(&rawLine); }, "no answer");
    if (ok && line != expected) state.SkipWithError("unexpected answer");
    shutdown(wire.session.agentFd, SHUT_RDWR);  // the provider thread sees the peer leave
    shutdown(wire.client, SHUT_RDWR);
    provider.join();
    echo.join();
}

// Intake of one message ---------------------------------------------------------------------

// Reads one line (up to its newline) from `fd` into `buffer` and parses it in place with
// pugixml into a fresh document; true when the document holds the request's id.
bool pugixmlIntake(int fd, std::vector<char>* buffer) {
    size_t have = 0;
    for (;;) {
        ssize_t got = recv(fd, buffer->data() + have, buffer->size() - 1 - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += (size_t)got;
        if (memchr(buffer->data(), '\n', have) != nullptr) break;
        if (have + 1 >= buffer->size()) return false;
    }
    pugi::xml_document document;
    pugi::xml_parse_result result = document.load_buffer_inplace(
        buffer->data(), have, pugi::parse_default, pugi::encoding_utf8);
    const char* id = document.first_child().attribute("id").value();
    benchmark::DoNotOptimize(id);
    return (bool)result && id[0] != '\0';
}

// Both sides run in this thread: the agent's end writes the request, which loopback delivers
// at once, and the side takes it. The same id every time, so the library's table of
// outstanding requests keeps one entry (a repeated id replaces the entry).
void BM_Intake(benchmark::State& state) {
    Wire wire;
    if (!wire.ready(state)) return;
    const std::string ask = dataRequestLine(requestId(1));
    std::vector<char> buffer(4096);
    exchangeLoop(
        state,
        [&] {
            cpRequest* request = nullptr;
            bool taken = sendAll(wire.session.agentFd, ask) &&
                         cp_WaitForRequest(&request) == CP_OK && request->type == CP_COLLECTDATA;
            cp_FreeRequest(request);
            return taken;
        },
        [&] { return sendAll(wire.client, ask) && pugixmlIntake(wire.server, &buffer); },
        "a side did not take the request");
}

// Collection cycle ---------------------------------------------------------------------------

// An installation whose wrapper script writes one Epoch_All row into the cache file, and the
// provider's settings for it.
struct Installation {
    Installation() {
        const std::string& root = scratch().path;
        std::string bin = root + "/home/pf4471/zq/bin";
        std::string cache = root + "/cache/";
        std::string command = "mkdir -p '" + bin + "' '" + cache + "'";
        if (system(command.c_str()) != 0) return;
        FILE* f = fopen((bin + "/unix_wrap").c_str(), "w");
        if (f == nullptr) return;
        fprintf(f,
                "#!/bin/sh\n"
                "echo '%s;%s;000000001041;000000001040;CLSD;412;0;2026-12-14T06:00:00Z;;talven;"
                "nightly;1' > '%s'\"epoch$2.log\"\n",
                kFamily, kRepository, cache.c_str());
        fclose(f);
        chmod((bin + "/unix_wrap").c_str(), 0755);
        memset(&settings, 0, sizeof settings);
        snprintf(settings.cache_home, sizeof settings.cache_home, "%s", cache.c_str());
        settings.trace = gm_trace{&block, TRC1_Sync(&block)};
        ok = gm_locate_wrapper((root + "/home").c_str(), &settings);
        gm_reset_request_info(&info);
    }
    TRC1_Unit unit = {"bench_wire", "", "", "1.0", "pxv"};
    TRC1_Func block = {&unit, "ov_client::main", 1, 0, 0};
    gm_settings settings;
    gm_request_info info;
    bool ok = false;
};

Installation& installation() {
    static Installation i;
    return i;
}

void BM_CollectionCycle(benchmark::State& state) {
    Installation& inst = installation();
    LibrarySession session;
    const gm_group_def* def = gm_find_group(gm_handle_epoch_all);
    char cachePath[GM_CACHE_NAME_MAX + 1];
    char command[GM_COMMAND_MAX + 1];
    if (!inst.ok || !session.ok ||
        gm_prepare_cycle(def, requestId(0).c_str(), &inst.settings, &inst.info, cachePath,
                         command) != 0) {
        state.SkipWithError("no installation or library session");
        return;
    }
    Drain drain(session.agentFd);
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    bool ok = true;
    for (auto _ : state) {
        cpRequest* request = takeRequest(session, requestId(++n));
        if (request == nullptr) {
            state.SkipWithError("no collection request");
            break;
        }
        double before = oursNs + anchorNs;
        runPaired(
            n, [&] { ok = ok && gm_collect(request, &inst.settings, &inst.info) == 0; },
            [&] { ok = ok && system(command) == 0; }, &oursNs, &anchorNs);
        cp_FreeRequest(request);
        if (!ok) state.SkipWithError("a cycle did not answer with data, or the script failed");
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    unlink(cachePath);
    if (!drain.waitLines(n + 1)) state.SkipWithError("answers missing");
    reportPaired(state, oursNs, anchorNs, (double)state.iterations());
}

bool registerAll() {
    benchmark::RegisterBenchmark(
        "wire/cache_to_wire/setValsFromCache+cp_SendData_vs_reference_pipeline", BM_CacheToWire)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("wire/round_trip/library_one_row_vs_raw_tcp_ping_pong",
                                 BM_RoundTrip)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("wire/intake/cp_WaitForRequest_vs_recv+pugixml", BM_Intake)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("cycle/epoch_all/gm_collect_vs_bare_system", BM_CollectionCycle)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    PairRegistrar(Pair{
        "wire/cache_to_wire/setValsFromCache+cp_SendData_vs_reference_pipeline/manual_time#ours",
        "wire/cache_to_wire/setValsFromCache+cp_SendData_vs_reference_pipeline/manual_time#anchor",
        1.0, ">= 1x the reference"});
    PairRegistrar(Pair{"wire/round_trip/library_one_row_vs_raw_tcp_ping_pong/manual_time#ours",
                       "wire/round_trip/library_one_row_vs_raw_tcp_ping_pong/manual_time#anchor",
                       1 / 1.1, "within 1.1x (>= 0.91x)"});
    PairRegistrar(Pair{"wire/intake/cp_WaitForRequest_vs_recv+pugixml/manual_time#ours",
                       "wire/intake/cp_WaitForRequest_vs_recv+pugixml/manual_time#anchor", 0,
                       "(none; see round trip)"});
    PairRegistrar(Pair{"cycle/epoch_all/gm_collect_vs_bare_system/manual_time#ours",
                       "cycle/epoch_all/gm_collect_vs_bare_system/manual_time#anchor", 1 / 1.1,
                       "within 1.1x (>= 0.91x)"});
    return true;
}

const bool registered = registerAll();

}  // namespace

// Printed after the table: the two cache-to-wire sides must have sent the same bytes.
void printWireCheck() {
    if (oursBytes == 0 && referenceBytes == 0) return;
    printf("cache to wire: one answer is %ld bytes from the library, %ld from the reference (%s)\n",
           oursBytes, referenceBytes, oursBytes == referenceBytes ? "same size" : "DIFFERENT");
}

}  // namespace cpci_bench
