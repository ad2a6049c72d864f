/*
 * formats.h: reading a command's output into rows, as it arrives.
 *
 * An OutputParser is fed the output in pieces of any size and cut anywhere (feed), then
 * finished (finish); the rows come out the same whatever the cuts. Line formats work on each
 * line as soon as it is complete, so the output is never held whole; only the JSON array
 * format keeps the document until finish, within the run's output cap.
 *
 * Formats:
 *   fields     one row per line; fields split at runs of blanks (spaces and tabs), the last
 *              column taking the rest of the line, or at every `separator` (then the number of
 *              fields must match). header "skip" drops the first line, "names" maps columns by
 *              the names in it.
 *   csv        one row per record; "quoted" fields may hold the separator, "" and line feeds;
 *              a quote inside a field that does not start with one is a character of it.
 *   keyvalue   key=value lines make one row; a blank line starts the next row. Keys not among
 *              the columns are ignored; a column without its key is empty.
 *   json       one array of objects; each object one row, the columns taken by key.
 *   jsonlines  one object per line, columns taken by key.
 * Blank lines are skipped. A line ending in CR LF loses the CR. In JSON a string is taken as it
 * is, a number as written, true and false as such, null as empty text, arrays and objects as
 * compact JSON.
 *
 * Bad input: a line (or record, or object) that does not give a row, or whose value does not
 * fit its column's type, is dropped and counted with a note; the other rows stay. Every value
 * is made valid UTF-8 without control characters (appendSanitized), so binary output, NUL
 * bytes and invalid UTF-8 give rows that can be sent.
 */
#ifndef CPCI_EXEC_FORMATS_H_
#define CPCI_EXEC_FORMATS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "lines.h"

namespace cpci_exec {

// Rows of a table. The values are kept in one text, each followed by a NUL, so that a million
// rows cost one growing buffer and one offset per value instead of a string each; value i
// (row r, column c: i = r * columns + c) starts at starts[i].
struct ParsedTable {
    std::size_t columns = 0;
    std::string text;
    std::vector<std::size_t> starts;
    std::size_t dropped = 0;             // lines, records or objects that gave no row
    std::vector<std::string> dropNotes;  // why, for the first few of them ("line 3: ...")

    std::size_t rows() const { return columns == 0 ? 0 : starts.size() / columns; }
    std::size_t values() const { return starts.size(); }
    // Value i as a NUL-terminated text, valid while the table lives unchanged.
    const char* value(std::size_t i) const { return text.data() + starts[i]; }
    std::string_view view(std::size_t i) const {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        return std::string_view(text.data() + starts[i], end - 1 - starts[i]);
    }
    // Appends one value as it is (the caller made it sendable). Cannot fail.
    void add(std::string_view v) {
        starts.push_back(text.size());
        text.append(v.data(), v.size());
        text.push_back('\0');
    }
};

class OutputParser {
  public:
    // Keeps copies of what it needs from `columns` and `format`. A line longer than `maxLine`
    // bytes (a CSV record: over all its lines) is dropped as it goes over, and reading goes on
    // at the next line feed, so that the parser holds at most that much of an unfinished line.
    OutputParser(const std::vector<Column>& columns, const FormatSpec& format,
                 std::size_t maxLine = kDefaultMaxLine);
    ~OutputParser();
    OutputParser(const OutputParser&) = delete;
    OutputParser& operator=(const OutputParser&) = delete;

    // Takes the next piece of output. Cannot fail (bad input drops rows, see above).
    void feed(const char* data, std::size_t length);

    // Ends the input (a last line without a line feed counts) and hands over the rows; the
    // parser is spent afterwards. Cannot fail.
    ParsedTable finish();

    // Hands over the rows complete so far (with their drop count and notes) and keeps reading:
    // the rows of later pieces come out of the next take or finish. For output that never
    // ends, such as an event source's. Cannot fail.
    ParsedTable take();

    // Rows complete so far that the next take or finish hands over.
    std::size_t rowsReady() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Parses a whole output at once. Cannot fail.
ParsedTable parseOutput(const std::vector<Column>& columns, const FormatSpec& format,
                        std::string_view output, std::size_t maxLine = kDefaultMaxLine);

// Keeping the memory of long outputs warm. The part that follows one of at least
// kRecycleFromBytes handed over by take() (so only a long output's) starts in the storage of a
// part that is no longer needed, when one is kept: a long output after a long output is then
// parsed into memory that is already there, instead of pages the system must find and clear
// again. recyclePart keeps the emptied storage of a part of at least kRecycleFromBytes, up to
// kRecycleMaxBytes in all; what is kept is freed when neither call has been made for 10 s
// (looked at by both calls, so an idle program keeps it until its next long output or table
// result ends). Any thread; cannot fail (a part that does not fit is simply freed).
constexpr std::size_t kRecycleFromBytes = 64u << 10;
constexpr std::size_t kRecycleMaxBytes = 256u << 20;
void recyclePart(ParsedTable&& part);
// The bytes of part storage kept for reuse now.
std::size_t recycledBytes();
// Sets the idle time after which kept storage is freed (10 s unless changed; for tests).
void setRecycleIdleMs(long ms);

// How many notes a ParsedTable keeps.
constexpr std::size_t kMaxDropNotes = 5;

// What follows the notes of `named` of `dropped` dropped lines: "and 7 more line(s) dropped",
// or "" when every one was named. Cannot fail.
std::string moreDropped(std::size_t dropped, std::size_t named);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_FORMATS_H_
