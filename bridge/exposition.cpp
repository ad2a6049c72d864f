/*
 * Writes a snapshot of collected and own metrics as text, in the Prometheus or the OpenMetrics
 * format that negotiateFormat() picks from an Accept header. renderExposition() takes each
 * collection's conversion, merges families of the same name, refuses those whose sample names are
 * already held, and only then has appendFamily() write the result. Merged families point into the
 * conversions until a second collection contributes, so the conversions are held until the text is
 * complete. Refused families and duplicate rows are left out of the text and counted in the
 * statistics of their collection.
 */
#include "exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "utf8.h"

namespace bridge {
namespace {

// Appends `s` escaped: backslash and line feed always, the double quote when `quote`.
void appendEscaped(std::string_view s, bool quote, std::string* out) {
    // Declared outside the branch because `s` views it for the rest of the function.
    std::string valid;
    if (!validUtf8(s)) {
        appendValidUtf8(s, &valid);
        s = valid;
    }
    // Unescaped runs are copied whole: `start` marks the first byte not yet written, and the tail
    // after the last escape follows the loop.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char* rep = nullptr;
        if (c == '\\') {
            rep = "\\\\";
        } else if (c == '\n') {
            rep = "\\n";
        } else if (c == '"' && quote) {
            rep = "\\\"";
        }
        if (rep == nullptr) continue;
        out->append(s.data() + start, i - start);
        out->append(rep);
        start = i + 1;
    }
    out->append(s.data() + start, s.size() - start);
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The sample names a family writes, which no other family may write.
std::vector<std::string> sampleNames(const Family& f) {
    // The bare name is held too, because OpenMetrics metadata uses it. A counter `jobs` holds
    // jobs, jobs_total and jobs_created, so a gauge named jobs_total cannot be written beside it.
    switch (f.type) {
        case MetricType::Counter:
            return {f.name, f.name + "_total", f.name + "_created"};
        case MetricType::Info:
            return {f.name, f.name + "_info"};
        case MetricType::Gauge:
            break;
    }
    return {f.name};
}

// The separators are bytes that never occur in UTF-8 text, so a="bc" and ab="c" give different
// keys. Labels are joined in their stored order, which therefore matters when two sets are
// compared.
std::string labelKey(const Labels& labels) {
    std::string key;
    for (const auto& [name, value] : labels) {
        key += name;
        key.push_back('\xfe');
        key += value;
        key.push_back('\xff');
    }
    return key;
}

// A family as written: one collection's (not copied), or merged from several.
struct Merged {
    const Family* first = nullptr;         // the first collection's family
    Family family;                         // the merged copy, once a second one contributes
    std::unordered_set<std::string> keys;  // label sets of the merged copy
    bool shared = false;
    const Family& written() const { return shared ? family : *first; }
};

}  // namespace

const char* contentType(Format format) {
    return format == Format::OpenMetrics ? kOpenMetricsContentType : kTextContentType;
}

// Keeps the best q value seen for each format and compares the two at the end. With
// "application/openmetrics-text;q=0.5, text/plain;q=0.9" the result is Text, as 0.5 is below 0.9;
// equal values give OpenMetrics. Wildcards count for Text only, and a header that is empty or
// names neither format also gives Text.
Format negotiateFormat(std::string_view accept) {
    double bestOm = -1, bestText = -1;
    std::size_t pos = 0;
    // The last range sets `pos` to size + 1, which ends the loop. An empty header makes one pass
    // with an empty type that matches nothing.
    while (pos <= accept.size()) {
        std::size_t comma = accept.find(',', pos);
        if (comma == std::string_view::npos) comma = accept.size();
        std::string_view range = accept.substr(pos, comma - pos);
        pos = comma + 1;
        // type/subtype;param=value;...
        std::size_t semi = range.find(';');
        const std::string type = lowerCopy(trim(range.substr(0, semi)));
        double q = 1;
        std::string version;
        bool versionGiven = false;
        while (semi != std::string_view::npos) {
            std::size_t next = range.find(';', semi + 1);
            std::string_view param =
                range.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                                      : next - semi - 1);
            semi = next;
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string key = lowerCopy(trim(param.substr(0, eq)));
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (key == "q") {
                char* end = nullptr;
                q = std::strtod(value.c_str(), &end);
                // A malformed or out-of-range q turns into 0, which discards the range below. The
                // negated test also catches NaN, which strtod accepts.
                if (end == value.c_str() || *end != '\0' || !(q >= 0) || q > 1) q = 0;
            } else if (key == "version") {
                version = value;
                versionGiven = true;
            }
        }
        if (q <= 0) continue;
        if (type == "application/openmetrics-text") {
            // A range asking for another version is passed over, as if it were not in the header.
            if (!versionGiven || version == "1.0.0") bestOm = std::max(bestOm, q);
        } else if (type == "text/plain") {
            if (!versionGiven || version == "0.0.4") bestText = std::max(bestText, q);
        } else if (type == "*/*" || type == "text/*") {
            bestText = std::max(bestText, q);
        }
    }
    // Both values start at -1, so without the first test a header with no match would choose
    // OpenMetrics.
    return bestOm > 0 && bestOm >= bestText ? Format::OpenMetrics : Format::Text;
}

ConversionStats RenderStats::total() const {
    ConversionStats t;
    for (const ConversionStats& s : collections) t += s;
    return t;
}

void appendValue(double v, std::string* out) {
    // NaN and the infinities are handled first because to_chars spells them differently from these
    // formats.
    if (std::isnan(v)) {
        out->append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out->append(v > 0 ? "+Inf" : "-Inf");
        return;
    }
    char buf[32];
    // Whole numbers as integers (2500000000, not 2.5e+09), as far as a double holds them all.
    const bool whole = v == std::floor(v) && std::fabs(v) < 1e15;
    // Below 1e15 the fixed form has at most 15 digits and a sign, so it fits the buffer. Other
    // values get the shortest form that reads back to the same double: 0.1 stays 0.1 and 1e15
    // becomes 1e+15.
    const auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                 : std::to_chars(buf, buf + sizeof buf, v);
    if (ec == std::errc()) {
        out->append(buf, static_cast<std::size_t>(end - buf));
    } else {
        out->append("NaN");  // cannot happen with 32 bytes; never write nothing
    }
}

// The two formats differ in the metadata name: for a counter `jobs` the samples are jobs_total in
// both, but the metadata names jobs in OpenMetrics and jobs_total in the text format. TYPE comes
// first in OpenMetrics and after HELP in the text format. A family without samples writes nothing,
// not even metadata.
void appendFamily(const Family& f, Format format, std::string* out) {
    if (f.samples.empty()) return;
    const bool om = format == Format::OpenMetrics;
    std::string sample = f.name;
    const char* typeName = "gauge";
    if (f.type == MetricType::Counter) {
        sample += "_total";
        typeName = "counter";
    } else if (f.type == MetricType::Info) {
        sample += "_info";
        // The text format has no info type, so such a family is declared there as a gauge.
        typeName = om ? "info" : "gauge";
    }
    const std::string& meta = om ? f.name : sample;
    if (om) {
        out->append("# TYPE ").append(meta).append(" ").append(typeName).append("\n");
        const std::string suffix = "_" + f.unit;
        // OpenMetrics allows a unit only when the family name ends in it: wait_seconds with unit
        // seconds gets the line, plain wait does not.
        if (!f.unit.empty() && f.type != MetricType::Info && f.name.size() > suffix.size() &&
            f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out->append("# UNIT ").append(meta).append(" ").append(f.unit).append("\n");
        }
    }
    if (!f.help.empty()) {
        out->append("# HELP ").append(meta).append(" ");
        appendEscaped(f.help, om, out);
        out->append("\n");
    }
    if (!om) out->append("# TYPE ").append(meta).append(" ").append(typeName).append("\n");
    for (const Sample& s : f.samples) {
        out->append(sample);
        if (!s.labels.empty()) {
            out->push_back('{');
            bool first = true;
            for (const auto& [name, value] : s.labels) {
                if (!first) out->push_back(',');
                first = false;
                out->append(name).append("=\"");
                appendEscaped(value, true, out);
                out->push_back('"');
            }
            out->push_back('}');
        }
        out->push_back(' ');
        // An info sample carries its data in the labels; whatever value it holds, 1 is written.
        appendValue(f.type == MetricType::Info ? 1.0 : s.value, out);
        out->push_back('\n');
    }
}

std::string renderExposition(const Snapshot& snapshot, Format format, const NamingOptions& options,
                             RenderStats* stats) {
    // Sample names held so far, with the family (by name) that holds them.
    std::unordered_map<std::string, std::string> taken;
    std::unordered_set<std::string> ownNames;
    // The bridge's own families claim their names before any collection, so in a clash the
    // collected family is the one refused.
    for (const Family& f : snapshot.own) {
        for (std::string& n : sampleNames(f)) taken.emplace(std::move(n), f.name);
        ownNames.insert(f.name);
    }
    std::vector<Merged> merged;
    std::unordered_map<std::string, std::size_t> index;
    // The conversions the families point into, held until the text is written.
    std::vector<std::shared_ptr<const Conversion>> held;
    held.reserve(snapshot.collections.size());
    RenderStats local;
    local.collections.reserve(snapshot.collections.size());
    std::size_t bytes = 0;
    for (const Collection& c : snapshot.collections) {
        // The collector's conversion when it was made for the same names, else a fresh one.
        if (c.conversion && c.conversion->options == options) {
            held.push_back(c.conversion);
        } else {
            held.push_back(std::make_shared<const Conversion>(convertCollection(c, options)));
        }
        const Conversion& conv = *held.back();
        // A copy, because the conversion is const and may be shared; the corrections below belong
        // to this rendering alone.
        ConversionStats cs = conv.stats;
        for (const Family& f : conv.families) {
            const auto found = index.find(f.name);
            if (found != index.end()) {
                Merged& m = merged[found->second];
                if (m.first->type != f.type || m.first->unit != f.unit) {
                    ++cs.conflictingFamilies;
                    cs.series -= static_cast<int64_t>(f.samples.size());
                    continue;
                }
                if (!m.shared) {
                    // The family is copied only now, when a second collection adds to it, and its
                    // label sets are gathered to detect duplicates.
                    m.shared = true;
                    m.family = *m.first;
                    for (const Sample& s : m.family.samples) m.keys.insert(labelKey(s.labels));
                }
                for (const Sample& s : f.samples) {
                    // The earlier collection wins. If the first has db="x" and the next has db="x"
                    // and db="y", only db="y" is added, and the second collection's series count
                    // drops from 2 to 1.
                    if (!m.keys.insert(labelKey(s.labels)).second) {
                        ++cs.duplicateRows;
                        --cs.series;
                        continue;
                    }
                    m.family.samples.push_back(s);
                }
                continue;
            }
            // Own names need this separate test: the loop below ignores a name held by a family of
            // the same name, which an own family would be.
            bool clash = ownNames.count(f.name) != 0;
            const std::vector<std::string> names = sampleNames(f);
            for (const std::string& n : names) {
                const auto t = taken.find(n);
                clash |= t != taken.end() && t->second != f.name;
            }
            if (clash) {
                ++cs.conflictingFamilies;
                cs.series -= static_cast<int64_t>(f.samples.size());
                continue;
            }
            // Names are claimed only after the whole check has passed, so a refused family blocks
            // nobody.
            for (const std::string& n : names) taken.emplace(n, f.name);
            bytes += f.samples.size() * 64;
            index.emplace(f.name, merged.size());
            Merged m;
            m.first = &f;
            merged.push_back(std::move(m));
        }
        // One entry per collection, in snapshot order, so the indexes of the two lists match.
        local.collections.push_back(cs);
    }
    std::string out;
    out.reserve(bytes + 4096);
    // Written only after the loop, since any later collection may still add samples to an earlier
    // family.
    for (const Merged& m : merged) appendFamily(m.written(), format, &out);
    for (const Family& f : snapshot.own) appendFamily(f, format, &out);
    // OpenMetrics requires this end marker as the last line, so nothing may be appended after it.
    if (format == Format::OpenMetrics) out.append("# EOF\n");
    if (stats != nullptr) *stats = std::move(local);
    return out;
}

}  // namespace bridge
