/*
 * config.h: the configuration of cpci-bridge, read from TOML files.
 *
 * Files: the main file (--config, default /etc/cpci/bridge.toml) and then every *.toml of the
 * folder bridge.d beside it, sorted by name. Each file may hold a [bridge] table of settings
 * (only one file in all), [[provider]] entries and [[collect]] entries. Every key is checked: an
 * unknown key, a wrong type or a value out of range is an error at its file, line and column.
 * Only regular files are read, each up to kMaxConfigBytes.
 *
 * Loading has no side effects: it builds a Config or a list of errors and touches nothing else
 * (a schema file named by a provider is read later, when the provider is set up), so that a
 * running program can load again and compare before it changes anything.
 */
#ifndef CPCI_BRIDGE_CONFIG_H_
#define CPCI_BRIDGE_CONFIG_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model.h"

namespace bridge {

constexpr std::size_t kMaxConfigBytes = 1u << 20;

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

struct Settings {
    std::string ns = "cpci";              // the first part of every metric name
    long scrapeTimeoutOffsetMs = 500;     // taken from Prometheus's scrape timeout
    long defaultScrapeTimeoutMs = 10000;  // when a scrape names no timeout
    std::size_t eventsKept = 10;          // last events of each group in /api/v1/providers
    std::string textfile;                 // folder for cpci_bridge.prom, empty: none
    long textfileIntervalMs = 15000;      // how often it is written
    Position where;
    bool given = false;
};

struct ProviderDef {
    std::string name;
    std::vector<std::string> argv;  // empty when `shell` is used
    std::string shell;              // run with /bin/sh -c when not empty
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string user;                        // empty: the bridge's own user
    std::vector<std::string> schemaCommand;  // prints the provider's schema; empty: none
    std::string schemaFile;                  // holds the schema; empty: none (absolute path)
    long registerTimeoutMs = 10000;          // from the start to its registration
    long graceMs = 5000;                     // between SIGTERM and SIGKILL
    long backoffMs = 1000;  // the first delay before a restart; doubles up to the max
    long backoffMaxMs = 60000;
    long resetAfterMs = 60000;                // a run this long ends a failure streak
    std::size_t maxMessageBytes = 16u << 20;  // a longer message is a protocol fault
    Position where;
};

struct FilterItem {
    std::string name;
    std::string value;
    std::string op;  // empty: none sent
};

struct CollectDef {
    std::string name;  // unique; the group unless given
    std::string provider;
    std::string group;
    std::vector<FilterItem> items;  // the filter items of the start notice
    Labels labels;                  // added to every series
    long minIntervalMs = 1000;      // within it, the last result is served
    long intervalMs = 0;            // >0: collected in the background at this interval
    long timeoutMs = 10000;
    long maxAgeMs = 300000;  // a failed collection serves its last good rows this long
    int64_t maxSeries = 10000;
    std::vector<Column> columns;  // empty: from the provider's schema, else c1, c2 ...
    Position where;
};

struct Config {
    Settings settings;
    std::vector<ProviderDef> providers;
    std::vector<CollectDef> collects;
    std::vector<std::string> files;  // the files read, in order
};

// Parses one file's text into `config` (adding to what it holds); `origin` names the file in
// errors and relative schema files are taken from its folder. Returns true when the text added
// no error; errors are appended to *errors.
bool parseConfigText(std::string_view text, const std::string& origin, Config* config,
                     std::vector<ConfigError>* errors);

// Checks what only the whole configuration shows (duplicate names, collects naming a provider
// that is not there). Returns true when it added no error.
bool checkConfig(const Config& config, std::vector<ConfigError>* errors);

// Reads `mainFile` and the *.toml files of the folder `dropIn` (a missing folder is fine; an
// empty path reads none). True with a complete configuration, else false with at least one
// error in *errors.
bool loadConfig(const std::string& mainFile, const std::string& dropIn, Config* config,
                std::vector<ConfigError>* errors);

// The drop-in folder that belongs to a main file: bridge.d beside it.
std::string dropInFolderFor(const std::string& mainFile);

// Whether a name is one the bridge accepts for a provider, a collect or a group.
bool validName(const std::string& name);

}  // namespace bridge

#endif  // CPCI_BRIDGE_CONFIG_H_
