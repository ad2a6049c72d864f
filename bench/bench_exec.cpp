// cpci-exec as the agent sees it: the program runs as a child process connected to this one,
// and each pair times a collection from the data request to the last byte of the answer.
// - cached answer: one row from the table's cache, against the C example provider answering
//   the same row (the same start notice, the same request, the same answer bytes);
// - command answer: one row from a command run for the request, against a reference in this
//   process that spawns the same command with posix_spawn, reads its output and writes the same
//   answer;
// - a million lines: a command printing 1,000,000 lines (about 60 MB) in the fields format,
//   parsed and sent, against the provider a user would write instead (warm_provider.c: it runs
//   the same command and keeps its buffers warm), and beside it against the reference pipeline
//   of the cache file to wire pair reading the same file; the same rows as JSON lines against
//   both, reported without goal;
// - memory: the resident size of cpci-exec with 50 tables after one collection of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bench_pairs.h"
#include "bench_process.h"
#include "bench_reference.h"
#include "warm_provider.h"

namespace cpci_bench {
namespace {

// The one row both sides answer; the example provider holds it as its site "south".
const char kRowCommand[] = "/bin/echo";
const char* const kRowValues[] = {"washer-6", "south", "3000"};

std::string partsTable(const std::string& group, double ttl) {
    return "[[table]]\ngroup = \"" + group +
           "\"\ncolumns = [\"part\", \"site\", \"quantity\"]\n"
           "command = [\"/bin/echo\", \"washer-6\", \"south\", \"3000\"]\nttl = " +
           std::to_string(ttl) + "\nmax_age = " + std::to_string(ttl) + "\n";
}

// The answer of one row of the group, as the library writes it.
std::string answerOf(const std::string& id, const std::string& group,
                     const std::vector<std::string>& values) {
    std::string out = "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group + "\"><in><al>";
    for (const std::string& v : values) {
        out += "<a v=\"";
        appendEscaped(&out, v.c_str());
        out += "\"/>";
    }
    return out + "</al></in></attrGroup></dataResponse>";
}

// cpci-exec started on `config` (written into `folder`).
std::vector<std::string> execCommand(const TempFolder& folder, const std::string& config) {
    return {CPCI_EXEC_PROGRAM, "--config", folder.write("exec.toml", config)};
}

// The loop of a pair of request/answer sides over wall time, as in the wire pairs: each
// iteration times both, alternating which goes first. `settle`, when given, runs untimed after
// each side. False (benchmark skipped) on a failure.
template <typename Ours, typename Anchor>
bool pairedExchanges(benchmark::State& state, Ours ours, Anchor anchor,
                     const std::function<void()>& settle = nullptr) {
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    bool ok = true;
    auto timed = [&](auto side, double* total) {
        double start = wallNs();
        ok = side(n) && ok;
        *total += wallNs() - start;
        if (settle) settle();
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
        if (!ok) {
            state.SkipWithError("a side gave no answer or a wrong one");
            return false;
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    reportPaired(state, oursNs, anchorNs, (double)n);
    return true;
}

// Cached answer against the example provider -------------------------------------------------

void BM_CachedRow(benchmark::State& state) {
    TempFolder folder;
    ProviderProcess ours(execCommand(folder, partsTable("Parts", 3600)));
    ProviderProcess anchor({MINIMAL_PROVIDER_PROGRAM});
    if (!ours.ok || !anchor.ok) {
        state.SkipWithError("cpci-exec or the example provider did not register");
        return;
    }
    for (const ProviderProcess* p : {&ours, &anchor})
        sendAll(p->agentFd, startNotice("Parts", "SITE", "south"));
    LineReader oursReader(ours.agentFd), anchorReader(anchor.agentFd);
    const std::string ask = dataRequest("10000001", "Parts");
    const std::string expected = answerOf("10000001", "Parts", {"washer-6", "south", "3000"});
    std::string line;
    auto exchange = [&](const ProviderProcess& p, LineReader& reader) {
        return sendAll(p.agentFd, ask) && reader.readLine(&line) && line == expected;
    };
    // The first collection fills the cache.
    if (!exchange(ours, oursReader) || !exchange(anchor, anchorReader)) {
        state.SkipWithError("an answer differs from the expected row");
        return;
    }
    pairedExchanges(
        state, [&](long) { return exchange(ours, oursReader); },
        [&](long) { return exchange(anchor, anchorReader); });
}

// Command answer against a posix_spawn reference --------------------------------------------

// Answers each request line arriving on `fd` by running kRowCommand with posix_spawn, reading
// its output, splitting it at blanks and writing the answer; returns at end of stream.
void spawnReference(int fd) {
    LineReader reader(fd);
    std::string request, output, answer;
    char* const argv[] = {const_cast<char*>(kRowCommand), const_cast<char*>(kRowValues[0]),
                          const_cast<char*>(kRowValues[1]), const_cast<char*>(kRowValues[2]),
                          nullptr};
    while (reader.readLine(&request)) {
        size_t at = request.find("id=\"") + 4;
        std::string id = request.substr(at, request.find('"', at) - at);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kRowCommand, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output.clear();
        char chunk[4096];
        ssize_t got;
        while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, (size_t)got);
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        answer = "<dataResponse id=\"" + id + "\"><attrGroup name=\"Parts\"><in><al>";
        for (char* field = strtok(&output[0], " \t\n"); field != nullptr;
             field = strtok(nullptr, " \t\n")) {
            answer += "<a v=\"";
            appendEscaped(&answer, field);
            answer += "\"/>";
        }
        answer += "</al></in></attrGroup></dataResponse>\n";
        if (!sendAll(fd, answer)) return;
    }
}

void BM_CommandRow(benchmark::State& state) {
    TempFolder folder;
    ProviderProcess ours(execCommand(folder, partsTable("Parts", 0)));
    Listener listener;
    int client = listener.connectTo();
    int server = listener.acceptOne();
    if (!ours.ok || client < 0 || server < 0) {
        state.SkipWithError("cpci-exec did not register, or no loopback connection");
        if (client >= 0) close(client);
        if (server >= 0) close(server);
        return;
    }
    std::thread reference(spawnReference, server);
    LineReader oursReader(ours.agentFd), anchorReader(client);
    const std::string ask = dataRequest("10000001", "Parts");
    const std::string expected = answerOf("10000001", "Parts", {"washer-6", "south", "3000"});
    std::string line;
    pairedExchanges(
        state,
        [&](long) {
            return sendAll(ours.agentFd, ask) && oursReader.readLine(&line) && line == expected;
        },
        [&](long) {
            return sendAll(client, ask) && anchorReader.readLine(&line) && line == expected;
        });
    shutdown(client, SHUT_RDWR);
    reference.join();
    close(client);
    close(server);
}

// A million lines ----------------------------------------------------------------------------

const int kLineColumns = 7;
const long kLines = 1000000;

// The million lines in the fields format and as JSON lines, written once into a folder that
// lives as long as the process.
struct MillionLines {
    MillionLines() {
        fields = folder.file("lines.txt");
        json = folder.file("lines.jsonl");
        FILE* f = fopen(fields.c_str(), "w");
        FILE* j = fopen(json.c_str(), "w");
        if (f == nullptr || j == nullptr) {
            if (f != nullptr) fclose(f);
            if (j != nullptr) fclose(j);
            return;
        }
        for (long i = 0; i < kLines; ++i) {
            char v[kLineColumns][32];
            snprintf(v[0], sizeof v[0], "srv-%07ld", i);
            snprintf(v[1], sizeof v[1], "eth%ld", i % 4);
            snprintf(v[2], sizeof v[2], "%013ld", i * 7919);
            snprintf(v[3], sizeof v[3], "%013ld", i * 104729);
            snprintf(v[4], sizeof v[4], "%05ld", i % 99991);
            snprintf(v[5], sizeof v[5], "%04ld", i % 9973);
            snprintf(v[6], sizeof v[6], "%s", i % 10 ? "up" : "down");
            fprintf(f, "%s %s %s %s %s %s %s\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
            fprintf(j,
                    "{\"name\":\"%s\",\"if\":\"%s\",\"rx\":\"%s\",\"tx\":\"%s\",\"errors\":\"%s\","
                    "\"drops\":\"%s\",\"state\":\"%s\"}\n",
                    v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        }
        ok = fclose(f) == 0 && fclose(j) == 0;
    }
    TempFolder folder;
    std::string fields, json;
    bool ok = false;
};

MillionLines& millionLines() {
    static MillionLines m;
    return m;
}

// The reference pipeline of the cache file to wire pair, for lines of blank-separated fields:
// fgets with 4096 bytes, split at runs of blanks (the last column takes the rest), escape with
// strcspn runs, append to one buffer, one write.
bool referenceLines(const std::string& path, const std::string& id, std::string* out, int fd) {
    out->clear();
    *out += "<dataResponse id=\"" + id + "\"><attrGroup name=\"Lines\">";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        *out += "<in><al>";
        char* field = line + strspn(line, " \t");
        for (int c = 0; c < kLineColumns; ++c) {
            char* end = c < kLineColumns - 1 ? field + strcspn(field, " \t") : nullptr;
            if (end != nullptr && *end != '\0') *end++ = '\0';
            *out += "<a v=\"";
            appendEscaped(out, field);
            *out += "\"/>";
            if (end == nullptr) break;
            field = end + strspn(end, " \t");
        }
        *out += "</al></in>";
    }
    fclose(f);
    *out += "</attrGroup></dataResponse>\n";
    return sendAll(fd, *out);
}

long linesOursBytes = 0, linesReferenceBytes = 0, jsonOursBytes = 0;

// The minor page faults of process `pid` so far (/proc/PID/stat, field 10); -1 when unknown.
long minorFaults(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    long value = -1;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt.
    if (sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &value) != 1) return -1;
    return value;
}

// The million lines, three sides in turn: cpci-exec, the warm user-written provider
// (warm_provider.c, the anchor: it runs the same command) and the file-reading reference
// pipeline above. Each iteration times all three, in an order that rotates, in wall time; the
// sides are reported as ours_ns, anchor_ns (the warm provider) and reference_ns.
void runMillionLines(benchmark::State& state, bool json) {
    MillionLines& data = millionLines();
    TempFolder folder;
    const std::string& input = json ? data.json : data.fields;
    std::string config =
        "[[table]]\ngroup = \"Lines\"\n"
        "columns = [\"name\", \"if\", \"rx\", \"tx\", \"errors\", \"drops\", \"state\"]\n"
        "command = [\"/bin/cat\", \"" +
        input + "\"]\noutput_cap = 134217728\ntimeout = 120\n" +
        (json ? "format = \"jsonlines\"\n" : "");
    ProviderProcess ours(execCommand(folder, config));
    Listener listener;
    int client = listener.connectTo();
    int server = listener.acceptOne();
    if (!data.ok || !ours.ok || client < 0 || server < 0) {
        state.SkipWithError("no input file, cpci-exec did not register, or no connection");
        if (client >= 0) close(client);
        if (server >= 0) close(server);
        return;
    }
    // The warm provider reads the fields file whichever format cpci-exec reads: the same rows.
    std::string cat = "/bin/cat", fieldsPath = data.fields;
    char* const catArgv[] = {&cat[0], &fieldsPath[0], nullptr};
    warm_provider warm{};
    {
        Drain oursDrain(ours.agentFd), anchorDrain(server);
        std::string buffer;
        long oursLines = 0, anchorLines = 0;
        auto oursSide = [&](long n) {
            return sendAll(ours.agentFd, dataRequest(std::to_string(10000000 + n), "Lines")) &&
                   oursDrain.waitLines(++oursLines);
        };
        auto warmSide = [&](long n) {
            return warm_provider_answer(&warm, catArgv, "Lines",
                                        std::to_string(10000000 + n).c_str(), kLineColumns,
                                        client) == 0 &&
                   anchorDrain.waitLines(++anchorLines);
        };
        auto referenceSide = [&](long n) {
            return referenceLines(data.fields, std::to_string(10000000 + n), &buffer, client) &&
                   anchorDrain.waitLines(++anchorLines);
        };
        // One untimed answer on each side first, so that none is timed while it grows its
        // buffers for the first time: the anchors keep theirs from one answer to the next, so
        // only their first answer would pay for that.
        bool ok = oursSide(0) && warmSide(0) && referenceSide(0);
        ours.settle();
        if (!ok) state.SkipWithError("no answer to the first request");
        double oursNs = 0, warmNs = 0, referenceNs = 0;
        long n = 0, faultsBefore = minorFaults(ours.pid), faults = 0;
        for (auto _ : state) {
            if (!ok) break;
            double before = oursNs + warmNs + referenceNs;
            ++n;
            for (int k = 0; k < 3; ++k) {
                int side = (int)((n + k) % 3);
                double start = wallNs();
                if (side == 0) {
                    ok = oursSide(n) && ok;
                    oursNs += wallNs() - start;
                    // cpci-exec's work after its answer must not land on another side's time.
                    ours.settle();
                    long now = minorFaults(ours.pid);
                    faults += now - faultsBefore;
                    faultsBefore = now;
                } else if (side == 1) {
                    ok = warmSide(n) && ok;
                    warmNs += wallNs() - start;
                } else {
                    ok = referenceSide(n) && ok;
                    referenceNs += wallNs() - start;
                }
            }
            if (!ok) {
                state.SkipWithError("a side gave no answer");
                break;
            }
            state.SetIterationTime((oursNs + warmNs + referenceNs - before) / 1e9);
        }
        if (ok && n > 0) {
            reportPaired(state, oursNs, warmNs, (double)n);
            state.counters["reference_ns"] = referenceNs / (double)n;
            // Page faults of cpci-exec per answer: memory it got afresh instead of reusing.
            state.counters["ours_faults"] = (double)faults / (double)n;
        }
        (json ? jsonOursBytes : linesOursBytes) = oursDrain.lastLineBytes();
        linesReferenceBytes = anchorDrain.lastLineBytes();
        state.SetBytesProcessed(state.iterations() * (long)readText(data.fields).size());
    }
    warm_provider_free(&warm);
    close(client);
    close(server);
}

void BM_MillionLinesFields(benchmark::State& state) {
    runMillionLines(state, false);
}
void BM_MillionLinesJson(benchmark::State& state) {
    runMillionLines(state, true);
}

// Memory with 50 tables ----------------------------------------------------------------------

void BM_Memory50Tables(benchmark::State& state) {
    const int kTables = 50;
    TempFolder folder;
    std::string config;
    for (int t = 0; t < kTables; ++t) config += partsTable("Parts" + std::to_string(t), 60);
    ProviderProcess ours(execCommand(folder, config));
    if (!ours.ok) {
        state.SkipWithError("cpci-exec did not register");
        return;
    }
    LineReader reader(ours.agentFd);
    long afterStart = ours.residentKib();
    std::string line;
    bool ok = true;
    for (auto _ : state) {
        for (int t = 0; t < kTables && ok; ++t) {
            std::string group = "Parts" + std::to_string(t);
            std::string id = std::to_string(10000000 + t);
            ok = sendAll(ours.agentFd, dataRequest(id, group)) && reader.readLine(&line) &&
                 line == answerOf(id, group, {"washer-6", "south", "3000"});
        }
    }
    if (!ok) state.SkipWithError("a table gave no answer or a wrong one");
    state.counters["rss_start_kib"] = (double)afterStart;
    state.counters["rss_kib"] = (double)ours.residentKib();
}

bool registerAll() {
    registerPaired("exec/cached_row/cpci-exec_vs_example_provider", BM_CachedRow, 0.9,
                   ">= 0.9x the C provider");
    registerPaired("exec/command_row/cpci-exec_vs_posix_spawn_reference", BM_CommandRow, 0.9,
                   ">= 0.9x the spawn reference");
    // One run per format; each gives two pairs: against the warm provider (the anchor) and
    // against the file-reading reference.
    for (bool json : {false, true}) {
        std::string run = json ? "exec/million_lines/jsonlines" : "exec/million_lines/fields";
        benchmark::RegisterBenchmark(run.c_str(),
                                     json ? BM_MillionLinesJson : BM_MillionLinesFields)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(2);
        std::string recorded = run + "/iterations:2/manual_time";
        pairs().push_back(Pair{recorded + "#ours", recorded + "#anchor", json ? 0 : 1.0,
                               json ? "(none: reported)" : ">= 1x the warm provider",
                               run + "_vs_warm_provider"});
        pairs().push_back(Pair{recorded + "#ours", recorded + "#reference", 0, "(none: reported)",
                               run + "_vs_reference_pipeline"});
    }
    benchmark::RegisterBenchmark("exec/memory/50_tables_served_once", BM_Memory50Tables)
        ->Iterations(1);
    return true;
}

const bool registered = registerAll();

}  // namespace

// Printed after the table: the sizes of one million-line answer on each side.
void printExecCheck() {
    if (linesOursBytes == 0 && jsonOursBytes == 0) return;
    printf(
        "million lines: one answer is %ld bytes from cpci-exec (fields), %ld (JSON lines), "
        "%ld from the reference\n",
        linesOursBytes, jsonOursBytes, linesReferenceBytes);
}

}  // namespace cpci_bench
