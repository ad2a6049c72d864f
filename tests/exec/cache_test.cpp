// The cache rules with explicit times: freshness, coalescing, stale serving, the empty or failed
// run that keeps the last good result, and the bound on keys.
#include "cache.h"

#include <gtest/gtest.h>

namespace cpci_exec {
namespace {

// Drives a SourceCache by hand and passes the times in as arguments, so no test waits or reads a
// clock. A test calls decide first; after the answer Run it plays the runner and hands the outcome
// to complete, which returns the answer to send and fills joined with the ids that waited. The
// helper here makes those outcomes: one part with one column holding 0, 1, 2 and so on, so
// table(0) is a run that gave no rows.
TablePtr table(size_t rows) {
    auto t = std::make_shared<TableResult>();
    t->parts.emplace_back();
    t->parts.back().columns = 1;
    for (size_t i = 0; i < rows; ++i) t->parts.back().add(std::to_string(i));
    return t;
}

using D = SourceCache::Decision;

TEST(Cache, FreshWithinTtlThenRunAgain) {
    SourceCache c(1000, 0);
    TablePtr hit;
    std::vector<std::string> joined;
    ASSERT_EQ(c.decide("k", 0, &hit), D::Run);
    TablePtr t = table(2);
    CacheAnswer a = c.complete("k", 10, t, 0, &joined);
    EXPECT_EQ(a.table, t);
    // Age counts from the completion at 10, not from the decision at 0: at 1009 it is 999, still
    // under the ttl of 1000, and at 1010 it reaches 1000 and the key must run again.
    EXPECT_EQ(c.decide("k", 1009, &hit), D::Fresh);
    EXPECT_EQ(hit, t);
    EXPECT_EQ(c.decide("other", 20, &hit), D::Run);  // the key holds the filter items
    EXPECT_EQ(c.decide("k", 1010, &hit), D::Run);
}

TEST(Cache, NoTtlNeverFresh) {
    SourceCache c(0, 0);
    TablePtr hit;
    std::vector<std::string> joined;
    c.decide("k", 0, &hit);
    c.complete("k", 0, table(1), 0, &joined);
    EXPECT_EQ(c.decide("k", 0, &hit), D::Run);
}

TEST(Cache, ConcurrentRequestsJoinOneRun) {
    SourceCache c(0, 0);
    TablePtr hit;
    ASSERT_EQ(c.decide("k", 0, &hit), D::Run);
    EXPECT_TRUE(c.running("k"));
    for (const char* id : {"2", "3", "4"}) {
        // Joining depends on the run in progress, not on the ttl, which is 0 here.
        ASSERT_EQ(c.decide("k", 1, &hit), D::Join);
        c.join("k", id);
    }
    std::vector<std::string> joined;
    c.complete("k", 5, table(1), 0, &joined);
    EXPECT_EQ(joined, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_FALSE(c.running("k"));
    c.decide("k", 6, &hit);
    // The vector still holds 2, 3 and 4 from the first run, so complete has to replace its
    // content, not append to it.
    c.complete("k", 7, table(1), 0, &joined);
    EXPECT_TRUE(joined.empty());
}

TEST(Cache, FailedAndEmptyRunsKeepTheLastGood) {
    SourceCache c(100, 1000);
    TablePtr hit;
    std::vector<std::string> joined;
    TablePtr good = table(3);
    c.decide("k", 0, &hit);
    c.complete("k", 0, good, 0, &joined);

    c.decide("k", 200, &hit);
    CacheAnswer failed = c.complete("k", 200, table(0), kErrTimedOut, &joined);
    EXPECT_EQ(failed.table, good);
    EXPECT_TRUE(failed.stale);

    c.decide("k", 300, &hit);
    CacheAnswer empty = c.complete("k", 300, table(0), 0, &joined);
    EXPECT_EQ(empty.table, good);
    EXPECT_TRUE(empty.stale);

    int64_t at = -1;
    EXPECT_EQ(c.lastGood("k", &at), good);
    // The runs at 200 and 300 leave the time at 0, so serving a stale result does not prolong its
    // life.
    EXPECT_EQ(at, 0);

    c.decide("k", 1001, &hit);  // older than max_age: the failure is the answer
    CacheAnswer tooOld = c.complete("k", 1001, table(0), kErrExitStatus, &joined);
    EXPECT_EQ(tooOld.table, nullptr);
    EXPECT_EQ(tooOld.error, kErrExitStatus);

    c.decide("k", 1002, &hit);  // an empty run with nothing servable sends its empty table
    TablePtr none = table(0);
    CacheAnswer emptyNow = c.complete("k", 1002, none, 0, &joined);
    EXPECT_EQ(emptyNow.table, none);
    EXPECT_FALSE(emptyNow.stale);
}

TEST(Cache, WithoutMaxAgeAFailureIsTheAnswer) {
    SourceCache c(0, 0);
    TablePtr hit;
    std::vector<std::string> joined;
    c.decide("k", 0, &hit);
    c.complete("k", 0, table(1), 0, &joined);
    c.decide("k", 1, &hit);
    EXPECT_EQ(c.complete("k", 1, table(0), kErrSignaled, &joined).error, kErrSignaled);
}

TEST(Cache, KeysAreBoundedLeastRecentlyUsedFirst) {
    SourceCache c(1000, 0, 2);
    TablePtr hit;
    std::vector<std::string> joined;
    for (const char* k : {"a", "b"}) {
        c.decide(k, 0, &hit);
        c.complete(k, 0, table(1), 0, &joined);
    }
    EXPECT_EQ(c.decide("a", 5, &hit), D::Fresh);  // a is now the more recent
    // A key counts from its decision on, before any run completes: c takes the second place and b,
    // unused since 0, is dropped.
    c.decide("c", 6, &hit);
    EXPECT_EQ(c.keys(), 2u);
    EXPECT_TRUE(c.fresh("a", 7, &hit));
    int64_t at;
    EXPECT_EQ(c.lastGood("b", &at), nullptr);
}

// Requests come faster than the clock ticks: the order of use decides, not the time of use.
TEST(Cache, UsesWithinOneMillisecondKeepTheirOrder) {
    SourceCache c(1000, 0, 2);
    TablePtr hit;
    std::vector<std::string> joined;
    for (const char* k : {"a", "b"}) {
        ASSERT_EQ(c.look(k, 0, &hit), D::Run);
        c.begin(k, 0);
        c.complete(k, 0, table(1), 0, &joined);
    }
    EXPECT_EQ(c.look("a", 0, &hit), D::Fresh);  // a is now the more recent, at the same time
    ASSERT_EQ(c.look("c", 0, &hit), D::Run);
    c.begin("c", 0);
    EXPECT_TRUE(c.fresh("a", 0, &hit));
    int64_t at;
    EXPECT_EQ(c.lastGood("b", &at), nullptr);
}

// The engine asks look() for every request and begins a run only when a worker may take it: a
// hit through look refreshes its key as much as a run does.
TEST(Cache, AHitSeenThroughLookKeepsItsKey) {
    SourceCache c(1000, 0, 2);
    TablePtr hit;
    std::vector<std::string> joined;
    for (const char* k : {"a", "b"}) {
        ASSERT_EQ(c.look(k, 0, &hit), D::Run);
        c.begin(k, 0);
        EXPECT_EQ(c.look(k, 0, &hit), D::Join);
        c.complete(k, 0, table(1), 0, &joined);
    }
    EXPECT_EQ(c.look("a", 5, &hit), D::Fresh);
    EXPECT_EQ(c.look("c", 6, &hit), D::Run);
    EXPECT_EQ(c.keys(), 2u) << "look alone keeps nothing new";
    c.begin("c", 6);
    EXPECT_EQ(c.evictions(), 1u);
    EXPECT_TRUE(c.fresh("a", 7, &hit));
    int64_t at;
    EXPECT_EQ(c.lastGood("b", &at), nullptr);
}

// A run that began before a reset (a reload that changed the definition) answers its own
// requests, but its result is not what later requests get.
TEST(Cache, ARunOfTheOldDefinitionIsNotKept) {
    SourceCache c(1000, 1000);
    TablePtr hit;
    std::vector<std::string> joined;
    ASSERT_EQ(c.decide("k", 0, &hit), D::Run);
    c.reset(1000, 1000, 256);
    CacheAnswer a = c.complete("k", 10, table(2), 0, &joined);
    ASSERT_NE(a.table, nullptr);
    EXPECT_EQ(a.table->rows(), 2u);
    EXPECT_EQ(c.decide("k", 20, &hit), D::Run);
    int64_t at;
    EXPECT_EQ(c.lastGood("k", &at), nullptr);
    // Runs of the new definition are kept again.
    c.complete("k", 30, table(1), 0, &joined);
    EXPECT_EQ(c.decide("k", 40, &hit), D::Fresh);
}

TEST(Cache, KeyIgnoresItemOrder) {
    EXPECT_EQ(cacheKey({{"a", "1"}, {"b", "2"}}), cacheKey({{"b", "2"}, {"a", "1"}}));
    // Both pairs join to a1b, so the key must mark where a name ends.
    EXPECT_NE(cacheKey({{"a", "1b"}}), cacheKey({{"a1", "b"}}));
}

// Without ttl and max_age no later request can get a result again: it is not kept after its
// answer (its memory is free for the next run), and the time of the last good run still is.
TEST(Cache, WithoutTtlAndMaxAgeAGoodResultIsNotKept) {
    struct Case {
        long ttl, maxAge;
        bool kept;
    };
    for (const Case& k : {Case{0, 0, false}, Case{1000, 0, true}, Case{0, 1000, true}}) {
        SCOPED_TRACE(std::to_string(k.ttl) + " " + std::to_string(k.maxAge));
        SourceCache c(k.ttl, k.maxAge);
        TablePtr hit;
        std::vector<std::string> joined;
        c.decide("k", 5, &hit);
        TablePtr good = table(2);
        CacheAnswer a = c.complete("k", 7, good, 0, &joined);
        EXPECT_EQ(a.table, good);  // the run's own requests get it all the same
        int64_t at = -1;
        EXPECT_EQ(c.lastGood("k", &at) != nullptr, k.kept);
        EXPECT_EQ(c.newestGoodAt(), 7);
        EXPECT_EQ(good.use_count(), k.kept ? 3 : 2);  // good, a.table (and the cache's copy)
    }
}

// A result that is no longer needed hands the storage of its parts on to later parts.
TEST(Cache, AResultLeavesTheStorageOfItsPartsForLaterOnes) {
    std::size_t before = recycledBytes();
    {
        auto r = std::make_shared<TableResult>();
        r->parts.emplace_back();
        r->parts.back().text.assign(kRecycleFromBytes, 'x');
    }
    EXPECT_GE(recycledBytes(), before + kRecycleFromBytes);
}

}  // namespace
}  // namespace cpci_exec
