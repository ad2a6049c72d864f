/*
 * Turns the bridge's model structs into JSON text, using a JSON type that keeps insertion order,
 * so the order of the statements below is the order of the keys sent. Tables and whole snapshots
 * share collectionJson for each collection. Events go through eventJson, both as stream lines and,
 * parsed back, inside the provider list. Cells of rows and events in numeric columns pass through
 * numericValue, so a number reads the same in either place. The functions keep no state between
 * calls.
 */
#include "api_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "families.h"
#include "utf8.h"

namespace bridge {
namespace {

using json = nlohmann::ordered_json;

// Indent -1 gives the compact form, and control characters inside strings come out escaped, so the
// newline added here is the only one in the text. The replace handler writes U+FFFD for bytes that
// are not UTF-8, where the default handler would throw.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const char* typeName(ColumnType t) {
    switch (t) {
        case ColumnType::Integer:
            return "integer";
        case ColumnType::Number:
            return "number";
        case ColumnType::Text:
            break;
    }
    return "text";
}

json numericValue(const std::string& text, ColumnType type) {
    // Tried as long long first so that large integers stay exact: 9007199254740993 would become
    // 9007199254740992 as a double. Text that from_chars does not consume whole, such as "1.5", or
    // that overflows goes on to the double path.
    if (type == ColumnType::Integer) {
        long long i = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc() && end == text.data() + text.size()) return i;
    }
    double v = 0;
    if (!parseSampleValue(text, &v)) return nullptr;
    // JSON has no literal for these, and the library would write null, which here already means
    // that there is no usable value.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return v;
}

}  // namespace

std::string providersJson(const std::vector<ProviderStatus>& providers) {
    json list = json::array();
    for (const ProviderStatus& p : providers) {
        json groups = json::array();
        for (const auto& [group, version] : p.groups) {
            groups.push_back({{"group", group}, {"version", version}});
        }
        list.push_back({{"name", p.name},
                        {"state", p.state},
                        {"groups", std::move(groups)},
                        {"restarts", p.restarts},
                        {"last_start_unix", p.lastStartUnix},
                        {"last_error", p.lastError},
                        {"next_start_in_seconds", p.nextStartInSeconds}});
        // Each event is parsed back from its stream line, so both outputs follow one set of rules.
        // The closing newline is mere whitespace to the parser.
        json events = json::array();
        for (const Event& e : p.recentEvents)
            events.push_back(json::parse(eventJson(e), nullptr, false));
        list.back()["events"] = std::move(events);
    }
    return dump(json{{"providers", std::move(list)}});
}

namespace {

json collectionJson(const Collection& c, bool withSource) {
    json labels = json::object();
    for (const auto& [name, value] : c.labels) labels[name] = value;
    json columns = json::array();
    for (const Column& col : c.schema.columns) {
        columns.push_back({{"name", col.name},
                           {"type", typeName(col.type)},
                           {"unit", col.unit},
                           {"help", col.help}});
    }
    json rows = json::array();
    if (c.served) {
        for (const Row& row : c.rows) {
            json r = json::object();
            for (std::size_t i = 0; i < c.schema.columns.size(); ++i) {
                const Column& col = c.schema.columns[i];
                // A row may be shorter than the schema. With three columns and a row of two cells,
                // the third key is still written, as null, so a reader finds the same keys in each
                // row.
                if (i >= row.size() || !row[i]) {
                    r[col.name] = nullptr;
                } else if (col.type == ColumnType::Text) {
                    r[col.name] = *row[i];
                } else {
                    r[col.name] = numericValue(*row[i], col.type);
                }
            }
            rows.push_back(std::move(r));
        }
    }
    json out = json::object();
    // tableJson names both once at the top of its answer; a snapshot mixes providers, so there
    // each entry carries its own.
    if (withSource) {
        out["provider"] = c.provider;
        out["group"] = c.group;
    }
    out["name"] = c.name;
    out["labels"] = std::move(labels);
    out["success"] = c.success;
    out["error"] = c.error;
    out["duration_seconds"] = c.durationSeconds;
    out["last_success_unix"] = c.lastSuccessUnix;
    out["age_seconds"] = c.ageSeconds;
    out["served"] = c.served;
    out["columns"] = std::move(columns);
    out["rows"] = std::move(rows);
    return out;
}

}  // namespace

std::string tableJson(const Snapshot& snapshot, const std::string& provider,
                      const std::string& group) {
    json collections = json::array();
    for (const Collection& c : snapshot.collections) {
        if (c.provider == provider && c.group == group) {
            collections.push_back(collectionJson(c, false));
        }
    }
    return dump(json{{"provider", provider}, {"group", group}, {"collections", collections}});
}

std::string snapshotJson(const Snapshot& snapshot) {
    json collections = json::array();
    for (const Collection& c : snapshot.collections) collections.push_back(collectionJson(c, true));
    return dump(json{{"collections", collections}});
}

std::string eventJson(const Event& e) {
    // Names made valid here, not by the dump, so that two names that become the same key are
    // seen to (the later value wins) the way a reader sees them.
    const auto valid = [](const std::string& s) {
        std::string out;
        appendValidUtf8(s, &out);
        return out;
    };
    json values = json::object();
    for (std::size_t i = 0; i < e.columns.size(); ++i) {
        const Column& col = e.columns[i];
        const std::string name = valid(col.name);
        if (i >= e.values.size() || !e.values[i]) {
            values[name] = nullptr;
        } else if (col.type == ColumnType::Text) {
            values[name] = valid(*e.values[i]);
        } else {
            values[name] = numericValue(*e.values[i], col.type);
        }
    }
    // Values beyond the columns keep their place under positional names.
    for (std::size_t i = e.columns.size(); i < e.values.size(); ++i) {
        // The number counts from one over the whole event: with two columns and four values, the
        // last two become c3 and c4.
        const std::string name = "c" + std::to_string(i + 1);
        // A declared column that is itself called c3 keeps its value, and the extra one is left
        // out.
        if (values.contains(name)) continue;
        values[name] = e.values[i] ? json(valid(*e.values[i])) : json(nullptr);
    }
    json out = json::object();
    out["sequence"] = e.sequence;
    out["time_unix"] = std::isfinite(e.timeUnix) ? json(e.timeUnix) : json(nullptr);
    out["provider"] = valid(e.provider);
    out["group"] = valid(e.group);
    out["kind"] = valid(e.kind);
    out["values"] = std::move(values);
    return dump(out);
}

std::string errorJson(std::string_view message) {
    return dump(json{{"error", std::string(message)}});
}

}  // namespace bridge
