// cpci-exec's event sources: a burst of 100,000 short lines from a command, each line sent to
// the agent as one event, against a C reference that reads the same kind of pipe and sends the
// same events with the library.
//
// Both sides read the output of `cat FIFO`, a command that runs for the whole benchmark; the
// benchmark writes each burst into the FIFO (kept open for writing, so cat never sees its end)
// and times until its agent end has received every event. Ours: the cpci-exec program with one
// [[events]] source, started once. The reference, in this process: posix_spawn of the same
// command with its output on a pipe, read(), lines split at the first blank, cp_SendEventData
// per line. The agent ends check that the events arrive in order, and report the program's peak
// resident size after a last burst read slowly (a 1 ms pause per 4 KiB).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "bench_loopback.h"
#include "bench_pairs.h"
#include "bench_process.h"

namespace {

using cpci_bench::Listener;

const long kLines = 100000;

// The agent's end of one connection: counts the event lines and checks that the first value of
// each is the number after the previous one (a burst starts again at 1). `slow` makes it read
// 4 KiB at a time with a pause after each read.
class EventCounter {
  public:
    explicit EventCounter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~EventCounter() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    EventCounter(const EventCounter&) = delete;
    EventCounter& operator=(const EventCounter&) = delete;

    bool waitEvents(long n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return events_ >= n || ended_; });
        return events_ >= n;
    }
    long events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    long disorder() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disorder_;
    }
    std::atomic<bool> slow{false};

  private:
    void line(const std::string& l, long* found, long* bad) {
        size_t at = l.find("<a v=\"");
        if (l.compare(0, 10, "<pureEvent") != 0 || at == std::string::npos) return;
        long v = atol(l.c_str() + at + 6);
        if (!(v == last_ + 1 || (v == 1 && last_ == kLines))) ++*bad;
        last_ = v;
        ++*found;
    }
    void run() {
        std::vector<char> chunk(1 << 16);
        std::string pending;
        for (;;) {
            size_t want = slow ? 4096 : chunk.size();
            ssize_t n = recv(fd_, chunk.data(), want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk.data(), (size_t)n);
            long found = 0, bad = 0;
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                line(pending.substr(start, nl - start), &found, &bad);
            pending.erase(0, start);
            if (found > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                events_ += found;
                disorder_ += bad;
                changed_.notify_all();
            }
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    long last_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    long events_ = 0;
    long disorder_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// A private folder with a FIFO, held open for writing (O_RDWR never waits for a reader).
struct Fifo {
    Fifo() {
        char pattern[] = "/tmp/cpci_bench_events.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        path = dir + "/burst";
        if (mkfifo(path.c_str(), 0600) == 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        unlink((dir + "/exec.toml").c_str());
        rmdir(dir.c_str());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    bool writeAll(const std::string& text) const {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    std::string dir, path;
    int fd = -1;
};

std::string makeBurst() {
    std::string burst;
    char line[32];
    for (long i = 1; i <= kLines; ++i) {
        int n = snprintf(line, sizeof line, "%ld ev-%ld\n", i, i % 1000);
        burst.append(line, (size_t)n);
    }
    return burst;
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Our side: cpci-exec with one event source reading `cat FIFO`.
struct ExecSide {
    ExecSide() {
        if (fifo.fd < 0 || listener.fd < 0) return;
        std::ofstream(fifo.dir + "/exec.toml")
            << "[exec]\nstatus_file = \"\"\n\n[[events]]\ngroup = \"Burst\"\n"
               "columns = [\"n\", \"text\"]\ncommand = [\"cat\", \""
            << fifo.path << "\"]\n";
        pid = cpci_bench::spawnWith({CPCI_EXEC, "--config", fifo.dir + "/exec.toml"},
                                    {"CP_PORT=" + std::to_string(listener.port)});
        int fd = pid > 0 ? listener.acceptOne() : -1;
        if (fd < 0) return;
        std::string registration;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') registration += c;
        counter.reset(new EventCounter(fd));
        ok = registration.find("Burst") != std::string::npos;
    }
    ~ExecSide() {
        stopChild(pid);
        counter.reset();
    }
    // One burst: written to the FIFO, done when every event has arrived.
    bool burst(const std::string& text) {
        long target = counter->events() + kLines;
        std::thread feeder([&] { fifo.writeAll(text); });
        bool arrived = counter->waitEvents(target);
        feeder.join();
        return arrived;
    }
    long peakRssKib() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(status, l);) {
            if (l.compare(0, 6, "VmHWM:") == 0) return atol(l.c_str() + 6);
        }
        return -1;
    }

    Fifo fifo;
    Listener listener;
    pid_t pid = -1;
    std::unique_ptr<EventCounter> counter;
    bool ok = false;
};

// The reference: the same command on a pipe, read and sent with the library in this thread.
struct ReferenceSide {
    ReferenceSide() {
        int p[2];
        if (fifo.fd < 0 || listener.fd < 0 || pipe2(p, O_CLOEXEC) != 0) return;
        pid = cpci_bench::spawnWith({"cat", fifo.path}, {}, false, p[1]);
        close(p[1]);
        out = p[0];
        cp_setPort(listener.port);
        if (pid < 0 || cp_OpenConnection() != CP_OK) return;
        int fd = listener.acceptOne();
        cp_RegisterAttrGroup("Burst", 1, &handle);
        if (fd < 0 || cp_RegistrationComplete() != CP_OK) return;
        std::string registration;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') registration += c;
        counter.reset(new EventCounter(fd));
        ok = true;
    }
    ~ReferenceSide() {
        cp_CloseConnection();
        counter.reset();
        if (out >= 0) close(out);
        stopChild(pid);
    }
    // Reads and sends lines until a whole burst has gone out.
    bool burst(const std::string& text) {
        long target = counter->events() + kLines;
        std::thread feeder([&] { fifo.writeAll(text); });
        long sent = 0;
        while (sent < kLines) {
            ssize_t n = read(out, buf + pending, sizeof buf - pending);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size_t end = pending + (size_t)n, start = 0;
            for (char* nl; (nl = (char*)memchr(buf + start, '\n', end - start)) != nullptr;) {
                *nl = '\0';
                char* line = buf + start;
                char* blank = strchr(line, ' ');
                const char* values[2] = {line, ""};
                if (blank != nullptr) {
                    *blank = '\0';
                    values[1] = blank + 1;
                }
                cp_SendEventData(values, 2, &handle);
                ++sent;
                start = (size_t)(nl - buf) + 1;
            }
            pending = end - start;
            memmove(buf, buf + start, pending);
        }
        feeder.join();
        return counter->waitEvents(target);
    }

    Fifo fifo;
    Listener listener;
    pid_t pid = -1;
    int out = -1;
    char handle = 0;
    char buf[65536];
    size_t pending = 0;
    std::unique_ptr<EventCounter> counter;
    bool ok = false;
};

void BM_EventBurst(benchmark::State& state) {
    static const std::string burst = makeBurst();
    ExecSide ours;
    ReferenceSide reference;
    if (!ours.ok || !reference.ok) {
        state.SkipWithError("cpci-exec or the reference could not be started");
        return;
    }
    double oursNs = 0, anchorNs = 0;
    bool ok = true;
    long n = 0;
    auto timed = [&](auto& side, double* total) {
        double start = cpci_bench::wallNs();
        ok = side.burst(burst) && ok;
        *total += cpci_bench::wallNs() - start;
    };
    for (auto _ : state) {
        double before = oursNs + anchorNs;
        if (++n % 2 != 0) {
            timed(ours, &oursNs);
            timed(reference, &anchorNs);
        } else {
            timed(reference, &anchorNs);
            timed(ours, &oursNs);
        }
        state.SetIterationTime((oursNs + anchorNs - before) / 1e9);
    }
    // A last burst read slowly: the program's memory must stay bounded by its queue.
    ours.counter->slow = true;
    ok = ours.burst(burst) && ok;
    state.counters["exec_peak_rss_kib"] = (double)ours.peakRssKib();
    if (!ok) state.SkipWithError("a burst did not arrive whole");
    if (ours.counter->disorder() != 0 || reference.counter->disorder() != 0)
        state.SkipWithError("events arrived out of order");
    cpci_bench::reportPaired(state, oursNs, anchorNs, (double)n);
    state.counters["lines_per_s"] = oursNs > 0 ? kLines * n / (oursNs / 1e9) : 0;
    state.counters["reference_lines_per_s"] = anchorNs > 0 ? kLines * n / (anchorNs / 1e9) : 0;
}

[[maybe_unused]] const bool registered = [] {
    cpci_bench::registerPaired("exec/event_burst_100k", BM_EventBurst, 0.9, ">= 0.9x");
    return true;
}();

}  // namespace
