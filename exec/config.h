/*
 * config.h: the configuration of cpci-exec, read from TOML files.
 *
 * Files: the main file (--config, default /etc/cpci/exec.toml) and then every *.toml of the
 * folder exec.d beside it, sorted by name. Each file may hold an [exec] table of settings (only
 * one file in all), [[table]] entries and [[task]] entries. Every key is checked: an unknown
 * key, a wrong type or a value out of range is an error at its file, line and column.
 *
 * Loading has no side effects: it builds a Config or a list of errors and touches nothing
 * else, so a running program can load again and compare the result with what it runs
 * (sameDefinition) before it changes anything.
 */
#ifndef CPCI_EXEC_CONFIG_H_
#define CPCI_EXEC_CONFIG_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lines.h"
#include "text.h"

namespace cpci_exec {

// Where a definition or an error is: file, line and column (1-based; 0 when unknown).
struct Position {
    std::string file;
    int line = 0;
    int column = 0;
};

struct ConfigError {
    Position where;
    std::string message;
};

// "file:line:column".
std::string positionText(const Position& position);

// "file:line:column: message".
std::string formatError(const ConfigError& error);

enum class Format { Fields, Csv, KeyValue, JsonArray, JsonLines };
enum class Header { None, Skip, Names };

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    std::string header;  // header "names": the header text it takes; empty: its name
    // json, jsonlines: a JSON Pointer to its value ("": the element itself); none: key `name`
    std::optional<std::string> pointer;
};

// How to read a command's output.
struct FormatSpec {
    Format kind = Format::Fields;
    std::string separator;  // fields: empty splits at runs of blanks; csv: one byte, default ","
    Header header = Header::None;
    std::string rows;  // json, jsonlines: a JSON Pointer to an array giving one row per element
};

// How to run a command, shared by tables and tasks.
struct CommandDef {
    std::vector<std::string> argv;  // as written; empty when `shell` is used
    std::vector<ArgTemplate> args;  // argv parsed into templates
    std::string shell;              // run with /bin/sh -c when not empty
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string user;  // empty: the program's own user
    long timeoutMs = 10000;
    long graceMs = 2000;
    std::size_t outputCap = 16u << 20;
    std::size_t maxLine = kDefaultMaxLine;  // bytes of one output line; longer ones are dropped
    bool acceptNonZero = false;             // a non-zero exit is an error unless this is set
};

struct TableDef {
    std::string name;  // the source's name in traces; the group name unless given
    std::string group;
    int version = 1;
    std::vector<Column> columns;
    FormatSpec format;
    CommandDef command;
    long ttlMs = 0;      // answers within this time of a good run come from it
    long maxAgeMs = 0;   // how long a good result may still be served while refreshes fail
    int maxRunning = 1;  // runs of this table at once (distinct filter items)
    std::vector<std::string>
        noLeadingDash;                // filter names whose value may not start with '-'; "*" all
    std::size_t maxFilterSets = 256;  // sets of filter items whose results the cache keeps
    Position where;
};

enum class Restart { Always, OnFailure, Never };

// A long-running command whose rows are pushed as events. Its `table` holds what it shares with
// a table (name, group, version, columns, format, command); its command has no time limit and
// no output cap, since it is meant to run for as long as the program is connected.
struct EventDef {
    TableDef table;
    std::string subnode;  // sent with every event; empty: none
    Restart restart = Restart::Always;
    long backoffMs = 1000;         // the first delay before a restart; it doubles up to the max
    long backoffMaxMs = 300000;    // the longest delay
    long resetAfterMs = 60000;     // a run this long ends a failure streak and resets the delay
    std::size_t queueRows = 1024;  // rows waiting to be sent before the reader waits
};

struct TaskDef {
    std::string name;  // the first word of the task request
    CommandDef command;
    std::size_t maxLines = 1000;  // output lines sent back at most
    Position where;
};

struct Settings {
    int workers = 4;                        // threads answering requests
    int maxRunning = 8;                     // commands running at once, tables and tasks together
    std::string healthGroup = "cpci_exec";  // the program's own health table; empty: none
    std::string statusFile;      // where --status reads the health table; empty: not written
    bool statusFileSet = false;  // status_file was given (else the default applies)
    Position where;
};

// The status file used when the configuration names none: /run/cpci-exec.status for root,
// $XDG_RUNTIME_DIR/cpci-exec.status for other users, else none ("").
std::string defaultStatusFile();

struct Config {
    Settings settings;
    std::vector<TableDef> tables;
    std::vector<TaskDef> tasks;
    std::vector<EventDef> events;
    std::vector<std::string> files;  // the files read, in order
};

// Bounds of one configuration file, checked before the TOML parser sees it: its size, how deep
// tables, dotted keys, arrays and inline tables nest together, and its keys.
constexpr std::size_t kMaxConfigBytes = 1u << 20;
constexpr std::size_t kMaxConfigNesting = 32;
constexpr std::size_t kMaxConfigKeys = 20000;

// Parses one file's text into `config` (adding to what it holds); `origin` names the file in
// errors. A text over the bounds above is refused whole. Returns true when the text added no
// error; errors are appended to *errors.
bool parseConfigText(std::string_view text, const std::string& origin, Config* config,
                     std::vector<ConfigError>* errors);

// The most groups a configuration may register (tables, event sources and the health table):
// the client library takes one thread-specific key per group, and a process has 1,024 of them
// (PTHREAD_KEYS_MAX), a few of which other code takes.
constexpr std::size_t kMaxGroups = 1000;

// Checks what only the whole configuration shows (duplicate groups and task names, the number
// of groups). Returns true when it added no error.
bool checkConfig(const Config& config, std::vector<ConfigError>* errors);

// Reads `mainFile` and the *.toml files of the folder `dropIn` (a missing folder is fine; an
// empty path reads none) into *config. Only regular files (or links to them) are read; a
// folder, FIFO, device or socket of such a name is refused with an error naming it, without
// waiting on it. Returns true with a complete configuration, or false
// with at least one error in *errors; *config is then unspecified.
bool loadConfig(const std::string& mainFile, const std::string& dropIn, Config* config,
                std::vector<ConfigError>* errors);

// The drop-in folder that belongs to a main file: exec.d beside it.
std::string dropInFolderFor(const std::string& mainFile);

// The main file read without --config: exec.toml in the configuration folder of the install
// the program belongs to. `confDir` is that folder as the build installs it: absolute (a
// package's /etc/cpci), or relative to the install's prefix (etc/cpci), which is then found
// from the program's own path `program` (PREFIX/`binDir`/cpci-exec), so that an install into
// /opt/cpci reads /opt/cpci/etc/cpci/exec.toml. A program that is not where an install puts
// it (a build folder) reads /etc/cpci/exec.toml. Cannot fail.
std::string defaultConfigFile(const std::string& program, const std::string& binDir,
                              const std::string& confDir);

// The path of the running program (/proc/self/exe), "" when it cannot be read. Cannot fail.
std::string ownProgramPath();

// Whole definitions, member by member, but for where they were written (Position) and what is
// derived from another member (CommandDef::args from argv). A member added to one of these
// records belongs in its comparison: config_test changes every key in turn and sees it.
bool operator==(const Column& a, const Column& b);
bool operator==(const FormatSpec& a, const FormatSpec& b);
bool operator==(const CommandDef& a, const CommandDef& b);
bool operator==(const TableDef& a, const TableDef& b);
bool operator==(const EventDef& a, const EventDef& b);
inline bool operator!=(const TableDef& a, const TableDef& b) {
    return !(a == b);
}
inline bool operator!=(const EventDef& a, const EventDef& b) {
    return !(a == b);
}

// Whether two tables are defined alike in every respect but their positions (a == b), so that
// a reload can keep the cache of one that did not change.
bool sameDefinition(const TableDef& a, const TableDef& b);

// The same for event sources: false means that a reload restarts the source.
bool sameDefinition(const EventDef& a, const EventDef& b);

// The groups a connected agent knows of the configuration: each group's kind, name, version and
// columns, and the health group, one text per group, sorted. A reload that would change these
// needs a restart.
std::vector<std::string> registeredShape(const Config& config);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_CONFIG_H_
