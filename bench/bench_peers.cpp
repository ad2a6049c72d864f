// cpci-exec against the programs an operator would pick instead to turn a command into data:
// snmpd with an `extend` line, queried with its own client (snmpget), and zabbix_agentd with a
// `UserParameter`, queried over its passive-check protocol (a request per connection). Each
// peer is started here on loopback with a private configuration in a temporary folder, and
// each serves the same command-backed row as cpci-exec:
// - cached: cpci-exec's table with a ttl against snmpd's extend with its default cache (5 s);
//   the Zabbix agent has no cache for a user parameter, so it runs the command;
// - every request: cpci-exec's table without ttl against `extend -cacheTime -1` (a cache time
//   of 0 kept the 5 s default) and the user parameter.
// The parts of each side's time are single benchmarks beside the pairs: a peer's built-in item
// (no command) and, for snmpget, the start of the client alone. A peer that is not installed
// skips its benchmarks with a message.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_pairs.h"
#include "bench_process.h"

namespace cpci_bench {
namespace {

const char kSnmpd[] = "/usr/sbin/snmpd";
const char kSnmpget[] = "/usr/bin/snmpget";
const char kZabbixAgent[] = "/usr/sbin/zabbix_agentd";
const char kRowLine[] = "washer-6 south 3000";

// nsExtendOutput1Line of the extend entries "parts" and "partsnow", and sysUpTime.0.
const char kOidCached[] = ".1.3.6.1.4.1.8072.1.3.2.3.1.1.5.112.97.114.116.115";
const char kOidEveryRequest[] = ".1.3.6.1.4.1.8072.1.3.2.3.1.1.8.112.97.114.116.115.110.111.119";
const char kOidUptime[] = ".1.3.6.1.2.1.1.3.0";

// A port of 127.0.0.1 from 10000 to 32767 (the Zabbix agent takes none above) that was free a
// moment ago; -1 when none was found.
int freePort(int type) {
    srand((unsigned)getpid() ^ (unsigned)time(nullptr));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 10000 + rand() % (32767 - 10000);
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (free) return port;
    }
    return -1;
}

// Runs `argv` with `env` added, its standard output captured into `text`; returns whether it
// ran and exited with 0.
bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         std::string* text) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = spawnWith(argv, env, true, out[1]);
    close(out[1]);
    text->clear();
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0) text->append(chunk, (size_t)got);
    close(out[0]);
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// snmpd on a private configuration, and its client's command line.
class Snmpd {
  public:
    Snmpd() {
        if (!runnable(kSnmpd) || !runnable(kSnmpget)) {
            why = "snmpd or snmpget is not installed (packages snmpd, snmp)";
            return;
        }
        port_ = freePort(SOCK_DGRAM);
        std::string config = folder_.write(
            "snmpd.conf", "agentaddress udp:127.0.0.1:" + std::to_string(port_) +
                              "\nrocommunity bench 127.0.0.1\n"
                              "extend parts /bin/echo washer-6 south 3000\n"
                              "extend -cacheTime -1 partsnow /bin/echo washer-6 south 3000\n");
        // Its persistent files and both programs' configuration search stay in the folder.
        env_ = {"SNMP_PERSISTENT_DIR=" + folder_.path, "SNMPCONFPATH=" + folder_.path,
                "HOME=" + folder_.path};
        pid_ = spawnWith({kSnmpd, "-f", "-C", "-c", config, "-Lf", folder_.file("snmpd.log"), "-p",
                          folder_.file("snmpd.pid")},
                         env_, true);
        for (int i = 0; i < 100 && why.empty(); ++i) {
            if (get(kOidUptime) != "") return;
            usleep(50000);
        }
        why = "snmpd did not answer on loopback (see its log)";
    }
    ~Snmpd() { stopProcess(pid_); }

    // The value of `oid` as snmpget prints it (-Oqv), "" on failure. No MIB files are read: the
    // numeric names need none.
    std::string get(const char* oid) const {
        std::string text;
        bool ok = run({kSnmpget, "-v2c", "-c", "bench", "-m", "", "-Oqv", "-r", "0", "-t", "2",
                       "127.0.0.1:" + std::to_string(port_), oid},
                      env_, &text);
        return ok ? text : "";
    }
    // The client's start alone: it prints its version and exits; true when it exited with 0.
    bool clientStart() const {
        std::string text;
        return run({kSnmpget, "-V"}, env_, &text);
    }

    std::string why;  // empty when running

  private:
    TempFolder folder_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// zabbix_agentd on a private configuration, and a passive-check client.
class ZabbixAgent {
  public:
    ZabbixAgent() {
        if (!runnable(kZabbixAgent)) {
            why = "zabbix_agentd is not installed (package zabbix-agent)";
            return;
        }
        port_ = freePort(SOCK_STREAM);
        std::string config = folder_.write(
            "zabbix_agentd.conf",
            "Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=" + std::to_string(port_) +
                "\nStartAgents=3\nHostname=bench\nAllowRoot=1\nLogType=file\nLogFile=" +
                folder_.file("zabbix_agentd.log") +
                "\nPidFile=" + folder_.file("zabbix_agentd.pid") +
                "\nTimeout=10\nUserParameter=parts,/bin/echo washer-6 south 3000\n");
        pid_ = spawnWith({kZabbixAgent, "-f", "-c", config}, {}, true);
        for (int i = 0; i < 100; ++i) {
            if (get("agent.ping") == "1") return;
            usleep(50000);
        }
        why = "zabbix_agentd did not answer on loopback (see its log)";
    }
    ~ZabbixAgent() { stopProcess(pid_); }

    // The value of `key` by one passive check ("ZBXD\x01", the length in 8 bytes little
    // endian, the key; the answer in the same frame, then the close); "" on failure.
    std::string get(const std::string& key) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port_);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) close(fd);
            return "";
        }
        std::string frame = std::string("ZBXD\x01", 5);
        uint64_t length = key.size();
        for (int i = 0; i < 8; ++i) frame += (char)((length >> (8 * i)) & 0xff);
        frame += key;
        std::string answer;
        if (sendAll(fd, frame)) {
            char chunk[4096];
            ssize_t got;
            while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, (size_t)got);
        }
        close(fd);
        if (answer.size() < 13 || answer.compare(0, 4, "ZBXD") != 0) return "";
        return answer.substr(13);
    }

    std::string why;  // empty when running

  private:
    TempFolder folder_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// cpci-exec with the row as a cached table ("PartsCached", ttl 3600) and as a table run on
// every request ("PartsNow").
class Exec {
  public:
    Exec() {
        std::string table =
            "columns = [\"part\", \"site\", \"quantity\"]\n"
            "command = [\"/bin/echo\", \"washer-6\", \"south\", \"3000\"]\n";
        std::string config = "[[table]]\ngroup = \"PartsCached\"\nttl = 3600\n" + table +
                             "[[table]]\ngroup = \"PartsNow\"\n" + table;
        process_ = std::make_unique<ProviderProcess>(std::vector<std::string>{
            CPCI_EXEC_PROGRAM, "--config", folder_.write("exec.toml", config)});
        if (process_->ok) reader_ = std::make_unique<LineReader>(process_->agentFd);
    }
    bool ok() const { return process_->ok; }

    // One collection of `group`; true when the answer holds the row.
    bool collect(const std::string& group) {
        std::string line;
        return sendAll(process_->agentFd, dataRequest("10000001", group)) &&
               reader_->readLine(&line) &&
               line.find("<a v=\"washer-6\"/><a v=\"south\"/><a v=\"3000\"/>") != std::string::npos;
    }

  private:
    TempFolder folder_;
    std::unique_ptr<ProviderProcess> process_;
    std::unique_ptr<LineReader> reader_;
};

// The peers and cpci-exec, started at the first use and stopped at exit.
Snmpd& snmpd() {
    static Snmpd s;
    return s;
}
ZabbixAgent& zabbix() {
    static ZabbixAgent z;
    return z;
}
Exec& exec() {
    static Exec e;
    return e;
}

// One pair: cpci-exec's `group` against `peer` (true when it answered the row), in wall time,
// alternating which side goes first.
template <typename Peer>
void peerPair(benchmark::State& state, const std::string& why, const std::string& group,
              Peer peer) {
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!exec().ok() || !exec().collect(group)) {
        state.SkipWithError("cpci-exec did not register or answer");
        return;
    }
    double oursNs = 0, peerNs = 0;
    long n = 0;
    bool ok = true;
    auto timed = [&](auto side, double* total) {
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        ok = side() && ok;
        clock_gettime(CLOCK_MONOTONIC, &b);
        *total += (double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec);
    };
    auto ours = [&] { return exec().collect(group); };
    for (auto _ : state) {
        double before = oursNs + peerNs;
        if (++n % 2 != 0) {
            timed(ours, &oursNs);
            timed(peer, &peerNs);
        } else {
            timed(peer, &peerNs);
            timed(ours, &oursNs);
        }
        if (!ok) {
            state.SkipWithError("a side gave no answer or a wrong one");
            return;
        }
        state.SetIterationTime((oursNs + peerNs - before) / 1e9);
    }
    reportPaired(state, oursNs, peerNs, (double)n);
    state.counters["ours_per_s"] = 1e9 * (double)n / oursNs;
    state.counters["peer_per_s"] = 1e9 * (double)n / peerNs;
}

void BM_CachedSnmpd(benchmark::State& state) {
    peerPair(state, snmpd().why, "PartsCached",
             [] { return snmpd().get(kOidCached).find(kRowLine) != std::string::npos; });
}
void BM_EveryRequestSnmpd(benchmark::State& state) {
    peerPair(state, snmpd().why, "PartsNow",
             [] { return snmpd().get(kOidEveryRequest).find(kRowLine) != std::string::npos; });
}
void BM_CachedZabbix(benchmark::State& state) {
    peerPair(state, zabbix().why, "PartsCached", [] { return zabbix().get("parts") == kRowLine; });
}
void BM_EveryRequestZabbix(benchmark::State& state) {
    peerPair(state, zabbix().why, "PartsNow", [] { return zabbix().get("parts") == kRowLine; });
}

// The parts: one side's step alone, in wall time.
template <typename Step>
void part(benchmark::State& state, const std::string& why, Step step) {
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

void BM_SnmpgetBuiltin(benchmark::State& state) {
    part(state, snmpd().why, [] { return !snmpd().get(kOidUptime).empty(); });
}
void BM_SnmpgetStart(benchmark::State& state) {
    part(state, snmpd().why, [] { return snmpd().clientStart(); });
}
void BM_ZabbixBuiltin(benchmark::State& state) {
    part(state, zabbix().why, [] { return zabbix().get("agent.ping") == "1"; });
}

bool registerAll() {
    registerPaired("peers/cached/cpci-exec_ttl_vs_snmpd_extend+snmpget", BM_CachedSnmpd, 1.0,
                   "ahead (>= 1x)");
    registerPaired("peers/cached/cpci-exec_ttl_vs_zabbix_userparameter", BM_CachedZabbix, 1.0,
                   "ahead (>= 1x)");
    registerPaired("peers/every_request/cpci-exec_vs_snmpd_extend_no_cache+snmpget",
                   BM_EveryRequestSnmpd, 1.0, "ahead (>= 1x)");
    registerPaired("peers/every_request/cpci-exec_vs_zabbix_userparameter", BM_EveryRequestZabbix,
                   1.0, "ahead (>= 1x)");
    for (auto* b :
         {benchmark::RegisterBenchmark("peers/part/snmpget_sysUpTime_builtin", BM_SnmpgetBuiltin),
          benchmark::RegisterBenchmark("peers/part/snmpget_-V_client_start_only", BM_SnmpgetStart),
          benchmark::RegisterBenchmark("peers/part/zabbix_agent.ping_builtin", BM_ZabbixBuiltin)})
        b->Unit(benchmark::kMicrosecond)->UseRealTime();
    return true;
}

const bool registered = registerAll();

}  // namespace
}  // namespace cpci_bench
