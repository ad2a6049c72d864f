// The provider supervisor with real processes: registration, answers, the faults a provider may
// have (each with bounded memory while another provider is still served), restarts with a
// growing back-off, and the stop of the whole process group.
#include "supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "process_group.h"
#include "support/Sanitizers.h"

namespace bridge {
namespace {

const char* const kProvider = CPCI_TEST_SOURCE_DIR "/fault_provider.py";

// Waits (polling a condition, never a blind sleep) until `f` holds or the guard passes.
template <typename F>
bool eventually(F f, long ms = 20000) {
    int64_t until = procutil::monotonicMs() + ms;
    while (procutil::monotonicMs() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

ProviderDef provider(const std::string& name, const std::string& mode,
                     const std::string& rows = "") {
    ProviderDef p;
    p.name = name;
    p.argv = {"python3", kProvider, mode};
    if (!rows.empty()) p.argv.push_back(rows);
    p.registerTimeoutMs = 3000;
    p.graceMs = 1000;
    p.backoffMs = 50;
    p.backoffMaxMs = 400;
    p.maxMessageBytes = 1 << 20;
    return p;
}

// One collection, waited for.
std::optional<LinkResult> collectNow(Supervisor& s, const std::string& group, long ms = 10000) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LinkResult> got;
    uint64_t token = s.collect(group, 1, [&](LinkResult r) {
        std::lock_guard<std::mutex> lock(mu);
        got = std::move(r);
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got.has_value(); })) {
        lock.unlock();
        s.cancel(token);
        return std::nullopt;
    }
    return got;
}

// The growth of the peak resident size a fault may cost; a sanitizer's allocator (shadow
// memory, freed blocks in quarantine) makes it say nothing, so it is not checked there.
constexpr long kMaxGrowthKiB = CPCI_TEST_SANITIZED ? (1l << 40) : 64 * 1024;

long peakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
    return -1;
}

class SupervisorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bridge_supervisor_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rows = dir + "/rows";
        write("a 1\nb 2\n");
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string& text) {
        std::ofstream(rows + ".new") << text;
        rename((rows + ".new").c_str(), rows.c_str());
    }
    std::string dir, rows;
};

TEST_F(SupervisorTest, AGoodProviderRegistersAndAnswersWithTheRowsOfTheMoment) {
    Supervisor s(provider("good", "good", rows), {{1, "T", {{"X", "1", ""}}}});
    s.start();
    ASSERT_TRUE(s.waitRegistered(10000)) << s.status().lastError;
    auto groups = s.registered();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::pair<std::string, int>{"T", 1}));
    EXPECT_EQ(groups[1], (std::pair<std::string, int>{"U", 2}));
    auto r = collectNow(s, "T");
    ASSERT_TRUE(r && r->ok) << (r ? r->error : "no answer");
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(*r->rows[1][0], "b");
    write("c 3\n");
    r = collectNow(s, "T");
    ASSERT_TRUE(r && r->ok);
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(*r->rows[0][1], "3");
    // A group it did not register fails at once.
    r = collectNow(s, "Nope");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_NE(r->error.find("did not register group Nope"), std::string::npos);
    EXPECT_EQ(s.status().restarts, 0);
}

struct FaultCase {
    const char* mode;
    const char* reason;  // part of the last error
};

class FaultTest : public SupervisorTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault makes the provider restart with a growing delay, while another provider run by
// the same program is served as usual, and none costs more than bounded memory.
TEST_P(FaultTest, IsRestartedWithAGrowingBackoffWhileTheOthersAreServed) {
    const FaultCase& c = GetParam();
    Supervisor good(provider("good", "good", rows), {});
    good.start();
    ASSERT_TRUE(good.waitRegistered(10000));
    long before = peakResidentKiB();
    ProviderDef def = provider("bad", c.mode);
    def.registerTimeoutMs = 500;
    Supervisor bad(def, {});
    bad.start();
    if (std::string(c.mode) == "gigabyte") {
        ASSERT_TRUE(bad.waitRegistered(10000));
        auto r = collectNow(bad, "T", 10000);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
    }
    // A provider that fails by itself fails again after each restart; the one that answers a
    // gigabyte does so only when asked, and registers again after its restart.
    bool asked = std::string(c.mode) == "gigabyte";
    ASSERT_TRUE(eventually([&] { return bad.status().restarts >= (asked ? 1 : 2); }))
        << bad.status().state << " " << bad.status().lastError;
    ProviderStatus st = bad.status();
    EXPECT_NE(st.lastError.find(c.reason), std::string::npos) << st.lastError;
    if (asked) {
        EXPECT_TRUE(bad.waitRegistered(10000));
    } else {
        // The delay before a restart grows: 0.05, 0.1, 0.2 ... up to 0.4 s.
        ASSERT_TRUE(eventually([&] {
            ProviderStatus now = bad.status();
            return now.state == "backoff" && now.nextStartInSeconds >= 0.1;
        })) << bad.status().state;
    }
    for (int i = 0; i < 3; ++i) {
        auto r = collectNow(good, "T");
        ASSERT_TRUE(r && r->ok);
        EXPECT_EQ(r->rows.size(), 2u);
    }
    EXPECT_LT(peakResidentKiB() - before, kMaxGrowthKiB) << "KiB";
    bad.stop();
    EXPECT_EQ(bad.status().state, "stopped");
    EXPECT_EQ(bad.pid(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"crash", "exited with status 3"},
                      FaultCase{"hang", "did not connect within the register timeout"},
                      FaultCase{"garbage", "broke the protocol"},
                      FaultCase{"gigabyte", "longer than max_message"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.mode); });

// A provider that registers and never answers, or floods events, is not restarted by the
// bridge for that alone: its collections fail (the collector's timeout), the others are served.
TEST_F(SupervisorTest, EachEventGoesToTheHandlerWithItsGroupSourceAndRow) {
    Supervisor s(provider("events", "events", rows), {});
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, Row>> got;
    s.setEventHandler([&](const std::string& group, const std::string& kind, Row values) {
        std::lock_guard<std::mutex> lock(mu);
        got.emplace_back(group, kind, std::move(values));
    });
    s.start();
    ASSERT_TRUE(s.waitRegistered(10000));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mu);
        return got.size() >= 2;
    }));
    s.setEventHandler(nullptr);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<0>(got[0]), "T");
    EXPECT_EQ(std::get<1>(got[0]), "src");
    EXPECT_EQ(std::get<2>(got[0]), (Row{std::string("e1"), std::string("7")}));
    EXPECT_EQ(std::get<2>(got[1]), (Row{std::string("e2"), std::string("7")}));
    EXPECT_EQ(s.events(), 2);
}

TEST_F(SupervisorTest, ASilentOrFloodingProviderCostsBoundedMemoryAndStaysApart) {
    Supervisor good(provider("good", "good", rows), {});
    good.start();
    ASSERT_TRUE(good.waitRegistered(10000));
    long before = peakResidentKiB();
    Supervisor silent(provider("silent", "silent"), {});
    Supervisor flood(provider("flood", "flood"), {});
    silent.start();
    flood.start();
    ASSERT_TRUE(silent.waitRegistered(10000));
    ASSERT_TRUE(flood.waitRegistered(10000));
    EXPECT_FALSE(collectNow(silent, "T", 300).has_value());
    ASSERT_TRUE(eventually([&] { return flood.events() > 100000; }));
    for (int i = 0; i < 3; ++i) {
        auto r = collectNow(good, "T");
        ASSERT_TRUE(r && r->ok);
    }
    EXPECT_LT(peakResidentKiB() - before, kMaxGrowthKiB) << "KiB";
    EXPECT_EQ(silent.status().restarts, 0);
}

TEST_F(SupervisorTest, AStopEndsTheWholeProcessGroup) {
    Supervisor s(provider("child", "child", rows), {});
    s.start();
    ASSERT_TRUE(s.waitRegistered(10000));
    pid_t group = s.pid();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(eventually([&] {
        // The provider's own child (sleep) has joined the group.
        std::string out;
        FILE* f = popen(("pgrep -g " + std::to_string(group) + " sleep").c_str(), "r");
        char buf[64];
        while (f && fgets(buf, sizeof buf, f)) out += buf;
        if (f) pclose(f);
        return !out.empty();
    }));
    s.stop();
    EXPECT_FALSE(procutil::groupAlive(group));
    EXPECT_EQ(kill(group, 0), -1);  // reaped, not a zombie of ours
}

TEST_F(SupervisorTest, AStartThatFailsIsReportedAndRetried) {
    ProviderDef def = provider("missing", "good");
    def.argv = {dir + "/no-such-program"};
    Supervisor s(def, {});
    s.start();
    ASSERT_TRUE(eventually([&] { return s.status().restarts >= 1; }));
    EXPECT_NE(s.status().lastError.find("cannot run"), std::string::npos) << s.status().lastError;
    auto r = collectNow(s, "T");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_NE(r->error.find("is not running"), std::string::npos);
}

}  // namespace
}  // namespace bridge
