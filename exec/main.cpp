// cpci-exec: tables and tasks for the monitoring agent from commands named in a configuration.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "cpci.h"
#include "runner.h"
#include "tables.h"
#include "trace.h"

using namespace cpci_exec;

namespace {

// Exit statuses.
const int kExitOk = 0;
const int kExitAgent = 1;    // the agent could not be reached, or the registration failed
const int kExitUsage = 2;    // bad command line
const int kExitConfig = 3;   // the configuration does not load
const int kExitTestRun = 4;  // --test: the table's run gave an error answer

const char* const kDefaultConfig = "/etc/cpci/exec.toml";

const char kHelp[] =
    "Usage: cpci-exec [--config FILE]                 serve the agent (CP_PORT set by it)\n"
    "       cpci-exec --check [--config FILE]         check the configuration, list the sources\n"
    "       cpci-exec --test GROUP [NAME=VALUE]... [--config FILE]\n"
    "                                                 run one table once and print it\n"
    "       cpci-exec --version | --help\n"
    "\n"
    "Tables and tasks for the monitoring agent from commands named in a TOML configuration:\n"
    "FILE (default /etc/cpci/exec.toml) and every *.toml in exec.d/ beside it.\n"
    "\n"
    "Exit status: 0 done; 1 the agent could not be reached; 2 bad command line;\n"
    "3 the configuration does not load; 4 --test: the run failed.\n"
    "\n"
    "Examples:\n"
    "  cpci-exec --check --config ./exec.toml\n"
    "  cpci-exec --test DiskUse --config ./exec.toml\n"
    "  cpci-exec --test Ping HOST=example.org\n"
    "  cpci-agent -e 'collect DiskUse' -- cpci-exec --config ./exec.toml\n";

struct Options {
    enum Mode { Serve, Check, Test, Version, Help } mode = Serve;
    std::string config = kDefaultConfig;
    std::string group;   // --test
    FilterItems filter;  // --test
};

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
        } else if (a == "--test") {
            if (++i >= argc) return usage("--test needs a group");
            o->mode = Options::Test;
            o->group = argv[i];
            while (i + 1 < argc && strchr(argv[i + 1], '=') != nullptr && argv[i + 1][0] != '-') {
                std::string item = argv[++i];
                size_t eq = item.find('=');
                o->filter.emplace_back(item.substr(0, eq), item.substr(eq + 1));
            }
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

int check(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    for (const TableDef& t : config.tables) {
        printf("table %s: group %s, version %d (%s)\n", t.name.c_str(), t.group.c_str(), t.version,
               positionText(t.where).c_str());
        std::string cols;
        for (const Column& c : t.columns)
            cols += (cols.empty() ? "" : ", ") + c.name +
                    (c.type == ColumnType::Text ? ""
                                                : std::string(" (") + columnTypeName(c.type) + ")");
        printf("  columns: %s\n  command: %s\n", cols.c_str(), commandText(t.command).c_str());
        printf("  format %s; timeout %.3g s; ttl %.3g s; max_age %.3g s\n",
               formatName(t.format.kind), t.command.timeoutMs / 1000.0, t.ttlMs / 1000.0,
               t.maxAgeMs / 1000.0);
    }
    for (const TaskDef& t : config.tasks) {
        printf("task %s (%s)\n  command: %s\n", t.name.c_str(), positionText(t.where).c_str(),
               commandText(t.command).c_str());
    }
    printf("configuration OK: %zu file(s), %zu table(s), %zu task(s)\n", config.files.size(),
           config.tables.size(), config.tasks.size());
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

int test(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    const TableDef* def = nullptr;
    for (const TableDef& t : config.tables) {
        if (t.group == o.group || t.name == o.group) def = &t;
    }
    if (def == nullptr) {
        fprintf(stderr, "cpci-exec: no table with the group or name %s\n", o.group.c_str());
        return kExitUsage;
    }
    TableRun run = runTable(*def, o.filter);
    printTable(*def, run.table);
    printf("%zu row(s), %zu dropped, %ld ms\n", run.table.rows(), run.table.dropped,
           run.run.elapsedMs);
    for (const std::string& note : run.table.dropNotes) printf("dropped %s\n", note.c_str());
    if (run.error == 0) return kExitOk;
    printf("error answer %d: %s\n", run.error, run.reason.c_str());
    return kExitTestRun;
}

// Takes SIGTERM, SIGINT and SIGHUP (blocked in every thread) and stops the program on the first
// two: the workers and their commands first, then the connection, which wakes the request loop.
// The close takes `loop`, which the request loop holds whenever it is not waiting, so that the
// close never runs beside the loop's own calls; the loop closes again only after finish().
// SIGHUP is only traced: the configuration is read at start.
class SignalThread {
  public:
    SignalThread(Engine* engine, std::mutex* loop)
        : engine_(engine), loop_(loop), thread_([this] { run(); }) {}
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
        while (!done_) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGHUP) {
                traceError("SIGHUP: ignored (the configuration is read at start only)");
            } else if (sig == SIGTERM || sig == SIGINT) {
                traceError("signal %d: stopping the commands and closing the connection", sig);
                engine_->stop();
                std::lock_guard<std::mutex> lock(*loop_);
                cp_CloseConnection();
                return;
            }
        }
    }
    Engine* engine_;
    std::mutex* loop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The filter items of a start notice.
FilterItems itemsOf(const cpRequest* r) {
    FilterItems items;
    for (const cpRequestInfo* i = r->requestInfo; i != nullptr; i = i->next)
        items.emplace_back(i->name != nullptr ? i->name : "", i->value != nullptr ? i->value : "");
    return items;
}

bool connect(Engine& engine) {
    char multithreaded[] = "CP_MULTITHREADED=1";
    char* props[] = {multithreaded};
    int rc = cp_OpenConnectionWithProperties(props, 1);
    if (rc != CP_OK) {
        fprintf(stderr, "cpci-exec: cannot reach the agent: %s\n", cp_ErrorText(rc));
        return false;
    }
    for (const auto& s : engine.sources()) {
        rc = cp_RegisterAttrGroup(s->def.group.c_str(), s->def.version, s.get());
        if (rc != CP_OK) break;
    }
    if (rc == CP_OK) rc = cp_RegistrationComplete();
    if (rc != CP_OK) {
        fprintf(stderr, "cpci-exec: the registration failed: %s\n", cp_ErrorText(rc));
        cp_CloseConnection();
        return false;
    }
    return true;
}

int serve(const Options& o) {
    Config config;
    if (!load(o, &config)) return kExitConfig;
    Engine engine(config);
    if (!connect(engine)) return kExitAgent;
    engine.start();
    std::mutex loop;  // held by the request loop except while it waits
    SignalThread signals(&engine, &loop);
    std::map<const void*, FilterItems> filters;  // the latest start notice's items per group
    for (;;) {
        cpRequest* req = nullptr;
        int rc = cp_WaitForRequest(&req);
        std::lock_guard<std::mutex> lock(loop);
        int type = req != nullptr ? req->type : CP_SHUTDOWN;
        if (rc != CP_OK) type = CP_SHUTDOWN;
        if (type == CP_COLLECTDATA && req->requestID != nullptr) {
            Source* s = nullptr;
            for (const auto& src : engine.sources()) {
                if (src.get() == req->handle) s = src.get();
            }
            if (s != nullptr) engine.collect(s, req->requestID, filters[req->handle]);
        } else if (type == CP_TASKREQUEST && req->requestID != nullptr) {
            engine.task(req->requestID, req->taskRequest != nullptr ? req->taskRequest : "",
                        req->taskRequestUser != nullptr ? req->taskRequestUser : "");
        } else if (type == CP_REQUESTSTARTED) {
            filters[req->handle] = itemsOf(req);
        } else if (type == CP_REQUESTSTOPPED) {
            filters.erase(req->handle);
        }
        cp_FreeRequest(req);
        if (type == CP_SHUTDOWN) break;
    }
    signals.finish();
    engine.stop();
    cp_CloseConnection();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the stop signals are taken by the signal thread only, and a SIGHUP
    // that comes early does not end the program. A closed agent socket is an error result.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Options o;
    if (!parseArgs(argc, argv, &o)) return kExitUsage;
    switch (o.mode) {
        case Options::Help:
            fputs(kHelp, stdout);
            return kExitOk;
        case Options::Version:
            printf("cpci-exec %d.%d.%d\n", CPCI_VERSION_MAJOR, CPCI_VERSION_MINOR,
                   CPCI_VERSION_PATCH);
            return kExitOk;
        case Options::Check:
            return check(o);
        case Options::Test:
            return test(o);
        default:
            return serve(o);
    }
}
