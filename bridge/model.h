/*
 * model.h: what the bridge collects and what it serves, as plain values. The collecting side
 * (providers, collections, health: bridge core) fills these; the serving side (the exposition
 * writers and the HTTP layer) only reads them. One scrape renders one Snapshot, made fresh for
 * it: a series whose row is gone is simply not in it.
 *
 * Threads: the records are values; a Snapshot handed to a writer is not shared with the
 * collector any more (it is a copy or a shared_ptr to an immutable one).
 */
#ifndef CPCI_BRIDGE_MODEL_H_
#define CPCI_BRIDGE_MODEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

enum class ColumnType { Text, Integer, Number };

// One column of a group, from the configuration, the provider's schema, or positional (c1...).
struct Column {
    std::string name;  // as configured or described; made a valid metric name by the writer
    ColumnType type = ColumnType::Text;
    std::string help;      // optional
    std::string unit;      // optional base unit ("seconds", "bytes", ...), suffixed by the writer
    bool label = false;    // text column used as a label (default for every text column)
    bool counter = false;  // numeric column exposed as a counter (name gets _total)
};

struct GroupSchema {
    std::string group;
    int version = 0;  // 0: any
    std::vector<Column> columns;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// A row as the provider sent it: one value per column, nullopt where the provider sent none.
using Row = std::vector<std::optional<std::string>>;

struct Conversion;  // families.h

// The result of one collection (a [[collect]] entry), as served now.
struct Collection {
    std::string provider;
    std::string group;
    std::string name;  // the collect's own name, unique in the configuration
    Labels labels;     // the collect's configured labels, added to every series
    GroupSchema schema;
    std::vector<Row> rows;       // the last good rows while they may be served, else empty
    bool success = false;        // the last attempt succeeded
    std::string error;           // why the last attempt failed (empty on success)
    double durationSeconds = 0;  // of the last attempt
    double lastSuccessUnix = 0;  // wall time of the last success, 0: never
    double ageSeconds = 0;       // age of the rows served
    bool served = false;         // rows are within max_age and are exposed
    int64_t maxSeries = 0;       // cap on series from this collection, 0: the default
    // The rows as families when the collector converted them already (for the health series),
    // shared with the writer so that a scrape converts them once; null: the writer converts.
    std::shared_ptr<const Conversion> conversion;
};

// One sample of the bridge's own series (health, build info).
struct Sample {
    Labels labels;
    double value = 0;
};

enum class MetricType { Gauge, Counter, Info };

struct Family {
    std::string name;  // full name, already valid; a Counter's name without _total, an
                       // Info's without _info
    std::string help;
    MetricType type = MetricType::Gauge;
    std::string unit;  // optional
    std::vector<Sample> samples;
};

// What one scrape renders.
struct Snapshot {
    std::vector<Collection> collections;
    std::vector<Family> own;  // the bridge's own series, rendered after the collections'
};

// One event a provider pushed (an event group's row), as the event stream carries it. Events are
// never series: they reach clients of GET /api/v1/events only.
struct Event {
    uint64_t sequence = 0;  // increasing over the bridge's life, for readers that resume
    double timeUnix = 0;    // when the bridge received it
    std::string provider;
    std::string group;
    std::string kind;  // what the provider calls this event (a source's name), may be empty
    std::vector<Column> columns;  // names and types of the values, as for the group's rows
    Row values;                   // one value per column
};

// A provider as /api/v1/providers shows it.
struct ProviderStatus {
    std::string name;
    std::string state;  // "starting", "registered", "backoff", "stopped", ...
    std::vector<std::pair<std::string, int>> groups;  // registered group and version
    int64_t restarts = 0;
    double lastStartUnix = 0;
    std::string lastError;
    double nextStartInSeconds = 0;    // while backing off
    std::vector<Event> recentEvents;  // the last events of each group, oldest first
};

// Which collections a scrape asks for: every one, or one provider's (and group's).
struct Selection {
    std::string provider;  // empty: all
    std::string group;     // empty: all of the provider's
};

// Receives events as they arrive, from any thread the collecting side uses, possibly from
// several at once. Must not block: the serving side only copies the event into its own bounded
// buffers.
using EventSink = std::function<void(const Event&)>;

// What the landing page shows of a collection; the rest of its record is in ProviderStatus.
struct CollectionStatus {
    std::string name;  // the collect's own name
    std::string provider;
    std::string group;
    bool success = false;        // the last attempt succeeded
    std::string error;           // why the last attempt failed
    double lastSuccessUnix = 0;  // 0: never
    double ageSeconds = 0;       // age of the rows served
};

// The result of Backend::reload(): whether the new configuration is in, and what to say.
struct ReloadResult {
    bool ok = false;
    std::string message;  // the error when !ok (a file:line:column: text), else a summary
};

// The seam between serving and collecting. The HTTP layer holds one; the tests give it a fake.
class Backend {
  public:
    virtual ~Backend() = default;
    // Starts or joins the collections `sel` needs and calls `done` exactly once, from any
    // thread, with what is ready at `deadlineMs` (procutil::monotonicMs() time base): late
    // collections are marked failed in it. Never blocks the caller.
    virtual void scrape(const Selection& sel, int64_t deadlineMs,
                        std::function<void(std::shared_ptr<const Snapshot>)> done) = 0;
    virtual std::vector<ProviderStatus> providers() const = 0;
    // Whether `provider` (and `group`, when not empty) is configured. Cannot fail.
    virtual bool knows(const std::string& provider, const std::string& group) const = 0;
    // Whether the bridge serves what it is configured for yet (/-/ready); by default always.
    virtual bool ready() const { return true; }

    // Events: `sink` receives every event from now on until unsubscribe(id) returns, after which
    // it is not running and never called again. Returns an id > 0, or 0 when this backend has
    // no events (the default). The serving side subscribes once and fans out to its clients.
    virtual uint64_t subscribe(EventSink sink) {
        (void)sink;
        return 0;
    }
    virtual void unsubscribe(uint64_t id) { (void)id; }

    // Reads the configuration again and swaps it in whole, or keeps the last good one and says
    // why (POST /-/reload). Called on a thread of its own, never on a polling thread; may take
    // as long as stopping changed providers takes. By default: not supported.
    virtual ReloadResult reload() { return ReloadResult{false, "reload is not supported"}; }

    // Each collection's state for the landing page; by default none.
    virtual std::vector<CollectionStatus> collections() const { return {}; }

    // The program's name and version for the landing page.
    virtual std::string name() const { return "cpci-bridge"; }
    virtual std::string version() const { return ""; }
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_MODEL_H_
