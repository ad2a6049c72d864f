#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pxv_runtime.h"
#include "support/ScopedEnv.h"

namespace {

TEST(Environment, PutEnvIsSeenByGetEnvAndGetenv) {
    cpci_test::ScopedEnv env({{"PXV_TEST_VAR", nullptr}});
    env.keep("PXV_TEST_EMPTY");  // its text below lives on the stack: not past this test
    EXPECT_EQ(OSL1_GetEnv("PXV_TEST_VAR", 0), nullptr);

    // The runtime keeps the text: it is never freed by the caller.
    char* first = strdup("PXV_TEST_VAR=one");
    ASSERT_EQ(OSL1_PutEnv(first), 0);
    ASSERT_NE(OSL1_GetEnv("PXV_TEST_VAR", 0), nullptr);
    EXPECT_STREQ(OSL1_GetEnv("PXV_TEST_VAR", 0), "one");
    EXPECT_STREQ(getenv("PXV_TEST_VAR"), "one");
    EXPECT_EQ(OSL1_GetEnv("PXV_TEST_VAR", 0), first + strlen("PXV_TEST_VAR="))
        << "the value lives in the text handed over";

    char* second = strdup("PXV_TEST_VAR=two");
    ASSERT_EQ(OSL1_PutEnv(second), 0);
    EXPECT_STREQ(OSL1_GetEnv("PXV_TEST_VAR", 0), "two");
    EXPECT_STREQ(first, "PXV_TEST_VAR=one") << "a replaced text stays readable";

    char empty[] = "PXV_TEST_EMPTY=";
    ASSERT_EQ(OSL1_PutEnv(empty), 0);
    EXPECT_STREQ(OSL1_GetEnv("PXV_TEST_EMPTY", 0), "");
}

TEST(Environment, MalformedInput) {
    char noEquals[] = "PXV_TEST_NOEQUALS";
    char noName[] = "=value";
    EXPECT_EQ(OSL1_PutEnv(noEquals), -1);
    EXPECT_EQ(OSL1_PutEnv(noName), -1);
    EXPECT_EQ(OSL1_PutEnv(nullptr), -1);
    EXPECT_EQ(OSL1_GetEnv("PXV_TEST_NOEQUALS", 0), nullptr);
    EXPECT_EQ(OSL1_GetEnv(nullptr, 0), nullptr);
}

OSL1_Lock zeroLock;  // zero-filled by static storage, never initialised

TEST(Lock, ZeroFilledLockWorksAndAgainAfterDestroy) {
    const pthread_mutex_t initializer = PTHREAD_MUTEX_INITIALIZER;
    const unsigned char zeros[sizeof initializer] = {};
    ASSERT_EQ(memcmp(&initializer, zeros, sizeof zeros), 0)
        << "this platform's static mutex initialiser is not all zeros";

    for (int round = 0; round < 3; round++) {
        OSL1_GetLock(&zeroLock);
        EXPECT_EQ(pthread_mutex_trylock(&zeroLock.mutex), EBUSY) << "held, round " << round;
        OSL1_ReleaseLock(&zeroLock);
        EXPECT_EQ(pthread_mutex_trylock(&zeroLock.mutex), 0) << "free, round " << round;
        pthread_mutex_unlock(&zeroLock.mutex);
        OSL1_DestroyLock(&zeroLock);
        EXPECT_EQ(memcmp(&zeroLock, zeros, sizeof zeros), 0) << "destroy leaves it zero-filled";
    }
    OSL1_GetLock(nullptr);  // bad input, not a crash
    OSL1_ReleaseLock(nullptr);
    OSL1_DestroyLock(nullptr);
}

// What OSL1_Sleep asks of the system, seen through the nanosleep seam at the end of this file:
// the length of its first request (a sleep cut short by a signal asks again for the rest),
// and whether it asked at all. With `really` false the seam returns at once, so the one-second
// unit can be checked without waiting for it.
struct SleepRequest {
    bool asked = false;
    long long ms = -1;
};
bool sleepForReal = true;
int sleepCalls = 0;
struct timespec firstSleep;

SleepRequest requestFor(int units, bool really = false) {
    sleepForReal = really;
    sleepCalls = 0;
    OSL1_Sleep(units);
    sleepForReal = true;
    SleepRequest r;
    r.asked = sleepCalls > 0;
    if (r.asked) {
        r.ms = static_cast<long long>(firstSleep.tv_sec) * 1000 + firstSleep.tv_nsec / 1000000;
        EXPECT_EQ(firstSleep.tv_nsec % 1000000, 0) << "a whole number of milliseconds";
    }
    return r;
}

double secondsFor(int units) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    OSL1_Sleep(units);
    clock_gettime(CLOCK_MONOTONIC, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// The length asked for is checked exactly; the clock only shows that the sleep lasts at least
// that long (how much longer depends on the machine's load, which is no concern here).
TEST(Sleep, UnitFromPxvSleepUnitMs) {
    cpci_test::ScopedEnv env({{"PXV_SLEEP_UNIT_MS", "20"}});
    EXPECT_EQ(requestFor(3).ms, 60) << "a unit of 20 ms, not of a second";
    EXPECT_GE(secondsFor(3), 0.060);
    EXPECT_FALSE(requestFor(0).asked);
    EXPECT_FALSE(requestFor(-4).asked);

    env.set("PXV_SLEEP_UNIT_MS", "0");
    SleepRequest none = requestFor(16);
    EXPECT_TRUE(!none.asked || none.ms == 0) << none.ms;
}

TEST(Sleep, DefaultUnitIsOneSecond) {
    // A setting that is not a number of milliseconds keeps the default unit.
    cpci_test::ScopedEnv env;
    for (const char* setting : {static_cast<const char*>(nullptr), "soon"}) {
        SCOPED_TRACE(setting != nullptr ? setting : "<unset>");
        env.set("PXV_SLEEP_UNIT_MS", setting);  // null unsets
        EXPECT_EQ(requestFor(1).ms, 1000);
        EXPECT_EQ(requestFor(7).ms, 7000);
        EXPECT_GE(secondsFor(1), 0.99);
    }
}

}  // namespace

// The seam: the runtime's calls of nanosleep come here (the test links with
// --wrap=nanosleep).
extern "C" int __real_nanosleep(const struct timespec* request, struct timespec* remaining);
extern "C" int __wrap_nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (sleepCalls++ == 0) firstSleep = *request;
    if (!sleepForReal) return 0;
    return __real_nanosleep(request, remaining);
}
