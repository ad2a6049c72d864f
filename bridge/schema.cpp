// The schema document: parsing and writing with nlohmann-json.
#include "schema.h"

#include <nlohmann/json.hpp>

namespace bridge {
namespace {

// Gives the same words parseSchema accepts for "type", so the two must change together.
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

// A missing key succeeds and leaves *out untouched, so the caller puts the default there first. A
// JSON null is present but not a string, and fails.
bool optionalText(const nlohmann::json& o, const char* key, std::string* out, std::string* error,
                  const std::string& where) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) {
        *error = where + ": \"" + key + "\" must be a string";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

}  // namespace

// Checks and converts in one pass, stopping at the first error. Groups read before the error stay
// in *groups, so the list is usable only when the result is true. Unknown keys are ignored, and
// Column::counter is never read, so it keeps its default of false.
bool parseSchema(const std::string& text, std::vector<GroupSchema>* groups, std::string* error) {
    groups->clear();
    if (text.size() > kMaxSchemaBytes) {
        *error = "the schema is larger than " + std::to_string(kMaxSchemaBytes) + " bytes";
        return false;
    }
    // The last argument turns exceptions off; bad input yields a discarded value instead.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *error = "the schema is not valid JSON";
        return false;
    }
    if (!doc.is_object() || !doc.contains("groups") || !doc["groups"].is_array()) {
        *error = "the schema must be an object with an array \"groups\"";
        return false;
    }
    // The key may be absent. The integer test also refuses 1.0, which would compare equal to 1.
    if (doc.contains("schema") && (!doc["schema"].is_number_integer() || doc["schema"] != 1)) {
        *error = "\"schema\" must be 1 (the only version of the document there is)";
        return false;
    }
    size_t gi = 0;
    for (const nlohmann::json& g : doc["groups"]) {
        // Positions in messages count from 1, and the name is added once known, as in "group 2
        // (disk), column 3".
        std::string where = "group " + std::to_string(++gi);
        if (!g.is_object() || !g.contains("name") || !g["name"].is_string()) {
            *error = where + ": a group must be an object with a \"name\"";
            return false;
        }
        GroupSchema s;
        s.group = g["name"].get<std::string>();
        where += " (" + s.group + ")";
        if (g.contains("version")) {
            // Compared as long long so that the limit is enforced before the value is narrowed to
            // int. Without the key the version stays 0, which matches any.
            if (!g["version"].is_number_integer() || g["version"].get<long long>() < 0 ||
                g["version"].get<long long>() > 1000000) {
                *error = where + ": \"version\" must be a whole number from 0";
                return false;
            }
            s.version = g["version"].get<int>();
        }
        if (!g.contains("columns") || !g["columns"].is_array()) {
            *error = where + ": \"columns\" must be an array";
            return false;
        }
        size_t ci = 0;
        for (const nlohmann::json& c : g["columns"]) {
            std::string cw = where + ", column " + std::to_string(++ci);
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string() ||
                c["name"].get<std::string>().empty()) {
                *error = cw + ": a column must be an object with a non-empty \"name\"";
                return false;
            }
            Column col;
            col.name = c["name"].get<std::string>();
            std::string type = "text";
            if (!optionalText(c, "type", &type, error, cw) ||
                !optionalText(c, "help", &col.help, error, cw) ||
                !optionalText(c, "unit", &col.unit, error, cw))
                return false;
            if (type == "text")
                col.type = ColumnType::Text;
            else if (type == "integer")
                col.type = ColumnType::Integer;
            else if (type == "number")
                col.type = ColumnType::Number;
            else {
                *error = cw + ": \"type\" must be \"text\", \"integer\" or \"number\"";
                return false;
            }
            // The default depends on the type, so it is set after the type is known and before an
            // explicit "label" can replace it. A numeric column may say false but not true.
            col.label = col.type == ColumnType::Text;
            if (auto it = c.find("label"); it != c.end()) {
                if (!it->is_boolean() || (it->get<bool>() && col.type != ColumnType::Text)) {
                    *error = cw + ": \"label\" must be true (text columns only) or false";
                    return false;
                }
                col.label = it->get<bool>();
            }
            s.columns.push_back(std::move(col));
        }
        groups->push_back(std::move(s));
    }
    return true;
}

// Writes the form parseSchema reads, leaving out what it would fill in by itself. The counter flag
// is not written, so it does not survive a round trip.
std::string formatSchema(const std::vector<GroupSchema>& groups) {
    nlohmann::json doc = {{"schema", 1}, {"groups", nlohmann::json::array()}};
    for (const GroupSchema& g : groups) {
        // Starts as an explicit array because a default json value is null, and parseSchema would
        // refuse that for a group without columns.
        nlohmann::json cols = nlohmann::json::array();
        for (const Column& c : g.columns) {
            nlohmann::json o = {{"name", c.name}, {"type", typeName(c.type)}};
            if (!c.help.empty()) o["help"] = c.help;
            if (!c.unit.empty()) o["unit"] = c.unit;
            // Only a text column can differ from its default, so this is the one case that needs
            // the key.
            if (c.type == ColumnType::Text && !c.label) o["label"] = false;
            cols.push_back(std::move(o));
        }
        doc["groups"].push_back({{"name", g.group}, {"version", g.version}, {"columns", cols}});
    }
    // Everything goes on one line with non-ASCII text unescaped. The replace handler swaps invalid
    // UTF-8 for a replacement character, where the default handler would throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The first fit in list order wins, and version 0 on either side fits any. With versions 2 and 0
// listed, asking for 3 gives the 0 entry and asking for 0 gives the 2 entry. An exact version
// listed after a 0 entry of the same group is never reached. The pointer refers into `groups` and
// holds only while that vector is unchanged.
const GroupSchema* findSchema(const std::vector<GroupSchema>& groups, const std::string& group,
                              int version) {
    for (const GroupSchema& g : groups)
        if (g.group == group && (g.version == 0 || version == 0 || g.version == version)) return &g;
    return nullptr;
}

}  // namespace bridge
