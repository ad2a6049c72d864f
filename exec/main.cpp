// cpci-exec: tables and tasks for the monitoring agent from commands named in a configuration.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "cpci.h"
#include "events.h"
#include "filters.h"
#include "health.h"
#include "runner.h"
#include "schema.h"
#include "tables.h"
#include "tasks.h"
#include "trace.h"

using namespace cpci_exec;

namespace {

// Exit statuses.
const int kExitOk = 0;
const int kExitAgent = 1;     // the agent could not be reached, the registration failed, or
                              // the connection was lost (not a shutdown): worth a restart
const int kExitUsage = 2;     // bad command line
const int kExitConfig = 3;    // the configuration does not load
const int kExitTestRun = 4;   // --test: the table's run gave an error answer
const int kExitNoStatus = 5;  // --status: no status of a running program to show

// Where the build installs the program and its configuration folder (relative to the prefix,
// or absolute).
#ifndef CPCI_EXEC_BINDIR
#define CPCI_EXEC_BINDIR "bin"
#endif
#ifndef CPCI_EXEC_CONFDIR
#define CPCI_EXEC_CONFDIR "/etc/cpci"
#endif

std::string defaultConfig() {
    return defaultConfigFile(ownProgramPath(), CPCI_EXEC_BINDIR, CPCI_EXEC_CONFDIR);
}

const char kHelp[] =
    "Usage: cpci-exec [--config FILE]                 serve the agent (CP_PORT set by it)\n"
    "       cpci-exec --check [--strict] [--config FILE]\n"
    "                                                 check the configuration, list the sources\n"
    "       cpci-exec --test GROUP [NAME=VALUE]... [--config FILE]\n"
    "                                                 run one table once and print it\n"
    "       cpci-exec --test EVENTS_GROUP [--lines N] [--seconds S] [--config FILE]\n"
    "                                                 run an event source until N rows (10) or\n"
    "                                                 S seconds (10) and print them\n"
    "       cpci-exec --test-task NAME [WORD]... [--config FILE]\n"
    "                                                 run one task for a request's words\n"
    "       cpci-exec --status [--config FILE]        print the running program's health table\n"
    "       cpci-exec --version | --help\n"
    "\n"
    "Tables and tasks for the monitoring agent from commands named in a TOML configuration:\n"
    "FILE (default @CONFIG@) and every *.toml in exec.d/ beside it.\n"
    "\n"
    "Exit status: 0 done; 1 the agent could not be reached; 2 bad command line;\n"
    "3 the configuration does not load (--check --strict: or has a warning);\n"
    "4 --test, --test-task: the run failed (a task: a return code other than 0);\n"
    "5 --status: no running program's status to show.\n"
    "Signals: SIGHUP reads the configuration again; SIGTERM and SIGINT stop the program.\n"
    "\n"
    "Examples:\n"
    "  cpci-exec --check --config ./exec.toml\n"
    "  cpci-exec --test DiskUse --config ./exec.toml\n"
    "  cpci-exec --test Ping HOST=example.org\n"
    "  cpci-exec --test-task restart nginx --config ./exec.toml\n"
    "  cpci-exec --status\n"
    "  cpci-agent -e 'collect DiskUse' -- cpci-exec --config ./exec.toml\n";

struct Options {
    enum Mode { Serve, Check, Test, TestTask, Status, Version, Help } mode = Serve;
    bool strict = false;  // --check: a warning fails the check
    std::string config = defaultConfig();
    std::string group;               // --test; --test-task: the task's name
    FilterItems filter;              // --test
    std::vector<std::string> words;  // --test-task: the request's words after the name
    long lines = 10;                 // --test of an event source: rows to wait for
    long seconds = 10;               // and the longest wait
};

// A count of an option: 1 to 1000000.
bool countArg(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1000000) return false;
    *out = v;
    return true;
}

bool usage(const std::string& why) {
    fprintf(stderr, "cpci-exec: %s\nTry 'cpci-exec --help'.\n", why.c_str());
    return false;
}

bool parseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config" || a == "-c") {
            if (++i >= argc) return usage("--config needs a file");
            o->config = argv[i];
        } else if (a.compare(0, 9, "--config=") == 0) {
            o->config = a.substr(9);
        } else if (a == "--check") {
            o->mode = Options::Check;
        } else if (a == "--strict") {
            o->strict = true;
        } else if (a == "--test") {
            if (++i >= argc) return usage("--test needs a group");
            o->mode = Options::Test;
            o->group = argv[i];
            while (i + 1 < argc && strchr(argv[i + 1], '=') != nullptr && argv[i + 1][0] != '-') {
                std::string item = argv[++i];
                size_t eq = item.find('=');
                o->filter.emplace_back(item.substr(0, eq), item.substr(eq + 1));
            }
        } else if (a == "--test-task") {
            if (++i >= argc) return usage("--test-task needs a task's name");
            o->mode = Options::TestTask;
            o->group = argv[i];
            // The words of the request: everything up to the next option of the program.
            while (i + 1 < argc && strcmp(argv[i + 1], "--config") != 0 &&
                   strcmp(argv[i + 1], "-c") != 0 && strncmp(argv[i + 1], "--config=", 9) != 0)
                o->words.push_back(argv[++i]);
        } else if (a == "--lines" || a == "--seconds") {
            if (++i >= argc || !countArg(argv[i], a == "--lines" ? &o->lines : &o->seconds))
                return usage(a + " needs a count from 1 to 1000000");
        } else if (a == "--status") {
            o->mode = Options::Status;
        } else if (a == "--version") {
            o->mode = Options::Version;
        } else if (a == "--help" || a == "-h") {
            o->mode = Options::Help;
        } else {
            return usage("unknown argument: " + a);
        }
    }
    return true;
}

bool load(const Options& o, Config* config) {
    std::vector<ConfigError> errors;
    if (loadConfig(o.config, dropInFolderFor(o.config), config, &errors)) return true;
    for (const ConfigError& e : errors) fprintf(stderr, "%s\n", formatError(e).c_str());
    fprintf(stderr, "cpci-exec: the configuration has %zu error(s)\n", errors.size());
    return false;
}

// An argument as a reader would type it in a shell.
std::string shown(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~") == std::string::npos)
        return arg;
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string commandText(const CommandDef& c) {
    if (!c.shell.empty()) return "sh -c " + shown(c.shell);
    std::string out;
    for (const std::string& a : c.argv) out += (out.empty() ? "" : " ") + shown(a);
    return out;
}

const char* formatName(Format f) {
    switch (f) {
        case Format::Csv:
            return "csv";
        case Format::KeyValue:
            return "keyvalue";
        case Format::JsonArray:
            return "json";
        case Format::JsonLines:
            return "jsonlines";
        default:
            return "fields";
    }
}

// The PATH a command runs with: its own `env`'s, else the program's, else the system's default.
std::string commandPath(const CommandDef& c) {
    for (const auto& [name, value] : c.env) {
        if (name == "PATH") return value;
    }
    const char* path = getenv("PATH");
    return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Why the program a command names cannot be started, "" when it can or cannot be known before
// the run (a shell's script, a program named by a placeholder).
std::string notRunnable(const CommandDef& c) {
    if (c.argv.empty() || c.args.empty() || !c.shell.empty()) return "";
    for (const TemplatePiece& p : c.args[0].pieces) {
        if (p.placeholder) return "";
    }
    const std::string& name = c.argv[0];
    if (name.find('/') != std::string::npos) {
        std::string file = name[0] == '/' || c.cwd.empty() ? name : c.cwd + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return "";
        return "\"" + name + "\" is not an executable file";
    }
    std::string path = commandPath(c);
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find(':', start), path.size());
        std::string dir = path.substr(start, end - start);
        if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0) return "";
        start = end + 1;
    }
    return "\"" + name + "\" is not found on the PATH it runs with (" + path + ")";
}

int check(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    size_t warnings = 0;
    auto warn = [&](const char* kind, const std::string& name, const CommandDef& c,
                    const Position& where) {
        std::string why = notRunnable(c);
        if (why.empty()) return;
        ++warnings;
        fprintf(stderr, "%s: warning: %s %s: %s\n", positionText(where).c_str(), kind, name.c_str(),
                why.c_str());
    };
    for (const TableDef& t : config.tables) warn("table", t.name, t.command, t.where);
    for (const EventDef& e : config.events)
        warn("events", e.table.name, e.table.command, e.table.where);
    for (const TaskDef& t : config.tasks) warn("task", t.name, t.command, t.where);
    for (const TableDef& t : config.tables) {
        printf("table %s: group %s, version %d (%s)\n", t.name.c_str(), t.group.c_str(), t.version,
               positionText(t.where).c_str());
        std::string cols;
        for (const Column& c : t.columns)
            cols +=
                (cols.empty() ? "" : ", ") + c.name +
                (c.type == ColumnType::Text ? ""
                                            : std::string(" (") + columnTypeName(c.type) + ")") +
                (c.header.empty() ? "" : " from header \"" + c.header + "\"") +
                (c.pointer ? " at \"" + *c.pointer + "\"" : "");
        printf("  columns: %s\n  command: %s\n", cols.c_str(), commandText(t.command).c_str());
        printf("  format %s%s%s; timeout %.3g s; ttl %.3g s; max_age %.3g s\n",
               formatName(t.format.kind), t.format.rows.empty() ? "" : ", a row per element of ",
               t.format.rows.c_str(), t.command.timeoutMs / 1000.0, t.ttlMs / 1000.0,
               t.maxAgeMs / 1000.0);
    }
    for (const EventDef& e : config.events) {
        const TableDef& t = e.table;
        printf("events %s: group %s, version %d (%s)\n", t.name.c_str(), t.group.c_str(), t.version,
               positionText(t.where).c_str());
        std::string cols;
        for (const Column& c : t.columns) cols += (cols.empty() ? "" : ", ") + c.name;
        const char* restart = e.restart == Restart::Always      ? "always"
                              : e.restart == Restart::OnFailure ? "on-failure"
                                                                : "never";
        printf("  columns: %s\n  command: %s\n", cols.c_str(), commandText(t.command).c_str());
        printf("  format %s; restart %s; back-off %.3g s to %.3g s; queue %zu rows%s%s\n",
               formatName(t.format.kind), restart, e.backoffMs / 1000.0, e.backoffMaxMs / 1000.0,
               e.queueRows, e.subnode.empty() ? "" : "; subnode ", e.subnode.c_str());
    }
    for (const TaskDef& t : config.tasks) {
        printf("task %s (%s)\n  command: %s\n", t.name.c_str(), positionText(t.where).c_str(),
               commandText(t.command).c_str());
    }
    printf("configuration OK: %zu file(s), %zu table(s), %zu task(s), %zu event source(s)\n",
           config.files.size(), config.tables.size(), config.tasks.size(), config.events.size());
    printf("health group: %s; status file: %s\n",
           config.settings.healthGroup.empty() ? "(off)" : config.settings.healthGroup.c_str(),
           config.settings.statusFile.empty() ? "(none)" : config.settings.statusFile.c_str());
    if (warnings > 0 && o.strict) {
        fprintf(stderr, "cpci-exec: %zu warning(s), and --strict makes them errors\n", warnings);
        return kExitConfig;
    }
    return kExitOk;
}

void printTable(const TableDef& def, const ParsedTable& t) {
    std::vector<size_t> width(def.columns.size());
    for (size_t c = 0; c < def.columns.size(); ++c) width[c] = def.columns[c].name.size();
    for (size_t i = 0; i < t.values(); ++i)
        width[i % t.columns] = std::max(width[i % t.columns], t.view(i).size());
    auto line = [&](auto cell) {
        std::string out;
        for (size_t c = 0; c < def.columns.size(); ++c) {
            std::string v = cell(c);
            out +=
                v + (c + 1 < def.columns.size() ? std::string(width[c] - v.size() + 2, ' ') : "");
        }
        printf("%s\n", out.c_str());
    };
    line([&](size_t c) { return def.columns[c].name; });
    for (size_t r = 0; r < t.rows(); ++r)
        line([&](size_t c) { return std::string(t.view(r * t.columns + c)); });
}

// Runs `run` with SIGINT and SIGTERM (blocked since the start) stopping the commands of
// `commands` at once; the program then ends by that signal, as an interrupted command does.
template <typename Run>
void runInterruptible(procutil::CommandSet* commands, const Run& run) {
    std::atomic<bool> ran{false};
    std::atomic<int> taken{0};
    std::thread watch([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        struct timespec tick = {0, 50 * 1000000L};
        while (!ran) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGTERM || sig == SIGINT) {
                taken = sig;
                commands->stop();
                return;
            }
        }
    });
    run();
    ran = true;
    watch.join();
    if (taken == 0) return;
    fprintf(stderr, "cpci-exec: signal %d: the command was stopped\n", taken.load());
    fflush(nullptr);
    signal(taken, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, taken);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(taken);
    _exit(kExitTestRun);  // not reached
}

void printDrops(const ParsedTable& t) {
    for (const std::string& note : t.dropNotes) printf("dropped %s\n", note.c_str());
    std::string more = moreDropped(t.dropped, t.dropNotes.size());
    if (!more.empty()) printf("%s\n", more.c_str());
}

// The filter items that the command names nowhere: neither a {NAME} placeholder nor its
// variable CPCI_FILTER_NAME in an argument or the shell's script. They still reach it as
// variables, but a misspelt name is what this most likely is.
std::vector<std::string> unusedFilterNames(const CommandDef& c, const FilterItems& items) {
    std::vector<std::string> unused;
    for (const auto& item : items) {
        const std::string& name = item.first;  // as the command sees it
        bool used = c.shell.find("CPCI_FILTER_" + name) != std::string::npos;
        for (const ArgTemplate& a : c.args) {
            for (const TemplatePiece& p : a.pieces)
                used = used || (p.placeholder && commandFilterName(p.text) == name) ||
                       (!p.placeholder && p.text.find("CPCI_FILTER_" + name) != std::string::npos);
        }
        if (!used) unused.push_back(name);
    }
    return unused;
}

// --test of an event source: runs its command until it has given `lines` rows or `seconds`
// have passed, and prints them.
int testEvents(const Options& o, const EventDef& def) {
    if (!o.filter.empty()) {
        fprintf(stderr, "cpci-exec: an event source takes no filter items\n");
        return kExitUsage;
    }
    procutil::Invocation invocation;
    std::string why;
    if (!buildTableCommand(def.table, FilterItems(), &invocation, &why)) {
        printf("the command cannot start: %s\n", why.c_str());
        return kExitTestRun;
    }
    procutil::CommandSet commands;
    std::atomic<bool> enough{false};
    invocation.timeoutMs = o.seconds * 1000;
    invocation.cancel = &enough;
    invocation.commands = &commands;
    ParsedTable rows;
    rows.columns = def.table.columns.size();
    OutputParser parser(def.table.columns, def.table.format, def.table.command.maxLine);
    auto keep = [&](ParsedTable t) {
        for (size_t i = 0; i < t.values() && rows.rows() < (size_t)o.lines; ++i)
            rows.add(t.view(i));
        rows.dropped += t.dropped;
        for (std::string& n : t.dropNotes) {
            if (rows.dropNotes.size() < kMaxDropNotes) rows.dropNotes.push_back(std::move(n));
        }
        if (rows.rows() >= (size_t)o.lines) enough = true;
    };
    procutil::RunResult run;
    runInterruptible(&commands, [&] {
        run = procutil::runCommand(invocation, [&](const char* data, size_t n) {
            parser.feed(data, n);
            if (!enough) keep(parser.take());
        });
    });
    if (!enough) keep(parser.finish());
    printTable(def.table, rows);
    // Stopped here: the rows asked for came; timed out: the time asked for passed.
    std::string end = enough ? std::string("stopped after ") + std::to_string(o.lines) + " row(s)"
                      : run.outcome == procutil::Outcome::TimedOut
                          ? "stopped after " + std::to_string(o.seconds) + " s"
                          : procutil::describe(run);
    printf("%zu row(s), %zu dropped, %ld ms; the command %s\n", rows.rows(), rows.dropped,
           run.elapsedMs, end.c_str());
    printDrops(rows);
    bool failed = run.outcome == procutil::Outcome::StartFailed ||
                  run.outcome == procutil::Outcome::Signaled ||
                  (run.outcome == procutil::Outcome::Exited && run.exitCode != 0);
    if (!failed) return kExitOk;
    std::string err = firstStderrLines(run);
    printf("the command failed: %s%s%s\n", procutil::describe(run).c_str(),
           err.empty() ? "" : "; stderr: ", err.c_str());
    return kExitTestRun;
}

int test(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    const TableDef* def = nullptr;
    for (const TableDef& t : config.tables) {
        if (t.group == o.group || t.name == o.group) def = &t;
    }
    for (const EventDef& e : config.events) {
        if (def == nullptr && (e.table.group == o.group || e.table.name == o.group))
            return testEvents(o, e);
    }
    if (def == nullptr) {
        fprintf(stderr, "cpci-exec: no table or event source with the group or name %s\n",
                o.group.c_str());
        return kExitUsage;
    }
    FilterSet filter = prepareFilter(o.filter, filterEnvironmentRoom());
    for (const std::string& n : filter.dropped)
        printf("filter item %s dropped: an earlier item has the same name for the command\n",
               n.c_str());
    for (const auto& [given, value] : o.filter) {
        std::string name = commandFilterName(given);
        if (name != given)
            printf("filter item %s is %s for the command\n", given.c_str(), name.c_str());
    }
    for (const std::string& n : unusedFilterNames(def->command, filter.items))
        printf(
            "note: filter item %s: the command has no {%s} and names no CPCI_FILTER_%s (it "
            "gets the variable all the same)\n",
            n.c_str(), n.c_str(), n.c_str());
    if (!filter.refused.empty()) {
        printf("error answer %d: %s\n", (int)kErrFilterRefused, filter.refused.c_str());
        return kExitTestRun;
    }
    procutil::CommandSet commands;
    TableRun run;
    runInterruptible(&commands, [&] { run = runTable(*def, filter.items, nullptr, &commands); });
    printTable(*def, run.table);
    printf("%zu row(s), %zu dropped, %ld ms\n", run.table.rows(), run.table.dropped,
           run.run.elapsedMs);
    printDrops(run.table);
    if (run.error == 0) return kExitOk;
    printf("error answer %d: %s\n", run.error, run.reason.c_str());
    return kExitTestRun;
}

// --test-task: runs a task for the words of a request, as the running program would for a
// request without a user, and prints its return code and output lines.
int testTask(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    std::vector<std::string> words = {o.group};
    words.insert(words.end(), o.words.begin(), o.words.end());
    const TaskDef* def = findTask(config, words);
    if (def == nullptr) {
        fprintf(stderr, "cpci-exec: no task named %s (a request would get return code %d)\n",
                o.group.c_str(), (int)kTaskUnknown);
        return kExitUsage;
    }
    procutil::CommandSet commands;
    TaskRun run;
    runInterruptible(&commands, [&] { run = runTask(*def, words, "", &commands); });
    for (const std::string& line : run.lines) printf("%s\n", line.c_str());
    printf("return code %d, %zu line(s), %ld ms\n", run.rc, run.lines.size(), run.run.elapsedMs);
    if (run.linesTooLong > 0) printf("%zu line(s) over max_line left out\n", run.linesTooLong);
    if (run.rc == 0) return kExitOk;
    printf("the task failed: %s\n", run.reason.c_str());
    return kExitTestRun;
}

// --status: prints the status file of the running program. The file's first line names the
// program's pid; a file whose program has gone is shown with a note and status 5.
int status(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    const std::string& path = config.settings.statusFile;
    if (path.empty()) {
        fprintf(stderr, "cpci-exec: no status file is configured (status_file in [exec])\n");
        return kExitNoStatus;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0) close(fd);
        fprintf(stderr, "cpci-exec: no status in %s: %s (is cpci-exec running?)\n", path.c_str(),
                strerror(e));
        return kExitNoStatus;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fd);
    long pid = 0;
    int64_t written = 0;
    if (!readStatusHeadLine(text, &pid, &written)) pid = 0;
    fputs(text.c_str(), stdout);
    if (pid <= 0 || (kill((pid_t)pid, 0) != 0 && errno != EPERM)) {
        printf("(the program that wrote this is not running any more)\n");
        return kExitNoStatus;
    }
    printf("(written %lld s ago)\n", (long long)(time(nullptr) - written));
    return kExitOk;
}

// What a stop may take beyond the longest grace of a command before the program ends without
// waiting for the agent.
const long kStopSlackMs = 1000;

// The health group's handle: only its address matters.
const char g_healthHandle = 0;

// The serving program: the registry of tables and tasks, the event sources, and what a reload
// may change.
class Service {
  public:
    Service(const Options& o, const Config& c) : options_(o), config_(c), engine_(c) {
        for (const EventDef& e : c.events) events_.emplace_back(new EventSource(e));
    }
    ~Service() { stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool connect();

    void start() {
        engine_.start();
        for (const auto& e : events_) e->start();
    }

    // Stops every event source's process group and every command of the registry. Idempotent;
    // any thread.
    void stop() {
        beginStop();
        std::lock_guard<std::mutex> lock(stopMutex_);
        for (const auto& e : events_) e->stop();
        engine_.stop();
    }

    // The part of the stop that waits for nothing, neither a command nor the agent: every
    // command's group gets SIGTERM now (SIGKILL after its grace, from the thread that runs it),
    // nothing more is run or sent, the status file goes. Idempotent; any thread.
    void beginStop() {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopped_ = true;
        for (const auto& e : events_) e->beginStop();
        engine_.beginStop();
        if (!statusFile_.empty()) unlink(statusFile_.c_str());
        statusFile_.clear();
    }

    // The longest grace of a command of the running configuration.
    long longestGraceMs() {
        std::lock_guard<std::mutex> lock(configMutex_);
        long most = 0;
        for (const TableDef& t : config_.tables) most = std::max(most, t.command.graceMs);
        for (const TaskDef& t : config_.tasks) most = std::max(most, t.command.graceMs);
        for (const EventDef& e : config_.events) most = std::max(most, e.table.command.graceMs);
        return most;
    }

    // Answers a data request with the items of its start notice. Cannot fail.
    void collect(const void* handle, const std::string& id,
                 const std::shared_ptr<const FilterSet>& filter) {
        if (handle == &g_healthHandle) {
            ParsedTable t = healthTable(engine_, events_);
            sendTable(&t, id);
            return;
        }
        for (const auto& src : engine_.sources()) {
            if (src.get() != handle) continue;
            if (!filter->refused.empty()) {
                // Traced once, at the notice.
                if (traceDetailOn())
                    traceDetail("source %s: %s", src->def.name.c_str(), filter->refused.c_str());
                cp_SendError(kErrFilterRefused, id.c_str());
                return;
            }
            engine_.collect(src.get(), id, filter);
            return;
        }
        for (const auto& e : events_) {
            if (e.get() != handle) continue;
            traceError(
                "source %s: a data request for the group of an event source, whose rows come as "
                "events: answered with error %d",
                e->def().table.name.c_str(), kErrEventGroup);
            cp_SendError(kErrEventGroup, id.c_str());
            return;
        }
    }

    // The name of the source of a group's handle, for traces.
    std::string sourceName(const void* handle) {
        if (handle == &g_healthHandle) return "(the health table)";
        for (const auto& src : engine_.sources()) {
            std::string name;
            if (src.get() == handle)
                engine_.inspect(src.get(), [&](const Source& s) { name = s.def.name; });
            if (src.get() == handle) return name;
        }
        for (const auto& e : events_) {
            if (e.get() == handle) return e->def().table.name;
        }
        return "?";
    }

    void task(const std::string& id, const std::string& command, const std::string& user) {
        engine_.task(id, command, user);
    }

    void reload();
    void writeStatus();

  private:
    Options options_;
    std::mutex configMutex_;  // config_ and statusFile_ (reload and status writes)
    Config config_;
    Engine engine_;
    std::vector<std::unique_ptr<EventSource>> events_;
    std::mutex stopMutex_;  // stop, the application of a reload, status writes
    bool stopped_ = false;
    bool statusFailed_ = false;  // the last status write failed (traced once)
    std::string statusFile_;     // the file written last, removed at the stop
};

bool Service::connect() {
    char multithreaded[] = "CP_MULTITHREADED=1";
    char* props[] = {multithreaded};
    int rc = cp_OpenConnectionWithProperties(props, 1);
    if (rc != CP_OK) {
        fprintf(stderr, "cpci-exec: cannot reach the agent: %s\n", cp_ErrorText(rc));
        return false;
    }
    for (const auto& s : engine_.sources()) {
        rc = cp_RegisterAttrGroup(s->def.group.c_str(), s->def.version, s.get());
        if (rc != CP_OK) break;
    }
    for (size_t i = 0; rc == CP_OK && i < events_.size(); ++i)
        rc = cp_RegisterAttrGroup(events_[i]->group().c_str(), config_.events[i].table.version,
                                  events_[i].get());
    if (rc == CP_OK && !config_.settings.healthGroup.empty())
        rc = cp_RegisterAttrGroup(config_.settings.healthGroup.c_str(), 1, &g_healthHandle);
    if (rc == CP_OK) rc = cp_RegistrationComplete();
    if (rc != CP_OK) {
        fprintf(stderr, "cpci-exec: the registration failed: %s\n", cp_ErrorText(rc));
        cp_CloseConnection();
        return false;
    }
    return true;
}

// What differs between two lists of registered groups, for the trace.
std::string shapeChange(const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
    std::string out;
    for (const std::string& g : before) {
        if (std::find(after.begin(), after.end(), g) == after.end())
            out += (out.empty() ? "" : "; ") + std::string("was: ") + g;
    }
    for (const std::string& g : after) {
        if (std::find(before.begin(), before.end(), g) == before.end())
            out += (out.empty() ? "" : "; ") + std::string("now: ") + g;
    }
    return out;
}

// Reads the configuration again. A configuration that does not load, or that changes what the
// agent was told at the registration, is refused whole: nothing of it is applied.
void Service::reload() {
    Config next;
    std::vector<ConfigError> errors;
    if (!loadConfig(options_.config, dropInFolderFor(options_.config), &next, &errors)) {
        traceError("reload refused: %s%s; the running configuration stays in force",
                   formatError(errors[0]).c_str(),
                   errors.size() > 1
                       ? (" (and " + std::to_string(errors.size() - 1) + " more error(s))").c_str()
                       : "");
        return;
    }
    std::lock_guard<std::mutex> lock(configMutex_);
    std::lock_guard<std::mutex> running(stopMutex_);
    if (stopped_) return;
    std::vector<std::string> before = registeredShape(config_), after = registeredShape(next);
    if (before != after) {
        traceError(
            "reload refused: the groups or their columns changed (%s); a restart is needed "
            "to tell the agent; the running configuration stays in force",
            shapeChange(before, after).c_str());
        return;
    }
    size_t tables = engine_.reload(next);
    size_t restarted = 0;
    for (const auto& e : events_) {
        for (const EventDef& d : next.events) {
            if (d.table.group != e->group() || sameDefinition(e->def(), d)) continue;
            e->restart(d);
            ++restarted;
        }
    }
    if (next.settings.workers != config_.settings.workers)
        traceError("reload: \"workers\" takes effect at the next start");
    config_ = next;
    traceError(
        "reload: configuration read again: %zu table(s) changed, %zu event source(s) "
        "restarted, %zu task(s)",
        tables, restarted, next.tasks.size());
}

void Service::writeStatus() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        path = config_.settings.statusFile;
    }
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (path.empty() || stopped_) return;
    ParsedTable t = healthTable(engine_, events_);
    std::string text =
        statusHeadLine((long)getpid(), (int64_t)time(nullptr)) + "\n" + healthText(t);
    std::string why;
    if (!writeStatusFile(path, text, &why)) {
        if (!statusFailed_) traceError("status file: %s", why.c_str());
        statusFailed_ = true;
        return;
    }
    statusFailed_ = false;
    if (!statusFile_.empty() && statusFile_ != path) unlink(statusFile_.c_str());
    statusFile_ = path;
}

// Takes SIGTERM, SIGINT and SIGHUP (blocked in every thread since the start of main): the first
// two stop the program (the event sources, the workers and their commands first, then the
// connection, which wakes the request loop), SIGHUP reads the configuration again. Signals that
// come while a reload runs wait for it; several SIGHUPs meanwhile make one more reload. Writes
// the status file once a second.
// The close takes `loop`, which the request loop holds whenever it is not waiting, so that the
// close never runs beside the loop's own calls; the loop closes again only after finish().
class SignalThread {
  public:
    SignalThread(Service* service, std::mutex* loop)
        : service_(service), loop_(loop), thread_([this] { run(); }) {}
    ~SignalThread() { finish(); }
    // Ends the thread (after a stop under way has completed). Idempotent.
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

  private:
    void run() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
        struct timespec tick = {0, 100 * 1000000L};
        int64_t nextStatus = 0;
        while (!done_) {
            int64_t now = monotonicMs();
            if (now >= nextStatus) {
                service_->writeStatus();
                nextStatus = now + 1000;
            }
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGHUP) {
                service_->reload();
                service_->writeStatus();
            } else if (sig == SIGTERM || sig == SIGINT) {
                traceError("signal %d: stopping the commands and closing the connection", sig);
                stopWithin(service_->longestGraceMs() + kStopSlackMs);
                return;
            }
        }
    }

    // Stops the commands and closes the connection; a send that blocks because the agent does
    // not read (there is no send timeout) must not keep the program: once every command has
    // had its grace and the limit has passed, the program ends here.
    void stopWithin(long limitMs) {
        int64_t deadline = monotonicMs() + limitMs;
        service_->beginStop();
        struct Closing {
            std::mutex mutex;
            std::condition_variable done;
            bool closed = false;
        };
        auto closing = std::make_shared<Closing>();
        Service* service = service_;
        std::mutex* loop = loop_;
        std::thread closer;
        try {
            closer = std::thread([closing, service, loop] {
                service->stop();
                {
                    std::lock_guard<std::mutex> lock(*loop);
                    cp_CloseConnection();
                }
                std::lock_guard<std::mutex> lock(closing->mutex);
                closing->closed = true;
                closing->done.notify_all();
            });
        } catch (...) {
            service->stop();
            std::lock_guard<std::mutex> lock(*loop);
            cp_CloseConnection();
            return;
        }
        {
            std::unique_lock<std::mutex> lock(closing->mutex);
            closing->done.wait_for(lock, std::chrono::milliseconds(limitMs),
                                   [&] { return closing->closed; });
            if (closing->closed) {
                lock.unlock();
                closer.join();
                return;
            }
        }
        // Each command's own thread stops it (SIGTERM, its grace, SIGKILL) and reaps it; give
        // them until the deadline, then SIGKILL whatever is left, so that nothing outlives us.
        while (!procutil::runningGroups().empty() && monotonicMs() < deadline) usleep(20 * 1000);
        for (pid_t group : procutil::runningGroups()) kill(-group, SIGKILL);
        traceError(
            "stop: the agent does not read what the program sends; ending without waiting for "
            "it");
        fflush(nullptr);
        _exit(kExitOk);
    }

    Service* service_;
    std::mutex* loop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Ends the program at once on SIGTERM or SIGINT while it connects and registers: nothing runs
// yet, so there is nothing to stop, and the connection's retries must not hold up a stop.
// A signal taken after done() goes back to the process, for the signal thread.
class StartupWatch {
  public:
    StartupWatch() : thread_([this] { run(); }) {}
    ~StartupWatch() { done(); }
    StartupWatch(const StartupWatch&) = delete;
    StartupWatch& operator=(const StartupWatch&) = delete;

    void done() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        struct timespec tick = {0, 50 * 1000000L};
        for (;;) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            std::lock_guard<std::mutex> lock(mutex_);
            if (sig == SIGTERM || sig == SIGINT) {
                if (done_) {
                    kill(getpid(), sig);  // stays pending (blocked) for the signal thread
                    return;
                }
                traceError("signal %d while connecting to the agent: ending", sig);
                fprintf(stderr, "cpci-exec: signal %d while connecting to the agent\n", sig);
                fflush(nullptr);
                _exit(kExitOk);
            }
            if (done_) return;
        }
    }
    std::mutex mutex_;
    bool done_ = false;
    std::thread thread_;
};

// The filter items of a start notice.
FilterItems itemsOf(const cpRequest* r) {
    FilterItems items;
    for (const cpRequestInfo* i = r->requestInfo; i != nullptr; i = i->next)
        items.emplace_back(i->name != nullptr ? i->name : "", i->value != nullptr ? i->value : "");
    return items;
}

// The filter items of the start notices that are open, by the notice's id: a data request
// names its notice (requestStartedID) and runs with that notice's items, whatever other
// notices of its group are open. A request that names none runs with the group's latest.
// Request loop only.
class Notices {
  public:
    void started(const cpRequest* r, const std::string& source) {
        auto set = std::make_shared<FilterSet>(prepareFilter(itemsOf(r), filterEnvironmentRoom()));
        std::string id = r->requestStartedID != nullptr ? r->requestStartedID : "";
        if (!set->dropped.empty()) {
            std::string names;
            for (size_t i = 0; i < set->dropped.size() && i < 10; ++i)
                names += (names.empty() ? "" : ", ") + set->dropped[i];
            if (set->dropped.size() > 10)
                names += " and " + std::to_string(set->dropped.size() - 10) + " more";
            traceError(
                "source %s: start notice %s: filter item(s) %s dropped: an earlier item of the "
                "notice has the same name for the command",
                source.c_str(), id.c_str(), names.c_str());
        }
        if (!set->refused.empty())
            traceError(
                "source %s: start notice %s refused: %s; its requests are answered with error %d",
                source.c_str(), id.c_str(), set->refused.c_str(), (int)kErrFilterRefused);
        Key key{r->handle, id};
        auto old = byId_.find(key);
        if (old != byId_.end()) order_.erase(old->second.seq);
        byId_[key] = {++seq_, set};
        order_[seq_] = key;
        latest_[r->handle] = set;
        // An agent that never stops its notices must not grow the program: the oldest goes.
        if (byId_.size() > kMaxOpenNotices) {
            auto oldest = order_.begin();
            auto it = byId_.find(oldest->second);
            if (!forgotOne_)
                traceError(
                    "more than %zu start notices are open: the oldest are forgotten (their "
                    "requests run without filter items)",
                    kMaxOpenNotices);
            forgotOne_ = true;
            auto latest = latest_.find(it->first.first);
            if (latest != latest_.end() && latest->second == it->second.set) latest_.erase(latest);
            byId_.erase(it);
            order_.erase(oldest);
        }
    }

    void stopped(const cpRequest* r) {
        std::string id = r->requestStartedID != nullptr ? r->requestStartedID : "";
        auto it = byId_.find({r->handle, id});
        if (it == byId_.end()) return;
        auto latest = latest_.find(r->handle);
        if (latest != latest_.end() && latest->second == it->second.set) latest_.erase(latest);
        order_.erase(it->second.seq);
        byId_.erase(it);
    }

    // The items a data request runs with: its notice's, the group's latest when it names none,
    // else none.
    std::shared_ptr<const FilterSet> of(const cpRequest* r) const {
        if (r->requestStartedID == nullptr || r->requestStartedID[0] == '\0') {
            auto it = latest_.find(r->handle);
            return it != latest_.end() ? it->second : none_;
        }
        auto it = byId_.find({r->handle, r->requestStartedID});
        return it != byId_.end() ? it->second.set : none_;
    }

    // Start notices kept open at most.
    static constexpr size_t kMaxOpenNotices = 4096;

  private:
    using Key = std::pair<const void*, std::string>;
    struct Open {
        uint64_t seq = 0;  // the order of arrival
        std::shared_ptr<const FilterSet> set;
    };
    std::map<Key, Open> byId_;
    std::map<uint64_t, Key> order_;
    uint64_t seq_ = 0;
    bool forgotOne_ = false;
    std::map<const void*, std::shared_ptr<const FilterSet>> latest_;
    std::shared_ptr<const FilterSet> none_ = std::make_shared<FilterSet>(prepareFilter({}, 0));
};

int serve(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    Service service(o, config);
    StartupWatch startup;
    if (!service.connect()) return kExitAgent;
    startup.done();
    service.start();
    std::mutex loop;  // held by the request loop except while it waits
    SignalThread signals(&service, &loop);
    Notices notices;
    int rc = CP_OK;
    for (;;) {
        cpRequest* req = nullptr;
        rc = cp_WaitForRequest(&req);
        std::lock_guard<std::mutex> lock(loop);
        int type = req != nullptr ? req->type : CP_SHUTDOWN;
        if (rc != CP_OK) type = CP_SHUTDOWN;
        if (type == CP_COLLECTDATA && req->requestID != nullptr) {
            service.collect(req->handle, req->requestID, notices.of(req));
        } else if (type == CP_TASKREQUEST && req->requestID != nullptr) {
            service.task(req->requestID, req->taskRequest != nullptr ? req->taskRequest : "",
                         req->taskRequestUser != nullptr ? req->taskRequestUser : "");
        } else if (type == CP_REQUESTSTARTED) {
            notices.started(req, service.sourceName(req->handle));
        } else if (type == CP_REQUESTSTOPPED) {
            notices.stopped(req);
        }
        cp_FreeRequest(req);
        if (type == CP_SHUTDOWN) break;
    }
    // A close by the signal thread (SIGTERM, SIGINT) or the agent's shutdown ends normally.
    bool lost = rc != CP_OK || cp_GetShutdownReason() == CP_SHUTDOWN_REASON_LOST;
    signals.finish();
    service.stop();
    cp_CloseConnection();
    if (lost) fprintf(stderr, "cpci-exec: the connection to the agent was lost\n");
    return lost ? kExitAgent : kExitOk;
}

// Before anything else of the program runs (static constructors included) and so before any
// thread: the stop signals and SIGHUP are blocked, to be taken by the signal thread only. One
// that comes while the program starts waits for that thread instead of taking its default
// action (ending the program). Threads started later inherit the mask.
__attribute__((constructor(101))) void blockSignalsEarly() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    blockSignalsEarly();           // again, in case the constructor did not run first
    procutil::resetChildSignal();  // an inherited ignored SIGCHLD would lose every exit status
    signal(SIGPIPE, SIG_IGN);      // a closed agent socket is an error result

    // --schema: the column schema of the configuration, for cpci-bridge (schema.h).
    if (int status = 0; schemaMode(argc, argv, defaultConfig(), &status)) return status;
    Options o;
    if (!parseArgs(argc, argv, &o)) return kExitUsage;
    switch (o.mode) {
        case Options::Help: {
            std::string help = kHelp;
            help.replace(help.find("@CONFIG@"), 8, defaultConfig());
            fputs(help.c_str(), stdout);
        }
            return kExitOk;
        case Options::Version:
            printf("cpci-exec %d.%d.%d\n", CPCI_VERSION_MAJOR, CPCI_VERSION_MINOR,
                   CPCI_VERSION_PATCH);
            return kExitOk;
        case Options::Check:
            return check(o);
        case Options::Test:
            return test(o);
        case Options::TestTask:
            return testTask(o);
        case Options::Status:
            return status(o);
        default:
            return serve(o);
    }
}
