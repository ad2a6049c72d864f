// The bridge's exposition writer on arbitrary collections: arbitrary provider, group, column
// and label names, types, units and row values. Both formats must read back with a strict
// reader of the formats: valid UTF-8, valid names, only the escapes the formats have, values
// that parse, one block of lines per family, no series twice, "# EOF" last in OpenMetrics.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "exposition.h"
#include "families.h"
#include "names.h"
#include "utf8.h"

namespace {

using bridge::Format;

// Traps at once, so libFuzzer reports a crash and keeps the input. It never returns, so the code
// after a check may rely on what was checked.
[[noreturn]] void fail() { __builtin_trap(); }

// A sample line: name, then {name="value",...}, a blank, a value. Returns the series key.
std::string readSample(const std::string& line, std::string* name) {
    // One index walks the line from left to right. Each part leaves it on the first byte it did
    // not use, and a line that ends early fails.
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    *name = line.substr(0, i);
    if (!bridge::validMetricName(*name)) fail();
    std::string key = *name;
    // A sample without labels skips this block and goes straight to the blank before its value.
    if (i < line.size() && line[i] == '{') {
        ++i;
        std::set<std::string> labelNames;
        while (i < line.size() && line[i] != '}') {
            const std::size_t eq = line.find('=', i);
            if (eq == std::string::npos) fail();
            const std::string label = line.substr(i, eq - i);
            if (!bridge::validLabelName(label) || !labelNames.insert(label).second) fail();
            i = eq + 1;
            if (i >= line.size() || line[i] != '"') fail();
            ++i;
            std::string value;
            // Only an unescaped quote ends the value, so a brace, comma or blank inside it is
            // plain text. For x\"y the backslash moves the index on to the quote, which is stored
            // as x"y and is not seen as the end.
            for (;; ++i) {
                if (i >= line.size()) fail();
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    ++i;
                    if (i >= line.size()) fail();
                    if (line[i] != '\\' && line[i] != '"' && line[i] != 'n') fail();
                }
                value.push_back(line[i]);
            }
            ++i;
            // The two separator bytes keep label and value apart: a="bc" and ab="c" would
            // otherwise both add abc to the key.
            key += "\x01" + label + "\x02" + value;
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) fail();
        ++i;
    }
    if (i >= line.size() || line[i] != ' ') fail();
    double v = 0;
    // Everything after the one blank goes to the number parser.
    if (!bridge::parseSampleValue(line.substr(i + 1), &v)) fail();
    return key;
}

void check(const std::string& out, Format format) {
    if (!bridge::validUtf8(out)) fail();
    const bool om = format == Format::OpenMetrics;
    // The size test comes first because out.size() - 6 is unsigned and would wrap on shorter
    // output.
    if (om && (out.size() < 6 || out.compare(out.size() - 6, 6, "# EOF\n") != 0)) fail();
    // Requiring a final line feed means the find in the loop below always succeeds. Without it the
    // last line would give npos, and nl + 1 would wrap to 0 and start the output again. Empty
    // output passes in the text format.
    if (!out.empty() && out.back() != '\n') fail();
    std::set<std::string> series, closedFamilies;
    std::string family;  // the family whose lines are being read
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        if (line == "# EOF") {
            // pos is already past this line, so it equals the size only when the marker is the
            // last line.
            if (!om || pos != out.size()) fail();
            continue;
        }
        if (line.rfind("# ", 0) == 0) {
            // In "# TYPE cpci_bridge_up gauge" the blanks are at 6 and 21, which gives the kind
            // TYPE and the 14-byte name between them.
            const std::size_t sp = line.find(' ', 2);
            const std::size_t sp2 = line.find(' ', sp + 1);
            const std::string kind = line.substr(2, sp - 2);
            const std::string name = line.substr(sp + 1, sp2 - sp - 1);
            if (kind != "HELP" && kind != "TYPE" && kind != "UNIT") fail();
            if (kind == "UNIT" && !om) fail();
            if (!bridge::validMetricName(name)) fail();
            if (name != family) {
                // A name enters the set when its block opens, not when it ends. Further comment
                // lines of the same family skip the insert, while a return to it after another
                // family finds the name there and fails.
                if (!closedFamilies.insert(name).second) fail();  // interleaved
                family = name;
            }
            if (kind == "HELP") {
                const std::string help = line.substr(sp2 + 1);
                for (std::size_t k = 0; k < help.size(); ++k) {
                    if (help[k] != '\\') continue;
                    // The escaped byte is stepped over together with its backslash, so the second
                    // of two backslashes does not open a new escape.
                    ++k;
                    if (k >= help.size()) fail();
                    if (help[k] != '\\' && help[k] != 'n' && !(om && help[k] == '"')) fail();
                }
            }
            continue;
        }
        std::string name;
        const std::string key = readSample(line, &name);
        // The set covers the whole output, so a series repeated under another family would also
        // fail.
        if (!series.insert(key).second) fail();
        // The sample belongs to the family being read (its name, or name plus a suffix).
        if (name != family && name != family + "_total" && name != family + "_info") fail();
    }
}

// Up to max arbitrary bytes, possibly none, with NUL and line feed among them.
std::string text(FuzzedDataProvider& in, std::size_t max) {
    return in.ConsumeRandomLengthString(max);
}

}  // namespace

// Builds one snapshot from the input, then renders and checks it in both formats. When the input
// runs out, the provider returns range minimums, false and empty strings, so an input of any size
// works.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    bridge::Snapshot snap;
    const int collections = in.ConsumeIntegralInRange(1, 3);
    for (int c = 0; c < collections; ++c) {
        bridge::Collection col;
        col.provider = text(in, 12);
        col.group = text(in, 12);
        // The second draw is made only when the first is false, so a collection is unserved only
        // after two false draws.
        col.served = in.ConsumeBool() || in.ConsumeBool();
        // At most 8 rows of 5 columns make 40 cells, so the limit can fall anywhere from none of
        // them to all of them.
        col.maxSeries = in.ConsumeIntegralInRange(0, 40);
        const int labels = in.ConsumeIntegralInRange(0, 2);
        for (int l = 0; l < labels; ++l) col.labels.emplace_back(text(in, 8), text(in, 8));
        const int columns = in.ConsumeIntegralInRange(0, 5);
        for (int k = 0; k < columns; ++k) {
            bridge::Column column;
            column.name = text(in, 12);
            column.type = static_cast<bridge::ColumnType>(in.ConsumeIntegralInRange(0, 2));
            column.unit = in.ConsumeBool() ? text(in, 8) : "";
            column.help = text(in, 16);
            column.label = in.ConsumeBool();
            column.counter = in.ConsumeBool();
            col.schema.columns.push_back(column);
        }
        const int rows = in.ConsumeIntegralInRange(0, 8);
        for (int r = 0; r < rows; ++r) {
            bridge::Row row;
            for (int k = 0; k < columns; ++k) {
                // One value in ten gives a missing cell. Exhausted input also draws 0, so the
                // remaining cells of the row are then missing.
                if (in.ConsumeIntegralInRange(0, 9) == 0) {
                    row.push_back(std::nullopt);
                } else if (in.ConsumeBool()) {
                    // std::to_string writes fixed notation with six decimals, so this cell is
                    // numeric text whatever the type of its column.
                    row.push_back(std::to_string(in.ConsumeFloatingPoint<double>()));
                } else {
                    row.push_back(text(in, 16));
                }
            }
            col.rows.push_back(std::move(row));
        }
        snap.collections.push_back(std::move(col));
    }
    if (in.ConsumeBool()) {
        bridge::Family own;
        // This name is fixed, and only the help, the type and the label value vary.
        own.name = "cpci_bridge_up";
        own.help = text(in, 16);
        own.type = static_cast<bridge::MetricType>(in.ConsumeIntegralInRange(0, 2));
        own.samples.push_back(bridge::Sample{{{"provider", text(in, 8)}}, 1});
        snap.own.push_back(own);
    }
    bridge::NamingOptions options;
    options.ns = in.ConsumeBool() ? "cpci" : text(in, 6);
    // Small limits matter here: if shortening splits a character or makes two series equal, check
    // fails on the UTF-8 or on the repeated key.
    options.maxLabelValueBytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    for (Format f : {Format::Text, Format::OpenMetrics}) {
        bridge::RenderStats stats;
        const std::string out = bridge::renderExposition(snap, f, options, &stats);
        check(out, f);
        // The renderer owes one stats entry per collection, including those that are unserved or
        // have no rows.
        if (stats.collections.size() != snap.collections.size()) fail();
    }
    return 0;
}
