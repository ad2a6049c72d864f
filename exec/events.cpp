// Event sources: the supervisor loop with its back-off, the bounded queue, and the sender.
#include "events.h"

#include <time.h>

#include <algorithm>

#include "cpci.h"
#include "run_command.h"
#include "runner.h"
#include "tables.h"
#include "text.h"
#include "trace.h"

namespace cpci_exec {
namespace {

// Bytes of one line of standard error shown in the trace.
const std::size_t kStderrLineShown = 300;

// The error event code for the failure that opened a streak.
int failureCode(const procutil::RunResult& run) {
    switch (run.outcome) {
        case procutil::Outcome::StartFailed:
            return kErrStartFailed;
        case procutil::Outcome::Signaled:
            return kErrSignaled;
        case procutil::Outcome::Lost:
            return kErrLost;
        default:
            return kErrExitStatus;
    }
}

bool failed(const procutil::RunResult& run) {
    switch (run.outcome) {
        case procutil::Outcome::Exited:
            return run.exitCode != 0;
        // A stop is requested through the cancel flag, so it must not open a failure streak or
        // count as a failure.
        case procutil::Outcome::Stopped:
            return false;
        default:
            return true;
    }
}

}  // namespace

const char* stateName(EventStats::State state) {
    switch (state) {
        case EventStats::State::Running:
            return "running";
        case EventStats::State::BackingOff:
            return "backing-off";
        case EventStats::State::Failing:
            return "failing";
        case EventStats::State::Ended:
            return "ok";
        // Idle lands here, as would a value outside the enum.
        default:
            return "idle";
    }
}

EventSource::EventSource(const EventDef& def) : group_(def.table.group), def_(def) {}

EventSource::~EventSource() {
    // Destroying a std::thread that is still joinable ends the program, so both threads are joined
    // first.
    stop();
}

void EventSource::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both flags are still set after an earlier stop(). They are cleared before the threads
        // exist, or the new loops would return at once.
        stopping_ = false;
        cancel_ = false;
    }
    try {
        // Assigning to a joinable std::thread terminates the program, so start() needs threads
        // that never ran or that stop() has joined.
        sender_ = std::thread([this] { sendLoop(); });
        supervisor_ = std::thread([this] { supervise(); });
    } catch (...) {
        traceError("source %s: could not start its threads", group_.c_str());
    }
}

void EventSource::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a thread between testing its wait condition and going to
        // sleep cannot miss the wake-up. The queue and back-off waits look at stopping_, while the
        // running command is given cancel_.
        stopping_ = true;
        cancel_ = true;
    }
    changed_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    if (sender_.joinable()) sender_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared only after the joins, when neither loop can add or take rows; queued_ must go to
    // zero with the queue.
    queue_.clear();
    queued_ = 0;
}

void EventSource::restart(const EventDef& def) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each loop copies def_ when its thread starts, so replacing it between stop() and start()
        // keeps a run from mixing two definitions. Totals such as runs and failures carry on.
        def_ = def;
        stats_.streak = 0;
        stats_.lastDelayMs = 0;
    }
    start();
}

EventDef EventSource::def() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return def_;
}

EventStats EventSource::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// One loop owns the command: run it, decide on a restart, wait the back-off, again.
void EventSource::supervise() {
    EventDef def = this->def();
    const std::string& name = def.table.name;
    long nextDelay = def.backoffMs;
    for (;;) {
        long ranMs = 0;
        bool ok = runOnce(def, &ranMs);
        std::unique_lock<std::mutex> lock(mutex_);
        // Tested before the restart policy: a stopped run counts as ended well, and "always" would
        // otherwise start the command again.
        if (stopping_) return;
        if (ranMs >= def.resetAfterMs) nextDelay = def.backoffMs;  // it ran well for a while
        bool again = def.restart == Restart::Always || (def.restart == Restart::OnFailure && !ok);
        if (!again) {
            stats_.state = ok ? EventStats::State::Ended : EventStats::State::Failing;
            lock.unlock();
            traceError("source %s: its command ended and is not restarted (restart = \"%s\")",
                       name.c_str(), def.restart == Restart::Never ? "never" : "on-failure");
            return;
        }
        long delay = nextDelay;
        // The delay used now is the old value; the doubled one is for the next restart. With 1000
        // and a maximum of 300000 the delays are 1000, 2000, 4000 and so on to 256000, then 300000
        // from there on.
        nextDelay = std::min(delay * 2, def.backoffMaxMs);
        stats_.state = EventStats::State::BackingOff;
        stats_.lastDelayMs = delay;
        uint64_t run = stats_.runs;
        lock.unlock();
        traceError("source %s: restarting its command in %ld ms (after run %llu)", name.c_str(),
                   delay, (unsigned long long)run);
        if (!waitBackOff(delay)) return;
    }
}

// Waits `delayMs` unless the source is stopped first. Returns false when stopped.
bool EventSource::waitBackOff(long delayMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition variable is also notified when rows are queued or taken, so the predicate
    // keeps such wake-ups from cutting the delay short. wait_for returns the predicate's value,
    // true when stopped, hence the negation.
    return !changed_.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return stopping_; });
}

// Runs the command once, feeding its rows to the queue. Returns whether the run ended well (a
// clean exit, or a stop); *ranMs is how long it ran.
bool EventSource::runOnce(const EventDef& def, long* ranMs) {
    const std::string& name = def.table.name;
    procutil::Invocation invocation;
    std::string why;
    procutil::RunResult run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.runs;
        stats_.state = EventStats::State::Running;
        stats_.runStartedMs = monotonicMs();
        stats_.runStartedWall = time(nullptr);
    }
    if (buildTableCommand(def.table, FilterItems(), &invocation, &why)) {
        invocation.cancel = &cancel_;
        errLines_ = LineSplitter(def.table.command.maxLine);
        OutputParser parser(def.table.columns, def.table.format, def.table.command.maxLine);
        run = procutil::runCommand(
            invocation,
            [&](const char* data, std::size_t n) {
                parser.feed(data, n);
                queueRows(parser.take(), name);
            },
            [&](const char* data, std::size_t n) { onStderr(data, n, name); });
        queueRows(parser.finish(), name);
        if (errLines_.pending()) onStderr("\n", 1, name);  // the last line without a line feed
        if (errSuppressed_ > 0)  // the count of this run's lines left out, before it ends
            traceError("source %s: %llu more line(s) of standard error not traced", name.c_str(),
                       (unsigned long long)errSuppressed_);
        errSuppressed_ = 0;
    } else {
        run.outcome = procutil::Outcome::StartFailed;
        run.startStep = why;
    }
    *ranMs = run.elapsedMs;
    bool bad = failed(run);
    std::string reason = procutil::describe(run);
    if (bad) {
        std::string err = firstStderrLines(run);
        if (!err.empty()) reason += "; stderr: " + err;
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.lastDurationMs = run.elapsedMs;
        stats_.lastExit = procutil::describe(run);
        if (run.elapsedMs >= def.resetAfterMs) stats_.streak = 0;
        if (bad) {
            ++stats_.failures;
            stats_.lastError = reason;
            report = stats_.streak++ == 0;
            if (report) ++stats_.streaks;
        } else if (run.outcome != procutil::Outcome::Stopped) {
            stats_.streak = 0;
        }
    }
    if (run.outcome == procutil::Outcome::Stopped) return true;
    traceError("source %s: its command %s", name.c_str(), reason.c_str());
    if (report) {
        int rc = cp_SendSubnodeEventError(failureCode(run), this,
                                          def.subnode.empty() ? nullptr : def.subnode.c_str());
        if (rc != CP_OK)
            traceError("source %s: the error event could not be sent: %s", name.c_str(),
                       cp_ErrorText(rc));
    }
    return !bad;
}

// Adds parsed rows to the queue, waiting while it is full. Rows that come while the source
// stops are dropped with it.
void EventSource::queueRows(ParsedTable rows, const std::string& name) {
    if (rows.dropped > 0) {
        traceError("source %s: %zu line(s) of the output gave no event", name.c_str(),
                   rows.dropped);
        for (const std::string& note : rows.dropNotes)
            traceError("source %s: dropped %s", name.c_str(), note.c_str());
        std::string more = moreDropped(rows.dropped, rows.dropNotes.size());
        if (!more.empty()) traceError("source %s: %s", name.c_str(), more.c_str());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    stats_.dropped += rows.dropped;
    if (rows.rows() == 0) return;
    bool counted = false;
    while (!stopping_ && !queue_.empty() && queued_ >= def_.queueRows) {
        if (!counted) ++stats_.queueFull;
        counted = true;
        changed_.wait(lock);
    }
    if (stopping_) return;
    queued_ += rows.rows();
    queue_.push_back(std::move(rows));
    lock.unlock();
    changed_.notify_all();
}

// Takes queued rows in order and sends one event each.
void EventSource::sendLoop() {
    EventDef def = this->def();
    const char* subnode = def.subnode.empty() ? nullptr : def.subnode.c_str();
    std::vector<const char*> row;
    for (;;) {
        ParsedTable t;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is touched, so a stop drops waiting batches; a batch already
            // taken is still sent to its end.
            if (stopping_) return;
            t = std::move(queue_.front());
            queue_.pop_front();
            // The room is given back when the batch is taken, before its rows are sent, so the
            // supervisor can refill the queue meanwhile.
            queued_ -= t.rows();
        }
        changed_.notify_all();
        row.resize(t.columns);
        uint64_t errors = 0;
        std::size_t rows = t.rows();
        for (std::size_t r = 0; r < rows; ++r) {
            // Values lie row after row: with 3 columns, row 2 column 1 is value 7. The pointers
            // belong to t, which outlives the send.
            for (std::size_t c = 0; c < t.columns; ++c) row[c] = t.value(r * t.columns + c);
            // A row that fails to send is counted and not tried again.
            if (cp_SendSubnodeEventData(row.data(), (int)t.columns, this, subnode) != CP_OK)
                ++errors;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.events += rows - errors;
        stats_.sendErrors += errors;
        stats_.lastLineMs = monotonicMs();
        stats_.lastLineWall = time(nullptr);
    }
}

// Traces the command's standard error line by line with the source's name, at most
// kStderrLinesPerWindow lines per window; the lines beyond are counted and their number traced
// when the next window opens.
void EventSource::onStderr(const char* data, std::size_t length, const std::string& name) {
    const std::string tooLong = "(a line longer than max_line (" +
                                std::to_string(errLines_.maxLine()) + " bytes), left out)";
    auto line = [&](std::string_view text) {
        int64_t now = monotonicMs();
        if (now - errWindowStart_ >= kStderrWindowMs) {
            if (errSuppressed_ > 0)
                traceError("source %s: %llu more line(s) of standard error not traced",
                           name.c_str(), (unsigned long long)errSuppressed_);
            errWindowStart_ = now;
            errLinesInWindow_ = 0;
            errSuppressed_ = 0;
        }
        if (errLinesInWindow_ < kStderrLinesPerWindow) {
            std::string shown;
            appendSanitized(text.substr(0, kStderrLineShown), &shown);
            traceError("source %s: stderr: %s", name.c_str(), shown.c_str());
            ++errLinesInWindow_;
        } else {
            ++errSuppressed_;
        }
    };
    errLines_.feed(data, length, line, [&] { line(tooLong); });
}

}  // namespace cpci_exec
