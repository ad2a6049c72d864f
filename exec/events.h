/*
 * events.h: event sources, long-running commands whose output rows are pushed to the agent as
 * events.
 *
 * One EventSource owns one command at a time, with two threads: the supervisor runs the command
 * (its own process group), parses its output as it arrives and queues the rows; the sender takes
 * them in order and sends one event per row. The queue is bounded: when it holds queueRows rows
 * the supervisor stops reading the command's output until the sender has made room, so a slow
 * agent slows the command down (its writes block on the full pipe) and no row is ever lost or
 * held beyond the bound. Each such wait is counted (queueFull).
 *
 * When the command ends it is started again after a back-off, as its restart policy says. The
 * delay starts at backoffMs, doubles with every restart up to backoffMaxMs, and starts again
 * from backoffMs after a run that lasted resetAfterMs. A failure (a start that failed, a non-zero
 * exit, an end by a signal) opens a failure streak, reported once with an error event; a clean
 * exit or a long run ends the streak.
 *
 * The object's address is the handle of its group. Threads: start, stop and restart come from
 * one thread at a time; stats from any thread.
 */
#ifndef CPCI_EXEC_EVENTS_H_
#define CPCI_EXEC_EVENTS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "formats.h"

namespace cpci_exec {

// What a health view shows of an event source.
struct EventStats {
    enum class State { Idle, Running, BackingOff, Failing, Ended };
    State state = State::Idle;
    uint64_t runs = 0;
    uint64_t failures = 0;
    uint64_t events = 0;         // rows sent
    uint64_t dropped = 0;        // lines that gave no row
    uint64_t queueFull = 0;      // times the reader waited for room in the queue
    uint64_t sendErrors = 0;     // events the library could not send
    uint64_t streaks = 0;        // failure streaks, each reported with one error event
    int64_t runStartedMs = 0;    // monotonic, of the current or last run; 0 before the first
    int64_t runStartedWall = 0;  // seconds since the epoch, the same moment
    int64_t lastLineMs = 0;      // monotonic, of the last row sent; 0 before the first
    int64_t lastLineWall = 0;
    long lastDurationMs = 0;  // of the last run that ended
    std::string lastExit;     // how the last run ended ("" while none has)
    std::string lastError;    // the last failure's first line
    long lastDelayMs = 0;     // the delay before the latest restart
    int streak = 0;           // failures in a row now
};

const char* stateName(EventStats::State state);

class EventSource {
  public:
    explicit EventSource(const EventDef& def);
    // Stops the source.
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Starts the command and the sender. Call once the group is registered. Cannot fail (a
    // thread that cannot start is traced and the source stays idle).
    void start();

    // Stops the command's whole process group (TERM, the grace, KILL) and both threads; rows
    // still queued are dropped. Returns when nothing of the source runs. Idempotent.
    void stop();

    // Stops the source, takes `def` (the same group) and starts it again with fresh counters
    // of its streak and back-off. Cannot fail.
    void restart(const EventDef& def);

    // A copy of the definition and of the counters. Cannot fail.
    EventDef def() const;
    EventStats stats() const;

    // The group, fixed for the object's life.
    const std::string& group() const { return group_; }

  private:
    void supervise();
    void sendLoop();
    bool runOnce(const EventDef& def, long* ranMs);
    void queueRows(ParsedTable rows, const std::string& name);
    void onStderr(const char* data, std::size_t length, const std::string& name);
    bool waitBackOff(long delayMs);

    const std::string group_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    EventDef def_;
    EventStats stats_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::deque<ParsedTable> queue_;
    std::size_t queued_ = 0;  // rows in queue_
    std::thread supervisor_;
    std::thread sender_;
    // Standard error: its lines and the rate limit's window (supervisor only).
    LineSplitter errLines_;
    int64_t errWindowStart_ = 0;
    int errLinesInWindow_ = 0;
    uint64_t errSuppressed_ = 0;
};

// Lines of a source's standard error traced per window; the rest are counted and summed up.
constexpr int kStderrLinesPerWindow = 10;
constexpr long kStderrWindowMs = 10000;

}  // namespace cpci_exec

#endif  // CPCI_EXEC_EVENTS_H_
