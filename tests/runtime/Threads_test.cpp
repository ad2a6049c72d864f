// Runtime services used from several threads at once (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pxv_runtime.h"
#include "support/ScopedEnv.h"
#include "support/TraceCapture.h"

// Several threads use one runtime service at the same moment, and the final result is checked once
// they are joined: whole trace lines, an exact counter or the last environment value. Small worker
// functions run in the threads, while the tests start them, disturb them where needed and do the
// checking.
TRC_UNIT("1.0");

namespace {

using cpci_test::TraceCapture;

// The thread number picks a filler letter and is matched as a single digit below, so more than 10
// threads would no longer fit the pattern.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 300;

// Each message is long enough that an unguarded writer would be split by another thread.
void chatter(int thread) {
    TRC_FUNC("Threads::chatter");
    // Thread 0 writes only 'a', thread 3 only 'd', so text from another thread shows up as a wrong
    // letter.
    std::string filler(400, static_cast<char>('a' + thread));
    for (int i = 0; i < kLinesPerThread; i++) {
        TRC_PRINT(TRC1_DETAIL, "thread %d line %d %s", thread, i, filler.c_str());
    }
}

TEST(TraceThreads, LinesNeverInterleave) {
    TraceCapture capture("detail");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(chatter, t);
    for (std::thread& t : threads) t.join();

    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    const std::regex shape(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} pid=\d+ tid=\d+ Threads::chatter: thread (\d) line (\d+) ([a-z]{400})$)");
    // The line count alone would let a duplicate hide a lost line; 4 * 300 = 1200 distinct pairs
    // rule that out.
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
        int thread = std::stoi(m[1]);
        EXPECT_EQ(m[3], std::string(400, static_cast<char>('a' + thread)));
        seen.insert({thread, std::stoi(m[2])});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

void levelReader(int rounds) {
    for (int i = 0; i < rounds; i++) {
        // Inside the loop, so that each round enters the traced function anew while the settings
        // are being reread.
        TRC_FUNC("Threads::levelReader");
        TRC_PRINT(TRC1_STATE, "round %d", i);
    }
}

TEST(TraceThreads, ReconfigureWhileOthersTrace) {
    TraceCapture capture("state");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(levelReader, 200);
    // Runs while the readers trace; a moment with tracing off would leave fewer than 4 * 200 = 800
    // messages.
    for (int i = 0; i < 20; i++) PXV_TraceReconfigure();
    for (std::thread& t : threads) t.join();
    // Every line that was written is whole, and the settings stayed the same throughout.
    EXPECT_EQ(capture.messagesOf("Threads::levelReader").size(),
              static_cast<size_t>(kThreads * 200));
}

OSL1_Lock counterLock;  // zero-filled, never initialised
// Deliberately not atomic: only counterLock protects it, so a failing lock can show as a total
// below 20000.
long counter = 0;

void addMany(int n) {
    for (int i = 0; i < n; i++) {
        OSL1_GetLock(&counterLock);
        counter++;
        OSL1_ReleaseLock(&counterLock);
    }
}

TEST(LockThreads, ZeroFilledLockExcludesAndSurvivesDestroy) {
    for (int round = 0; round < 2; round++) {
        counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) threads.emplace_back(addMany, 5000);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(counter, kThreads * 5000L) << "round " << round;
        OSL1_DestroyLock(&counterLock);  // the next round uses it again without initialising
    }
}

void readEnv(int n) {
    for (int i = 0; i < n; i++) {
        const char* v = OSL1_GetEnv("PXV_THREAD_VAR", 0);
        // Null is expected until the first put lands, as the readers start earlier.
        if (v != nullptr) {
            EXPECT_EQ(v[0], 'v');
        }
    }
}

TEST(EnvThreads, PutAndGetFromSeveralThreads) {
    cpci_test::ScopedEnv env;  // put back once the readers are joined
    env.keep("PXV_THREAD_VAR");
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++) readers.emplace_back(readEnv, 2000);
    // Static, because the environment keeps pointing into these texts after the test returns. Each
    // value has its own row, so a reader still holding an older one never sees it overwritten.
    static char texts[50][32];
    for (int i = 0; i < 50; i++) {
        snprintf(texts[i], sizeof texts[i], "PXV_THREAD_VAR=v%d", i);
        ASSERT_EQ(OSL1_PutEnv(texts[i]), 0);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_STREQ(OSL1_GetEnv("PXV_THREAD_VAR", 0), "v49");
}

}  // namespace
