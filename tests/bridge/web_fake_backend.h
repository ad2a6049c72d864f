// A Backend for the serving side's tests: fixed providers and collections, a scrape that can
// be made slow, and a record of what the server asked for.
#ifndef CPCI_TESTS_BRIDGE_WEB_FAKE_BACKEND_H_
#define CPCI_TESTS_BRIDGE_WEB_FAKE_BACKEND_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "process_group.h"

namespace bridge_test {

// Providers: alpha (groups disk, os), beta (group slow: its collection takes slowMs and is
// marked failed when the deadline comes first), and bulk (group series, `bulkRows` rows) when
// bulkRows > 0. Own families: cpci_fixture_budget_seconds (deadline less the time of the
// request) and cpci_fixture_scrapes.
class FakeBackend : public bridge::Backend {
  public:
    // The atomics may be changed from the test's thread while scrapes run on others. slowMs
    // matters to scrapes that include the group slow, and a value of 0 or less answers those at
    // once too.
    std::atomic<int64_t> slowMs{0};
    std::atomic<int> scrapes{0};
    std::atomic<bool> isReady{true};
    std::atomic<bool> hold{false};  // scrapes wait for release() instead of answering
    // Guards selections, budgetsMs, held_ and the read of reloadResult; the event sinks have
    // sinkMutex_. Take it before reading the vectors while scrapes may still be arriving.
    std::mutex mutex;
    std::vector<bridge::Selection> selections;  // what each scrape asked for
    // Grows together with selections under one lock, so the same index in both belongs to the same
    // scrape. An entry is negative when the deadline had already passed.
    std::vector<int64_t> budgetsMs;             // deadline - now, per scrape

    // Builds base_, which no later method changes; that is why scrape(), knows() and collections()
    // can read it without a lock.
    explicit FakeBackend(int bulkRows = 0) {
        using bridge::Column;
        using bridge::ColumnType;
        auto col = [](const char* name, ColumnType t, const char* unit = "", bool counter = false) {
            Column c;
            c.name = name;
            c.type = t;
            c.unit = unit;
            c.counter = counter;
            return c;
        };
        bridge::Collection disk;
        disk.provider = "alpha";
        disk.group = "disk";
        disk.name = "alpha-disk";
        disk.schema.group = "disk";
        disk.schema.columns = {col("mount", ColumnType::Text),
                               col("free", ColumnType::Integer, "bytes"),
                               col("reads", ColumnType::Integer, "", true)};
        // A row's cells follow the order of schema.columns and are text even for integers: / has
        // 1000 bytes free and 5 reads.
        disk.rows = {{std::string("/"), std::string("1000"), std::string("5")},
                     {std::string("/home"), std::string("2000"), std::string("7")}};
        disk.success = disk.served = true;
        bridge::Collection os;
        os.provider = "alpha";
        os.group = "os";
        os.name = "alpha-os";
        os.schema.group = "os";
        os.schema.columns = {col("kernel", ColumnType::Text), col("arch", ColumnType::Text)};
        os.rows = {{std::string("6.1"), std::string("x86_64")}};
        os.success = os.served = true;
        bridge::Collection slow;
        slow.provider = "beta";
        slow.group = "slow";
        slow.name = "beta-slow";
        slow.schema.group = "slow";
        slow.schema.columns = {col("v", ColumnType::Number)};
        slow.rows = {{std::string("1")}};
        slow.success = slow.served = true;
        base_ = {disk, os, slow};
        if (bulkRows > 0) {
            bridge::Collection bulk;
            bulk.provider = "bulk";
            bulk.group = "series";
            bulk.name = "bulk-series";
            bulk.schema.group = "series";
            bulk.schema.columns = {col("name", ColumnType::Text), col("device", ColumnType::Text),
                                   col("value", ColumnType::Number)};
            // Names are unique and devices repeat after 16, so row 17 is item17 on dev1 with the
            // value 25.5.
            for (int i = 0; i < bulkRows; ++i) {
                bulk.rows.push_back({"item" + std::to_string(i), "dev" + std::to_string(i % 16),
                                     std::to_string(i * 1.5)});
            }
            bulk.success = bulk.served = true;
            bulk.maxSeries = bulkRows + 1;
            base_.push_back(std::move(bulk));
        }
    }

    // Passes the answer to done in one of three ways: from release() if hold was set, straight
    // away on the caller's thread, or from a detached thread after a delay. The caller must be
    // ready for done to run before scrape() returns.
    void scrape(const bridge::Selection& sel, int64_t deadlineMs,
                std::function<void(std::shared_ptr<const bridge::Snapshot>)> done) override {
        const int64_t now = procutil::monotonicMs();
        // The local copy keeps this scrape's own number, even if another scrape raises the counter
        // before the sample is made.
        const int n = ++scrapes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            selections.push_back(sel);
            budgetsMs.push_back(deadlineMs - now);
        }
        auto snap = std::make_shared<bridge::Snapshot>();
        bool wantsSlow = false;
        for (const bridge::Collection& c : base_) {
            // An empty provider or group in the selection matches everything, so with both empty
            // the whole of base_ is served. No match gives a snapshot without collections, which
            // is still answered.
            if (!sel.provider.empty() && c.provider != sel.provider) continue;
            if (!sel.group.empty() && c.group != sel.group) continue;
            snap->collections.push_back(c);
            wantsSlow |= c.group == "slow";
        }
        bridge::Family budget;
        budget.name = "cpci_fixture_budget_seconds";
        budget.help = "The time the scrape was given";
        budget.samples = {bridge::Sample{{}, static_cast<double>(deadlineMs - now) / 1000.0}};
        bridge::Family count;
        count.name = "cpci_fixture_scrapes";
        count.help = "Scrapes so far";
        count.samples = {bridge::Sample{{}, static_cast<double>(n)}};
        snap->own = {budget, count};
        // A held scrape takes no notice of slowMs or of its deadline; its snapshot is already
        // filled and just waits for release().
        if (hold) {
            std::lock_guard<std::mutex> lock(mutex);
            held_.emplace_back(snap, std::move(done));
            return;
        }
        const int64_t slow = slowMs;
        if (!wantsSlow || slow <= 0) {
            done(snap);  // at once, on the caller's thread
            return;
        }
        // From another thread, at the collection's end or the deadline, whichever is first.
        std::thread([snap, slow, deadlineMs, now, done] {
            // With now 1000, slow 500 and a deadline of 1200, until is 1200: the thread sleeps 200
            // ms and the group is marked as timed out. With a deadline of exactly 1500 it sleeps
            // 500 ms and succeeds, as the test below is strict. A deadline already past gives a
            // negative sleep, which returns at once.
            const int64_t until = std::min(now + slow, deadlineMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(until - now));
            if (now + slow > deadlineMs) {
                // Changes the snapshot's copies, so base_ keeps its good row for the next scrape
                // and other groups in this answer stay successful.
                for (bridge::Collection& c : snap->collections) {
                    if (c.group != "slow") continue;
                    c.success = false;
                    c.served = false;
                    c.rows.clear();
                    c.error = "timed out";
                }
            }
            // The thread holds the snapshot and its own copy of done and uses nothing of the
            // backend, so it can outlive it. Whatever done refers to must still exist by then.
            done(snap);
        }).detach();
    }

    std::vector<bridge::ProviderStatus> providers() const override {
        bridge::ProviderStatus a;
        a.name = "alpha";
        a.state = "registered";
        a.groups = {{"disk", 1}, {"os", 1}};
        bridge::ProviderStatus b;
        b.name = "beta";
        b.state = "backoff";
        b.restarts = 2;
        b.lastError = "exited with status 1";
        b.groups = {{"slow", 1}};
        std::vector<bridge::ProviderStatus> all = {a, b};
        // Read without a lock, so extraProviders should be filled before the server starts.
        all.insert(all.end(), extraProviders.begin(), extraProviders.end());
        return all;
    }

    // An empty group asks about the provider alone. The answer comes from base_, so a name added
    // through extraProviders is listed by providers() but not known here.
    bool knows(const std::string& provider, const std::string& group) const override {
        for (const bridge::Collection& c : base_) {
            if (c.provider == provider && (group.empty() || c.group == group)) return true;
        }
        return false;
    }

    bool ready() const override { return isReady; }

    // Events: publish() hands one to every subscriber, on the caller's thread.
    uint64_t subscribe(bridge::EventSink sink) override {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        // Ids start at 1 and are not reused, so unsubscribing a stale id cannot remove a newer
        // sink.
        sinks_[++lastSink_] = std::move(sink);
        return lastSink_;
    }
    void unsubscribe(uint64_t id) override {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        sinks_.erase(id);
    }
    void publish(const bridge::Event& e) {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        // The lock is held while the sinks run. Once unsubscribe() has returned, that sink is
        // therefore neither running nor called again, but a sink that calls subscribe(),
        // unsubscribe() or publish() itself would deadlock.
        for (auto& [id, sink] : sinks_) sink(e);
    }
    std::size_t subscribers() {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        return sinks_.size();
    }

    // Reload: answers reloadResult, counted.
    std::atomic<int> reloads{0};
    bridge::ReloadResult reloadResult{true, "configuration reloaded"};
    bridge::ReloadResult reload() override {
        ++reloads;
        std::lock_guard<std::mutex> lock(mutex);
        return reloadResult;
    }

    // Providers added after alpha and beta (the landing page's escaping cases).
    std::vector<bridge::ProviderStatus> extraProviders;

    std::vector<bridge::CollectionStatus> collections() const override {
        std::vector<bridge::CollectionStatus> out;
        for (const bridge::Collection& c : base_) {
            bridge::CollectionStatus s;
            s.name = c.name;
            s.provider = c.provider;
            s.group = c.group;
            s.success = c.success;
            s.error = c.error;
            // Taken from base_ and not from the last scrape, so the slow collection is reported as
            // successful even after a scrape of it timed out. The time and the age are fixed,
            // which keeps the output repeatable.
            s.lastSuccessUnix = c.success ? 1767225600 : 0;
            s.ageSeconds = 2.5;
            out.push_back(s);
        }
        return out;
    }
    std::string version() const override { return "0.0.0-fixture"; }

    // Answers the held scrapes now, from the calling thread; returns how many there were.
    std::size_t release() {
        std::vector<std::pair<std::shared_ptr<bridge::Snapshot>,
                              std::function<void(std::shared_ptr<const bridge::Snapshot>)>>>
            held;
        {
            std::lock_guard<std::mutex> lock(mutex);
            held.swap(held_);
        }
        // The callbacks run after the lock is dropped, so one of them may call scrape() or
        // heldCount(). A scrape that arrives now with hold still set goes into the emptied held_
        // and waits for the next release().
        for (auto& [snap, done] : held) done(snap);
        return held.size();
    }
    std::size_t heldCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return held_.size();
    }

  private:
    std::mutex sinkMutex_;
    std::map<uint64_t, bridge::EventSink> sinks_;
    uint64_t lastSink_ = 0;
    std::vector<bridge::Collection> base_;
    std::vector<std::pair<std::shared_ptr<bridge::Snapshot>,
                          std::function<void(std::shared_ptr<const bridge::Snapshot>)>>>
        held_;
};

}  // namespace bridge_test

#endif  // CPCI_TESTS_BRIDGE_WEB_FAKE_BACKEND_H_
