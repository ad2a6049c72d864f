/*
 * Turns free-form names into Prometheus-style ones and checks finished names against the allowed
 * characters. The builders share snakeName: familyName joins the cleaned namespace, group and
 * column with the suffix that baseUnit chose, and labelName adds the label rules on top. A caller
 * runs baseUnit first, hands the result to familyName and applies the scale to the values itself,
 * since only names are built here. Nothing is shared between calls except constant tables.
 */
#include "names.h"

#include <array>
#include <cctype>

namespace bridge {
namespace {

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a short `s` and substr
    // would then throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void appendPart(std::string* name, const std::string& part) {
    if (part.empty()) return;
    if (!name->empty()) name->push_back('_');
    name->append(part);
}

}  // namespace

// Works byte by byte on ASCII, so each byte of a UTF-8 letter counts as a separator. "Disk2FreeMB"
// gives "disk2_free_mb": F follows a digit and M a lower-case letter, while B follows a capital
// with nothing after it and stays joined.
std::string snakeName(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + 4);
    // Adding nothing to an empty result or after another "_" is what drops leading separators and
    // collapses runs.
    const auto underscore = [&] {
        if (!out.empty() && out.back() != '_') out.push_back('_');
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (isUpper(c)) {
            const char prev = i > 0 ? raw[i - 1] : '\0';
            const char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
            // A word starts at an upper-case letter after a lower-case one or a digit, and at
            // the last capital of an acronym that a lower-case word follows (HTTPServer).
            if (isLower(prev) || isDigit(prev) || (isUpper(prev) && isLower(next))) underscore();
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (isLower(c) || isDigit(c)) {
            out.push_back(c);
        } else {
            underscore();
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

BaseUnit baseUnit(std::string_view unit) {
    struct Known {
        const char* name;
        const char* suffix;
        double scale;
    };
    // The array size must match the number of rows: a larger one would leave entries with a null
    // name, which the comparison below must not meet.
    static const std::array<Known, 44> known = {{
        {"ns", "seconds", 1e-9},
        {"nanosecond", "seconds", 1e-9},
        {"nanoseconds", "seconds", 1e-9},
        {"us", "seconds", 1e-6},
        {"microsecond", "seconds", 1e-6},
        {"microseconds", "seconds", 1e-6},
        {"ms", "seconds", 1e-3},
        {"millisecond", "seconds", 1e-3},
        {"milliseconds", "seconds", 1e-3},
        {"s", "seconds", 1},
        {"sec", "seconds", 1},
        {"second", "seconds", 1},
        {"seconds", "seconds", 1},
        {"min", "seconds", 60},
        {"minute", "seconds", 60},
        {"minutes", "seconds", 60},
        {"h", "seconds", 3600},
        {"hour", "seconds", 3600},
        {"hours", "seconds", 3600},
        {"d", "seconds", 86400},
        {"day", "seconds", 86400},
        {"days", "seconds", 86400},
        {"b", "bytes", 1},
        {"byte", "bytes", 1},
        {"bytes", "bytes", 1},
        {"kb", "bytes", 1e3},
        {"kilobytes", "bytes", 1e3},
        {"kib", "bytes", 1024.0},
        {"mb", "bytes", 1e6},
        {"megabytes", "bytes", 1e6},
        {"mib", "bytes", 1048576.0},
        {"gb", "bytes", 1e9},
        {"gigabytes", "bytes", 1e9},
        {"gib", "bytes", 1073741824.0},
        {"tb", "bytes", 1e12},
        {"terabytes", "bytes", 1e12},
        {"tib", "bytes", 1099511627776.0},
        {"%", "ratio", 0.01},
        {"percent", "ratio", 0.01},
        {"percentage", "ratio", 0.01},
        {"ratio", "ratio", 1},
        {"celsius", "celsius", 1},
        {"degrees_celsius", "celsius", 1},
        {"kibibytes", "bytes", 1024.0},
    }};
    const std::string key = lower(unit);
    for (const Known& k : known) {
        if (key == k.name) return BaseUnit{k.suffix, k.scale};
    }
    // An empty unit also ends here and yields an empty suffix, which familyName takes as no unit.
    return BaseUnit{snakeName(unit), 1};
}

std::string familyName(std::string_view ns, std::string_view group, std::string_view column,
                       const BaseUnit& unit, MetricType type) {
    std::string name;
    appendPart(&name, snakeName(ns));
    appendPart(&name, snakeName(group));
    std::string col = snakeName(column);
    if (type == MetricType::Counter) {
        // A column called just "total" adds no part, so the counter is named after its namespace
        // and group.
        if (col == "total") col.clear();
        if (endsWith(col, "_total")) col.resize(col.size() - 6);
    }
    appendPart(&name, col);
    // Runs after "_total" is cut, so a counter "read_seconds_total" in ms becomes "read_seconds"
    // and gets no second "_seconds". The equality test covers a name that is nothing but the unit.
    if (!unit.suffix.empty() && name != unit.suffix && !endsWith(name, "_" + unit.suffix)) {
        appendPart(&name, unit.suffix);
    }
    if (name.empty()) name = "value";
    if (isDigit(name[0])) name.insert(0, "_");
    // Checked last, on the finished name: a gauge "jobs_total" becomes "jobs_total_value", but
    // with unit "s" it is already "jobs_total_seconds" and stays.
    if (type == MetricType::Gauge) {
        static const char* const reserved[] = {"_total",  "_count", "_sum",
                                               "_bucket", "_info",  "_created"};
        for (const char* r : reserved) {
            if (endsWith(name, r)) {
                name += "_value";
                break;
            }
        }
    }
    return name;
}

std::string labelName(std::string_view raw) {
    std::string name = snakeName(raw);
    if (name.empty()) return "column";
    // snakeName leaves no leading "_", so this adds the only one and the result cannot start with
    // "__".
    if (isDigit(name[0])) name.insert(0, "_");
    return name;
}

bool validMetricName(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Colons pass here although snakeName never produces one; a digit is refused only in first
        // place.
        const bool ok = isUpper(c) || isLower(c) || c == '_' || c == ':' || (i > 0 && isDigit(c));
        if (!ok) return false;
    }
    return true;
}

bool validLabelName(std::string_view name) {
    if (name.empty() || name.substr(0, 2) == "__") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = isUpper(c) || isLower(c) || c == '_' || (i > 0 && isDigit(c));
        if (!ok) return false;
    }
    return true;
}

}  // namespace bridge
