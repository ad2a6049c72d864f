/*
 * Turns the rows of one collection into metric families with labelled samples, and reads numbers
 * out of text strictly. convertCollection first goes through the schema, which fixes the label
 * names, the constant labels and one family per numeric column; then each row is cleaned, checked
 * against earlier rows and the series cap, and spread over those families. The row pass uses
 * indexes set up by the schema pass, so families must not be reordered in between. Nothing is kept
 * between calls; drops and changes are counted in the ConversionStats returned with the result.
 */
#include "families.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "names.h"
#include "utf8.h"

namespace bridge {
namespace {

// Folds ASCII letters by hand, so the result does not depend on the process locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string describe(const Collection& c, const Column& col) {
    if (col.help.empty()) {
        return "Column " + col.name + " of group " + c.group + " from provider " + c.provider;
    }
    return col.help + " (provider " + c.provider + ", group " + c.group + ", column " + col.name +
           ")";
}

// A label value made valid and bounded, with the stats updated.
std::string cleanLabelValue(std::string_view raw, std::size_t cap, ConversionStats* stats) {
    std::string out;
    if (validUtf8(raw)) {
        out.assign(raw);
    } else {
        appendValidUtf8(raw, &out);
        ++stats->replacedUtf8;
    }
    // Cut after the repair, not before: a replacement character takes three bytes, so the repaired
    // text can be longer than the raw one.
    if (out.size() > cap) {
        out.resize(utf8Prefix(out, cap).size());
        ++stats->truncatedLabels;
    }
    return out;
}

// The two indexes differ as soon as a text column or a name conflict comes first: with columns
// host (text), up and load, the entry for load has index 2 and family 1.
struct NumericColumn {
    std::size_t index;
    std::size_t family;  // index into the conversion's families
    double scale;
    bool counter;
};

}  // namespace

ConversionStats& ConversionStats::operator+=(const ConversionStats& o) {
    rows += o.rows;
    series += o.series;
    duplicateRows += o.duplicateRows;
    overCapRows += o.overCapRows;
    badValues += o.badValues;
    replacedUtf8 += o.replacedUtf8;
    truncatedLabels += o.truncatedLabels;
    conflictingFamilies += o.conflictingFamilies;
    return *this;
}

bool parseSampleValue(std::string_view text, double* value) {
    if (text.empty()) return false;
    std::string_view body = text;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equalsNoCase(body, "inf") || equalsNoCase(body, "infinity")) {
        *value = negative ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
        return true;
    }
    if (equalsNoCase(body, "nan")) {
        *value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // A digit or point must follow the sign, which turns away a second sign as in "+-5" and forms
    // such as "nan(1)" that from_chars would otherwise read.
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return false;
    double v = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // Trailing text as in "12ms" and out-of-range numbers such as "1e999" both fail here, and
    // *value stays as it was.
    if (ec != std::errc() || end != body.data() + body.size()) return false;
    *value = negative ? -v : v;
    return true;
}

Conversion convertCollection(const Collection& c, const NamingOptions& options) {
    Conversion out;
    out.options = options;
    if (!c.served) return out;
    const std::vector<Column>& columns = c.schema.columns;

    bool anyChosen = false;
    for (const Column& col : columns) anyChosen |= col.type == ColumnType::Text && col.label;

    // The label names of each row: provider, the chosen text columns, the configured labels.
    std::vector<std::size_t> labelColumns;
    Labels fixed;  // provider and configured labels, the same on every sample
    std::vector<std::string> labelNames;
    std::unordered_set<std::string> takenLabels = {"provider"};
    // Gives each label a name no earlier one has: two labels named host become host and host_2,
    // and one named provider becomes provider_2. Columns are named before the configured labels,
    // so on a clash the configured label gets the suffix. The names le and quantile are moved
    // aside because the formats use them for histograms and summaries.
    const auto uniqueLabel = [&](std::string name) {
        if (name == "le" || name == "quantile") name += "_value";
        std::string candidate = name;
        for (int n = 2; takenLabels.count(candidate) != 0; ++n) {
            candidate = name + "_" + std::to_string(n);
        }
        takenLabels.insert(candidate);
        return candidate;
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& col = columns[i];
        if (col.type != ColumnType::Text || (anyChosen && !col.label)) continue;
        labelColumns.push_back(i);
        labelNames.push_back(uniqueLabel(labelName(col.name)));
    }
    fixed.emplace_back("provider",
                       cleanLabelValue(c.provider, options.maxLabelValueBytes, &out.stats));
    for (const auto& [name, value] : c.labels) {
        fixed.emplace_back(uniqueLabel(labelName(name)),
                           cleanLabelValue(value, options.maxLabelValueBytes, &out.stats));
    }

    // One family per numeric column; an info family when there is none.
    std::vector<NumericColumn> numeric;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& col = columns[i];
        if (col.type == ColumnType::Text) continue;
        const MetricType type = col.counter ? MetricType::Counter : MetricType::Gauge;
        const BaseUnit unit = baseUnit(col.unit);
        Family f;
        f.name = familyName(options.ns, c.group, col.name, unit, type);
        if (!names.insert(f.name).second) {
            ++out.stats.conflictingFamilies;
            continue;
        }
        f.help = describe(c, col);
        f.type = type;
        f.unit = unit.suffix;
        numeric.push_back(NumericColumn{i, out.families.size(), unit.scale, col.counter});
        out.families.push_back(std::move(f));
    }
    // The first numeric column cannot conflict with anything, so this is true exactly when the
    // schema has no numeric column.
    const bool info = numeric.empty();
    if (info) {
        Family f;
        f.name = familyName(options.ns, c.group, "", BaseUnit{}, MetricType::Info);
        f.help = "The text columns of group " + c.group + " (provider " + c.provider + ")";
        f.type = MetricType::Info;
        out.families.push_back(std::move(f));
    }

    // The cap counts samples, not rows. With two numeric columns and a cap of 5, the third full
    // row would make 6 and is dropped, while a later row with one value still fits.
    const int64_t cap = c.maxSeries > 0 ? c.maxSeries : options.defaultMaxSeries;
    std::unordered_set<std::string> seen;
    seen.reserve(c.rows.size());
    std::vector<std::string> values(labelColumns.size());
    std::vector<std::pair<std::size_t, double>> samples;
    std::string key;
    for (const Row& row : c.rows) {
        ++out.stats.rows;
        // Counted apart and merged once the row is kept, so a dropped row adds to the drop
        // counters but not to badValues or the label counters.
        ConversionStats rowStats;
        key.clear();
        for (std::size_t l = 0; l < labelColumns.size(); ++l) {
            const std::size_t i = labelColumns[l];
            const std::string_view raw =
                i < row.size() && row[i] ? std::string_view(*row[i]) : std::string_view();
            values[l] = cleanLabelValue(raw, options.maxLabelValueBytes, &rowStats);
            key += values[l];
            key.push_back('\xff');  // never part of valid UTF-8, so keys cannot run together
        }
        samples.clear();
        if (info) {
            samples.emplace_back(0, 1.0);
        } else {
            for (const NumericColumn& n : numeric) {
                if (n.index >= row.size() || !row[n.index]) continue;  // not sent: no sample
                double v = 0;
                // Written as !(v >= 0) rather than v < 0 so that a NaN counter is refused too.
                if (!parseSampleValue(*row[n.index], &v) || (n.counter && !(v >= 0))) {
                    ++rowStats.badValues;
                    continue;
                }
                samples.emplace_back(n.family, v * n.scale);
            }
        }
        // The key holds cleaned values, so rows that differ just beyond the length cut are
        // duplicates. It is stored before the cap is checked, so a repeat of an over-cap row
        // counts as a duplicate.
        if (!seen.insert(key).second) {
            ++out.stats.duplicateRows;
            continue;
        }
        if (out.stats.series + static_cast<int64_t>(samples.size()) > cap) {
            ++out.stats.overCapRows;
            continue;
        }
        out.stats += rowStats;
        out.stats.rows -= rowStats.rows;
        Labels labels;
        labels.reserve(fixed.size() + labelNames.size());
        // fixed[0] is the provider, put in first above; the labels run provider, columns,
        // configured labels.
        labels.push_back(fixed[0]);
        for (std::size_t l = 0; l < labelNames.size(); ++l) {
            labels.emplace_back(labelNames[l], values[l]);
        }
        labels.insert(labels.end(), fixed.begin() + 1, fixed.end());
        for (const auto& [family, value] : samples) {
            out.families[family].samples.push_back(Sample{labels, value});
        }
        out.stats.series += static_cast<int64_t>(samples.size());
    }
    return out;
}

}  // namespace bridge
