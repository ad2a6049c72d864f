// The serving side's pure parts: names, rows to families with their guards, both exposition
// formats and the JSON answers. Every text-format exposition produced here also goes through
// `promtool check metrics`, which must accept it without a single lint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "api_json.h"
#include "bridge/web_test_util.h"
#include "exposition.h"
#include "families.h"
#include "names.h"

using namespace bridge;
using namespace bridge_test;

namespace {

// Renders the snapshot and returns the body in the format asked for, after promtool has judged the
// text rendering. The check is an EXPECT, so a rejection fails the test but the caller still gets
// the body to compare. Only the first rendering receives stats; the extra one made for OpenMetrics
// leaves the caller's counts alone.
std::string renderChecked(const Snapshot& s, Format f, RenderStats* stats = nullptr,
                          const NamingOptions& opt = NamingOptions()) {
    std::string out = renderExposition(s, f, opt, stats);
    // promtool reads the text format; the OpenMetrics body differs in its metadata, so the
    // same snapshot is checked in the text format whichever was asked for.
    const std::string text = f == Format::Text ? out : renderExposition(s, Format::Text, opt);
    // Must see the rendering made with the same naming options, or promtool would judge other
    // names than those returned.
    const PromtoolResult p = promtool(text);
    EXPECT_EQ(p.status, 0) << p.output << "\n--- exposition:\n" << text;
    return out;
}

// Wraps a single collection in a snapshot with no families of the bridge's own, so whatever is
// rendered comes from that collection.
Snapshot one(Collection c) {
    Snapshot s;
    s.collections.push_back(std::move(c));
    return s;
}

}  // namespace

// One row of the table: a name as a provider may send it and the words expected from it.
struct SnakeCase {
    const char* raw;
    const char* snake;
};
class SnakeNames : public ::testing::TestWithParam<SnakeCase> {};
TEST_P(SnakeNames, AreLowerCaseWordsJoinedByUnderscores) {
    EXPECT_EQ(snakeName(GetParam().raw), GetParam().snake);
}
// A run of capitals is one word up to the capital that starts the next, so HTTPServer splits
// before the S. A digit stays with the word before it, and a capital after it starts a new one:
// cpuUsage2Max gives cpu_usage2_max. Other characters separate words and are trimmed at the ends,
// so "Ünïcode" loses its first letter and splits at the ï. A name with nothing usable gives an
// empty string, which callers have to expect.
INSTANTIATE_TEST_SUITE_P(
    Table, SnakeNames,
    ::testing::Values(SnakeCase{"free", "free"}, SnakeCase{"DiskFree", "disk_free"},
                      SnakeCase{"HTTPServer", "http_server"},
                      SnakeCase{"disk-free space", "disk_free_space"}, SnakeCase{"__a__b__", "a_b"},
                      SnakeCase{"cpuUsage2Max", "cpu_usage2_max"}, SnakeCase{"Ünïcode", "n_code"},
                      SnakeCase{"%%%", ""}, SnakeCase{"already_snake_case", "already_snake_case"}));

// One row of the table: the parts a family name is built from, the name expected, and the factor
// that turns a value in the column's unit into the base unit.
struct FamilyNameCase {
    const char* ns;
    const char* group;
    const char* column;
    const char* unit;
    MetricType type;
    const char* name;
    double scale;
};
class FamilyNames : public ::testing::TestWithParam<FamilyNameCase> {};
// baseUnit() is called first because its result feeds both checks: familyName() takes the unit's
// suffix from it, and its scale is what values are multiplied by. The last check runs on the
// expected name, so a slip in the table itself is caught too.
TEST_P(FamilyNames, JoinNamespaceGroupColumnAndBaseUnit) {
    const FamilyNameCase& c = GetParam();
    const BaseUnit u = baseUnit(c.unit);
    EXPECT_EQ(familyName(c.ns, c.group, c.column, u, c.type), c.name);
    EXPECT_DOUBLE_EQ(u.scale, c.scale);
    EXPECT_TRUE(validMetricName(c.name));
}
// A unit already at the end of the column name is not repeated: FreeBytes in B gives free_bytes. A
// counter loses its _total here, since the writers put it on the samples. A gauge ending in count,
// total or info gets _value, because those endings have a meaning of their own in the formats. A
// name that would start with a digit gets an underscore, and an info family without a column is
// named after the group alone.
INSTANTIATE_TEST_SUITE_P(
    Table, FamilyNames,
    ::testing::Values(
        FamilyNameCase{"cpci", "disk", "free", "bytes", MetricType::Gauge, "cpci_disk_free_bytes",
                       1},
        FamilyNameCase{"cpci", "disk", "FreeBytes", "B", MetricType::Gauge, "cpci_disk_free_bytes",
                       1},
        FamilyNameCase{"cpci", "disk", "free", "KiB", MetricType::Gauge, "cpci_disk_free_bytes",
                       1024},
        FamilyNameCase{"cpci", "net", "latency", "ms", MetricType::Gauge,
                       "cpci_net_latency_seconds", 1e-3},
        FamilyNameCase{"cpci", "cpu", "busy", "%", MetricType::Gauge, "cpci_cpu_busy_ratio", 0.01},
        FamilyNameCase{"cpci", "net", "errors", "", MetricType::Counter, "cpci_net_errors", 1},
        FamilyNameCase{"cpci", "net", "errors_total", "", MetricType::Counter, "cpci_net_errors",
                       1},
        FamilyNameCase{"cpci", "net", "busy", "s", MetricType::Counter, "cpci_net_busy_seconds", 1},
        FamilyNameCase{"cpci", "q", "count", "", MetricType::Gauge, "cpci_q_count_value", 1},
        FamilyNameCase{"cpci", "q", "x_total", "", MetricType::Gauge, "cpci_q_x_total_value", 1},
        FamilyNameCase{"cpci", "q", "info", "", MetricType::Gauge, "cpci_q_info_value", 1},
        FamilyNameCase{"", "9lives", "v", "", MetricType::Gauge, "_9lives_v", 1},
        FamilyNameCase{"cpci", "sensors", "temp", "degrees_celsius", MetricType::Gauge,
                       "cpci_sensors_temp_celsius", 1},
        FamilyNameCase{"cpci", "sensors", "", "", MetricType::Info, "cpci_sensors", 1}));

// One row of the table: the text of a cell, whether it is a number, and which one. The value is
// ignored when ok is false.
struct ValueCase {
    const char* text;
    bool ok;
    double value;
};
class SampleValues : public ::testing::TestWithParam<ValueCase> {};
TEST_P(SampleValues, AreReadAsTheFormatsSpellThem) {
    // Starts at a number that no row expects, so a parser that reports success without storing a
    // result fails the comparison below.
    double v = -12345;
    const ValueCase& c = GetParam();
    // An ASSERT, because v means something only after the outcome is the expected one; going on
    // would add a misleading second failure.
    ASSERT_EQ(parseSampleValue(c.text, &v), c.ok) << c.text;
    if (!c.ok) return;
    // NaN is unequal to everything, itself included, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(v));
    } else {
        EXPECT_EQ(v, c.value);
    }
}
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The whole text must be a decimal number. Blanks on either side, hexadecimal and trailing letters
// are refused, although strtod would take a leading blank or 0x10. An exponent needs digits before
// it, so "e5" fails while ".5" passes. NaN and infinity are accepted in upper or lower case, the
// latter with or without a sign.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleValues,
    ::testing::Values(ValueCase{"42", true, 42}, ValueCase{"-1.5e3", true, -1500},
                      ValueCase{"+7", true, 7}, ValueCase{".5", true, 0.5},
                      ValueCase{"NaN", true, kNaN}, ValueCase{"nan", true, kNaN},
                      ValueCase{"+Inf", true, kInf}, ValueCase{"-inf", true, -kInf},
                      ValueCase{"Inf", true, kInf}, ValueCase{"", false, 0},
                      ValueCase{" 1", false, 0}, ValueCase{"1 ", false, 0},
                      ValueCase{"0x10", false, 0}, ValueCase{"12abc", false, 0},
                      ValueCase{"--1", false, 0}, ValueCase{"e5", false, 0}));

// Whole expositions, byte for byte, in both formats.
struct ExpositionCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    Snapshot snapshot;
    const char* text;
    const char* openMetrics;
};

// Builds the table at run time, since the snapshots need several steps each. Every case holds the
// same snapshot's text in both formats, so a change to the output has to be made in both strings.
// Blocks keep the local names of one case out of the next.
std::vector<ExpositionCase> expositionCases() {
    std::vector<ExpositionCase> cases;
    {
        // Values are parsed and written anew, not copied: "2.5e9" comes out as 2500000000, even
        // from an integer column. The unit and the counter flag sit on different columns, so one
        // case shows both.
        Collection c = collection(
            "p", "disk", {text("mount"), integer("free", "bytes"), number("reads", "", true)},
            {row({"/", "100", "5"}), row({"/home", "2.5e9", "7"})});
        // Samples are grouped by column, not by row, because a family's lines must stay together.
        // The text format puts _total in the counter's HELP and TYPE, while OpenMetrics names the
        // family without it and keeps it on the samples. Only OpenMetrics has a UNIT line, and
        // only the column with a unit gets one.
        cases.push_back({"gauge_and_counter", one(c),
                         "# HELP cpci_disk_free_bytes Column free of group disk from provider p\n"
                         "# TYPE cpci_disk_free_bytes gauge\n"
                         "cpci_disk_free_bytes{provider=\"p\",mount=\"/\"} 100\n"
                         "cpci_disk_free_bytes{provider=\"p\",mount=\"/home\"} 2500000000\n"
                         "# HELP cpci_disk_reads_total Column reads of group disk from provider p\n"
                         "# TYPE cpci_disk_reads_total counter\n"
                         "cpci_disk_reads_total{provider=\"p\",mount=\"/\"} 5\n"
                         "cpci_disk_reads_total{provider=\"p\",mount=\"/home\"} 7\n",
                         "# TYPE cpci_disk_free_bytes gauge\n"
                         "# UNIT cpci_disk_free_bytes bytes\n"
                         "# HELP cpci_disk_free_bytes Column free of group disk from provider p\n"
                         "cpci_disk_free_bytes{provider=\"p\",mount=\"/\"} 100\n"
                         "cpci_disk_free_bytes{provider=\"p\",mount=\"/home\"} 2500000000\n"
                         "# TYPE cpci_disk_reads counter\n"
                         "# HELP cpci_disk_reads Column reads of group disk from provider p\n"
                         "cpci_disk_reads_total{provider=\"p\",mount=\"/\"} 5\n"
                         "cpci_disk_reads_total{provider=\"p\",mount=\"/home\"} 7\n"
                         "# EOF\n"});
    }
    {
        // Escapes in label values and HELP differ between the formats: HELP escapes the
        // double quote only in OpenMetrics.
        Collection c = collection("p", "t", {text("k"), number("v", "", false, "A \"q\" \\ b\nc")},
                                  {row({"a\"b\\c\nd", "1"})});
        // A column's own help text replaces the generated "Column v of group t" sentence, and its
        // source follows in brackets. Label values escape the quote, the backslash and the newline
        // in both formats.
        cases.push_back({"escaping", one(c),
                         "# HELP cpci_t_v A \"q\" \\\\ b\\nc (provider p, group t, column v)\n"
                         "# TYPE cpci_t_v gauge\n"
                         "cpci_t_v{provider=\"p\",k=\"a\\\"b\\\\c\\nd\"} 1\n",
                         "# TYPE cpci_t_v gauge\n"
                         "# HELP cpci_t_v A \\\"q\\\" \\\\ b\\nc (provider p, group t, column v)\n"
                         "cpci_t_v{provider=\"p\",k=\"a\\\"b\\\\c\\nd\"} 1\n"
                         "# EOF\n"});
    }
    {
        // The last cell is lower case on purpose: it must come out as -Inf, which shows that the
        // spelling is the writer's and not the provider's.
        Collection c = collection("p", "sig", {text("k"), number("v")},
                                  {row({"a", "NaN"}), row({"b", "+Inf"}), row({"c", "-inf"})});
        cases.push_back({"nan_and_infinities", one(c),
                         "# HELP cpci_sig_v Column v of group sig from provider p\n"
                         "# TYPE cpci_sig_v gauge\n"
                         "cpci_sig_v{provider=\"p\",k=\"a\"} NaN\n"
                         "cpci_sig_v{provider=\"p\",k=\"b\"} +Inf\n"
                         "cpci_sig_v{provider=\"p\",k=\"c\"} -Inf\n",
                         "# TYPE cpci_sig_v gauge\n"
                         "# HELP cpci_sig_v Column v of group sig from provider p\n"
                         "cpci_sig_v{provider=\"p\",k=\"a\"} NaN\n"
                         "cpci_sig_v{provider=\"p\",k=\"b\"} +Inf\n"
                         "cpci_sig_v{provider=\"p\",k=\"c\"} -Inf\n"
                         "# EOF\n"});
    }
    {
        // A group of text only: one info sample per row; configured labels at the end.
        Collection c =
            collection("p", "os", {text("kernel"), text("arch")}, {row({"6.1", "x86_64"})});
        // Configured labels belong to the collection and not to a column, so they follow the
        // columns' labels on its samples.
        c.labels = {{"site", "lab"}};
        // The text format has no info type, so the family is declared there as a gauge under its
        // full cpci_os_info name. OpenMetrics declares cpci_os as info and adds the suffix on the
        // sample line. The value is 1 in both; the labels carry the information.
        cases.push_back(
            {"info", one(c),
             "# HELP cpci_os_info The text columns of group os (provider p)\n"
             "# TYPE cpci_os_info gauge\n"
             "cpci_os_info{provider=\"p\",kernel=\"6.1\",arch=\"x86_64\",site=\"lab\"} 1\n",
             "# TYPE cpci_os info\n"
             "# HELP cpci_os The text columns of group os (provider p)\n"
             "cpci_os_info{provider=\"p\",kernel=\"6.1\",arch=\"x86_64\",site=\"lab\"} 1\n"
             "# EOF\n"});
    }
    {
        // Two collects of one group with different configured labels share the family; the
        // bridge's own families come last; a collection not served gives nothing.
        Collection a = collection("p", "q", {text("k"), number("v")}, {row({"x", "1"})});
        a.labels = {{"part", "a"}};
        // Copied so that schema, provider and group are the same; only the labels and rows then
        // differ, which is what makes the two share a family without being duplicates.
        Collection b = a;
        b.labels = {{"part", "b"}};
        b.rows = {row({"x", "2"})};
        Collection gone = collection("p", "gone", {number("v")}, {row({"3"})});
        // Its success flag is still true, so this shows that served alone decides whether rows are
        // written.
        gone.served = false;
        Snapshot s;
        s.collections = {a, b, gone};
        Family up;
        up.name = "cpci_bridge_up";
        up.help = "Whether the provider is up";
        up.samples = {Sample{{{"provider", "p"}}, 1}};
        Family build;
        // Named without _info: as with converted families, the writer adds that ending for the
        // info type.
        build.name = "cpci_bridge_build";
        build.type = MetricType::Info;
        build.help = "The build";
        build.samples = {Sample{{{"version", "1.2.3"}}, 1}};
        s.own = {up, build};
        cases.push_back({"merged_and_own", s,
                         "# HELP cpci_q_v Column v of group q from provider p\n"
                         "# TYPE cpci_q_v gauge\n"
                         "cpci_q_v{provider=\"p\",k=\"x\",part=\"a\"} 1\n"
                         "cpci_q_v{provider=\"p\",k=\"x\",part=\"b\"} 2\n"
                         "# HELP cpci_bridge_up Whether the provider is up\n"
                         "# TYPE cpci_bridge_up gauge\n"
                         "cpci_bridge_up{provider=\"p\"} 1\n"
                         "# HELP cpci_bridge_build_info The build\n"
                         "# TYPE cpci_bridge_build_info gauge\n"
                         "cpci_bridge_build_info{version=\"1.2.3\"} 1\n",
                         "# TYPE cpci_q_v gauge\n"
                         "# HELP cpci_q_v Column v of group q from provider p\n"
                         "cpci_q_v{provider=\"p\",k=\"x\",part=\"a\"} 1\n"
                         "cpci_q_v{provider=\"p\",k=\"x\",part=\"b\"} 2\n"
                         "# TYPE cpci_bridge_up gauge\n"
                         "# HELP cpci_bridge_up Whether the provider is up\n"
                         "cpci_bridge_up{provider=\"p\"} 1\n"
                         "# TYPE cpci_bridge_build info\n"
                         "# HELP cpci_bridge_build The build\n"
                         "cpci_bridge_build_info{version=\"1.2.3\"} 1\n"
                         "# EOF\n"});
    }
    { cases.push_back({"empty", Snapshot(), "", "# EOF\n"}); }
    return cases;
}

class Expositions : public ::testing::TestWithParam<ExpositionCase> {};
// Compares whole bodies, so order, spacing and the final # EOF all count. Each call to
// renderChecked() also sends the snapshot through promtool.
TEST_P(Expositions, AreWrittenExactlyInBothFormats) {
    const ExpositionCase& c = GetParam();
    EXPECT_EQ(renderChecked(c.snapshot, Format::Text), c.text);
    EXPECT_EQ(renderChecked(c.snapshot, Format::OpenMetrics), c.openMetrics);
}
// The lambda names each test after its case, so a failure shows "escaping" and not just an index.
INSTANTIATE_TEST_SUITE_P(Table, Expositions, ::testing::ValuesIn(expositionCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The guards: each case gives the samples left and the counts.
struct GuardCase {
    // Used as the test's name, under the same limits as the names of the exposition cases.
    const char* name;
    Collection collection;
    std::vector<std::string> lines;  // the sample lines of the text format, in order
    ConversionStats expected;
};

// Fills the expected counts by position. All eight parameters have the same type, so the compiler
// will not notice two that are swapped; keep to the order rows, series, duplicates, over the cap,
// bad values, replaced UTF-8, cut labels, conflicts.
ConversionStats stats(int64_t rows, int64_t series, int64_t dup, int64_t cap, int64_t bad,
                      int64_t utf8, int64_t cut, int64_t conflicts) {
    ConversionStats s;
    s.rows = rows;
    s.series = series;
    s.duplicateRows = dup;
    s.overCapRows = cap;
    s.badValues = bad;
    s.replacedUtf8 = utf8;
    s.truncatedLabels = cut;
    s.conflictingFamilies = conflicts;
    return s;
}

// Builds one case for each guard, with the other counts expected to be zero, so that a guard which
// acts on data meant for another one is noticed.
std::vector<GuardCase> guardCases() {
    std::vector<GuardCase> cases;
    // The first row of a label set wins: a=1 is kept and a=2 is dropped and counted, which leaves
    // 2 series from 3 rows.
    cases.push_back({"duplicate_label_sets_dropped",
                     collection("p", "g", {text("k"), number("v")},
                                {row({"a", "1"}), row({"a", "2"}), row({"b", "3"})}),
                     {"cpci_g_v{provider=\"p\",k=\"a\"} 1", "cpci_g_v{provider=\"p\",k=\"b\"} 3"},
                     stats(3, 2, 1, 0, 0, 0, 0, 0)});
    // Two rows of two numbers give four cells. "oops" is counted as bad, the value not sent is
    // skipped without a count, and the other two become samples, so neither row is lost as a
    // whole.
    cases.push_back({"bad_value_costs_its_sample_only",
                     collection("p", "g", {text("k"), number("v"), number("w")},
                                {row({"a", "oops", "2"}), row({"b", "1", "\x01"})}),
                     {"cpci_g_v{provider=\"p\",k=\"b\"} 1", "cpci_g_w{provider=\"p\",k=\"a\"} 2"},
                     stats(2, 2, 0, 0, 1, 0, 0, 0)});
    // A counter cannot be below zero or undefined, so -1 and NaN both count as bad here, although
    // a gauge takes NaN.
    cases.push_back({"negative_or_nan_counter_is_bad",
                     collection("p", "g", {text("k"), number("n", "", true)},
                                {row({"a", "-1"}), row({"b", "NaN"}), row({"c", "4"})}),
                     {"cpci_g_n_total{provider=\"p\",k=\"c\"} 4"},
                     stats(3, 1, 0, 0, 2, 0, 0, 0)});
    {
        Collection c =
            collection("p", "g", {text("k"), number("v"), number("w")},
                       {row({"a", "1", "1"}), row({"b", "2", "2"}), row({"c", "3", "3"})});
        // Each row makes two samples, so two rows use 4 of the 5 and a third would reach 6. That
        // row is dropped entirely and not cut to the one sample that would still fit, so the
        // families keep the same rows.
        c.maxSeries = 5;
        cases.push_back(
            {"series_cap_drops_whole_rows",
             c,
             {"cpci_g_v{provider=\"p\",k=\"a\"} 1", "cpci_g_v{provider=\"p\",k=\"b\"} 2",
              "cpci_g_w{provider=\"p\",k=\"a\"} 1", "cpci_g_w{provider=\"p\",k=\"b\"} 2"},
             stats(3, 4, 0, 1, 0, 0, 0, 0)});
    }
    // The literals are split because a hex escape would otherwise swallow the following b. 0xFF
    // cannot occur in UTF-8, a lone 0xC3 lacks its second byte, and ED A0 80 encodes a surrogate,
    // which becomes one replacement character. The count is per label value and not per character:
    // three replacements in two values count as 2.
    cases.push_back({"invalid_utf8_replaced",
                     collection("p", "g", {text("k"), number("v")},
                                {row({"a\xff"
                                      "b\xc3",
                                      "1"}),
                                 row({"\xed\xa0\x80", "2"})}),
                     {"cpci_g_v{provider=\"p\",k=\"a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD\"} 1",
                      "cpci_g_v{provider=\"p\",k=\"\xEF\xBF\xBD\"} 2"},
                     stats(2, 2, 0, 0, 0, 2, 0, 0)});
    // The value has 1022 + 2 + 2 = 1026 bytes; 1024 are kept, which ends exactly after the first
    // two-byte character. The temporary string lives until the end of the statement and row()
    // copies it, so c_str() stays valid long enough.
    cases.push_back(
        {"long_label_values_cut_at_a_character",
         collection("p", "g", {text("k"), number("v")},
                    {row({(std::string(1022, 'x') + "\xc3\xa9\xc3\xa9").c_str(), "1"})}),
         {"cpci_g_v{provider=\"p\",k=\"" + std::string(1022, 'x') + "\xc3\xa9\"} 1"},
         stats(1, 1, 0, 0, 0, 0, 1, 0)});
    // Free and free both become free in snake case. The second column is counted as one
    // conflicting family and not as a duplicate row, and its value 2 is not written.
    cases.push_back(
        {"same_name_twice_keeps_the_first",
         collection("p", "g", {text("k"), number("Free"), number("free")}, {row({"a", "1", "2"})}),
         {"cpci_g_free{provider=\"p\",k=\"a\"} 1"},
         stats(1, 1, 0, 0, 0, 0, 0, 1)});
    {
        // Chosen label columns: the other text columns are not labels, so rows differing only
        // there are duplicates; reserved and clashing label names get suffixes.
        Collection c = collection(
            "p", "g", {text("le", true), text("provider", true), text("note"), number("v")},
            {row({"1", "x", "n1", "5"}), row({"1", "x", "n2", "6"})});
        // The label le has a meaning of its own for histogram buckets, so it becomes le_value;
        // provider is already taken by the bridge's own label, so the column's becomes provider_2.
        // With note left out, both rows have the same labels and the second is dropped.
        cases.push_back({"chosen_labels_and_reserved_names",
                         c,
                         {"cpci_g_v{provider=\"p\",le_value=\"1\",provider_2=\"x\"} 5"},
                         stats(2, 1, 1, 0, 0, 0, 0, 0)});
    }
    // The value is converted along with the name: 250 ms times 0.001 is written as 0.25 under a
    // name that ends in _seconds.
    cases.push_back({"units_scale_values",
                     collection("p", "g", {text("k"), number("lat", "ms")}, {row({"a", "250"})}),
                     {"cpci_g_lat_seconds{provider=\"p\",k=\"a\"} 0.25"},
                     stats(1, 1, 0, 0, 0, 0, 0, 0)});
    return cases;
}

// Keeps the lines that carry samples and leaves out blank ones and those starting with #, which
// covers HELP, TYPE, UNIT and # EOF. What remains can be compared between the two formats, whose
// metadata differs.
std::vector<std::string> sampleLines(const std::string& exposition) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < exposition.size()) {
        const std::size_t nl = exposition.find('\n', pos);
        const std::string line = exposition.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

class Guards : public ::testing::TestWithParam<GuardCase> {};
// Runs each case through the text writer for the lines and the counts, then through the
// OpenMetrics writer for the lines alone. The counts are compared one by one, so a failure names
// the field that is off.
TEST_P(Guards, DropOrRepairAndCount) {
    const GuardCase& c = GetParam();
    RenderStats rs;
    const std::string out = renderChecked(one(c.collection), Format::Text, &rs);
    EXPECT_EQ(sampleLines(out), c.lines) << out;
    // An ASSERT, since the next line reads element 0. There is one entry because one() makes a
    // snapshot of one collection.
    ASSERT_EQ(rs.collections.size(), 1u);
    const ConversionStats& s = rs.collections[0];
    const ConversionStats& e = c.expected;
    EXPECT_EQ(s.rows, e.rows);
    EXPECT_EQ(s.series, e.series);
    EXPECT_EQ(s.duplicateRows, e.duplicateRows);
    EXPECT_EQ(s.overCapRows, e.overCapRows);
    EXPECT_EQ(s.badValues, e.badValues);
    EXPECT_EQ(s.replacedUtf8, e.replacedUtf8);
    EXPECT_EQ(s.truncatedLabels, e.truncatedLabels);
    EXPECT_EQ(s.conflictingFamilies, e.conflictingFamilies);
    // The OpenMetrics body carries the same samples.
    EXPECT_EQ(
        sampleLines(renderExposition(one(c.collection), Format::OpenMetrics, NamingOptions())),
        c.lines);
}
INSTANTIATE_TEST_SUITE_P(Table, Guards, ::testing::ValuesIn(guardCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Duplicates are also looked for across collections. The x of b repeats that of a, so the value 1
// stays and the loss is counted against b, while y joins the family: one series from each, two in
// total.
TEST(Merging, SameLabelsFromTwoCollectionsKeepTheFirstAndCountTheSecond) {
    Collection a = collection("p", "q", {text("k"), number("v")}, {row({"x", "1"})});
    Collection b = a;
    b.rows = {row({"x", "2"}), row({"y", "3"})};
    Snapshot s;
    s.collections = {a, b};
    RenderStats rs;
    const std::string out = renderChecked(s, Format::Text, &rs);
    EXPECT_EQ(sampleLines(out), (std::vector<std::string>{"cpci_q_v{provider=\"p\",k=\"x\"} 1",
                                                          "cpci_q_v{provider=\"p\",k=\"y\"} 3"}));
    // The entries follow the order of the snapshot's collections, so index 1 is b.
    EXPECT_EQ(rs.collections[1].duplicateRows, 1);
    EXPECT_EQ(rs.collections[1].series, 1);
    EXPECT_EQ(rs.total().series, 2);
}

// Here a name is claimed by families that cannot be merged, unlike the test above where only
// samples collide. The later family is dropped with all its samples.
TEST(Merging, AFamilyOfAnotherKindUnderATakenNameIsDropped) {
    // A counter column "v" in one provider and a gauge "v" in another give one name.
    Collection a = collection("p", "q", {text("k"), number("v")}, {row({"x", "1"})});
    // The provider differs, so no label set collides with those of a; the type alone makes the
    // family unusable. Its samples would end in _total, but the clash is on the family name
    // cpci_q_v.
    Collection b = collection("r", "q", {text("k"), number("v", "", true)}, {row({"x", "2"})});
    // A group named so that its family would write the bridge's own sample name.
    Collection c = collection("p", "bridge", {text("k"), number("up")}, {row({"x", "2"})});
    Snapshot s;
    s.collections = {a, b, c};
    Family up;
    up.name = "cpci_bridge_up";
    up.help = "up";
    up.samples = {Sample{{}, 1}};
    // The bridge's own families are written last and still win: the up column of c is dropped
    // although it comes earlier in the snapshot, and the line left has the bridge's value 1 and
    // not 2.
    s.own = {up};
    RenderStats rs;
    const std::string out = renderChecked(s, Format::Text, &rs);
    EXPECT_EQ(sampleLines(out),
              (std::vector<std::string>{"cpci_q_v{provider=\"p\",k=\"x\"} 1", "cpci_bridge_up 1"}));
    EXPECT_EQ(rs.collections[1].conflictingFamilies, 1);
    // A dropped family adds nothing to the series count, which covers only what was written.
    EXPECT_EQ(rs.collections[1].series, 0);
    EXPECT_EQ(rs.collections[2].conflictingFamilies, 1);
}

// A collection may carry a ready conversion of its rows, which the writer can use in place of
// converting again. The test renders the same data with and without one and expects the same body
// and counts.
TEST(Merging, ACollectionsOwnConversionIsWrittenAndMergedAsAFreshOneWouldBe) {
    // Two collections of one group: the second's families merge into the first's, so both
    // the families written as they are and the merged copies are used.
    Collection a = collection("p", "q", {text("k"), number("v")}, {row({"x", "1"})});
    Collection b = a;
    b.rows = {row({"x", "2"}), row({"y", "3"})};
    Snapshot fresh;
    fresh.collections = {a, b};
    // Copied before any conversion is attached, so fresh keeps taking the path that converts from
    // the rows.
    Snapshot carried = fresh;
    for (Collection& c : carried.collections)
        c.conversion = std::make_shared<const Conversion>(convertCollection(c, NamingOptions()));
    RenderStats freshStats, carriedStats;
    const std::string want = renderChecked(fresh, Format::Text, &freshStats);
    EXPECT_EQ(renderChecked(carried, Format::Text, &carriedStats), want);
    // Duplicates between collections are found while merging, so they must be counted even when
    // the conversion was made beforehand, when each collection was seen alone.
    EXPECT_EQ(carriedStats.collections[1].duplicateRows, 1);
    EXPECT_EQ(carriedStats.total().series, freshStats.total().series);
    // Writing does not touch the shared conversion (later scrapes write it again).
    EXPECT_EQ(carried.collections[1].conversion->families[0].samples.size(), 2u);
    // A second rendering of the same snapshot shows the result does not depend on how often it was
    // written.
    EXPECT_EQ(renderChecked(carried, Format::Text), want);
}

// A conversion contains finished names, so it fits only the options it was made with. With others
// it is passed over and the rows are converted again.
TEST(Merging, ACollectionsOwnConversionIsUsedOnlyForTheSameNaming) {
    Collection c = collection("p", "q", {text("k"), number("v")}, {row({"x", "1"})});
    // A conversion of other rows shows which one is written.
    Collection other = c;
    other.rows = {row({"y", "7"})};
    // Deliberately out of step with c.rows: y 7 in the output means the conversion was used, x 1
    // means the rows were.
    c.conversion = std::make_shared<const Conversion>(convertCollection(other, NamingOptions()));
    EXPECT_EQ(sampleLines(renderChecked(one(c), Format::Text)),
              (std::vector<std::string>{"cpci_q_v{provider=\"p\",k=\"y\"} 7"}));
    NamingOptions mine;
    // Only the namespace changes, which is enough to make the attached conversion unsuitable.
    mine.ns = "mine";
    EXPECT_EQ(sampleLines(renderChecked(one(c), Format::Text, nullptr, mine)),
              (std::vector<std::string>{"mine_q_v{provider=\"p\",k=\"x\"} 1"}));
}

// One row of the table: the value of an Accept header and the format it should lead to.
struct AcceptCase {
    const char* accept;
    Format format;
};
class Negotiation : public ::testing::TestWithParam<AcceptCase> {};
// The header is printed with a failure because these cases have no names of their own.
TEST_P(Negotiation, PicksTheHighestWeightedFormatOffered) {
    EXPECT_EQ(negotiateFormat(GetParam().accept), GetParam().format) << GetParam().accept;
}
// Text is the answer whenever nothing better matches: an empty header, a type not offered, or one
// that cannot be parsed. OpenMetrics needs version 1.0.0 or no version, so 0.0.1 alone loses to
// text at q=0.2. A missing q means 1, and q=0 rules a type out. In the Prometheus 3 header the
// first entry is not on offer, so OpenMetrics at 0.9 beats text at 0.5. Types and parameter names
// ignore case, and a version may be quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, Negotiation,
    ::testing::Values(
        AcceptCase{"", Format::Text}, AcceptCase{"*/*", Format::Text},
        AcceptCase{"text/plain", Format::Text},
        AcceptCase{"application/openmetrics-text", Format::OpenMetrics},
        // Prometheus 2.42's header.
        AcceptCase{"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                   "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                   Format::OpenMetrics},
        // Prometheus 3's, where the text format 1.0.0 is not offered here.
        AcceptCase{"text/plain;version=1.0.0;escaping=allow-utf-8,application/openmetrics-text;"
                   "version=1.0.0;q=0.9,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                   Format::OpenMetrics},
        AcceptCase{"application/openmetrics-text;version=0.0.1,text/plain;q=0.2", Format::Text},
        AcceptCase{"application/openmetrics-text; q=0.3, text/plain; version=0.0.4; q=0.9",
                   Format::Text},
        AcceptCase{"APPLICATION/OpenMetrics-Text; Version=\"1.0.0\"", Format::OpenMetrics},
        AcceptCase{"application/openmetrics-text;q=0", Format::Text},
        AcceptCase{"application/json", Format::Text}, AcceptCase{";;,,=;q=", Format::Text}));

// Scrapers pick their parser from this header, so the strings are fixed to the character.
// EXPECT_STREQ compares the contents, where EXPECT_EQ on C strings would compare pointers.
TEST(ContentTypes, AreExact) {
    EXPECT_STREQ(contentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(contentType(Format::OpenMetrics),
                 "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(Json, ProvidersCarryStateGroupsAndErrors) {
    ProviderStatus p;
    p.name = "disk";
    p.state = "registered";
    // Each entry is a group's name and its version, which appear in the answer as the members
    // group and version.
    p.groups = {{"df", 2}};
    p.restarts = 3;
    // Holds a byte that is not valid UTF-8. JSON text must be UTF-8 and the parser below throws on
    // anything else, so the writer has to replace it with U+FFFD, as the last check expects.
    p.lastError = "bad \xff byte";
    const auto j = nlohmann::json::parse(providersJson({p}));
    ASSERT_EQ(j["providers"].size(), 1u);
    const auto& e = j["providers"][0];
    EXPECT_EQ(e["name"], "disk");
    EXPECT_EQ(e["state"], "registered");
    EXPECT_EQ(e["groups"][0]["group"], "df");
    EXPECT_EQ(e["groups"][0]["version"], 2);
    EXPECT_EQ(e["restarts"], 3);
    EXPECT_EQ(e["last_error"], "bad \xEF\xBF\xBD byte");
}

// Each cell takes the JSON type of its column. What cannot be expressed becomes null, and numbers
// that JSON lacks become strings, so a reader has to allow for a number, a string or null in a
// number column.
TEST(Json, TablesHaveRowsWithColumnNamesAndTypedValues) {
    // The rows cover the plain case, an integer that does not parse beside a NaN, and a value not
    // sent beside the largest 64-bit integer and an infinity.
    Collection c = collection("p", "disk", {text("mount"), integer("free"), number("ratio")},
                              {row({"/", "12", "0.5"}), row({"/x", "bad", "NaN"}),
                               row({"\x01", "9223372036854775807", "-Inf"})});
    c.labels = {{"site", "lab"}};
    // Same provider but another group, so tableJson() must leave it out and return one collection.
    Collection other = collection("p", "cpu", {number("v")}, {row({"1"})});
    Snapshot s;
    s.collections = {c, other};
    const auto j = nlohmann::json::parse(tableJson(s, "p", "disk"));
    EXPECT_EQ(j["provider"], "p");
    ASSERT_EQ(j["collections"].size(), 1u);
    const auto& col = j["collections"][0];
    EXPECT_EQ(col["labels"]["site"], "lab");
    EXPECT_EQ(col["columns"][1]["name"], "free");
    EXPECT_EQ(col["columns"][1]["type"], "integer");
    const auto& rows = col["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["mount"], "/");
    EXPECT_EQ(rows[0]["free"], 12);
    EXPECT_EQ(rows[0]["ratio"], 0.5);
    EXPECT_TRUE(rows[1]["free"].is_null());
    EXPECT_EQ(rows[1]["ratio"], "NaN");
    EXPECT_TRUE(rows[2]["mount"].is_null());
    // A double cannot hold this value and would round it up to 9223372036854775808, so the check
    // shows that integers do not pass through floating point.
    EXPECT_EQ(rows[2]["free"].get<int64_t>(), 9223372036854775807LL);
    EXPECT_EQ(rows[2]["ratio"], "-Inf");
}

// With several providers in one answer, each collection has to say whose it is. The order is that
// of the snapshot.
TEST(Json, TheWholeSnapshotNamesEachCollectionsProviderAndGroup) {
    Collection a = collection("p", "disk", {text("mount"), integer("free")}, {row({"/", "1"})});
    Collection b = collection("q", "cpu", {number("busy")}, {row({"0.25"})});
    Snapshot s;
    s.collections = {a, b};
    const auto j = nlohmann::json::parse(snapshotJson(s));
    ASSERT_EQ(j["collections"].size(), 2u);
    EXPECT_EQ(j["collections"][0]["provider"], "p");
    EXPECT_EQ(j["collections"][0]["group"], "disk");
    EXPECT_EQ(j["collections"][0]["rows"][0]["free"], 1);
    EXPECT_EQ(j["collections"][1]["provider"], "q");
    EXPECT_EQ(j["collections"][1]["rows"][0]["busy"], 0.25);
    // The per-table answer carries provider and group once, outside its collections.
    const auto t = nlohmann::json::parse(tableJson(s, "q", "cpu"));
    EXPECT_FALSE(t["collections"][0].contains("provider"));
}

// The collection does hold a row, so the empty list comes from served being false and not from
// missing data. The entry itself stays in the answer with its error, so a client can tell a failed
// group from one that does not exist.
TEST(Json, ACollectionNotServedHasNoRows) {
    Collection c = collection("p", "disk", {number("v")}, {row({"1"})});
    c.served = false;
    c.success = false;
    c.error = "timed out";
    const auto j = nlohmann::json::parse(tableJson(one(c), "p", "disk"));
    EXPECT_TRUE(j["collections"][0]["rows"].empty());
    EXPECT_EQ(j["collections"][0]["error"], "timed out");
    EXPECT_EQ(j["collections"][0]["success"], false);
}

// Shows that promtool() can say no, without which the checks in renderChecked() would prove
// little.
TEST(Promtool, RejectsWhatTheGuardsPrevent) {
    // The check itself can fail: an unescaped newline and a camelCase name do not pass.
    EXPECT_NE(promtool("# HELP a_c x\n# TYPE a_c gauge\na_c{k=\"x\ny\"} 1\n").status, 0);
    EXPECT_NE(promtool("# HELP fooBar x\n# TYPE fooBar gauge\nfooBar 1\n").status, 0);
    // The first two checks would also hold if promtool could not be started, since that gives a
    // status other than 0 as well. This accepted exposition shows that the tool really runs.
    EXPECT_EQ(promtool("# HELP a_c x\n# TYPE a_c gauge\na_c 1\n").status, 0);
}
