// The bridge's serving side against Debian's prometheus-node-exporter: a scrape of 10,000
// series already collected. Ours is the web server over a backend whose snapshot is ready
// (the tests' fixture server, a process of its own); the anchor is node_exporter with only its
// textfile collector, serving the same exposition from a .prom file. Both are started here on
// 127.0.0.1 with private folders and scraped the same way, over one keep-alive connection each,
// with Prometheus's gzip and the text format. Goal: at least 2x (anchor time / ours).
//
// Pinned: both servers on the same two CPUs (taskset), so that neither spreads over the whole
// machine; unpinned: as the scheduler places them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bench_pairs.h"
#include "bench_process.h"

namespace cpci_bench {
namespace {

// Passed to our server as --rows, and also the base of the size check on the exposition it
// returns.
constexpr int kSeries = 10000;

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads the choice back.
// The socket is closed before returning so that the server started next can bind the number
// itself. Only node_exporter needs this: our server is given port 0 and reports its port through a
// file.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns -1 when nothing accepts on the port, which the start-up probe relies on while
// node_exporter is still coming up.
int connectPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

// One keep-alive HTTP/1.1 connection; get() returns the body (still compressed), "" on error.
class Scraper {
  public:
    // Nothing is connected here: the first get() opens the connection, and later calls reuse it.
    explicit Scraper(int port) : port_(port) {}
    ~Scraper() {
        if (fd_ >= 0) close(fd_);
    }
    std::string get(const std::string& extraHeaders) {
        if (fd_ < 0) fd_ = connectPort(port_);
        if (fd_ < 0) return "";
        const std::string req =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n"
            "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n" +
            extraHeaders + "\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
        // SIGPIPE would end the whole benchmark.
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return fail();
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!fill(&head)) return fail();
        }
        // The reads that completed the head may have brought the start of the body too, so those
        // bytes move to `rest` before the head is cut.
        const std::size_t end = head.find("\r\n\r\n") + 4;
        std::string rest = head.substr(end);
        head.resize(end);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) return fail();
        // Header names are case-insensitive, so the search runs on a lowercased copy. The copy has
        // the same length, so an offset found in it also holds in `head`; 17 is the length of the
        // searched text, CR LF included.
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) {
            const std::size_t want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
            while (rest.size() < want) {
                if (!fill(&rest)) return fail();
            }
            return rest;
        }
        if (lower.find("transfer-encoding: chunked") == std::string::npos) return fail();
        std::string body;
        std::size_t pos = 0;
        // Each round decodes one chunk. With "1000\r\n" at pos 0, eol is 4 and the size is
        // hexadecimal 1000, or 4096; the data starts at 6, and the next chunk at 6 + 4096 + 2 =
        // 4104, which is also how many bytes must be buffered first.
        for (;;) {
            std::size_t eol;
            while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
                if (!fill(&rest)) return fail();
            }
            const std::size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
            while (rest.size() < eol + 2 + size + 2) {
                if (!fill(&rest)) return fail();
            }
            body.append(rest, eol + 2, size);
            pos = eol + 2 + size + 2;
            // The zero-size chunk is accepted only after its closing CR LF has arrived, so no byte
            // of this answer is left on the connection for the next get() to read as a head.
            if (size == 0) return body;
        }
    }

  private:
    // Appends whatever one recv delivers. False means 10 seconds without data, a closed connection
    // or an error; get() then gives up.
    bool fill(std::string* buf) {
        char tmp[65536];
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf->append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    // Dropping the connection discards a half-read answer, and the next get() starts on a new one.
    std::string fail() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return "";
    }
    int port_;
    int fd_ = -1;
};

int portOf(const std::string& address) {
    return std::atoi(address.c_str() + address.rfind(':') + 1);
}

// Both servers, started once per CPU choice.
struct Servers {
    // Members are destroyed after the destructor's body, so the folder outlasts both servers using
    // files in it.
    TempFolder folder;
    pid_t ours = -1, anchor = -1;
    int oursPort = 0, anchorPort = 0;
    // Empty when both servers are ready; otherwise the reason shown for the skipped benchmark.
    std::string why;

    explicit Servers(const std::string& cpus) {
        std::vector<std::string> prefix;
        // taskset replaces itself with the command it is given, so the pid kept is the server's
        // own.
        if (!cpus.empty()) prefix = {"taskset", "-c", cpus};
        std::vector<std::string> argv = prefix;
        const std::string ports = folder.file("ports");
        for (const char* a : {CPCI_BRIDGE_WEB_SERVER, "--listen", "127.0.0.1:0", "--rows"}) {
            argv.push_back(a);
        }
        argv.insert(argv.end(), {std::to_string(kSeries), "--ports-file", ports});
        ours = spawnWith(argv, {}, true);
        // Waits up to about 5 seconds, 500 steps of 10 ms, for the ports file to have content.
        for (int i = 0; i < 500 && readText(ports).empty(); ++i) usleep(10000);
        const std::string address = readText(ports);
        if (address.empty()) {
            why = "the bridge's server did not start";
            return;
        }
        oursPort = portOf(address.substr(0, address.find('\n')));
        // The same exposition, as a textfile for node_exporter.
        Scraper s(oursPort);
        // Without an Accept-Encoding header the body comes as plain text, which the textfile
        // collector needs. The check below expects at least 20 bytes per series, 200,000 in all.
        const std::string exposition = s.get("");
        if (exposition.size() < kSeries * 20) {
            why = "the bridge's server gave no exposition";
            return;
        }
        mkdir(folder.file("textfile").c_str(), 0700);
        folder.write("textfile/bridge.prom", exposition);
        anchorPort = freePort();
        argv = prefix;
        argv.insert(argv.end(), {"prometheus-node-exporter", "--collector.disable-defaults",
                                 "--collector.textfile",
                                 "--collector.textfile.directory=" + folder.file("textfile"),
                                 "--web.disable-exporter-metrics",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(anchorPort)});
        anchor = spawnWith(argv, {}, true);
        // An answer alone is not enough: the loop waits until the series from the textfile show up
        // in it.
        for (int i = 0; i < 500; ++i) {
            Scraper probe(anchorPort);
            if (probe.get("").find("cpci_series_value") != std::string::npos) return;
            usleep(10000);
        }
        why = "prometheus-node-exporter did not serve the textfile (is it installed?)";
    }
    ~Servers() {
        stopProcess(ours);
        stopProcess(anchor);
    }
};

// The first call starts both sets, whichever is asked for, and they run until the program exits.
Servers& servers(bool pinned) {
    static Servers all("");
    static Servers two([] {
        const unsigned n = std::thread::hardware_concurrency();
        // Takes the last two CPUs, "6,7" on a machine with 8. With fewer than 4, or when the count
        // is unknown (0), it takes "0,1".
        return n >= 4 ? std::to_string(n - 2) + "," + std::to_string(n - 1) : std::string("0,1");
    }());
    return pinned ? two : all;
}

void scrapePair(benchmark::State& state, bool pinned, const std::string& headers) {
    Servers& s = servers(pinned);
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    Scraper ours(s.oursPort), anchor(s.anchorPort);
    double oursNs = 0, anchorNs = 0;
    long n = 0;
    bool ok = true;
    const auto timed = [&](Scraper& side, double* total) {
        const double start = wallNs();
        // get() stands before `ok` so that the scrape still runs after an earlier failure. The
        // 1000-byte floor applies to compressed and plain bodies alike.
        ok = side.get(headers).size() > 1000 && ok;
        *total += wallNs() - start;
    };
    for (auto _ : state) {
        const double before = oursNs + anchorNs;
        // Odd iterations time ours first and even ones the anchor, so neither side always gains or
        // loses from its place in the order.
        if (++n % 2 != 0) {
            timed(ours, &oursNs);
            timed(anchor, &anchorNs);
        } else {
            timed(anchor, &anchorNs);
            timed(ours, &oursNs);
        }
        // The totals keep growing, so the difference from `before` is this iteration's time for
        // both sides, turned from nanoseconds into seconds.
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    if (!ok) state.SkipWithError("a scrape failed");
    reportPaired(state, oursNs, anchorNs, static_cast<double>(n));
}

void BM_BridgeGzipPinned(benchmark::State& state) {
    scrapePair(state, true, "Accept-Encoding: gzip\r\n");
}
void BM_BridgeGzipAll(benchmark::State& state) {
    scrapePair(state, false, "Accept-Encoding: gzip\r\n");
}
// Empty extra headers mean no Accept-Encoding, so these runs compare serving without compression.
void BM_BridgePlainPinned(benchmark::State& state) {
    scrapePair(state, true, "");
}
void BM_BridgePlainAll(benchmark::State& state) {
    scrapePair(state, false, "");
}

bool registerAll() {
    registerPaired("bridge/scrape_10000_series/gzip/2_cpus/bridge_vs_node_exporter_textfile",
                   BM_BridgeGzipPinned, 2.0, ">= 2x");
    registerPaired("bridge/scrape_10000_series/gzip/all_cpus/bridge_vs_node_exporter_textfile",
                   BM_BridgeGzipAll, 2.0, ">= 2x");
    registerPaired("bridge/scrape_10000_series/identity/2_cpus/bridge_vs_node_exporter_textfile",
                   BM_BridgePlainPinned, 2.0, ">= 2x");
    registerPaired("bridge/scrape_10000_series/identity/all_cpus/bridge_vs_node_exporter_textfile",
                   BM_BridgePlainAll, 2.0, ">= 2x");
    return true;
}
// Initialising this constant runs the registration during static initialisation, so no other code
// has to call it.
const bool registered = registerAll();

}  // namespace
}  // namespace cpci_bench
