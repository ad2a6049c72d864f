// cpci-bridge: plays the agent for a host's providers and serves their tables to Prometheus
// and as JSON.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_json.h"
#include "collector.h"
#include "config.h"
#include "exposition.h"
#include "families.h"
#include "process_group.h"
#include "program.h"
#include "supervisor.h"
#include "textfile.h"

namespace {

using namespace bridge;

const char kUsage[] =
    "usage: cpci-bridge [--config FILE] [--web.listen-address HOST:PORT]... "
    "[--web.config.file FILE] [--textfile DIR]\n"
    "       cpci-bridge --check [--config FILE] [--web.config.file FILE]\n"
    "       cpci-bridge --once [--format text|openmetrics|json] [--config FILE]\n"
    "       cpci-bridge --version | --help\n";

const char kHelp[] =
    "Runs the providers of its configuration, plays the agent's part for them and serves their\n"
    "tables as Prometheus metrics (/metrics) and as JSON (/api/v1/...).\n"
    "\n"
    "  --config FILE               the configuration (default " CPCI_BRIDGE_DEFAULT_CONFIG
    "),\n"
    "                              and every *.toml of the folder bridge.d beside it\n"
    "  --web.listen-address ADDR   where to listen, repeatable (default " CPCI_BRIDGE_DEFAULT_LISTEN
    ")\n"
    "  --web.config.file FILE      TLS and basic auth, in the exporter toolkit's format\n"
    "  --textfile DIR              also write DIR/cpci_bridge.prom at each textfile_interval\n"
    "                              (for node_exporter's textfile collector)\n"
    "  --check                     check every file and list the providers and collections\n"
    "  --once                      start the providers, collect everything once, print the\n"
    "                              exposition and exit (0: every collection succeeded)\n"
    "  --format FORMAT             with --once: text (default), openmetrics or json\n"
    "  --version                   print the version\n"
    "  --help                      print this text\n"
    "\n"
    "Exit status: 0 success, 1 --once: a collection failed (or a start failed), 2 bad command\n"
    "line, 3 the configuration does not load, 4 the web configuration does not load or a\n"
    "listen address cannot be used.\n";

// Empty values mean "not given": an empty listen list gets the default address after parsing, and
// an empty textfile leaves the choice to the configuration's own setting.
struct Options {
    std::string config = CPCI_BRIDGE_DEFAULT_CONFIG;
    std::vector<std::string> listen;
    std::string webConfig;
    std::string textfile;
    bool check = false, once = false;
    std::string format = "text";
};

int usageError(const std::string& why) {
    fprintf(stderr, "cpci-bridge: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// Everything the program runs: the supervisors and the collector over them.
struct Running {
    std::vector<std::unique_ptr<Supervisor>> supervisors;
    std::unique_ptr<Collector> collector;

    // Wires everything but starts nothing: the supervisors are made first because the collector
    // takes pointers to them, and the event handlers come last because they need the collector.
    // With the handlers in place before start(), a provider's first event already has somewhere to
    // go.
    Running(const Config& config) {
        std::map<std::string, std::vector<Notice>> notices;
        for (size_t i = 0; i < config.collects.size(); ++i) {
            const CollectDef& c = config.collects[i];
            // The notice id is the collection's position in the configuration counted from 1, so
            // ids are unique across providers. If collections 1 and 3 belong to one provider, it
            // gets the notices 1 and 3.
            notices[c.provider].push_back({(int)i + 1, c.group, c.items});
        }
        std::map<std::string, ProviderLink*> links;
        for (const ProviderDef& p : config.providers) {
            // A provider without collections still gets a supervisor, since the map lookup then
            // yields an empty notice list.
            supervisors.push_back(std::make_unique<Supervisor>(p, notices[p.name]));
            // The pointer stays good while the vector grows, because the vector moves the
            // unique_ptrs and not the supervisors they own.
            links[p.name] = supervisors.back().get();
        }
        collector = std::make_unique<Collector>(config, links, systemClock(), true);
        collector->setVersion(CPCI_BRIDGE_VERSION);
        NamingOptions naming;
        naming.ns = config.settings.ns;
        collector->setNaming(naming);
        Collector* c = collector.get();
        for (size_t i = 0; i < supervisors.size(); ++i) {
            // Supervisors were added in the order of config.providers, so index i names the same
            // provider in both. The name is copied into the handler, which outlives this loop.
            const std::string name = config.providers[i].name;
            supervisors[i]->setEventHandler(
                [c, name](const std::string& group, const std::string& kind, Row values) {
                    c->event(name, group, kind, std::move(values));
                });
        }
    }
    void start() {
        for (auto& s : supervisors) s->start();
    }
    // The collector first, so that no scrape asks a provider that is being stopped.
    void stop() {
        // The handlers hold a plain pointer to the collector, so they are taken away before it is
        // destroyed. After stop() the collector is gone: whatever is wanted from it must be read
        // earlier.
        for (auto& s : supervisors) s->setEventHandler(nullptr);
        collector.reset();
        for (auto& s : supervisors) s->stop();
    }
};

// Writes the textfile at each interval from a scrape of every provider, on a thread of its
// own, until stop(); a write that fails is traced and tried again at the next interval.
class Textfile {
  public:
    // An empty folder means no textfile: no thread is started, and stop() then has nothing to
    // join. The collector is held by plain pointer, so it must stay alive until stop() has
    // returned.
    Textfile(Collector* collector, const Settings& settings, std::string dir)
        : collector_(collector), settings_(settings), dir_(std::move(dir)) {
        if (!dir_.empty()) thread_ = std::thread([this] { run(); });
    }
    ~Textfile() { stop(); }
    // May be called more than once, as main() does by calling it before the destructor runs: after
    // the first join the thread is no longer joinable. It can take as long as a scrape in
    // progress, because run() does not abandon one.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        NamingOptions naming;
        naming.ns = settings_.ns;
        // Keeps a lasting failure from filling the log: the same message is printed once, and
        // again only after a different error or a successful write. Three equal failures in a row
        // give one line.
        std::string lastError;
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopping_) {
            std::shared_ptr<const Snapshot> snap;
            // The lock is released around scrape() because the callback takes mu_ too; a callback
            // made from within scrape() itself would deadlock otherwise.
            lock.unlock();
            collector_->scrape({}, procutil::monotonicMs() + settings_.defaultScrapeTimeoutMs,
                               [this, &snap](std::shared_ptr<const Snapshot> s) {
                                   std::lock_guard<std::mutex> l(mu_);
                                   snap = std::move(s);
                                   cv_.notify_all();
                               });
            lock.lock();
            // Waits for the snapshot alone, not for stopping_. The callback writes to snap on this
            // function's stack, so leaving before it has run would let it write to a dead
            // variable.
            cv_.wait(lock, [&] { return snap != nullptr; });
            lock.unlock();
            std::string error;
            if (!writeTextfile(dir_, *snap, naming, &error)) {
                if (error != lastError)
                    fprintf(stderr, "cpci-bridge: textfile not written: %s\n", error.c_str());
                lastError = error;
            } else {
                lastError.clear();
            }
            lock.lock();
            // The pause starts after the write, so the time between two writes is the interval
            // plus the time of the scrape and the write. stop() ends the pause at once through the
            // predicate.
            cv_.wait_for(lock, std::chrono::milliseconds(settings_.textfileIntervalMs),
                         [this] { return stopping_; });
        }
    }
    Collector* collector_;
    Settings settings_;
    std::string dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// Prints the configuration as it was loaded; no provider is started for it.
void printCheck(const Config& config) {
    for (const ProviderDef& p : config.providers) {
        std::string cmd;
        if (!p.shell.empty())
            cmd = "sh -c '" + p.shell + "'";
        else
            for (const std::string& a : p.argv) cmd += (cmd.empty() ? "" : " ") + a;
        printf("provider %s: %s", p.name.c_str(), cmd.c_str());
        if (!p.schemaFile.empty()) printf(" (schema file %s)", p.schemaFile.c_str());
        // Names just the program of the schema command, without its arguments.
        if (!p.schemaCommand.empty()) printf(" (schema from %s)", p.schemaCommand[0].c_str());
        printf("\n");
    }
    for (const CollectDef& c : config.collects) {
        // An interval of 0 or less means the collection runs on scrape. Otherwise milliseconds are
        // shown as seconds with the six decimals of std::to_string: 1500 prints "every 1.500000
        // s".
        printf("collect %s: provider %s, group %s, %s", c.name.c_str(), c.provider.c_str(),
               c.group.c_str(),
               c.intervalMs > 0 ? ("every " + std::to_string(c.intervalMs / 1000.0) + " s").c_str()
                                : "on scrape");
        if (!c.columns.empty()) printf(", %zu configured column(s)", c.columns.size());
        printf("\n");
    }
}

// Puts the providers and one table per group into a single document, by parsing the JSON texts
// that the API functions make, so the output has the same shape as theirs.
std::string onceJson(const Snapshot& snap, const std::vector<ProviderStatus>& providers) {
    nlohmann::json doc;
    doc["providers"] = nlohmann::json::parse(providersJson(providers), nullptr, false)["providers"];
    doc["tables"] = nlohmann::json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const Collection& c : snap.collections) {
        // A table is asked for by provider and group, so two collections of the same group would
        // give the same table twice. Only the first one adds it, which also keeps the snapshot's
        // order.
        if (!seen.insert({c.provider, c.group}).second) continue;
        doc["tables"].push_back(
            nlohmann::json::parse(tableJson(snap, c.provider, c.group), nullptr, false));
    }
    return doc.dump(2) + "\n";
}

// Starts the providers, gives them time to register, scrapes once and stops everything before
// printing. The stop signals are already blocked by main(), so this function has to look for them
// itself while it waits.
int runOnce(const Config& config, const Options& opt, const sigset_t* stopSet) {
    Running running(config);
    running.start();
    long registerMs = 0, timeoutMs = 0;
    for (const ProviderDef& p : config.providers)
        registerMs = std::max(registerMs, p.registerTimeoutMs);
    for (const CollectDef& c : config.collects) timeoutMs = std::max(timeoutMs, c.timeoutMs);
    // Each provider is given the longest registration timeout of them all. The outcome is not
    // looked at here: the scrape goes ahead, and the exit status comes from the collections.
    for (auto& s : running.supervisors) s->waitRegistered(registerMs);
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<const Snapshot> snap;
    // The deadline lies 100 ms beyond the longest collection timeout, so that a collection can
    // reach its own timeout before the scrape as a whole ends. With timeouts of 2000 and 5000 ms
    // it is 5100 ms from now. The callback uses this function's locals by reference, so the loop
    // below must not be left for the normal path before it has run.
    running.collector->scrape({}, procutil::monotonicMs() + timeoutMs + 100,
                              [&](std::shared_ptr<const Snapshot> s) {
                                  std::lock_guard<std::mutex> lock(mu);
                                  snap = std::move(s);
                                  cv.notify_all();
                              });
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu);
            // Wakes every 100 ms even without a snapshot, because a blocked signal does not
            // interrupt the wait; Ctrl-C is therefore noticed within about that time.
            if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return snap != nullptr; }))
                break;
        }
        // A zero timeout makes sigtimedwait() a poll: it returns -1 at once when no signal is
        // pending. SIGHUP ends the run here, unlike in the serving loop of main().
        timespec zero = {0, 0};
        int sig = sigtimedwait(stopSet, nullptr, &zero);
        if (sig > 0 && sig != SIGCHLD) {
            // The providers are stopped before the program ends by the signal, so that they are
            // not left running without it.
            running.stop();
            procutil::endBySignal(sig);
        }
    }
    // Both are read before running.stop(), which destroys the collector. The snapshot is held by
    // its own shared_ptr and stays usable afterwards.
    bool ok = running.collector->allSucceeded();
    std::vector<ProviderStatus> providers = running.collector->providers();
    std::string out;
    if (opt.format == "json") {
        out = onceJson(*snap, providers);
    } else {
        NamingOptions naming;
        naming.ns = config.settings.ns;
        out = renderExposition(
            *snap, opt.format == "openmetrics" ? Format::OpenMetrics : Format::Text, naming);
    }
    running.stop();
    // The exposition goes to stdout and the failures to stderr, so the output can be piped even
    // when some collections failed.
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    for (const Collection& c : snap->collections)
        if (!c.success)
            fprintf(stderr, "cpci-bridge: collect %s (provider %s, group %s) failed: %s\n",
                    c.name.c_str(), c.provider.c_str(), c.group.c_str(), c.error.c_str());
    return ok ? 0 : kExitFailed;
}

}  // namespace

// Parses the command line, then loads the configuration and checks the web side in every mode, so
// a mistake is reported before a provider is started. After that --check prints and returns,
// --once goes to runOnce(), and otherwise the program serves until a stop signal arrives and takes
// its parts down in reverse order of dependence.
int main(int argc, char** argv) {
    Options opt;
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Accepts both "--name=value" and "--name value". The second form advances i past the
        // value, and takes whatever comes next, even something that looks like an option. When
        // nothing follows it returns false, so the argument falls through to the "unknown or
        // incomplete" error.
        auto value = [&](const char* name, std::string* out) {
            // With the "=" in the prefix, an option that is merely a longer name starting the same
            // way does not match.
            std::string prefix = std::string(name) + "=";
            if (a.compare(0, prefix.size(), prefix) == 0) {
                *out = a.substr(prefix.size());
                return true;
            }
            if (a != name) return false;
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            printf("%s\n%s", kUsage, kHelp);
            return 0;
        } else if (a == "--version") {
            printf("cpci-bridge %s\n", CPCI_BRIDGE_VERSION);
            return 0;
        } else if (a == "--check") {
            opt.check = true;
        } else if (a == "--once") {
            opt.once = true;
        } else if (value("--config", &v)) {
            opt.config = v;
        } else if (value("--web.listen-address", &v)) {
            opt.listen.push_back(v);
        } else if (value("--web.config.file", &v)) {
            opt.webConfig = v;
        } else if (value("--textfile", &v)) {
            // An empty folder is refused because an empty string stands for "not given" later on
            // and would quietly fall back to the configuration's setting.
            if (v.empty()) return usageError("--textfile needs a folder");
            opt.textfile = v;
        } else if (value("--format", &v)) {
            if (v != "text" && v != "openmetrics" && v != "json")
                return usageError("--format must be text, openmetrics or json");
            opt.format = v;
            formatGiven = true;
        } else {
            return usageError("unknown or incomplete argument: " + a);
        }
    }
    if (opt.check && opt.once) return usageError("give --check or --once, not both");
    if (formatGiven && !opt.once) return usageError("--format goes with --once");
    // Filled in after parsing, so that addresses given on the command line replace the default
    // instead of adding to it.
    if (opt.listen.empty()) opt.listen.push_back(CPCI_BRIDGE_DEFAULT_LISTEN);

    Config config;
    std::vector<ConfigError> errors;
    if (!loadConfig(opt.config, dropInFolderFor(opt.config), &config, &errors)) {
        for (const ConfigError& e : errors) fprintf(stderr, "%s\n", formatError(e).c_str());
        fprintf(stderr, "cpci-bridge: the configuration has %zu error(s)\n", errors.size());
        return kExitConfig;
    }
    std::string webError;
    // Fails early on bad addresses or a bad web configuration; startWebSide() can still fail
    // later, and is checked again there.
    if (!checkWebSide(opt.listen, opt.webConfig, &webError)) {
        fprintf(stderr, "cpci-bridge: %s\n", webError.c_str());
        return kExitWeb;
    }
    if (opt.check) {
        printCheck(config);
        printf("cpci-bridge: %zu file(s) checked: %zu provider(s), %zu collection(s)%s\n",
               config.files.size() + (opt.webConfig.empty() ? 0 : 1), config.providers.size(),
               config.collects.size(), opt.webConfig.empty() ? "" : ", the web configuration");
        return 0;
    }

    // Children are reaped by their supervisors; the stop signals are taken by this thread
    // alone, the threads started from here inherit the mask.
    procutil::resetChildSignal();
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing
    // the whole program.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSet, s);
    // Must come before the first thread is created, in runOnce() as well as below: a thread with
    // these signals unblocked could receive one, and its default action would end the program
    // without stopping the providers.
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

    if (opt.once) return runOnce(config, opt, &stopSet);

    Running running(config);
    running.start();
    std::unique_ptr<WebSide> web;
    std::vector<std::string> bound;
    if (!startWebSide(opt.listen, opt.webConfig, running.collector.get(), config.settings, &web,
                      &webError, &bound)) {
        fprintf(stderr, "cpci-bridge: %s\n", webError.c_str());
        // The providers are already running at this point, so they are stopped before returning.
        running.stop();
        return kExitWeb;
    }
    // The command line wins over the configuration; when both are empty, the Textfile below does
    // nothing.
    const std::string textfileDir = opt.textfile.empty() ? config.settings.textfile : opt.textfile;
    Textfile textfile(running.collector.get(), config.settings, textfileDir);
    // A plain pointer, because the series callback only borrows the web side; web keeps ownership,
    // and the callback is removed before web is reset.
    WebSide* served = web.get();
    running.collector->setMoreSeries(
        [served](const std::string& prefix) { return served->series(prefix); });
    fprintf(stderr, "cpci-bridge %s: %zu provider(s), %zu collection(s), listening on",
            CPCI_BRIDGE_VERSION, config.providers.size(), config.collects.size());
    for (const std::string& l : bound) fprintf(stderr, " %s", l.c_str());
    fprintf(stderr, "\n");
    int sig = 0;
    for (;;) {
        sig = 0;
        // Sleeps until one of the blocked signals is pending and takes it as a return value, so no
        // signal handler runs and what follows may use locks and stdio freely.
        if (sigwait(&stopSet, &sig) != 0) continue;
        // A reload by SIGHUP is not there yet: a SIGHUP is ignored rather than ending the
        // program an operator only meant to reload.
        if (sig == SIGHUP) {
            fprintf(stderr,
                    "cpci-bridge: SIGHUP ignored (no reload yet; restart to read the "
                    "configuration again)\n");
            continue;
        }
        break;
    }
    fprintf(stderr, "cpci-bridge: %s, stopping\n", strsignal(sig));
    // The order matters. The textfile thread scrapes the collector, so it ends first; then the
    // collector lets go of the series callback that points into the web side; then the web side,
    // which was given the collector, goes; and running.stop() destroys the collector and stops the
    // providers last.
    textfile.stop();
    running.collector->setMoreSeries(nullptr);
    web.reset();
    running.stop();
    return 0;
}
