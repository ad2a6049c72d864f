// Hostile clients against the server as a process of its own: slow heads, thousands of
// connections, huge heads, bad requests. Each keeps the server's memory bounded, reaches no
// provider, and leaves other clients served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/web_http_client.h"

using namespace bridge_test;

namespace {

// Starts the server binary as a child process, puts load on it over real loopback sockets, and
// reads its health from outside. A FixtureProcess forks the child and waits until it has written
// its listening address to a ports file; the tests assert that this address is not empty before
// they connect. They then misbehave on raw sockets and ask served(), peakKiB() and scrapes() what
// it cost the server. served() and scrapes() are scrapes themselves, so an expected count has to
// include them. The destructor ends the child's whole process group before it removes the folder.
class FixtureProcess {
  public:
    explicit FixtureProcess(std::vector<std::string> args) {
        char tmpl[] = "hostile-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        const std::string ports = dir_ + "/ports";
        // The program path goes in front because element 0 serves both as the path given to execv
        // and as the child's argv[0].
        args.insert(args.begin(), {CPCI_BRIDGE_FIXTURE, "--ports-file", ports});
        pid_ = fork();
        if (pid_ == 0) {
            // The child leads its own process group, so that kill(-pid_) in the destructor reaches
            // it and whatever it starts, but not the test runner.
            setpgid(0, 0);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // Up to 500 tries of 10 ms, about 5 s. The file is opened anew on each try because it may
        // not exist yet; on a timeout address_ simply stays empty.
        for (int i = 0; i < 500 && address_.empty(); ++i) {
            std::ifstream in(ports);
            in >> address_;
            if (address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FixtureProcess() {
        if (pid_ > 0) {
            // SIGTERM first, then up to 5 s for an orderly exit; SIGKILL follows for whatever is
            // left of the group.
            kill(-pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // rmdir removes only an empty folder, so the ports file has to go first.
        std::remove((dir_ + "/ports").c_str());
        rmdir(dir_.c_str());
    }
    const std::string& address() const { return address_; }
    bool alive() const { return kill(pid_, 0) == 0; }
    // Peak resident size so far, in KiB.
    long peakKiB() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches a prefix only. The six characters of the label are
            // skipped and atol stops at the unit: "VmHWM:  5120 kB" gives 5120.
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }
    // The fixture's count of scrapes that reached its backend.
    int scrapes() const {
        const HttpResult r = get(address_, "/metrics");
        // The leading newline ties the match to a sample line, not to a comment line that mentions
        // the name. The searched text is 22 characters long, hence the offset to the number.
        const std::size_t at = r.body.find("\ncpci_fixture_scrapes ");
        return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 22);
    }

  private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

constexpr long kMemoryBoundKiB = 64 * 1024;

// Call this before building a FixtureProcess: the limit is inherited across fork, so the child
// gets the raised one too.
void raiseDescriptorLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

bool served(const FixtureProcess& f) {
    const HttpResult r = get(f.address(), "/metrics");
    return r.status == 200 && r.body.find("cpci_disk_free_bytes") != std::string::npos;
}

}  // namespace

TEST(Hostile, SlowHeadsAreCutOffAtTheHeadTimeLimit) {
    // 200 connections per address leave room for the 100 slow ones, so that it is the head timeout
    // that closes them and not the connection limit.
    FixtureProcess f({"--head-timeout-ms", "1000", "--per-address", "200"});
    ASSERT_FALSE(f.address().empty());
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectTo(f.address(), "127.0.0.2");
        ASSERT_GE(fd, 0);
        // The blank line that would end the head is left out, so the request stays incomplete.
        sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
        fds.push_back(fd);
    }
    // One byte each every 100 ms: never idle, never done.
    std::size_t closed = 0;
    std::vector<bool> open(fds.size(), true);
    const auto start = std::chrono::steady_clock::now();
    while (closed < fds.size() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!open[i]) continue;
            char c;
            const ssize_t n = recv(fds[i], &c, 1, MSG_DONTWAIT);
            // 0 is an orderly close, and an error other than EAGAIN a reset. The extra byte is
            // sent only if neither was seen, and a failed send counts as closed too.
            if (n == 0 || (n < 0 && errno != EAGAIN) || !sendAll(fds[i], "X")) {
                open[i] = false;
                ++closed;
            }
        }
        // Checked on every round, while slow connections are still open, not just after they are
        // gone.
        EXPECT_TRUE(served(f));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(closed, fds.size());
    for (int fd : fds) close(fd);
    EXPECT_TRUE(served(f));
    EXPECT_LT(f.peakKiB(), kMemoryBoundKiB);
}

TEST(Hostile, ThousandsOfConnectionsAreRefusedBeyondTheLimits) {
    raiseDescriptorLimit();
    FixtureProcess f({});
    ASSERT_FALSE(f.address().empty());
    std::vector<int> fds;
    // Four client addresses with up to 1000 connections each. A failed connect ends the run for
    // that address only.
    for (int a = 2; a <= 5; ++a) {
        for (int i = 0; i < 1000; ++i) {
            const int fd = connectTo(f.address(), "127.0.0." + std::to_string(a));
            if (fd < 0) break;
            fds.push_back(fd);
        }
    }
    EXPECT_GE(fds.size(), 1000u);
    // Give the server time to accept and refuse; then count what it kept open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t open = 0;
    for (int fd : fds) {
        char c;
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        // Only EAGAIN means open and quiet; a closed, reset or answered connection gives something
        // else.
        if (n < 0 && errno == EAGAIN) ++open;
    }
    // At most 64 per client address are kept.
    EXPECT_LE(open, 4u * 64u);
    EXPECT_TRUE(served(f));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(f.alive());
    EXPECT_LT(f.peakKiB(), kMemoryBoundKiB);
    EXPECT_TRUE(served(f));
}

TEST(Hostile, HugeHeadsAreRefusedWithBoundedMemory) {
    FixtureProcess f({});
    ASSERT_FALSE(f.address().empty());
    // 256 chunks of 64 KiB from 20 senders would be 320 MiB in all, five times the memory bound.
    const std::string chunk(64 * 1024, 'a');
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < 20; ++t) {
        senders.emplace_back([&] {
            const int fd = connectTo(f.address(), "127.0.0.3");
            // A sender that cannot connect is not counted, so the final comparison with 20 fails.
            if (fd < 0) return;
            sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ");
            // Up to 16 MiB of one header, until the server stops taking it.
            for (int i = 0; i < 256; ++i) {
                if (!sendAll(fd, chunk)) break;
            }
            const HttpResult r = parseResponse(readAll(fd, 5000));
            if (r.status == 0 || r.status == 431 || r.status == 413 || r.status == 400) ++refused;
            close(fd);
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(refused, 20);
    EXPECT_TRUE(served(f));
    EXPECT_LT(f.peakKiB(), kMemoryBoundKiB);
    EXPECT_EQ(f.scrapes(), 2);  // served() once, and this one: the huge heads reached nothing
}

TEST(Hostile, BadRequestsReachNoProvider) {
    FixtureProcess f({});
    ASSERT_FALSE(f.address().empty());
    const std::vector<std::string> requests = {
        "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/v1/tables/../../metrics HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/v1/tables/alpha/disk%00 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/v1/tables/%ZZ/disk HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/v1/tables/alpha/disk;rm%20-rf HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/v1/tables/$(id)/disk HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
    };
    // Each request gets its own connection, so one malformed request cannot affect how the next is
    // read.
    for (const std::string& req : requests) {
        const int fd = connectTo(f.address());
        ASSERT_GE(fd, 0);
        sendAll(fd, req);
        const HttpResult r = parseResponse(readAll(fd, 2000));
        close(fd);
        // 200 is not in the list: a path with dot segments must not be folded into /metrics and
        // served.
        EXPECT_TRUE(r.status == 0 || r.status == 400 || r.status == 404 || r.status == 414 ||
                    r.status == 431 || r.status == 505)
            << r.status << " for " << req.substr(0, 60);
    }
    EXPECT_TRUE(f.alive());
    EXPECT_EQ(f.scrapes(), 1);  // only this one
}
