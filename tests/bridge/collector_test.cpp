// The collector's schedule with a fake provider link and a fake clock: no processes, no sleeps.
#include "collector.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace bridge {
namespace {

// Time stands still until a test changes now. Both readings come from that one field, so monotonic
// and wall time move in step: the initial 1000 gives a wall time of 1700000001.0, and 250 ms later
// it is 1700000001.25, the timestamp HealthSeries expects.
class FakeClock : public Clock {
  public:
    int64_t monotonicMs() override { return now; }
    double wallSeconds() override { return 1700000000.0 + now / 1000.0; }
    int64_t now = 1000;
};

// Records every request; the test answers them.
class FakeLink : public ProviderLink {
  public:
    // done is kept after collect() returns, so a test chooses when, and in what order, the answers
    // come. cancelled is just a mark for the test to read: the entry stays in the list and its
    // done is not called.
    struct Request {
        std::string group;
        int notice;
        std::function<void(LinkResult)> done;
        bool cancelled = false;
    };
    // The token is the size of the list after the push, so it counts from 1: the first request
    // gets token 1, and cancel() subtracts one to reach index 0. Entries must never be erased, or
    // the tokens already handed out would point at other requests.
    uint64_t collect(const std::string& group, int noticeId,
                     std::function<void(LinkResult)> done) override {
        requests.push_back({group, noticeId, std::move(done)});
        return requests.size();
    }
    void cancel(uint64_t token) override { requests[token - 1].cancelled = true; }
    std::vector<std::pair<std::string, int>> registered() const override { return groups; }
    // A group with no entry yields a default GroupSchema instead of an error, which is how a test
    // gets a group that nobody described. The second argument is ignored.
    GroupSchema described(const std::string& group, int) const override {
        auto it = schemas.find(group);
        return it == schemas.end() ? GroupSchema() : it->second;
    }
    ProviderStatus status() const override { return st; }

    // done runs inside this call, so a scrape that was waiting for nothing else is already in
    // Scrapes::got when answer() returns, and the test can check it on the next line. at() throws
    // for a request that was never made.
    void answer(size_t i, std::vector<Row> rows) {
        requests.at(i).done({true, std::move(rows), ""});
    }
    void fail(size_t i, const std::string& why) { requests.at(i).done({false, {}, why}); }

    std::vector<Request> requests;
    // The number beside each group is what the collector must pass back to collect() as the
    // notice: 1 for G, 2 for H. Tests rely on the two being different to see that the right one
    // was used.
    std::vector<std::pair<std::string, int>> groups = {{"G", 1}, {"H", 2}};
    std::map<std::string, GroupSchema> schemas;
    ProviderStatus st;
};

// The limits are staggered on purpose. Most scrapes here wait at most 4000 ms, less than the 5000
// ms timeout, so a collection does not time out unless a test gives its scrape a longer deadline.
// intervalMs keeps its default, and a test that wants background collection sets it.
CollectDef collect(const std::string& name, const std::string& group) {
    CollectDef d;
    d.name = name;
    d.provider = "p";
    d.group = group;
    d.minIntervalMs = 1000;
    d.timeoutMs = 5000;
    d.maxAgeMs = 10000;
    return d;
}

// A null pointer becomes a missing value, which is different from an empty string.
Row row(std::initializer_list<const char*> values) {
    Row r;
    for (const char* v : values) r.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    return r;
}

struct Scrapes {
    std::vector<std::shared_ptr<const Snapshot>> got;
    // The callback holds a pointer to this object, so the Scrapes must outlive each scrape still
    // waiting. got is in the order of delivery, which need not be the order of asking.
    std::function<void(std::shared_ptr<const Snapshot>)> sink() {
        return [this](std::shared_ptr<const Snapshot> s) { got.push_back(std::move(s)); };
    }
};

// Ties one collector to the fake clock and link. A test builds it with make(), asks with scrape(),
// then answers through the link or moves the clock and calls poll(), and reads the snapshots from
// scrapes.got. Nothing runs on its own in between, so each step's effect can be checked right
// after it.
class CollectorTest : public ::testing::Test {
  protected:
    // Sets just the name and state of the link's status, so other status fields a test filled in
    // beforehand survive. The collector gets the addresses of link and clock, not copies: later
    // changes to them are what it sees.
    void make(std::vector<CollectDef> collects) {
        Config c;
        ProviderDef p;
        p.name = "p";
        c.providers.push_back(p);
        c.collects = std::move(collects);
        link.st.name = "p";
        link.st.state = "registered";
        collector = std::make_unique<Collector>(
            c, std::map<std::string, ProviderLink*>{{"p", &link}}, &clock, false);
    }
    // The reference points into the snapshot, so the caller must keep that snapshot alive. For an
    // unknown name the test is marked as failed and the first collection is returned, so that the
    // remaining checks can still run; a snapshot with no collections makes at(0) throw.
    const Collection& only(const Snapshot& s, const std::string& name) {
        for (const Collection& c : s.collections)
            if (c.name == name) return c;
        ADD_FAILURE() << "no collection " << name;
        return s.collections.at(0);
    }
    // The collector goes first: its destructor answers the scrapes still waiting.
    FakeClock clock;
    FakeLink link;
    Scrapes scrapes;
    std::unique_ptr<Collector> collector;
};

TEST_F(CollectorTest, ScrapesArrivingWhileACollectionRunsShareIt) {
    make({collect("a", "G")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    // This scrape selects one group while the two before it take everything, yet it joins the same
    // running collection: one request and one answer complete three scrapes.
    collector->scrape({"p", "G"}, clock.now + 4000, scrapes.sink());
    ASSERT_EQ(link.requests.size(), 1u);
    EXPECT_EQ(link.requests[0].notice, 1);
    EXPECT_TRUE(scrapes.got.empty());
    link.answer(0, {row({"x", "1"})});
    ASSERT_EQ(scrapes.got.size(), 3u);
    for (auto& s : scrapes.got) {
        ASSERT_EQ(s->collections.size(), 1u);
        EXPECT_TRUE(s->collections[0].success);
        EXPECT_EQ(s->collections[0].rows.size(), 1u);
    }
    EXPECT_FALSE(scrapes.got[0]->own.empty());   // the bridge's own series on a full scrape
    for (const Family& f : scrapes.got[2]->own)  // one provider's: its own health only
        EXPECT_NE(f.name, "cpci_bridge_build_info");
    EXPECT_FALSE(scrapes.got[2]->own.empty());
}

TEST_F(CollectorTest, WithinMinIntervalTheLastResultIsServedAndAfterItCollectedAgain) {
    make({collect("a", "G")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.answer(0, {row({"x", "1"})});
    // The minimum interval is 1000 ms. At 999 ms the kept rows are served with no new request; one
    // more millisecond makes the age exactly 1000, and that already counts as due.
    clock.now += 999;
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    EXPECT_EQ(link.requests.size(), 1u);
    ASSERT_EQ(scrapes.got.size(), 2u);
    EXPECT_EQ(scrapes.got[1]->collections[0].rows.size(), 1u);
    clock.now += 1;
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    EXPECT_EQ(link.requests.size(), 2u);
}

TEST_F(CollectorTest, AtTheDeadlineTheScrapeGetsWhatIsReadyAndTheLateOnesFail) {
    make({collect("fast", "G"), collect("slow", "H")});
    // The deadline of 3000 ms falls before the collection timeout of 5000 ms, so it is the scrape
    // that gives up here while the slow collection itself stays alive.
    collector->scrape({}, clock.now + 3000, scrapes.sink());
    ASSERT_EQ(link.requests.size(), 2u);
    link.answer(0, {row({"x", "1"})});
    EXPECT_TRUE(scrapes.got.empty());
    EXPECT_EQ(collector->nextWakeMs(), clock.now + 3000);
    // One millisecond short of the deadline poll() must not release the scrape, even though one of
    // its two collections is ready. At exactly 3000 ms it must.
    clock.now += 2999;
    collector->poll();
    EXPECT_TRUE(scrapes.got.empty());
    clock.now += 1;
    collector->poll();
    ASSERT_EQ(scrapes.got.size(), 1u);
    // The reference stays good when got grows later: the vector may move its shared pointers, but
    // the snapshot they own stays where it is.
    const Snapshot& s = *scrapes.got[0];
    EXPECT_TRUE(only(s, "fast").success);
    EXPECT_FALSE(only(s, "slow").success);
    EXPECT_EQ(only(s, "slow").error, "not done by the scrape's deadline");
    // The health series of this very answer say so too.
    for (const Family& f : s.own)
        if (f.name == "cpci_bridge_collection_success") {
            // The samples follow the order of the configured collections, so index 0 is the fast
            // one and index 1 the slow one.
            ASSERT_EQ(f.samples.size(), 2u);
            EXPECT_EQ(f.samples[0].value, 1);
            EXPECT_EQ(f.samples[1].value, 0);
        }
    // The late collection goes on and serves the next scrape.
    link.answer(1, {row({"y", "2"})});
    // 10 ms is within the minimum interval, so the rows that arrived after the first scrape had
    // left are served without a third request.
    clock.now += 10;
    collector->scrape({"p", "H"}, clock.now + 3000, scrapes.sink());
    ASSERT_EQ(scrapes.got.size(), 2u);
    EXPECT_TRUE(scrapes.got[1]->collections[0].success);
    EXPECT_EQ(link.requests.size(), 2u);
}

TEST_F(CollectorTest, ACollectionOverItsTimeoutFailsAndItsLateAnswerIsDropped) {
    make({collect("a", "G")});
    // The deadline of 60000 ms lies far beyond the 5000 ms timeout, so it is the collection that
    // ends first. The scrape is then answered at once, with 55 seconds left, because it has
    // nothing more to wait for.
    collector->scrape({}, clock.now + 60000, scrapes.sink());
    clock.now += 5000;
    collector->poll();
    ASSERT_EQ(scrapes.got.size(), 1u);
    EXPECT_FALSE(scrapes.got[0]->collections[0].success);
    EXPECT_NE(scrapes.got[0]->collections[0].error.find("timeout"), std::string::npos);
    // Timing out also withdraws the request from the link, so the provider side is told that
    // nobody waits for it.
    EXPECT_TRUE(link.requests[0].cancelled);
    EXPECT_FALSE(collector->allSucceeded());
}

TEST_F(CollectorTest, AFailedCollectionServesItsLastGoodRowsUpToMaxAgeThenNone) {
    make({collect("a", "G")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.answer(0, {row({"x", "1"}), row({"y", "2"})});
    // 6000 ms is past the minimum interval, so a second request goes out, but still inside the
    // 10000 ms maximum age. When that request fails, the rows of the first one are 6.0 s old and
    // may be served.
    clock.now += 6000;
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.fail(1, "the provider answered error code 3");
    ASSERT_EQ(scrapes.got.size(), 2u);
    const Collection& c = scrapes.got[1]->collections[0];
    // success tells how the latest attempt went, served whether rows are handed out. They differ
    // here: the attempt failed, and the two older rows come along with its error and their age.
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.error, "the provider answered error code 3");
    EXPECT_TRUE(c.served);
    EXPECT_EQ(c.rows.size(), 2u);
    EXPECT_DOUBLE_EQ(c.ageSeconds, 6.0);
    clock.now += 4001;  // the rows are now 10.001 s old: past max_age
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.fail(2, "still failing");
    ASSERT_EQ(scrapes.got.size(), 3u);
    EXPECT_FALSE(scrapes.got[2]->collections[0].served);
    EXPECT_TRUE(scrapes.got[2]->collections[0].rows.empty());
}

TEST_F(CollectorTest, ASuccessReplacesTheRowsWhole) {
    make({collect("a", "G")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.answer(0, {row({"x", "1"}), row({"y", "2"})});
    clock.now += 2000;
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    // The second result repeats y and leaves out x. One row must remain: results are not merged by
    // their first value, so an entry the provider no longer reports disappears.
    link.answer(1, {row({"y", "3"})});
    ASSERT_EQ(scrapes.got.size(), 2u);
    ASSERT_EQ(scrapes.got[1]->collections[0].rows.size(), 1u);
    EXPECT_EQ(*scrapes.got[1]->collections[0].rows[0][0], "y");
}

TEST_F(CollectorTest, BackgroundCollectionsRunAtTheirIntervalAndScrapesOnlyRead) {
    CollectDef d = collect("bg", "G");
    // A non-zero interval moves the collecting from scrape() to poll(): the first poll starts it
    // without waiting for an interval to pass, and scrapes no longer cause requests.
    d.intervalMs = 10000;
    make({d});
    collector->poll();
    ASSERT_EQ(link.requests.size(), 1u);
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    ASSERT_EQ(scrapes.got.size(), 1u);  // answered at once: nothing to wait for
    EXPECT_EQ(scrapes.got[0]->collections[0].error, "not collected yet");
    link.answer(0, {row({"x", "1"})});
    clock.now += 5000;
    // The rows are 5000 ms old, well over the minimum interval of 1000 ms, and still no request is
    // made: for a background collection a scrape does not look at that limit.
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    EXPECT_EQ(link.requests.size(), 1u);
    EXPECT_TRUE(scrapes.got[1]->collections[0].success);
    // The next run is due one interval after the one at 1000, that is at 11000, and nextWakeMs()
    // has to name that moment so that whoever calls poll() does not sleep past it.
    EXPECT_EQ(collector->nextWakeMs(), 1000 + 10000);
    clock.now = 11000;
    collector->poll();
    EXPECT_EQ(link.requests.size(), 2u);
}

TEST_F(CollectorTest, ARefusalFromTheLinkIsAFailureAtOnce) {
    make({collect("a", "G")});
    // A link that cannot ask answers from within collect().
    struct Refusing : FakeLink {
        // done runs before collect() has returned its token, so the collector must be able to
        // finish a collection whose token it does not hold yet. The scrape is then complete inside
        // scrape() itself, with no poll and no move of the clock.
        uint64_t collect(const std::string&, int, std::function<void(LinkResult)> done) override {
            done({false, {}, "provider p is not running (backoff)"});
            return 1;
        }
    };
    Refusing refusing;
    refusing.st.name = "p";
    Config c;
    c.providers.push_back(ProviderDef());
    c.providers[0].name = "p";
    c.collects = {collect("a", "G")};
    // Declared after the link it points to, so it is destroyed before it.
    Collector col(c, {{"p", &refusing}}, &clock, false);
    col.scrape({}, clock.now + 4000, scrapes.sink());
    ASSERT_EQ(scrapes.got.size(), 1u);
    EXPECT_FALSE(scrapes.got[0]->collections[0].success);
    EXPECT_EQ(scrapes.got[0]->collections[0].error, "provider p is not running (backoff)");
}

TEST_F(CollectorTest, SelectionAndKnows) {
    make({collect("a", "G"), collect("b", "H")});
    // An empty group asks about the provider as a whole. With a group given, both names must match
    // a configured collection.
    EXPECT_TRUE(collector->knows("p", ""));
    EXPECT_TRUE(collector->knows("p", "H"));
    EXPECT_FALSE(collector->knows("p", "Nope"));
    EXPECT_FALSE(collector->knows("q", ""));
    // Choosing H must leave G unasked: a single request goes out, with H's notice 2.
    collector->scrape({"p", "H"}, clock.now + 4000, scrapes.sink());
    ASSERT_EQ(link.requests.size(), 1u);
    EXPECT_EQ(link.requests[0].group, "H");
    EXPECT_EQ(link.requests[0].notice, 2);
}

TEST_F(CollectorTest, ColumnsComeFromTheConfigurationElseTheSchemaElsePositional) {
    CollectDef configured = collect("conf", "G");
    configured.columns = {{"mount", ColumnType::Text, "", "", true, false}};
    // Both "conf" and "described" collect G, so the link describes the group for both. The
    // configuration has to win for the first: its second column comes out as c2 and not as the
    // schema's "free".
    link.schemas["G"] = {"G",
                         1,
                         {{"fs", ColumnType::Text, "", "", true, false},
                          {"free", ColumnType::Integer, "Free", "bytes", false, false}}};
    make({configured, collect("described", "G"), collect("positional", "H")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.answer(0, {row({"/", "10", "x"})});
    link.answer(1, {row({"/", "10"})});
    // Without a description the types come from the values of both rows. The second column holds
    // 1.5 and -2 and becomes numeric; the third holds a missing value and z and stays text.
    link.answer(2, {row({"a", "1.5", nullptr}), row({"b", "-2", "z"})});
    ASSERT_EQ(scrapes.got.size(), 1u);
    const Snapshot& s = *scrapes.got[0];
    auto names = [](const Collection& c) {
        // Types are printed as the enumerator's number: 0 is Text and 1 is Integer, as "fs:0
        // free:1" shows for the described columns.
        std::string out;
        for (const Column& col : c.schema.columns)
            out += col.name + ":" + std::to_string((int)col.type) + " ";
        return out;
    };
    // The configuration names one column but the row has three values, so the other two get
    // positional names counted from the start of the row, c2 and c3, with types taken from their
    // values: 10 is numeric, x is text.
    EXPECT_EQ(names(only(s, "conf")), "mount:0 c2:2 c3:0 ");
    EXPECT_EQ(names(only(s, "described")), "fs:0 free:1 ");
    EXPECT_EQ(only(s, "described").schema.columns[1].unit, "bytes");
    EXPECT_EQ(names(only(s, "positional")), "c1:0 c2:2 c3:0 ");
    // With no schema to take a version from, the number registered for the group is used, 2 for H.
    EXPECT_EQ(only(s, "positional").schema.version, 2);
}

TEST_F(CollectorTest, OneConversionServesTheHealthSeriesAndIsKeptWhileTheRowsAreTheSame) {
    CollectDef d = collect("a", "G");
    // Without a minimum interval each scrape asks the provider again, which scrapeWith() depends
    // on: it expects exactly one new request per call.
    d.minIntervalMs = 0;
    Column k, val;
    k.name = "k";
    k.label = true;
    val.name = "v";
    val.type = ColumnType::Number;
    d.columns = {k, val};
    make({d});
    collector->setNaming(NamingOptions());
    std::map<std::string, double> v;
    // Runs one full round: scrape, answer the request it caused, reload v from the bridge's own
    // series, step the clock. The number of requests is read before the scrape because it is the
    // index the new one will get. The first sample per family is enough, as there is one provider
    // and one collection.
    auto scrapeWith = [&](std::vector<Row> rows) -> std::shared_ptr<const Conversion> {
        const size_t asked = link.requests.size();
        collector->scrape({}, clock.now + 4000, scrapes.sink());
        EXPECT_EQ(link.requests.size(), asked + 1);
        link.answer(asked, std::move(rows));
        v.clear();
        for (const Family& f : scrapes.got.back()->own)
            if (!f.samples.empty()) v[f.name] = f.samples[0].value;
        clock.now += 10;
        return only(*scrapes.got.back(), "a").conversion;
    };
    // The second row repeats the first's labels.
    const auto first = scrapeWith({row({"x", "1"}), row({"x", "2"})});
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->families.size(), 1u);
    EXPECT_EQ(first->families[0].name, "cpci_g_v");
    EXPECT_EQ(v["cpci_bridge_collection_series"], 1);
    EXPECT_EQ(v["cpci_bridge_collection_dropped_rows"], 1);

    // Compares the pointers, not the contents: for equal rows the very same conversion object must
    // come back, even though the provider was asked again.
    EXPECT_EQ(scrapeWith({row({"x", "1"}), row({"x", "2"})}), first);  // same rows: kept
    EXPECT_EQ(v["cpci_bridge_collection_series"], 1);

    // The text in z's row costs that value alone and not the row. So one series is left from y,
    // with no dropped row and one dropped value, whereas the repeated labels before counted as a
    // dropped row.
    const auto changed = scrapeWith({row({"y", "3"}), row({"z", "bad"})});
    ASSERT_NE(changed, nullptr);
    EXPECT_NE(changed, first);
    ASSERT_EQ(changed->families.size(), 1u);
    ASSERT_EQ(changed->families[0].samples.size(), 1u);  // z's value is not a number
    EXPECT_EQ(changed->families[0].samples[0].value, 3);
    EXPECT_EQ(v["cpci_bridge_collection_series"], 1);
    EXPECT_EQ(v["cpci_bridge_collection_dropped_rows"], 0);
    EXPECT_EQ(v["cpci_bridge_collection_dropped_values"], 1);

    // The rows no longer served: nothing converted, none counted.
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.fail(link.requests.size() - 1, "down");
    // The jump carries the last good rows past the maximum age of 10000 ms, so the next failure
    // has nothing left to serve.
    clock.now += 20000;
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    link.fail(link.requests.size() - 1, "down");
    const Collection& gone = only(*scrapes.got.back(), "a");
    EXPECT_FALSE(gone.served);
    // The conversion is still there but has no families, so a reader of the snapshot finds an
    // empty result here and not a null pointer.
    ASSERT_NE(gone.conversion, nullptr);
    EXPECT_TRUE(gone.conversion->families.empty());
    // A scrape of one provider converts too: its health series count from the conversion.
    collector->scrape({"p", ""}, clock.now + 4000, scrapes.sink());
    link.answer(link.requests.size() - 1, {row({"x", "1"})});
    EXPECT_NE(only(*scrapes.got.back(), "a").conversion, nullptr);
}

TEST_F(CollectorTest, HealthSeries) {
    link.st.restarts = 3;
    link.st.lastStartUnix = 1234;
    make({collect("a", "G")});
    collector->setVersion("9.8.7");
    // The replacement counter makes the numbers predictable: two rows give 2 * 2 = 4 series, with
    // one dropped row reported whatever the rows hold.
    collector->setSeriesCounter([](const Collection& c) {
        return SeriesCount{(int64_t)c.rows.size() * 2, 1, 0};
    });
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    // These 250 ms pass between request and answer. They become the duration of 0.25 s, and the
    // last success carries the time of the answer, 1700000001.25, not that of the request.
    clock.now += 250;
    link.answer(0, {row({"x", "1"}), row({"y", "2"})});
    ASSERT_EQ(scrapes.got.size(), 1u);
    std::map<std::string, double> v;
    for (const Family& f : scrapes.got[0]->own) {
        ASSERT_EQ(f.samples.size(), 1u) << f.name;
        v[f.name] = f.samples[0].value;
        if (f.name == "cpci_bridge_build_info") {
            EXPECT_EQ(f.samples[0].labels, (Labels{{"version", "9.8.7"}}));
        }
        if (f.name == "cpci_bridge_collection_rows") {
            EXPECT_EQ(f.samples[0].labels,
                      (Labels{{"collection", "a"}, {"provider", "p"}, {"group", "G"}}));
        }
    }
    EXPECT_EQ(v["cpci_bridge_build_info"], 1);
    EXPECT_EQ(v["cpci_bridge_provider_up"], 1);
    EXPECT_EQ(v["cpci_bridge_provider_restarts"], 3);
    EXPECT_EQ(v["cpci_bridge_provider_last_start_timestamp_seconds"], 1234);
    EXPECT_EQ(v["cpci_bridge_collection_success"], 1);
    EXPECT_DOUBLE_EQ(v["cpci_bridge_collection_duration_seconds"], 0.25);
    EXPECT_DOUBLE_EQ(v["cpci_bridge_collection_last_success_timestamp_seconds"], 1700000001.25);
    EXPECT_EQ(v["cpci_bridge_collection_rows"], 2);
    EXPECT_EQ(v["cpci_bridge_collection_series"], 4);
    EXPECT_EQ(v["cpci_bridge_collection_dropped_rows"], 1);
    // Prometheus records these two names itself for each target it scrapes, so the bridge must not
    // send its own.
    EXPECT_EQ(v.count("up"), 0u);
    EXPECT_EQ(v.count("scrape_duration_seconds"), 0u);
}

// A probe of one provider carries that provider's health series alone: its process and the
// collections it selected, not the other providers' nor the build information.
TEST_F(CollectorTest, AProbeCarriesItsProvidersHealthSeriesOnly) {
    Config c;
    for (const char* name : {"p", "q"}) {
        ProviderDef p;
        p.name = name;
        c.providers.push_back(p);
    }
    CollectDef other = collect("b", "G");
    other.provider = "q";
    c.collects = {collect("a", "G"), other};
    FakeLink q;
    q.st.name = "q";
    link.st.state = "registered";
    collector = std::make_unique<Collector>(
        c, std::map<std::string, ProviderLink*>{{"p", &link}, {"q", &q}}, &clock, false);
    collector->scrape({"p", ""}, clock.now + 4000, scrapes.sink());
    link.answer(0, {row({"x", "1"})});
    ASSERT_EQ(scrapes.got.size(), 1u);
    std::set<std::string> names;
    for (const Family& f : scrapes.got[0]->own) {
        names.insert(f.name);
        for (const Sample& s : f.samples) {
            // Stays empty for a series without a provider label, so such a series fails the check
            // as well as one of the other provider.
            std::string provider;
            for (auto& [k, v] : s.labels)
                if (k == "provider") provider = v;
            EXPECT_EQ(provider, "p") << f.name;
        }
    }
    EXPECT_EQ(names.count("cpci_bridge_build_info"), 0u);
    EXPECT_EQ(names.count("cpci_bridge_provider_up"), 1u);
    EXPECT_EQ(names.count("cpci_bridge_collection_success"), 1u);
    // A scrape of everything still has both and the build information.
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    ASSERT_EQ(scrapes.got.size(), 1u);  // waits for q's collection
    // The clock has not moved since p's collection was answered, so that one is served from its
    // kept rows, and q's answer alone completes the scrape.
    q.answer(0, {row({"y", "2"})});
    ASSERT_EQ(scrapes.got.size(), 2u);
    size_t up = 0;
    for (const Family& f : scrapes.got[1]->own)
        if (f.name == "cpci_bridge_provider_up") up = f.samples.size();
    EXPECT_EQ(up, 2u);
}

TEST_F(CollectorTest, TheLandingPageGetsEachCollectionsStateAndTheVersion) {
    make({collect("a", "G"), collect("b", "H")});
    collector->setVersion("9.8.7");
    EXPECT_EQ(collector->version(), "9.8.7");
    // The states can be read before the first scrape. Reading them starts no collection, it
    // reports "not collected yet".
    std::vector<CollectionStatus> st = collector->collections();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].name, "a");
    EXPECT_FALSE(st[0].success);
    EXPECT_EQ(st[0].error, "not collected yet");
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    clock.now += 100;
    link.answer(0, {row({"x", "1"})});
    link.fail(1, "broken");
    clock.now += 2000;
    st = collector->collections();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].provider, "p");
    EXPECT_EQ(st[0].group, "G");
    EXPECT_TRUE(st[0].success);
    // The success came at 1100 on the clock, hence 1700000001.1, and 2000 ms later its age is 2.0
    // s. The collection that never succeeded keeps 0 as its last success.
    EXPECT_DOUBLE_EQ(st[0].lastSuccessUnix, 1700000001.1);
    EXPECT_DOUBLE_EQ(st[0].ageSeconds, 2.0);
    EXPECT_EQ(st[1].name, "b");
    EXPECT_FALSE(st[1].success);
    EXPECT_EQ(st[1].error, "broken");
    EXPECT_EQ(st[1].lastSuccessUnix, 0);
}

TEST_F(CollectorTest, EventsReachEverySinkAreCountedAndTheLastOnesKeptNeverAsSeries) {
    Config c;
    ProviderDef p;
    p.name = "p";
    c.providers.push_back(p);
    c.collects = {collect("a", "G")};
    // Two are kept while three are sent, so the first has to give way.
    c.settings.eventsKept = 2;
    link.st.name = "p";
    GroupSchema schema;
    schema.group = "E";
    schema.columns.resize(2);
    schema.columns[0].name = "msg";
    schema.columns[1].name = "n";
    schema.columns[1].type = ColumnType::Integer;
    link.schemas["E"] = schema;
    // The group is registered and described but no collection names it: events need no [[collect]]
    // entry to be passed on.
    link.groups.push_back({"E", 1});
    collector = std::make_unique<Collector>(c, std::map<std::string, ProviderLink*>{{"p", &link}},
                                            &clock, false);
    std::vector<Event> first, second;
    uint64_t a = collector->subscribe([&](const Event& e) { first.push_back(e); });
    uint64_t b = collector->subscribe([&](const Event& e) { second.push_back(e); });
    EXPECT_GT(a, 0u);
    EXPECT_NE(a, b);
    collector->event("p", "E", "src", row({"one", "1"}));
    clock.now += 500;
    collector->event("p", "E", "src", row({"two", "2"}));
    collector->unsubscribe(b);
    collector->event("p", "E", "", row({"three", "3"}));
    ASSERT_EQ(first.size(), 3u);
    // The second sink left after two events and misses the third. Sequence numbers belong to the
    // event and not to the sink, so both sinks saw the same number for the second one.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].sequence + 1, first[1].sequence);
    EXPECT_EQ(first[1].sequence + 1, first[2].sequence);
    EXPECT_EQ(second[1].sequence, first[1].sequence);
    EXPECT_DOUBLE_EQ(first[0].timeUnix, 1700000001.0);
    EXPECT_DOUBLE_EQ(first[1].timeUnix, 1700000001.5);
    EXPECT_EQ(first[0].provider, "p");
    EXPECT_EQ(first[0].group, "E");
    EXPECT_EQ(first[0].kind, "src");
    ASSERT_EQ(first[0].columns.size(), 2u);
    EXPECT_EQ(first[0].columns[0].name, "msg");
    EXPECT_EQ(first[0].columns[1].type, ColumnType::Integer);
    EXPECT_EQ(first[0].values, row({"one", "1"}));

    // The last events_kept of the group, oldest first.
    std::vector<ProviderStatus> ps = collector->providers();
    ASSERT_EQ(ps.size(), 1u);
    ASSERT_EQ(ps[0].recentEvents.size(), 2u);
    EXPECT_EQ(ps[0].recentEvents[0].values, row({"two", "2"}));
    EXPECT_EQ(ps[0].recentEvents[1].values, row({"three", "3"}));

    // Counted per provider, group and kind with the time of the last one; no series of the
    // group itself.
    std::map<std::string, double> count, last;
    for (const Family& f : collector->health()) {
        EXPECT_EQ(f.name.find("_E"), std::string::npos) << f.name;
        for (const Sample& s : f.samples) {
            std::string kind = "?";
            for (auto& [k, v] : s.labels)
                if (k == "kind") kind = v;
            if (f.name == "cpci_bridge_events") {
                EXPECT_EQ(f.type, MetricType::Counter);
                EXPECT_EQ(s.labels, (Labels{{"provider", "p"}, {"group", "E"}, {"kind", kind}}));
                count[kind] = s.value;
            }
            if (f.name == "cpci_bridge_last_event_timestamp_seconds") last[kind] = s.value;
        }
    }
    // The counts cover the three events sent, not the two kept, and an empty kind is a series of
    // its own. The last time for "src" is that of its second event, at 1500 on the clock.
    EXPECT_EQ(count, (std::map<std::string, double>{{"", 1}, {"src", 2}}));
    EXPECT_DOUBLE_EQ(last["src"], 1700000001.5);
}

TEST_F(CollectorTest, ADestroyedCollectorAnswersItsWaitingScrapes) {
    make({collect("a", "G")});
    collector->scrape({}, clock.now + 4000, scrapes.sink());
    // Destroys the collector while the link and the scrapes still exist, since it uses both on the
    // way out: the running request is cancelled and the waiting scrape still gets a snapshot.
    collector.reset();
    ASSERT_EQ(scrapes.got.size(), 1u);
    EXPECT_TRUE(link.requests[0].cancelled);
}

}  // namespace
}  // namespace bridge
