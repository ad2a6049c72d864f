// cpci-bridge as Prometheus sees it: the program runs as a child process serving HTTP on
// loopback, and each measure is a scrape from the request to the last byte of the answer.
// - a scrape that collects a one-row cpci-exec table on demand (min_interval 0: every scrape
//   runs the command), against a reference in this process that answers the same scrape by
//   spawning the same command with posix_spawn, reading its output and writing the same
//   exposition itself (the table's family, then the same bytes of the bridge's own series);
// - memory: the resident size of the bridge with 10 cpci-exec providers and 50 collections,
//   after one scrape of all of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench_pairs.h"
#include "bench_process.h"

namespace cpci_bench {
namespace {

const char* const kRowArgv[] = {"/bin/echo", "washer-6", "south", "3000", nullptr};

// The table's family, as the bridge writes it for the row.
const char kFamily[] =
    "# HELP cpci_parts_quantity Column quantity of group Parts from provider p\n"
    "# TYPE cpci_parts_quantity gauge\n"
    "cpci_parts_quantity{provider=\"p\",part=\"washer-6\",site=\"south\"} 3000\n";

// The collect's columns (the table's, as cpci-exec --schema would give them).
const std::string kColumns =
    "columns = [\"part\", \"site\", { name = \"quantity\", type = \"integer\" }]\n";

std::string execTables(int tables) {
    std::string out;
    for (int t = 0; t < tables; ++t)
        out += "[[table]]\ngroup = \"Parts" + (t == 0 ? std::string() : std::to_string(t)) +
               "\"\ncolumns = [\"part\", \"site\", { name = \"quantity\", type = \"integer\" "
               "}]\ncommand = [\"/bin/echo\", \"washer-6\", \"south\", \"3000\"]\n";
    return out;
}

int freePort() {
    Listener l;
    return l.port;
}

// A bridge started on `config`, listening on a port of its own; `ok` once it answers.
struct Bridge {
    Bridge(const TempFolder& folder, const std::string& config) {
        port = freePort();
        pid = spawnWith({CPCI_BRIDGE_PROGRAM, "--config", folder.write("bridge.toml", config),
                         "--web.listen-address", "127.0.0.1:" + std::to_string(port)},
                        {}, true);
        for (int i = 0; i < 500 && !ok; ++i) {
            usleep(10000);
            std::string body;
            int fd = connectPort();
            ok = fd >= 0 && get(fd, "/-/ready", &body);
            if (fd >= 0) close(fd);
        }
    }
    ~Bridge() { stopProcess(pid); }
    int connectPort() const {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
        if (c >= 0) setNoDelay(c);
        return c;
    }
    // One GET on the kept-alive connection `fd`; true with a 200 and its body.
    static bool get(int fd, const std::string& path, std::string* body) {
        std::string ask = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain;version=0.0.4\r\n"
                          "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
        if (!sendAll(fd, ask)) return false;
        std::string got;
        char chunk[65536];
        size_t headEnd = std::string::npos, length = 0;
        for (;;) {
            if (headEnd == std::string::npos) {
                headEnd = got.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    size_t at = got.find("Content-Length: ");
                    if (at == std::string::npos || at > headEnd) return false;
                    length = strtoul(got.c_str() + at + 16, nullptr, 10);
                }
            }
            if (headEnd != std::string::npos && got.size() >= headEnd + 4 + length) break;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            got.append(chunk, (size_t)n);
        }
        body->assign(got, headEnd + 4, length);
        return got.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    long residentKib() const {
        std::string status = readText("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }
    int port = 0;
    pid_t pid = -1;
    bool ok = false;
};

// Answers each GET arriving on `fd` by running the row's command, reading its output and
// writing the exposition of its one row followed by `rest`; returns at end of stream.
void scrapeReference(int fd, const std::string& rest) {
    std::string request, output, body, answer;
    char chunk[4096];
    for (;;) {
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            request.append(chunk, (size_t)n);
        }
        request.erase(0, request.find("\r\n\r\n") + 4);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kRowArgv[0], &actions, nullptr,
                             const_cast<char* const*>(kRowArgv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output.clear();
        ssize_t got;
        while ((got = read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, (size_t)got);
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        char* part = strtok(&output[0], " \t\n");
        char* site = strtok(nullptr, " \t\n");
        char* quantity = strtok(nullptr, " \t\n");
        if (part == nullptr || site == nullptr || quantity == nullptr) return;
        body =
            "# HELP cpci_parts_quantity Column quantity of group Parts from provider p\n"
            "# TYPE cpci_parts_quantity gauge\ncpci_parts_quantity{provider=\"p\",part=\"";
        body += part;
        body += "\",site=\"";
        body += site;
        body += "\"} ";
        body += quantity;
        body += "\n";
        body += rest;
        answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!sendAll(fd, answer)) return;
    }
}

void BM_BridgeCommandScrape(benchmark::State& state) {
    TempFolder folder;
    std::string exec = folder.write("exec.toml", execTables(1));
    Bridge bridge(folder, "[[provider]]\nname = \"p\"\ncommand = [\"" CPCI_EXEC_PROGRAM
                          "\", \"--config\", \"" +
                              exec +
                              "\"]\n[[collect]]\nprovider = \"p\"\ngroup = \"Parts\"\n"
                              "min_interval = 0\n" +
                              kColumns);
    int ours = bridge.ok ? bridge.connectPort() : -1;
    std::string body;
    if (ours < 0 || !Bridge::get(ours, "/metrics", &body) ||
        body.compare(0, sizeof kFamily - 1, kFamily) != 0) {
        state.SkipWithError("the bridge did not start, or its answer is not the row's");
        if (ours >= 0) close(ours);
        return;
    }
    // The bridge's own series after the table's: the reference sends the same bytes.
    const std::string rest = body.substr(sizeof kFamily - 1);
    Listener listener;
    int client = listener.connectTo();
    int server = listener.acceptOne();
    std::thread reference(scrapeReference, server, rest);
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    bool ok = true;
    auto timed = [&](int fd, double* total) {
        std::string got;
        double start = wallNs();
        ok = Bridge::get(fd, "/metrics", &got) &&
             got.compare(0, sizeof kFamily - 1, kFamily) == 0 && ok;
        *total += wallNs() - start;
    };
    for (auto _ : state) {
        double before = oursNs + anchorNs;
        if (++n % 2 != 0) {
            timed(ours, &oursNs);
            timed(client, &anchorNs);
        } else {
            timed(client, &anchorNs);
            timed(ours, &oursNs);
        }
        if (!ok) break;
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    if (!ok) state.SkipWithError("a side gave no answer or a wrong one");
    reportPaired(state, oursNs, anchorNs, (double)n);
    state.counters["body_bytes"] = (double)body.size();
    shutdown(client, SHUT_RDWR);
    reference.join();
    close(client);
    close(server);
    close(ours);
}

void BM_BridgeMemory(benchmark::State& state) {
    const int kProviders = 10, kTablesEach = 5;
    TempFolder folder;
    std::string config;
    for (int p = 0; p < kProviders; ++p) {
        std::string exec =
            folder.write("exec" + std::to_string(p) + ".toml", execTables(kTablesEach));
        config += "[[provider]]\nname = \"p" + std::to_string(p) + "\"\ncommand = [\"" +
                  CPCI_EXEC_PROGRAM + "\", \"--config\", \"" + exec + "\"]\n";
        for (int t = 0; t < kTablesEach; ++t)
            config += "[[collect]]\nprovider = \"p" + std::to_string(p) + "\"\ngroup = \"Parts" +
                      (t == 0 ? std::string() : std::to_string(t)) + "\"\nname = \"c" +
                      std::to_string(p) + "_" + std::to_string(t) + "\"\n" + kColumns;
    }
    Bridge bridge(folder, config);
    int fd = bridge.ok ? bridge.connectPort() : -1;
    std::string body;
    bool ok = fd >= 0;
    long start = bridge.residentKib();
    for (auto _ : state) {
        ok = ok && Bridge::get(fd, "/metrics", &body) &&
             body.find(
                 "cpci_bridge_collection_success{collection=\"c9_4\",provider=\"p9\","
                 "group=\"Parts4\"} 1") != std::string::npos;
    }
    if (!ok) state.SkipWithError("the bridge did not start, or a collection failed");
    state.counters["rss_start_kib"] = (double)start;
    state.counters["rss_kib"] = (double)bridge.residentKib();
    state.counters["rss_goal_kib"] = 16 * 1024;
    if (fd >= 0) close(fd);
}

bool registerAll() {
    registerPaired("bridge/command_scrape/cpci-bridge_vs_spawn_reference", BM_BridgeCommandScrape,
                   0.9, ">= 0.9x the spawn reference");
    benchmark::RegisterBenchmark("bridge/memory/10_providers_50_collections", BM_BridgeMemory)
        ->Iterations(3);
    return true;
}

const bool registered = registerAll();

}  // namespace
}  // namespace cpci_bench
