// The collections' schedule: single flight per slot, min_interval, background intervals,
// timeouts, scrape deadlines, and the health series.
#include "collector.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "process_group.h"

namespace bridge {
namespace {

// Two time sources with separate uses: the monotonic one measures intervals, timeouts and ages, so
// setting the system's clock does not disturb the schedule, and the wall clock gives the Unix
// times that are reported.
class SystemClock : public Clock {
  public:
    int64_t monotonicMs() override { return procutil::monotonicMs(); }
    double wallSeconds() override {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (double)ts.tv_sec + ts.tv_nsec / 1e9;
    }
};

// strtod must consume the whole text: "12.5" passes, "12abc" and the empty string do not. What
// strtod reads as infinity or NaN counts as a number as well.
bool isNumber(const std::string& v) {
    if (v.empty()) return false;
    const char* s = v.c_str();
    char* end = nullptr;
    strtod(s, &end);
    return end != s && *end == '\0';
}

// Tells attachConversion whether a stored conversion still fits. A field of Column that affects
// the conversion has to be compared here too, or a change to it would leave the old conversion in
// use.
bool sameColumns(const GroupSchema& a, const GroupSchema& b) {
    if (a.group != b.group || a.version != b.version || a.columns.size() != b.columns.size())
        return false;
    for (size_t i = 0; i < a.columns.size(); ++i) {
        const Column& x = a.columns[i];
        const Column& y = b.columns[i];
        if (x.name != y.name || x.type != y.type || x.help != y.help || x.unit != y.unit ||
            x.label != y.label || x.counter != y.counter)
            return false;
    }
    return true;
}

std::string secondsWord(long ms) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g s", ms / 1000.0);
    return buf;
}

}  // namespace

Clock* systemClock() {
    static SystemClock clock;
    return &clock;
}

// Settles the columns for a set of rows. Configured columns win outright over described ones, and
// the two are not merged; in that case the version is left for the caller to fill in. Cells beyond
// the known columns get made-up columns, so no value goes without a name.
GroupSchema resolveColumns(const std::string& group, const std::vector<Column>& configured,
                           const GroupSchema& described, const std::vector<Row>& rows) {
    GroupSchema s;
    s.group = group;
    if (!configured.empty())
        s.columns = configured;
    else {
        s.columns = described.columns;
        s.version = described.version;
    }
    // The widest row decides: two known columns and rows of two and four cells add c3 and c4.
    size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.size());
    for (size_t i = s.columns.size(); i < width; ++i) {
        Column c;
        c.name = "c" + std::to_string(i + 1);
        // Absent and empty cells do not count in the choice of type. A column with "1", nothing
        // and "2.5" is a number; one with no filled cell at all stays text, which is what any is
        // for. A text column made here becomes a label.
        bool any = false, numeric = true;
        for (const Row& r : rows) {
            if (i >= r.size() || !r[i] || r[i]->empty()) continue;
            any = true;
            numeric = numeric && isNumber(*r[i]);
        }
        c.type = any && numeric ? ColumnType::Number : ColumnType::Text;
        c.label = c.type == ColumnType::Text;
        s.columns.push_back(std::move(c));
    }
    return s;
}

// The position of a collection in the configuration is its slot index for good: waiters, starts
// and callbacks refer to slots by it, so slots_ must not be reordered or shortened later.
Collector::Collector(const Config& config, std::map<std::string, ProviderLink*> links, Clock* clock,
                     bool runThread)
    : settings_(config.settings), links_(std::move(links)), clock_(clock) {
    for (const ProviderDef& p : config.providers) providerOrder_.push_back(p.name);
    int64_t now = clock_->monotonicMs();
    for (size_t i = 0; i < config.collects.size(); ++i) {
        Slot s;
        s.def = config.collects[i];
        auto it = links_.find(s.def.provider);
        // A collection whose provider has no link keeps a null link; its attempts end as failures
        // in launch.
        s.link = it == links_.end() ? nullptr : it->second;
        s.noticeId = (int)i + 1;
        // Already due, so background collections start on the first poll instead of one interval
        // later.
        s.nextBackgroundMs = now;
        slots_.push_back(std::move(s));
    }
    // Last, since the thread reads the slots at once. Without a thread, the owner has to call
    // poll() itself for timeouts, deadlines and background starts to happen.
    if (runThread) thread_ = std::thread([this] { run(); });
}

// Shuts down in a fixed order: under the lock, mark the end, disown running attempts and take out
// the waiters; then join the thread; then cancel the attempts; and last answer the waiters. Links
// and callbacks are called without mu_, as they may call back into the collector.
Collector::~Collector() {
    std::vector<uint64_t> cancel;
    std::vector<ProviderLink*> links;
    Ready ready;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (Slot& s : slots_) {
            if (s.inFlight && s.link != nullptr) {
                cancel.push_back(s.token);
                links.push_back(s.link);
            }
            s.inFlight = false;
            // A result that still arrives now belongs to an older generation and is dropped by
            // finish.
            ++s.generation;
        }
        completeWaiters(clock_->monotonicMs(), true, &ready);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (size_t i = 0; i < cancel.size(); ++i) links[i]->cancel(cancel[i]);
    for (auto& [done, snap] : ready) done(snap);
}

void Collector::setSeriesCounter(SeriesCounter counter) {
    std::lock_guard<std::mutex> lock(mu_);
    counter_ = std::move(counter);
}

// From this call on, snapshots carry a conversion for each collection, and the series counts in
// the health families come from it instead of from the counter.
void Collector::setNaming(const NamingOptions& naming) {
    std::lock_guard<std::mutex> lock(mu_);
    converting_ = true;
    naming_ = naming;
}

void Collector::setVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = version;
}

void Collector::setMoreSeries(std::function<std::vector<Family>(const std::string&)> more) {
    std::lock_guard<std::mutex> lock(mu_);
    more_ = std::move(more);
}

std::string Collector::version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

std::vector<CollectionStatus> Collector::collections() const {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = clock_->monotonicMs();
    std::vector<CollectionStatus> out;
    for (const Slot& s : slots_) {
        CollectionStatus st;
        st.name = s.def.name;
        st.provider = s.def.provider;
        st.group = s.def.group;
        st.success = s.attempted && s.success;
        st.error = !s.attempted ? "not collected yet" : s.error;
        st.lastSuccessUnix = s.lastSuccessUnix;
        // The age of the rows held, even when they are too old to be served; the health family
        // shows 0 in that case.
        st.ageSeconds = s.haveRows ? (now - s.rowsAtMs) / 1000.0 : 0;
        out.push_back(std::move(st));
    }
    return out;
}

namespace {
constexpr size_t kMaxEventKeys = 1000;
}  // namespace

// Records one event in three places: the counts for the health series, the recent events per
// group, and the subscribers. The columns are worked out before evMu_ is taken. mu_ is released
// first as well: the snapshot path takes evMu_ while holding mu_, so taking them here in the
// opposite order could deadlock.
void Collector::event(const std::string& provider, const std::string& group,
                      const std::string& kind, Row values) {
    std::vector<Column> configured;
    ProviderLink* link = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Slot& s : slots_)
            if (s.def.provider == provider && s.def.group == group && !s.def.columns.empty()) {
                configured = s.def.columns;
                break;
            }
        auto it = links_.find(provider);
        if (it != links_.end()) link = it->second;
    }
    GroupSchema described;
    // The provider is asked for its columns only if the configuration gives none. A group it has
    // not registered is looked up as version 0.
    if (link != nullptr && configured.empty()) {
        int version = 0;
        for (auto& [g, v] : link->registered())
            if (g == group) version = v;
        described = link->described(group, version);
    }
    Event e;
    e.provider = provider;
    e.group = group;
    e.kind = kind;
    e.values = std::move(values);
    // The event's values are passed as a single row, so values beyond the known columns get c<N>
    // columns typed by this one event.
    e.columns = resolveColumns(group, configured, described, {e.values}).columns;
    std::lock_guard<std::mutex> lock(evMu_);
    // Numbered, stored and sent under one lock, so that subscribers see the sequence rise without
    // gaps or swaps.
    e.sequence = ++nextSequence_;
    e.timeUnix = clock_->wallSeconds();
    auto key = std::make_tuple(provider, group, kind);
    auto count = eventCounts_.find(key);
    if (count == eventCounts_.end()) {
        // Bounds the number of series a provider can cause by inventing kinds. Once 1000 keys
        // exist, a new kind is counted as "other" under its own provider and group; emplace
        // returns that entry if it is already there. The event itself keeps its real kind.
        if (eventCounts_.size() >= kMaxEventKeys) std::get<2>(key) = "other";
        count = eventCounts_.emplace(key, EventCount()).first;
    }
    ++count->second.count;
    count->second.lastUnix = e.timeUnix;
    if (settings_.eventsKept > 0) {
        auto recent = recent_.find({provider, group});
        // Past the limit, a new provider and group pair has no recent events kept, though its
        // events are still counted and sent to the subscribers.
        if (recent == recent_.end() && recent_.size() < kMaxEventKeys)
            recent = recent_.emplace(std::make_pair(provider, group), std::deque<Event>()).first;
        if (recent != recent_.end()) {
            recent->second.push_back(e);
            while (recent->second.size() > settings_.eventsKept) recent->second.pop_front();
        }
    }
    // The sinks run with evMu_ held, so they should be quick and must not call subscribe,
    // unsubscribe, event or scrape, which would lock the same mutex again.
    for (auto& [id, sink] : sinks_) sink(e);
}

uint64_t Collector::subscribe(EventSink sink) {
    std::lock_guard<std::mutex> lock(evMu_);
    sinks_[++nextSink_] = std::move(sink);
    return nextSink_;
}

// Waits for an event that is being delivered. Once this returns, the sink is not called again, and
// what it refers to may go away.
void Collector::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(evMu_);
    sinks_.erase(id);
}

// Marks the slot as running; mu_ must be held. The call to the link is only noted in starts, for
// launch to make after the lock is released. The new generation identifies this attempt in finish.
void Collector::begin(size_t i, int64_t now, std::vector<Start>* starts) {
    Slot& s = slots_[i];
    s.inFlight = true;
    ++s.generation;
    s.startedMs = now;
    starts->push_back({i, s.generation, s.link, s.def.group, s.noticeId});
}

// Must be called without mu_: a link may answer from within collect, and finish takes the lock.
void Collector::launch(const std::vector<Start>& starts) {
    for (const Start& st : starts) {
        if (st.link == nullptr) {
            finish(st.slot, st.generation, {false, {}, "no such provider"});
            continue;
        }
        size_t slot = st.slot;
        uint64_t gen = st.generation;
        uint64_t token = st.link->collect(st.group, st.noticeId, [this, slot, gen](LinkResult r) {
            finish(slot, gen, std::move(r));
        });
        std::lock_guard<std::mutex> lock(mu_);
        // The attempt may have timed out and a newer one begun before collect returned; its token
        // must not replace the newer one's.
        if (slots_[slot].generation == gen) slots_[slot].token = token;
    }
}

// Takes in the result of one attempt, updates the slot, and answers the waiters that have nothing
// left to wait for. The callbacks run after the lock is released.
void Collector::finish(size_t i, uint64_t generation, LinkResult result) {
    Ready ready;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Slot& s = slots_[i];
        // Only the current attempt counts. If generation 5 timed out, poll has moved the slot on
        // to 6, and a late answer for 5 ends here without touching the rows or the error.
        if (!s.inFlight || s.generation != generation || stopping_) return;
        int64_t now = clock_->monotonicMs();
        s.inFlight = false;
        s.attempted = true;
        s.lastEndMs = now;
        s.durationSeconds = (now - s.startedMs) / 1000.0;
        // Counted from the start, not the end, so the run time does not add to the period: started
        // at 100000 ms with an interval of 30000, the next is due at 130000 even if this one took
        // 4000.
        if (s.def.intervalMs > 0) s.nextBackgroundMs = s.startedMs + s.def.intervalMs;
        s.success = result.ok;
        if (result.ok) {
            s.error.clear();
            // The same rows again keep their conversion.
            if (!s.haveRows || result.rows != s.rows) ++s.rowsVersion;
            s.rows = std::move(result.rows);
            s.haveRows = true;
            s.rowsAtMs = now;
            s.lastSuccessUnix = clock_->wallSeconds();
        } else {
            // The earlier rows stay in the slot after a failure, and collection() serves them
            // until they pass the maximum age.
            s.error = result.error.empty() ? "failed" : result.error;
        }
        completeWaiters(now, false, &ready);
        // A finish removes times to wake for, except a background slot's next start.
        wake = s.def.intervalMs > 0 && s.nextBackgroundMs < plannedWakeMs_;
    }
    if (wake) wake_.notify_all();
    for (auto& [done, snap] : ready) done(snap);
}

// Answers at once when there is nothing to wait for, and otherwise leaves a waiter for finish or
// poll to complete. An empty provider or group in the selection matches any. Collections with a
// background interval are served from their last rows and are neither started nor awaited here.
void Collector::scrape(const Selection& sel, int64_t deadlineMs,
                       std::function<void(std::shared_ptr<const Snapshot>)> done) {
    std::vector<Start> starts;
    std::shared_ptr<const Snapshot> now_snap;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        int64_t now = clock_->monotonicMs();
        Waiter w;
        w.deadlineMs = deadlineMs;
        w.done = std::move(done);
        w.healthOf = sel.provider;
        bool waiting = false;
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (!sel.provider.empty() && s.def.provider != sel.provider) continue;
            if (!sel.group.empty() && s.def.group != sel.group) continue;
            w.slots.push_back(i);
            if (stopping_) continue;
            // An attempt already running is shared, so two scrapes at once cause one collection.
            // After an end at 10000 ms with a minimum interval of 5000, a scrape at 12000 reuses
            // the result and one at 15000 starts anew. The first attempt is not held back.
            if (!s.inFlight && s.def.intervalMs <= 0 &&
                (!s.attempted || now - s.lastEndMs >= s.def.minIntervalMs))
                begin(i, now, &starts);
            waiting = waiting || (s.inFlight && s.def.intervalMs <= 0);
        }
        int64_t soonest = INT64_MAX;
        // With the deadline already past, the answer goes out now with the running collections
        // marked as late. The attempts begun above are still launched, and their rows serve a
        // later scrape.
        if (!waiting || now >= deadlineMs) {
            now_snap = snapshot(w.slots, w.healthOf, now, true);
        } else {
            soonest = deadlineMs;
            // Stored before launch is called, so that a link answering immediately finds the
            // waiter in finish.
            waiters_.push_back(w);
        }
        if (now_snap) done = std::move(w.done);
        // A new attempt brings a timeout that the sleeping thread does not know of yet.
        for (const Start& st : starts)
            soonest = std::min<int64_t>(soonest, now + slots_[st.slot].def.timeoutMs);
        // The thread is woken only when it would sleep past the new times.
        wake = soonest < plannedWakeMs_;
    }
    if (wake) wake_.notify_all();
    launch(starts);
    if (now_snap) done(now_snap);
}

// Moves each finished waiter, with its snapshot, to ready; mu_ must be held, and the caller runs
// the callbacks after releasing it. A waiter is finished when none of its on-demand slots is
// running, when its deadline has come, or when all is set at shutdown.
void Collector::completeWaiters(int64_t now, bool all, Ready* ready) {
    for (size_t k = 0; k < waiters_.size();) {
        Waiter& w = waiters_[k];
        bool pending = false;
        for (size_t i : w.slots)
            pending = pending || (slots_[i].inFlight && slots_[i].def.intervalMs <= 0);
        if (all || !pending || now >= w.deadlineMs) {
            ready->emplace_back(std::move(w.done), snapshot(w.slots, w.healthOf, now, true));
            // The next waiter moves into position k, so k advances only in the other branch.
            waiters_.erase(waiters_.begin() + (long)k);
        } else {
            ++k;
        }
    }
}

// One pass of the schedule: end the attempts that are over their timeout, start the background
// slots that are due, and complete waiters. What calls out is gathered under the lock and done
// after it.
void Collector::poll() {
    std::vector<Start> starts;
    std::vector<std::pair<ProviderLink*, uint64_t>> cancels;
    Ready ready;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        int64_t now = clock_->monotonicMs();
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.inFlight && now - s.startedMs >= s.def.timeoutMs) {
                if (s.link != nullptr) cancels.emplace_back(s.link, s.token);
                s.inFlight = false;
                // Disowns the attempt, so that an answer crossing with the cancel is ignored by
                // finish.
                ++s.generation;
                s.attempted = true;
                s.lastEndMs = now;
                s.durationSeconds = (now - s.startedMs) / 1000.0;
                if (s.def.intervalMs > 0) s.nextBackgroundMs = s.startedMs + s.def.intervalMs;
                s.success = false;
                s.error = "no answer within the timeout of " + secondsWord(s.def.timeoutMs);
            }
            // Checked after the timeout, so a slot can end and start again in one pass. Started at
            // 0 with an interval of 10000 ms and a timeout of 30000, it is overdue at 30000 and
            // starts again right away.
            if (!s.inFlight && s.def.intervalMs > 0 && now >= s.nextBackgroundMs)
                begin(i, now, &starts);
        }
        completeWaiters(now, false, &ready);
    }
    // Cancels come before the new starts, so the old request is withdrawn before the same group is
    // asked again.
    for (auto& [link, token] : cancels) link->cancel(token);
    launch(starts);
    for (auto& [done, snap] : ready) done(snap);
}

int64_t Collector::nextWakeMs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nextWakeLocked();
}

// The earliest of the running attempts' timeouts, the idle background slots' next starts and the
// waiters' deadlines; INT64_MAX when there is nothing to wait for. mu_ must be held.
int64_t Collector::nextWakeLocked() const {
    int64_t next = INT64_MAX;
    for (const Slot& s : slots_) {
        if (s.inFlight) next = std::min(next, s.startedMs + s.def.timeoutMs);
        if (!s.inFlight && s.def.intervalMs > 0) next = std::min(next, s.nextBackgroundMs);
    }
    for (const Waiter& w : waiters_) next = std::min(next, w.deadlineMs);
    return next;
}

// The thread's loop. poll() takes the lock itself, so it is released around the call and stopping_
// is read again afterwards.
void Collector::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        lock.unlock();
        poll();
        lock.lock();
        if (stopping_) break;
        // Under the lock, so that a scrape that came during poll() is in it, or else sees the
        // planned time and wakes the thread.
        int64_t next = nextWakeLocked();
        int64_t now = clock_->monotonicMs();
        // Something came due during poll(), so there is no sleep before the next pass.
        if (next <= now) continue;
        // At most a minute. Waking with nothing to do is harmless, since poll() compares times
        // instead of relying on why it was woken.
        long waitMs = next == INT64_MAX ? 60000 : (long)std::min<int64_t>(next - now, 60000);
        // Lets scrape and finish see how long the thread will sleep. If it plans to wake at 60000
        // and a scrape brings a deadline of 15000, it is notified; a deadline of 70000 leaves it
        // asleep.
        plannedWakeMs_ = now + waitMs;
        wake_.wait_for(lock, std::chrono::milliseconds(waitMs));
        // No time is smaller than this, so nobody sends a needless notification while the thread
        // is awake.
        plannedWakeMs_ = INT64_MIN;  // awake: the times are read again before the next wait
    }
}

// The state of one slot as it is sent; mu_ must be held. The link is queried under that lock, so
// its registered() and described() must not call back into the collector.
Collection Collector::collection(const Slot& s, int64_t now) const {
    Collection c;
    c.provider = s.def.provider;
    c.group = s.def.group;
    c.name = s.def.name;
    c.labels = s.def.labels;
    c.success = s.attempted && s.success;
    c.error = !s.attempted ? "not collected yet" : s.error;
    c.durationSeconds = s.durationSeconds;
    c.lastSuccessUnix = s.lastSuccessUnix;
    c.maxSeries = s.def.maxSeries;
    if (s.haveRows) {
        int64_t age = now - s.rowsAtMs;
        c.ageSeconds = age / 1000.0;
        // After a success the rows are served at any age. After a failure they last until the
        // maximum age: with 60000 ms, rows taken at 10000 are still served at 70000 and gone at
        // 70001.
        c.served = c.success || age <= s.def.maxAgeMs;
        if (c.served) c.rows = s.rows;
    }
    int version = 0;
    GroupSchema described;
    if (s.link != nullptr) {
        for (auto& [g, v] : s.link->registered())
            if (g == s.def.group) version = v;
        if (s.def.columns.empty()) described = s.link->described(s.def.group, version);
    }
    // Uses the rows being served, so columns made up for extra cells vanish when the rows do.
    c.schema = resolveColumns(s.def.group, s.def.columns, described, c.rows);
    if (c.schema.version == 0) c.schema.version = version;
    return c;
}

// Builds the answer for the given slots; mu_ must be held. The result has its own copies and is
// shared as const, so it can be read later without the lock.
std::shared_ptr<const Snapshot> Collector::snapshot(const std::vector<size_t>& slots,
                                                    const std::string& healthOf, int64_t now,
                                                    bool markLate) const {
    auto snap = std::make_shared<Snapshot>();
    for (size_t i : slots) {
        Collection c = collection(slots_[i], now);
        // Only the outcome is replaced, after collection() has chosen the rows, so a late
        // collection may still show rows from an earlier attempt. The duration is the time it has
        // run so far.
        if (markLate && slots_[i].inFlight && slots_[i].def.intervalMs <= 0) {
            c.success = false;
            c.error = "not done by the scrape's deadline";
            c.durationSeconds = (now - slots_[i].startedMs) / 1000.0;
        }
        if (converting_) attachConversion(slots_[i], &c);
        snap->collections.push_back(std::move(c));
    }
    // The per-collection health of this very answer, late ones included; a probe of one
    // provider gets that provider's alone.
    snap->own = this->healthOf(snap->collections, healthOf);
    return snap;
}

// Reuses the slot's conversion while the rows, whether they are served, and the columns are
// unchanged, so repeated scrapes do not convert the same data again. The served flag matters on
// its own, because rows can expire without rowsVersion moving. A replaced conversion lives on in
// the snapshots that share it.
void Collector::attachConversion(const Slot& s, Collection* c) const {
    if (!s.conversion || s.convertedRows != s.rowsVersion || s.convertedServed != c->served ||
        !sameColumns(s.convertedSchema, c->schema)) {
        s.conversion = std::make_shared<const Conversion>(convertCollection(*c, naming_));
        s.convertedRows = s.rowsVersion;
        s.convertedServed = c->served;
        s.convertedSchema = c->schema;
    }
    c->conversion = s.conversion;
}

std::vector<Family> Collector::health() const {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = clock_->monotonicMs();
    std::vector<Collection> cs;
    for (const Slot& s : slots_) {
        cs.push_back(collection(s, now));
        if (converting_) attachConversion(s, &cs.back());
    }
    return healthOf(cs, "");
}

// Builds the bridge's own families; an empty provider means all. Both callers hold mu_, which
// guards version_, counter_ and more_, so the two callbacks must not call collector methods that
// lock it.
std::vector<Family> Collector::healthOf(const std::vector<Collection>& cs,
                                        const std::string& provider) const {
    const std::string p = settings_.ns + "_bridge_";
    std::vector<Family> out;
    // At most twelve families are added through family(), counting build_info and the three for
    // series. Adding more than sixteen that way would move the vector's storage and leave the
    // references dangling.
    out.reserve(16);  // the references below must stay valid while the families are added
    auto family = [&](const std::string& name, const std::string& help, MetricType type,
                      const std::string& unit = std::string()) -> Family& {
        out.push_back({p + name, help, type, unit, {}});
        return out.back();
    };
    // A probe of one provider leaves out the series that describe the bridge as a whole.
    if (provider.empty()) {
        Family& build = family("build_info", "The version of cpci-bridge, as a label; always 1",
                               MetricType::Gauge);
        build.samples.push_back({{{"version", version_}}, 1});
    }

    Family& up =
        family("provider_up", "Whether the provider is running and registered (1) or not (0)",
               MetricType::Gauge);
    Family& restarts = family("provider_restarts",
                              "How often the provider was started again since the bridge started",
                              MetricType::Counter);
    Family& lastStart = family("provider_last_start_timestamp_seconds",
                               "When the provider was last started, as Unix time (0: never)",
                               MetricType::Gauge, "seconds");
    for (const std::string& name : providerOrder_) {
        if (!provider.empty() && name != provider) continue;
        auto it = links_.find(name);
        if (it == links_.end() || it->second == nullptr) continue;
        ProviderStatus st = it->second->status();
        Labels l = {{"provider", name}};
        up.samples.push_back({l, st.state == "registered" ? 1.0 : 0.0});
        restarts.samples.push_back({l, (double)st.restarts});
        lastStart.samples.push_back({l, st.lastStartUnix});
    }

    Family& success =
        family("collection_success",
               "Whether the collection's last attempt succeeded (1) or not (0)", MetricType::Gauge);
    Family& duration =
        family("collection_duration_seconds", "How long the collection's last attempt took",
               MetricType::Gauge, "seconds");
    Family& lastOk = family("collection_last_success_timestamp_seconds",
                            "When the collection last succeeded, as Unix time (0: never)",
                            MetricType::Gauge, "seconds");
    Family& age = family("collection_age_seconds",
                         "How old the rows served for the collection are (0: none served)",
                         MetricType::Gauge, "seconds");
    Family& rows = family("collection_rows", "Rows served for the collection", MetricType::Gauge);
    Family* series = nullptr;
    Family* dropped = nullptr;
    Family* badValues = nullptr;
    // With neither a conversion nor a counter the numbers are unknown, so the three families are
    // omitted instead of showing 0.
    const bool counting = converting_ || counter_;
    if (counting) {
        series =
            &family("collection_series", "Series served for the collection", MetricType::Gauge);
        dropped = &family("collection_dropped_rows",
                          "Rows of the collection's last answer left out (same labels as "
                          "another row, or over max_series)",
                          MetricType::Gauge);
        badValues = &family("collection_dropped_values",
                            "Values of the collection's last answer left out (not a number)",
                            MetricType::Gauge);
    }
    for (const Collection& c : cs) {
        Labels l = {{"collection", c.name}, {"provider", c.provider}, {"group", c.group}};
        success.samples.push_back({l, c.success ? 1.0 : 0.0});
        duration.samples.push_back({l, c.durationSeconds});
        lastOk.samples.push_back({l, c.lastSuccessUnix});
        age.samples.push_back({l, c.served ? c.ageSeconds : 0});
        rows.samples.push_back({l, (double)c.rows.size()});
        if (counting) {
            SeriesCount n;
            // The conversion's own figures are preferred, as they describe exactly what this
            // answer contains.
            if (c.conversion) {
                const ConversionStats& st = c.conversion->stats;
                n = {st.series, st.droppedRows(), st.badValues};
            } else if (counter_) {
                n = counter_(c);
            }
            series->samples.push_back({l, (double)n.series});
            dropped->samples.push_back({l, (double)n.droppedRows});
            badValues->samples.push_back({l, (double)n.droppedValues});
        }
    }
    {
        // Events are counted, never series of their own.
        Family events{p + "events",
                      "Events the provider sent, per group and kind",
                      MetricType::Counter,
                      "",
                      {}};
        Family last{p + "last_event_timestamp_seconds",
                    "When the provider's last event of the group and kind came, as Unix time",
                    MetricType::Gauge,
                    "seconds",
                    {}};
        // Taken while mu_ is held, which fixes the order of the two locks: mu_ first, then evMu_.
        std::lock_guard<std::mutex> lock(evMu_);
        for (const auto& [key, n] : eventCounts_) {
            if (!provider.empty() && std::get<0>(key) != provider) continue;
            Labels l = {{"provider", std::get<0>(key)},
                        {"group", std::get<1>(key)},
                        {"kind", std::get<2>(key)}};
            events.samples.push_back({l, (double)n.count});
            last.samples.push_back({l, n.lastUnix});
        }
        if (!events.samples.empty()) {  // no event yet: no families to show
            // Moving these in may reallocate the vector; the references and pointers taken above
            // are no longer used by now.
            out.push_back(std::move(events));
            out.push_back(std::move(last));
        }
    }
    // The extra families get the name prefix, so that they can follow the same naming as the ones
    // here.
    if (provider.empty() && more_)
        for (Family& f : more_(p)) out.push_back(std::move(f));
    return out;
}

// In the order of the configuration, leaving out providers without a link. mu_ is not needed, as
// the order and the links are fixed by the constructor.
std::vector<ProviderStatus> Collector::providers() const {
    std::vector<ProviderStatus> out;
    for (const std::string& name : providerOrder_) {
        auto it = links_.find(name);
        if (it == links_.end() || it->second == nullptr) continue;
        out.push_back(it->second->status());
        std::lock_guard<std::mutex> lock(evMu_);
        // The events are joined group by group, so the sequence numbers rise within a group but
        // not across the whole list.
        for (const auto& [key, events] : recent_)
            if (key.first == name)
                out.back().recentEvents.insert(out.back().recentEvents.end(), events.begin(),
                                               events.end());
    }
    return out;
}

// An empty group asks about the provider alone. This goes by the configured collections, so a
// provider without a collection is not known here.
bool Collector::knows(const std::string& provider, const std::string& group) const {
    for (const Slot& s : slots_)
        if (s.def.provider == provider && (group.empty() || s.def.group == group)) return true;
    return false;
}

bool Collector::ready() const {
    for (const std::string& name : providerOrder_) {
        auto it = links_.find(name);
        if (it == links_.end() || it->second == nullptr) continue;
        ProviderStatus st = it->second->status();
        // Only a first start holds readiness back. A provider that is starting again after a
        // failure does not, so one that keeps crashing cannot keep the bridge unready.
        if (st.state == "starting" && st.restarts == 0) return false;
    }
    return true;
}

// A collection not yet attempted counts as not succeeded; with no collections at all the answer is
// true.
bool Collector::allSucceeded() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Slot& s : slots_)
        if (!s.attempted || !s.success) return false;
    return true;
}

}  // namespace bridge
