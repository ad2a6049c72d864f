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

// A provider as /api/v1/providers shows it.
struct ProviderStatus {
    std::string name;
    std::string state;  // "starting", "registered", "backoff", "stopped", ...
    std::vector<std::pair<std::string, int>> groups;  // registered group and version
    int64_t restarts = 0;
    double lastStartUnix = 0;
    std::string lastError;
    double nextStartInSeconds = 0;  // while backing off
};

// Which collections a scrape asks for: every one, or one provider's (and group's).
struct Selection {
    std::string provider;  // empty: all
    std::string group;     // empty: all of the provider's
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
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_MODEL_H_
