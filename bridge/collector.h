/*
 * collector.h: the collections of the configuration, scheduled, shared and aged; the Backend
 * the serving side calls.
 *
 * Each [[collect]] is a slot. A scrape starts the collection of every slot it selects that has
 * not completed within its min_interval and is not running already, and joins the running
 * ones: all scrapes that arrive while a collection runs share it. A slot with an interval is
 * collected in the background instead, and a scrape serves what it holds. A collection that
 * takes longer than its timeout fails (the provider's late answer is dropped). A scrape is
 * answered when every collection it waits for is done, or at its deadline with what is ready:
 * the late ones are marked failed in that answer and go on for the next scrape.
 *
 * A successful collection replaces the slot's rows whole, so a row that disappears takes its
 * series with it. A failed one keeps the last good rows served while they are younger than
 * max_age, then serves none.
 *
 * Time comes from a Clock, so that the tests drive it; poll() does what is due at the clock's
 * time (timeouts, deadlines, background starts). With runThread the collector runs its own
 * thread that calls poll() when something is due; without, the caller does (the tests).
 *
 * Threads: every member may be called from any thread. Links are called, and scrape callbacks
 * run, with no lock of the collector held.
 */
#ifndef CPCI_BRIDGE_COLLECTOR_H_
#define CPCI_BRIDGE_COLLECTOR_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config.h"
#include "families.h"
#include "link.h"
#include "model.h"

namespace bridge {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t monotonicMs() = 0;  // procutil::monotonicMs() time base
    virtual double wallSeconds() = 0;   // Unix time
};

// The system's clocks.
Clock* systemClock();

// What the serving side counts when it turns a collection into series, for the health series.
struct SeriesCount {
    int64_t series = 0;
    int64_t droppedRows = 0;    // rows dropped (same label set, series cap)
    int64_t droppedValues = 0;  // samples lost to bad values
};
using SeriesCounter = std::function<SeriesCount(const Collection&)>;

class Collector : public Backend {
  public:
    // `links` holds one link per configured provider (not owned; they must outlive this).
    // Each collect's start notice id is its index + 1.
    Collector(const Config& config, std::map<std::string, ProviderLink*> links, Clock* clock,
              bool runThread);
    ~Collector() override;  // stops the thread, cancels what runs; pending scrapes are answered
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void scrape(const Selection& sel, int64_t deadlineMs,
                std::function<void(std::shared_ptr<const Snapshot>)> done) override;
    std::vector<ProviderStatus> providers() const override;
    bool knows(const std::string& provider, const std::string& group) const override;
    // Ready once every provider has registered or failed at least once, so that a first
    // scrape does not find them all still starting.
    bool ready() const override;

    // Events: an event `provider` sent, handed to every sink with the next sequence number,
    // the clock's time and the columns of the group (configured, else described, else
    // positional); counted per provider, group and kind for the health series, and the last
    // events_kept of each group kept for providers(). Any thread; the sinks are called with
    // no lock of the collector but its events' held, so they must not call the collector.
    void event(const std::string& provider, const std::string& group, const std::string& kind,
               Row values);
    uint64_t subscribe(EventSink sink) override;
    void unsubscribe(uint64_t id) override;

    // Does what is due now. Cannot fail.
    void poll();
    // When poll() next has something to do (INT64_MAX: nothing until a scrape comes).
    int64_t nextWakeMs() const;

    // Counts series for the health series (the serving side's conversion); unset: the series
    // and dropped-rows health series are left out. Set before the first scrape.
    void setSeriesCounter(SeriesCounter counter);

    // Converts each collection of a scrape of every provider once, with `naming`: the health
    // series count from that conversion and the writer renders it (Collection::conversion),
    // and the slot keeps it while its rows and columns stay the same. Takes the place of a
    // series counter. Set before the first scrape.
    void setNaming(const NamingOptions& naming);

    // The version written in _build_info and shown on the landing page.
    void setVersion(const std::string& version);
    std::string version() const override;
    std::vector<CollectionStatus> collections() const override;

    // More of the bridge's own series for a scrape of every provider (the serving side's),
    // called with the prefix of their names and the collector's lock held: it must not call
    // the collector. Empty: none. Cannot fail.
    void setMoreSeries(std::function<std::vector<Family>(const std::string&)> more);

    // Whether every collection's last attempt succeeded (for --once).
    bool allSucceeded() const;

    // The bridge's own series at this moment.
    std::vector<Family> health() const;

  private:
    struct Slot {
        CollectDef def;
        ProviderLink* link = nullptr;
        int noticeId = 0;
        bool inFlight = false;
        uint64_t token = 0;
        uint64_t generation = 0;
        int64_t startedMs = 0;
        bool attempted = false;
        int64_t lastEndMs = 0;
        int64_t nextBackgroundMs = 0;
        bool success = false;
        std::string error;
        double durationSeconds = 0;
        bool haveRows = false;
        std::vector<Row> rows;
        int64_t rowsAtMs = 0;
        double lastSuccessUnix = 0;
        uint64_t rowsVersion = 0;  // changes when `rows` do
        // The last conversion made for the slot, with what it depends on besides the
        // collect's definition (built under the lock by const readers: hence mutable).
        mutable std::shared_ptr<const Conversion> conversion;
        mutable uint64_t convertedRows = 0;
        mutable bool convertedServed = false;
        mutable GroupSchema convertedSchema;
    };
    struct Waiter {
        std::vector<size_t> slots;
        std::string healthOf;  // the provider whose health series go along, empty: all
        int64_t deadlineMs = 0;
        std::function<void(std::shared_ptr<const Snapshot>)> done;
    };
    struct Start {
        size_t slot;
        uint64_t generation;
        ProviderLink* link;
        std::string group;
        int noticeId;
    };
    using Ready = std::vector<std::pair<std::function<void(std::shared_ptr<const Snapshot>)>,
                                        std::shared_ptr<const Snapshot>>>;

    void begin(size_t i, int64_t now, std::vector<Start>* starts);  // lock held
    void launch(const std::vector<Start>& starts);                  // no lock
    void finish(size_t i, uint64_t generation, LinkResult result);
    void completeWaiters(int64_t now, bool all, Ready* ready);  // lock held
    std::shared_ptr<const Snapshot> snapshot(const std::vector<size_t>& slots,
                                             const std::string& healthOf, int64_t now,
                                             bool markLate) const;  // lock held
    Collection collection(const Slot& s, int64_t now) const;        // lock held
    // The health series of `cs`, and of `provider`'s process alone when not empty (then
    // without the build information). Lock held.
    std::vector<Family> healthOf(const std::vector<Collection>& cs,
                                 const std::string& provider) const;
    void attachConversion(const Slot& s, Collection* c) const;  // lock held
    void run();
    int64_t nextWakeLocked() const;  // lock held

    Settings settings_;
    std::map<std::string, ProviderLink*> links_;
    std::vector<std::string> providerOrder_;
    Clock* clock_;
    SeriesCounter counter_;
    bool converting_ = false;
    NamingOptions naming_;
    std::string version_ = "unknown";
    std::function<std::vector<Family>(const std::string&)> more_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    // When the thread will wake by itself (INT64_MIN while it is awake, INT64_MAX without a
    // thread): a scrape or a finish wakes it only for an earlier time.
    int64_t plannedWakeMs_ = INT64_MIN;
    std::thread thread_;

    // Events, apart from mu_ (taken after it, never before): a provider's event never waits
    // for a collection's bookkeeping.
    struct EventCount {
        int64_t count = 0;
        double lastUnix = 0;
    };
    mutable std::mutex evMu_;
    uint64_t nextSequence_ = 0;
    uint64_t nextSink_ = 0;
    std::map<uint64_t, EventSink> sinks_;
    // Bounded: kinds and groups past kMaxEventKeys are counted under the kind "other" and kept
    // by none.
    std::map<std::tuple<std::string, std::string, std::string>, EventCount> eventCounts_;
    std::map<std::pair<std::string, std::string>, std::deque<Event>> recent_;
};

// Columns for a collection: `configured` when given, else `described`, else positional names
// c1, c2 ... with types guessed from the values (numeric when every value present parses as a
// number); columns beyond the given ones are positional too.
GroupSchema resolveColumns(const std::string& group, const std::vector<Column>& configured,
                           const GroupSchema& described, const std::vector<Row>& rows);

}  // namespace bridge

#endif  // CPCI_BRIDGE_COLLECTOR_H_
