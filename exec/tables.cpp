// The worker pool, the scheduling of runs under the limits, and the answers.
#include "tables.h"

#include <time.h>

#include <algorithm>

#include "cpci.h"
#include "run_command.h"
#include "tasks.h"
#include "trace.h"

namespace cpci_exec {
namespace {

// A cached result up to this many rows is sent by the request loop itself: cheaper than a hand
// over to a worker, and too short to delay the next request.
const std::size_t kInlineRows = 1000;

// Traces why rows were dropped, with the source's name.
void traceDropped(const TableDef& def, const TableResult& t) {
    std::size_t dropped = t.dropped();
    if (dropped == 0) return;
    traceError("source %s: %zu line(s) of the output gave no row", def.name.c_str(), dropped);
    std::size_t shown = 0;
    for (const ParsedTable& part : t.parts) {
        for (const std::string& note : part.dropNotes) {
            if (shown >= kMaxDropNotes) break;
            traceError("source %s: dropped %s", def.name.c_str(), note.c_str());
            ++shown;
        }
    }
    std::string more = moreDropped(dropped, shown);
    if (!more.empty()) traceError("source %s: %s", def.name.c_str(), more.c_str());
}

// Adds the rows of `table` to the answer of `id` on this thread, a block of rows per call.
// Returns the cp_* result.
int setRows(const ParsedTable& table, const char* id) {
    const std::size_t kBlockRows = 4096;
    if (table.columns == 0 || table.rows() == 0) return CP_OK;
    std::vector<const char*> values;
    std::size_t rows = table.rows();
    for (std::size_t first = 0; first < rows; first += kBlockRows) {
        std::size_t count = std::min(kBlockRows, rows - first);
        values.resize(count * table.columns);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = table.value(first * table.columns + i);
        int rc = cp_SetAttributeRows(values.data(), (int)table.columns, (int)count, id);
        if (rc != CP_OK) return rc;
    }
    return CP_OK;
}

int sendResult(const TableResult& result, const std::string& id) {
    for (const ParsedTable& part : result.parts) {
        int rc = setRows(part, id.c_str());
        if (rc != CP_OK) return rc;
    }
    return cp_SendData(id.c_str());
}

void answer(const CacheAnswer& a, const std::string& id) {
    if (a.table)
        sendResult(*a.table, id);
    else
        cp_SendError(a.error, id.c_str());
}

// The answer of a run whose output is long, built while the output is still being read: a
// thread of its own adds each part's rows as the run hands it over and sends the answer at the
// end, since the rows and the send of one answer must come from one thread. Reading and
// parsing then overlap with building the answer instead of coming before it. The thread starts
// with the first part, so that a short output costs nothing.
class StreamedAnswer : public PartSink {
  public:
    explicit StreamedAnswer(std::string id) : id_(std::move(id)) {}
    ~StreamedAnswer() override { finish(kErrStopping); }

    bool open() override {
        if (started_) return true;
        try {
            thread_ = std::thread([this] { build(); });
        } catch (...) {
            return false;  // no thread: the run keeps every row and is answered as usual
        }
        started_ = true;
        return true;
    }

    void take(ParsedTable part) override {
        std::lock_guard<std::mutex> lock(mutex_);
        parts_.push_back(std::move(part));
        ready_.notify_one();
    }

    bool started() const { return started_; }

    // Hands over the rows after the last part, then ends the answer: the rows when `error` is 0,
    // else that error code. Returns when the answer has gone; idempotent.
    void finish(int error, ParsedTable tail = ParsedTable()) {
        if (!started_ || !thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            parts_.push_back(std::move(tail));
            error_ = error;
            ended_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    // The parts, once the answer has gone.
    std::deque<ParsedTable> takeParts() { return std::move(parts_); }

  private:
    void build() {
        std::size_t next = 0;
        int rc = CP_OK;
        for (;;) {
            const ParsedTable* part = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return next < parts_.size() || ended_; });
                if (next < parts_.size())
                    part = &parts_[next++];  // stays in place: later parts go behind it
                else
                    break;
            }
            if (rc == CP_OK) rc = setRows(*part, id_.c_str());
        }
        if (error_ != 0)
            cp_SendError(error_, id_.c_str());
        else if (rc == CP_OK)
            cp_SendData(id_.c_str());
    }

    std::string id_;
    std::thread thread_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ParsedTable> parts_;  // guarded by mutex_; never moved while the thread reads
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int sendTable(const ParsedTable* table, const std::string& id) {
    if (table != nullptr) {
        int rc = setRows(*table, id.c_str());
        if (rc != CP_OK) return rc;
    }
    return cp_SendData(id.c_str());
}

Engine::Engine(const Config& config) : config_(config) {
    for (const TableDef& d : config_.tables) sources_.emplace_back(new Source(d));
    for (const TaskDef& t : config_.tasks) tasks_.push_back(std::make_shared<TaskDef>(t));
}

Engine::~Engine() {
    stop();
}

void Engine::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < config_.settings.workers; ++i) addWorker();
}

// Under the lock. False when no thread could be started (traced).
bool Engine::addWorker() {
    try {
        workers_.emplace_back([this] { workerLoop(); });
        return true;
    } catch (...) {
        traceError("could not start worker thread %zu", workers_.size() + 1);
        return false;
    }
}

void Engine::collect(Source* source, const std::string& id,
                     std::shared_ptr<const FilterSet> filter) {
    Job job;
    job.source = source;
    job.id = id;
    job.key = filter->key;
    job.filter = std::move(filter);
    TablePtr hit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SourceCache::Decision d = source->cache.look(job.key, monotonicMs(), &hit);
        if (d == SourceCache::Decision::Fresh && hit->rows() <= kInlineRows) {
            ++source->stats.cacheHits;
            ++source->stats.answers;
        } else if (d == SourceCache::Decision::Join) {
            source->cache.join(job.key, id);  // the run under way answers it too
            return;
        } else {
            hit.reset();
            queue_.push_back(std::move(job));
        }
    }
    if (hit)
        sendResult(*hit, id);
    else
        changed_.notify_one();
}

void Engine::task(const std::string& id, const std::string& command, const std::string& user) {
    std::vector<std::string> words = splitWords(command);
    std::shared_ptr<const TaskDef> def;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& t : tasks_) {
            if (!words.empty() && t->name == words[0]) def = t;
        }
    }
    if (def == nullptr) {
        traceError("task \"%s\": no such task", words.empty() ? "" : words[0].c_str());
        cp_SendTaskRC(kTaskUnknown, id.c_str());
        return;
    }
    Job job;
    job.task = def;
    job.id = id;
    job.words = std::move(words);
    job.user = user;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    changed_.notify_one();
}

// Under the lock: the first queued job that can go now. Requests that join a run under way leave
// the queue without a worker. *mustRun tells a run from an answer out of the cache.
bool Engine::takeJob(Job* job, bool* mustRun) {
    int64_t now = monotonicMs();
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->task != nullptr) {
            if (running_ >= config_.settings.maxRunning) {
                ++it;
                continue;
            }
            ++running_;
            *mustRun = true;
        } else {
            Source* s = it->source;
            SourceCache::Decision d = s->cache.look(it->key, now, &it->hit);
            if (d == SourceCache::Decision::Fresh) {
                *mustRun = false;
            } else if (d == SourceCache::Decision::Join) {
                s->cache.join(it->key, it->id);  // no worker needed: the run answers it
                it = queue_.erase(it);
                continue;
            } else if (s->running >= s->def.maxRunning || running_ >= config_.settings.maxRunning) {
                ++it;  // waits in the queue, holding no worker
                continue;
            } else {
                uint64_t evicted = s->cache.evictions();
                s->cache.begin(it->key, now);
                if (evicted == 0 && s->cache.evictions() > 0) {
                    traceError(
                        "source %s: the cache holds the results of %zu sets of filter items "
                        "(max_filter_sets); the least recently used are forgotten from now on",
                        s->def.name.c_str(), s->def.maxFilterSets);
                }
                *mustRun = true;
                ++s->running;
                ++running_;
            }
        }
        *job = std::move(*it);
        queue_.erase(it);
        return true;
    }
    return false;
}

void Engine::workerLoop() {
    for (;;) {
        Job job;
        bool mustRun = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            changed_.wait(lock, [&] { return stopping_ || takeJob(&job, &mustRun); });
            --idle_;
            if (stopping_) return;
            // A command may run for long: while the limits let more commands start, one thread
            // stays free for them and for the answers from the cache, so that the runs under way
            // never make another table's request wait for a thread.
            std::size_t most =
                (std::size_t)std::max(config_.settings.workers, config_.settings.maxRunning + 1);
            if (mustRun && idle_ == 0 && workers_.size() < most) addWorker();
        }
        if (job.task != nullptr) {
            runTask(job);
        } else if (!mustRun) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++job.source->stats.cacheHits;
                ++job.source->stats.answers;
            }
            sendResult(*job.hit, job.id);
        } else {
            runCollect(job);
        }
    }
}

void Engine::runCollect(Job& job) {
    Source* s = job.source;
    TableDef def;  // a reload may change the source's definition meanwhile
    {
        std::lock_guard<std::mutex> lock(mutex_);
        def = s->def;
    }
    if (traceDetailOn()) traceDetail("source %s: running its command", def.name.c_str());
    // A long output is answered while it is read, unless a failed run could have to be
    // answered with an older result instead (max_age): rows once set cannot be taken back.
    StreamedAnswer stream(job.id);
    TableRun run =
        runTable(def, job.filter->items, def.maxAgeMs == 0 ? &stream : nullptr, &commands_);
    if (run.error != 0) traceError("source %s: %s", def.name.c_str(), run.reason.c_str());
    auto result = std::make_shared<TableResult>();
    if (stream.started()) {
        stream.finish(run.error, std::move(run.table));
        result->parts = stream.takeParts();
    } else {
        result->parts.push_back(std::move(run.table));
    }
    traceDropped(def, *result);
    std::vector<std::string> joined;
    CacheAnswer a;
    bool wakeQueued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        a = s->cache.complete(job.key, monotonicMs(), result, run.error, &joined);
        SourceStats& st = s->stats;
        ++st.runs;
        st.rowsDropped += result->dropped();
        st.lastRunAt = monotonicMs();
        st.lastRunWall = time(nullptr);
        st.lastExit = procutil::describe(run.run);
        st.lastDurationMs = run.run.elapsedMs;
        st.lastError = run.error;
        st.answers += 1 + joined.size();
        if (run.error != 0) {
            ++st.failures;
            st.lastReason = run.reason;
        } else {
            st.lastGoodRows = result->rows();
        }
        --s->running;
        --running_;
        // Only a queued request can take the slot this run frees: with none, the idle workers
        // are left asleep rather than woken ahead of this answer.
        wakeQueued = !queue_.empty();
    }
    if (wakeQueued) changed_.notify_all();
    if (a.stale) traceError("source %s: serving the last good result instead", def.name.c_str());
    if (!stream.started()) answer(a, job.id);
    for (const std::string& id : joined) answer(a, id);
}

void Engine::runTask(Job& job) {
    TaskRun run = cpci_exec::runTask(*job.task, job.words, job.user, &commands_);
    bool wakeQueued = false;
    if (!run.reason.empty()) traceError("task %s: %s", job.task->name.c_str(), run.reason.c_str());
    if (run.linesTooLong > 0)
        traceError("task %s: %zu output line(s) longer than max_line (%zu bytes) left out",
                   job.task->name.c_str(), run.linesTooLong, job.task->command.maxLine);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        TaskStats& st = taskStats_[job.task->name];
        ++st.runs;
        if (run.rc != 0 || !run.reason.empty()) ++st.failures;
        st.lastRunWall = time(nullptr);
        st.lastDurationMs = run.run.elapsedMs;
        st.lastRc = run.rc;
        if (!run.reason.empty() || run.rc != 0)
            st.lastReason =
                !run.reason.empty() ? run.reason : "exited with status " + std::to_string(run.rc);
        wakeQueued = !queue_.empty();
    }
    if (wakeQueued) changed_.notify_all();
    sendTaskResult(run, job.id);
}

std::vector<std::pair<std::string, TaskStats>> Engine::taskStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, TaskStats>> out;
    for (const auto& t : tasks_) out.emplace_back(t->name, taskStats_[t->name]);
    return out;
}

std::size_t Engine::reload(const Config& config) {
    std::size_t changed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const TableDef& d : config.tables) {
            for (const auto& s : sources_) {
                if (s->def.group != d.group || sameDefinition(s->def, d)) continue;
                s->def = d;
                s->cache.reset(d.ttlMs, d.maxAgeMs, d.maxFilterSets);
                ++changed;
            }
        }
        tasks_.clear();
        for (const TaskDef& t : config.tasks) tasks_.push_back(std::make_shared<TaskDef>(t));
        config_.settings.maxRunning = config.settings.maxRunning;
    }
    changed_.notify_all();  // a higher max_running may let queued requests go
    return changed;
}

void Engine::beginStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    commands_.stop();
    changed_.notify_all();
}

void Engine::stop() {
    std::lock_guard<std::mutex> once(stopMutex_);
    beginStop();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);  // no worker adds another once stopping_ is set
    }
    for (std::thread& t : workers) {
        if (t.joinable()) t.join();
    }
}

SourceStats Engine::stats(const Source* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    return source->stats;
}

}  // namespace cpci_exec
