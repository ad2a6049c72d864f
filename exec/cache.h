/*
 * cache.h: the results of one table, kept per set of filter items, and the decision what a
 * request gets: a fresh result, a seat beside a run under way, or a run of its own.
 *
 * Rules: within `ttl` of a good run an answer is that run's result. A run that fails or gives no
 * row never replaces the last good result; while refreshes fail the last good result is served
 * until it is `max_age` old. Requests for a key whose run is under way wait for that run
 * (their ids are kept here) instead of starting another. At most `maxKeys` sets of filter items
 * are kept; when another is needed, the one whose last request is oldest goes (a request served
 * from the cache counts as much as one that ran). A reset (a reload that changed the definition)
 * starts a new generation: a run begun before it answers its own requests but is never kept.
 *
 * Not thread-safe: the owner holds its lock around every call. Times are monotonic
 * milliseconds given by the caller, so that the rules can be tested without waiting.
 */
#ifndef CPCI_EXEC_CACHE_H_
#define CPCI_EXEC_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats.h"
#include "runner.h"

namespace cpci_exec {

// The rows of one run: one part, or several when a long output was handed over while it was
// read (runTable's sink). A deque, so that a part keeps its place while later ones are added.
struct TableResult {
    std::deque<ParsedTable> parts;

    TableResult() = default;
    TableResult(const TableResult&) = default;
    TableResult& operator=(const TableResult&) = default;
    // Hands the storage of its parts to recyclePart, for the parts of later runs.
    ~TableResult();

    std::size_t rows() const;
    std::size_t dropped() const;
};

using TablePtr = std::shared_ptr<const TableResult>;

// What every request of one run gets.
struct CacheAnswer {
    TablePtr table;      // the rows to send; null when `error` is sent instead
    int error = 0;       // an AnswerError when table is null
    bool stale = false;  // the rows are an older good result
};

// The key of a set of filter items: independent of their order.
std::string cacheKey(const FilterItems& filter);

class SourceCache {
  public:
    enum class Decision { Fresh, Join, Run };

    // `maxKeys` bounds the sets of filter items kept; the least recently used one goes first.
    SourceCache(long ttlMs, long maxAgeMs, std::size_t maxKeys = 256);

    // For a request of `key` at `now`: Fresh (*hit holds the result; only when ttl > 0), Join
    // (a run is under way: the caller adds itself with join), or Run (the caller must run the
    // command and call complete; the key counts as running from now on). Cannot fail.
    Decision decide(const std::string& key, int64_t now, TablePtr* hit);

    // What decide would say, without starting a run: a Run answer leaves the key as it was, for
    // a caller that may have to wait before it runs (then begin). A request of a key that is
    // kept counts as its use, whatever the answer. Cannot fail.
    Decision look(const std::string& key, int64_t now, TablePtr* hit);

    // Marks a run of `key` under way from `now` (after look said Run). Cannot fail.
    void begin(const std::string& key, int64_t now);

    // Whether `key` is Fresh at `now`, without changing anything; *hit as for decide.
    bool fresh(const std::string& key, int64_t now, TablePtr* hit) const;

    // Whether a run of `key` is under way.
    bool running(const std::string& key) const;

    // Adds request id `id` to the run of `key` under way. Cannot fail.
    void join(const std::string& key, const std::string& id);

    // Ends the run of `key`: keeps `result` when `error` is 0 and it has rows, and returns what
    // the run's requests get. The ids that joined the run are moved into *joined.
    CacheAnswer complete(const std::string& key, int64_t now, TablePtr result, int error,
                         std::vector<std::string>* joined);

    // The last good result of `key` and its time; null when none, and when neither ttl nor
    // max_age is set (such a result could serve no later request, so it is not kept).
    TablePtr lastGood(const std::string& key, int64_t* at) const;

    std::size_t keys() const { return entries_.size(); }

    // Sets of filter items forgotten to stay within maxKeys, since the start.
    uint64_t evictions() const { return evictions_; }

    // When the newest good result of any key was made; 0 when there is none.
    int64_t newestGoodAt() const;

    // Takes new rules and forgets every result made under the old definition. Runs under way
    // stay, with the requests that wait for them, but what they make is not kept. Cannot fail.
    void reset(long ttlMs, long maxAgeMs, std::size_t maxKeys);

  private:
    struct Entry {
        TablePtr good;                    // the last good result, or null
        int64_t goodAt = 0;               // when it was made
        bool madeGood = false;            // a good run ended (good is null without ttl and max_age)
        uint64_t usedAt = 0;              // the use count at its last request, for the eviction
        bool running = false;             // a run for this key is under way
        uint64_t runGeneration = 0;       // the generation the run under way began in
        std::vector<std::string> joined;  // ids waiting for that run
    };
    void evictIfFull();

    long ttlMs_;
    long maxAgeMs_;
    std::size_t maxKeys_;
    uint64_t generation_ = 0;  // counts the resets
    uint64_t evictions_ = 0;
    uint64_t uses_ = 0;  // counts look and begin: an order of use that two calls in one ms keep
    std::map<std::string, Entry> entries_;
};

}  // namespace cpci_exec

#endif  // CPCI_EXEC_CACHE_H_
