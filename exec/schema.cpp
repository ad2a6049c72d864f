// The schema document of a configuration.
#include "schema.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "health.h"

namespace cpci_exec {
namespace {

nlohmann::json group(const TableDef& t) {
    nlohmann::json cols = nlohmann::json::array();
    for (const Column& c : t.columns)
        cols.push_back({{"name", c.name}, {"type", columnTypeName(c.type)}});
    return {{"name", t.group}, {"version", t.version}, {"columns", cols}};
}

}  // namespace

std::string schemaDocument(const Config& config) {
    nlohmann::json groups = nlohmann::json::array();
    for (const TableDef& t : config.tables) groups.push_back(group(t));
    for (const EventDef& e : config.events) groups.push_back(group(e.table));
    if (!config.settings.healthGroup.empty()) {
        // The health table's values are sent as text; these are the ones that read as
        // numbers. Its free texts are no labels.
        nlohmann::json cols = nlohmann::json::array();
        for (const std::string& name : healthColumns()) {
            nlohmann::json c = {{"name", name}, {"type", "text"}};
            if (name == "duration_ms")
                c = {{"name", name}, {"type", "integer"}, {"unit", "milliseconds"}};
            if (name == "age_s") c = {{"name", name}, {"type", "number"}, {"unit", "seconds"}};
            if (name == "rows" || name == "dropped" || name == "runs" || name == "failures" ||
                name == "queue_full")
                c["type"] = "integer";
            if (name == "last_run" || name == "last_error" || name == "exit") c["label"] = false;
            cols.push_back(c);
        }
        groups.push_back(
            {{"name", config.settings.healthGroup}, {"version", 1}, {"columns", cols}});
    }
    nlohmann::json doc = {{"schema", 1}, {"groups", groups}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool schemaMode(int argc, char** argv, const std::string& defaultConfig, int* status) {
    bool asked = false;
    std::string file = defaultConfig;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--schema") == 0) asked = true;
        if ((strcmp(argv[i], "--config") == 0 || strcmp(argv[i], "-c") == 0) && i + 1 < argc)
            file = argv[++i];
        else if (strncmp(argv[i], "--config=", 9) == 0)
            file = argv[i] + 9;
    }
    if (!asked) return false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--schema" || a.compare(0, 9, "--config=") == 0) continue;
        if (a == "--config" || a == "-c") {
            ++i;
            continue;
        }
        fprintf(stderr, "cpci-exec: --schema goes only with --config, not with %s\n", a.c_str());
        *status = 2;
        return true;
    }
    Config config;
    std::vector<ConfigError> errors;
    if (!loadConfig(file, dropInFolderFor(file), &config, &errors)) {
        for (const ConfigError& e : errors) fprintf(stderr, "%s\n", formatError(e).c_str());
        fprintf(stderr, "cpci-exec: the configuration has %zu error(s)\n", errors.size());
        *status = 3;
        return true;
    }
    fputs(schemaDocument(config).c_str(), stdout);
    *status = fflush(stdout) == 0 ? 0 : 1;
    return true;
}

}  // namespace cpci_exec
