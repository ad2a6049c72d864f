/*
 * runner.h: one run of a table's or a task's command, from its definition and the request.
 *
 * The environment of a command is the program's own without any CPCI_FILTER_ variable, then
 * the definition's env, then (tables) one CPCI_FILTER_<NAME> per filter item. Placeholders are
 * filled from the request; a value lands inside its one argument, whatever it holds. A `shell`
 * command gets its values through the environment only: its text is never filled in.
 */
#ifndef CPCI_EXEC_RUNNER_H_
#define CPCI_EXEC_RUNNER_H_

#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "formats.h"
#include "run_command.h"

namespace cpci_exec {

// Codes of the error answers (cp_SendError) of a table.
enum AnswerError {
    kErrTimedOut = 1,       // the command ran over its time limit
    kErrStartFailed = 2,    // the command could not be started (program, folder or user)
    kErrExitStatus = 3,     // the command exited with a non-zero status
    kErrOutputCap = 4,      // the output went over the cap
    kErrUnreadable = 5,     // there was output, but not one row could be read from it
    kErrFilterRefused = 6,  // a filter value was refused (a leading - where it is not allowed)
    kErrSignaled = 7,       // the command was ended by a signal
    kErrStopping = 8,       // the program is stopping
    kErrLost = 9            // the command's end could not be read (it was reaped elsewhere)
};

// Return codes of a task that did not end with an exit status of its own.
enum TaskCode {
    kTaskUnknown = 127,  // no task of that name (or an empty request)
    kTaskStartFailed = 126,
    kTaskTimedOut = 124,
    kTaskOutputCap = 125,  // the output went over output_cap; the command was stopped
    kTaskLost = 123,       // the command's end could not be read (it was reaped elsewhere)
    // ended by signal N: 128 + N
};

using FilterItems = std::vector<std::pair<std::string, std::string>>;

struct TableRun {
    ParsedTable table;
    std::size_t partRows = 0;  // rows handed to the sink before `table`
    procutil::RunResult run;
    int error = 0;       // 0, or an AnswerError
    std::string reason;  // for the trace, when error is set: why, with stderr's first line
};

// The command of `def` as it runs for `filter`: argv and environment. A filter value refused
// by no_leading_dash gives false with *why set and nothing run.
bool buildTableCommand(const TableDef& def, const FilterItems& filter,
                       procutil::Invocation* invocation, std::string* why);

// Takes the rows of a long output in parts while the command still runs, so that its answer
// can be built meanwhile (see runTable).
class PartSink {
  public:
    virtual ~PartSink() = default;
    // Whether parts can be taken from now on; asked before each one, so that a sink can start
    // its work with the first.
    virtual bool open() = 0;
    // The next rows of the output, in order.
    virtual void take(ParsedTable part) = 0;
};

// Rows of output that make a part for a sink.
constexpr std::size_t kPartRows = 4096;

// Runs the table's command once and parses its output. Cannot fail: failures are in the result.
// With a `sink`, every kPartRows rows read go to it as they come (when it is open); the result's
// table then holds the rows after the last part, and partRows counts those handed over. With
// `commands`, the command belongs to that set, whose stop ends it.
TableRun runTable(const TableDef& def, const FilterItems& filter, PartSink* sink = nullptr,
                  procutil::CommandSet* commands = nullptr);

// Lines of standard error that follow a failed task's output lines.
constexpr std::size_t kTaskStderrLines = 10;

struct TaskRun {
    int rc = 0;
    // Output lines, at most the task's max_lines; after them, when the task failed, up to
    // kTaskStderrLines lines of its standard error, each as "stderr: <line>".
    std::vector<std::string> lines;
    std::size_t linesTooLong = 0;  // output lines over max_line, left out
    procutil::RunResult run;
    // Set when the task failed (a non-zero return code): how it ended, and the first lines of
    // its standard error ("exited with status 3; stderr: ...").
    std::string reason;
};

// The task's command for the words of the request (words[0] is the task's name) and the
// requesting user (may be empty).
procutil::Invocation buildTaskCommand(const TaskDef& def, const std::vector<std::string>& words,
                                      const std::string& user);

// Runs a task once, its command in `commands` when given. Cannot fail: failures are in the
// result.
TaskRun runTask(const TaskDef& def, const std::vector<std::string>& words, const std::string& user,
                procutil::CommandSet* commands = nullptr);

// The first lines (up to three, each cut at 200 bytes) of a command's standard error, made
// sendable and joined with " | ", or "".
std::string firstStderrLines(const procutil::RunResult& run);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_RUNNER_H_
