/*
 * health.h: the program's own health table, one row per source (table, event source, task),
 * served as the health group and written to the status file that --status prints.
 *
 * Columns, in order (all sent as text):
 *   source       the source's name
 *   group        its group (a task: empty)
 *   kind         table, events or task
 *   state        ok, failing, stale, running, backing-off (idle: never run yet)
 *   last_run     when it last ran or, for events, last sent a row (UTC, ISO 8601; "" never)
 *   duration_ms  the last run's duration (events: the current run's so far)
 *   exit         how the last run ended
 *   rows         tables: rows of the last good result; events: events sent
 *   dropped      output lines that gave no row
 *   runs, failures
 *   last_error   the last failure's first line
 *   age_s        age of the data served (tables: the newest good result; events: the last row)
 *   queue_full   events: times the reader waited for room in the full queue
 */
#ifndef CPCI_EXEC_HEALTH_H_
#define CPCI_EXEC_HEALTH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events.h"
#include "formats.h"
#include "tables.h"

namespace cpci_exec {

// The names of the health table's columns.
const std::vector<std::string>& healthColumns();

// The health table now. Cannot fail.
ParsedTable healthTable(Engine& engine, const std::vector<std::unique_ptr<EventSource>>& events);

// The table as aligned text with a header line, for the status file and --status.
std::string healthText(const ParsedTable& table);

// The status file's first line: "cpci-exec pid 1234, written 2027-01-03T23:51:35Z", its time
// in the form of the table's last_run (UTC, ISO 8601). Cannot fail.
std::string statusHeadLine(long pid, int64_t wall);

// Reads the pid and the time of writing (seconds since the epoch) from a status file's first
// line. False when the text does not start with such a line.
bool readStatusHeadLine(const std::string& text, long* pid, int64_t* wall);

// Writes `text` to `path` with mode 0600 (through a new file in the same folder, renamed over
// it, so that a reader never sees half a file and no link is followed). Returns true on success;
// on failure sets *why and leaves any earlier file as it was.
bool writeStatusFile(const std::string& path, const std::string& text, std::string* why);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_HEALTH_H_
