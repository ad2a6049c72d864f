/*
 * tables.h: the source registry and the workers that answer requests.
 *
 * One Source per configured table: its definition, its cache, the runs under way and its
 * counters (what a health view reads). Requests are queued and taken by a pool of worker
 * threads; a request whose run cannot start yet (its table's max_running or the global
 * max_running is reached) stays queued without holding a worker, and a request whose result
 * is being made joins that run, so a slow table never takes the workers of another.
 *
 * Threads: the request loop (one thread) calls collect, task and stop; the workers answer. A
 * run whose output is long (kPartRows rows and more) and whose table has no max_age is answered
 * while it is read: its worker reads and parses, and a thread started for that run builds and
 * sends the answer from the parts it is handed. The registry's state is guarded by one lock,
 * never held while a command runs or an answer is written.
 */
#ifndef CPCI_EXEC_TABLES_H_
#define CPCI_EXEC_TABLES_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "filters.h"
#include "runner.h"

namespace cpci_exec {

// What a health view shows of a source. Guarded by the registry's lock.
struct SourceStats {
    uint64_t runs = 0;
    uint64_t failures = 0;
    uint64_t rowsDropped = 0;
    uint64_t answers = 0;
    uint64_t cacheHits = 0;
    int64_t lastRunAt = 0;    // monotonic ms, 0 before the first run
    int64_t lastRunWall = 0;  // seconds since the epoch, the same moment
    std::string lastExit;     // how the last run's command ended
    long lastDurationMs = 0;
    int lastError = 0;       // AnswerError of the last run, 0 when it went well
    std::string lastReason;  // the last failure's first line
    std::size_t lastGoodRows = 0;
};

// What a health view shows of a task. Guarded by the registry's lock.
struct TaskStats {
    uint64_t runs = 0;
    uint64_t failures = 0;  // runs that did not end by themselves, or with a non-zero code
    int64_t lastRunWall = 0;
    long lastDurationMs = 0;
    int lastRc = 0;
    std::string lastReason;
};

struct Source {
    explicit Source(const TableDef& d) : def(d), cache(d.ttlMs, d.maxAgeMs, d.maxFilterSets) {}
    TableDef def;
    SourceCache cache;
    int running = 0;  // runs under way, at most def.maxRunning
    SourceStats stats;
};

// A request waiting for a worker.
struct Job {
    Source* source = nullptr;  // collect; null for a task
    std::shared_ptr<const TaskDef> task;
    std::string id;
    std::shared_ptr<const FilterSet> filter;  // collect: the items of its start notice
    std::string key;                          // collect: filter->key
    TablePtr hit;                    // collect: the cached result that answers it, when fresh
    std::vector<std::string> words;  // task
    std::string user;                // task
};

class Engine {
  public:
    // Keeps `config` (copied). Starts no thread until start().
    explicit Engine(const Config& config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The sources, in configuration order; their addresses are the groups' handles.
    const std::vector<std::unique_ptr<Source>>& sources() const { return sources_; }

    // Starts the workers: settings.workers, and more when runs take them, up to one more than
    // settings.maxRunning, so that a free worker is left whenever another command may start.
    // Cannot fail (a thread that cannot start leaves fewer workers).
    void start();

    // Answers a data request of `source`: from the cache at once when it is fresh and small,
    // else through a worker. Cannot fail.
    void collect(Source* source, const std::string& id, std::shared_ptr<const FilterSet> filter);

    // Answers a task request: unknown names at once with kTaskUnknown, others through a worker.
    void task(const std::string& id, const std::string& command, const std::string& user);

    // Stops the running commands and the workers and drops queued requests. Idempotent.
    void stop();

    // The part of stop that waits for nothing: queued requests dropped, every running command
    // told to stop (SIGTERM now, SIGKILL after its grace, from the thread that runs it). A
    // worker blocked in a send to an agent that does not read is not waited for. Any thread.
    void beginStop();

    // A copy of a source's counters. Cannot fail.
    SourceStats stats(const Source* source);

    // Calls `look` with `source` under the registry's lock, so that it sees one consistent
    // state; `look` must not block. Cannot fail.
    template <typename Look>
    void inspect(const Source* source, Look look) {
        std::lock_guard<std::mutex> lock(mutex_);
        look(*source);
    }

    // The tasks in configuration order with a copy of their counters. Cannot fail.
    std::vector<std::pair<std::string, TaskStats>> taskStats();

    // Takes a new configuration with the same groups (the caller checked registeredShape):
    // a table whose definition changed takes it for its next run and forgets its cached results,
    // an unchanged one keeps everything; tasks and max_running are replaced. Returns the number
    // of tables that changed. Cannot fail.
    std::size_t reload(const Config& config);

  private:
    void workerLoop();
    bool addWorker();
    bool takeJob(Job* job, bool* mustRun);
    void runCollect(Job& job);
    void runTask(Job& job);
    void finished(Source* source);

    Config config_;  // settings and tasks guarded by mutex_; tables as at the start
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<std::shared_ptr<const TaskDef>> tasks_;
    std::map<std::string, TaskStats> taskStats_;
    std::mutex stopMutex_;  // one stop at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    int running_ = 0;  // commands running now, at most settings.maxRunning
    int idle_ = 0;     // workers waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // guarded by mutex_
    procutil::CommandSet commands_;  // the running commands of tables and tasks, for the stop
};

// Sends `table` as the data response of `id`; `table` null sends no rows. Returns the last
// cp_* result. Cannot fail otherwise.
int sendTable(const ParsedTable* table, const std::string& id);

// Milliseconds of the monotonic clock.
int64_t monotonicMs();

}  // namespace cpci_exec

#endif  // CPCI_EXEC_TABLES_H_
