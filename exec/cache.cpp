// The per-table cache and the coalescing of runs.
#include "cache.h"

#include <algorithm>

namespace cpci_exec {

// For a shared result this runs when the last TablePtr lets go, so the storage is not reused while
// a reader still holds the rows.
TableResult::~TableResult() {
    for (ParsedTable& p : parts) recyclePart(std::move(p));
}

std::size_t TableResult::rows() const {
    std::size_t n = 0;
    for (const ParsedTable& p : parts) n += p.rows();
    return n;
}

std::size_t TableResult::dropped() const {
    std::size_t n = 0;
    for (const ParsedTable& p : parts) n += p.dropped;
    return n;
}

std::string cacheKey(const FilterItems& filter) {
    FilterItems sorted = filter;
    std::sort(sorted.begin(), sorted.end());
    // A zero byte ends both name and value, so the items (a, bc) and (ab, c) give different keys.
    std::string key;
    for (const auto& [name, value] : sorted) {
        key += name;
        key += '\0';
        key += value;
        key += '\0';
    }
    return key;
}

SourceCache::SourceCache(long ttlMs, long maxAgeMs, std::size_t maxKeys)
    : ttlMs_(ttlMs), maxAgeMs_(maxAgeMs), maxKeys_(std::max<std::size_t>(1, maxKeys)) {}

bool SourceCache::fresh(const std::string& key, int64_t now, TablePtr* hit) const {
    auto it = entries_.find(key);
    if (ttlMs_ <= 0 || it == entries_.end() || !it->second.good) return false;
    // The bound is exclusive: with a ttl of 5000 and a result made at 1000, 5999 is still fresh
    // and 6000 is not.
    if (now - it->second.goodAt >= ttlMs_) return false;
    *hit = it->second.good;
    return true;
}

SourceCache::Decision SourceCache::look(const std::string& key, int64_t now, TablePtr* hit) {
    auto it = entries_.find(key);
    // A key that is not kept gets no entry here; begin makes it when a run starts.
    if (it != entries_.end()) it->second.usedAt = ++uses_;
    if (fresh(key, now, hit)) return Decision::Fresh;
    return it != entries_.end() && it->second.running ? Decision::Join : Decision::Run;
}

void SourceCache::begin(const std::string& key, int64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Evicting comes before the insertion, so the new entry cannot be the victim.
        evictIfFull();
        it = entries_.emplace(key, Entry()).first;
    }
    it->second.usedAt = ++uses_;
    it->second.running = true;
    // complete compares this with the current generation to tell whether a reset came in between.
    it->second.runGeneration = generation_;
}

SourceCache::Decision SourceCache::decide(const std::string& key, int64_t now, TablePtr* hit) {
    Decision d = look(key, now, hit);
    if (d == Decision::Run) begin(key, now);
    return d;
}

bool SourceCache::running(const std::string& key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.running;
}

void SourceCache::join(const std::string& key, const std::string& id) {
    entries_[key].joined.push_back(id);
}

CacheAnswer SourceCache::complete(const std::string& key, int64_t now, TablePtr result, int error,
                                  std::vector<std::string>* joined) {
    Entry& e = entries_[key];
    e.running = false;
    // The swap puts whatever the caller left in *joined into the entry, hence the clear before the
    // next run collects ids.
    joined->swap(e.joined);
    e.joined.clear();
    // A run without error but without rows is not good and falls through to the last good result
    // below.
    bool good = error == 0 && result && result->rows() > 0;
    if (e.runGeneration != generation_) {
        // Made by the definition before a reload: its own requests get it, nobody later does.
        if (error == 0) return {result, 0, false};
        return {nullptr, error, false};
    }
    if (good) {
        // With neither ttl nor max_age no later request can be served this result: it is not
        // kept, so that the memory of a long output is free again for the next run instead of
        // living until that run has replaced it.
        e.good = ttlMs_ > 0 || maxAgeMs_ > 0 ? result : nullptr;
        // Noted even when the result itself is not kept, since newestGoodAt reads the time.
        e.goodAt = now;
        e.madeGood = true;
        return {result, 0, false};
    }
    // This bound is inclusive, unlike the ttl's: with a max_age of 60000 a result made at 1000 is
    // served up to 61000.
    bool servable = e.good && maxAgeMs_ > 0 && now - e.goodAt <= maxAgeMs_;
    if (servable) return {e.good, 0, true};
    if (error == 0) return {result, 0, false};  // an empty table, and nothing better to serve
    return {nullptr, error, false};
}

TablePtr SourceCache::lastGood(const std::string& key, int64_t* at) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.good) return nullptr;
    *at = it->second.goodAt;
    return it->second.good;
}

int64_t SourceCache::newestGoodAt() const {
    int64_t newest = 0;
    for (const auto& [key, e] : entries_) {
        if (e.madeGood) newest = std::max(newest, e.goodAt);
    }
    return newest;
}

void SourceCache::reset(long ttlMs, long maxAgeMs, std::size_t maxKeys) {
    ttlMs_ = ttlMs;
    maxAgeMs_ = maxAgeMs;
    maxKeys_ = std::max<std::size_t>(1, maxKeys);
    ++generation_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry with a run under way holds the ids that complete hands out, so it must stay.
        if (it->second.running) {
            it->second.good.reset();
            it->second.madeGood = false;
            ++it;
        } else {
            it = entries_.erase(it);
        }
    }
}

void SourceCache::evictIfFull() {
    // The >= leaves room for the one entry begin is about to add. The loop may take out several:
    // running entries outlive a reset that lowers maxKeys_ and can exceed the new bound until they
    // end.
    while (entries_.size() >= maxKeys_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.running) continue;
            if (victim == entries_.end() || it->second.usedAt < victim->second.usedAt) victim = it;
        }
        if (victim == entries_.end()) return;  // all running: the bound waits for a run to end
        entries_.erase(victim);
        ++evictions_;
    }
}

}  // namespace cpci_exec
