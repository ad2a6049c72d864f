// The output formats: a table of outputs with the rows and drops they must give, each fed whole
// and cut at every byte.
#include "formats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace cpci_exec {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A name may carry a type after a colon: "n:integer" gives a column named n whose type is parsed
// from "integer", while plain "a" keeps the type a new Column starts with.
std::vector<Column> cols(std::initializer_list<const char*> names) {
    std::vector<Column> out;
    for (const char* n : names) {
        std::string s = n;
        Column c;
        size_t colon = s.find(':');
        // Without a colon, find() returns npos and substr(0, npos) takes the whole string as the
        // name.
        c.name = s.substr(0, colon);
        if (colon != std::string::npos) parseColumnType(s.substr(colon + 1), &c.type);
        out.push_back(c);
    }
    return out;
}

// An empty separator becomes a comma for CSV only. For Fields it stays empty, which makes the
// parser split on runs of blanks, so "y\t\t2" is two values and not three.
FormatSpec fmt(Format kind, const std::string& sep = "", Header header = Header::None) {
    FormatSpec f;
    f.kind = kind;
    f.separator = kind == Format::Csv && sep.empty() ? "," : sep;
    f.header = header;
    return f;
}

// A column that takes a header text or a JSON Pointer.
Column col(const std::string& name, const std::string& header,
           std::optional<std::string> pointer = std::nullopt, ColumnType type = ColumnType::Text) {
    Column c;
    c.name = name;
    c.header = header;
    c.pointer = pointer;
    c.type = type;
    return c;
}

FormatSpec jsonRows(Format kind, const std::string& rows) {
    FormatSpec f = fmt(kind);
    f.rows = rows;
    return f;
}

// Cells lie row after row in one flat sequence, so row r, column c is at r * columns + c. With two
// columns, the second cell of the second row is index 3.
Rows rowsOf(const ParsedTable& t) {
    Rows out;
    for (size_t r = 0; r < t.rows(); ++r) {
        out.emplace_back();
        for (size_t c = 0; c < t.columns; ++c) {
            out.back().emplace_back(t.view(r * t.columns + c));
            // view() and value() must give the same text for a cell, so each table that passes
            // through here checks both accessors.
            EXPECT_EQ(out.back().back(), std::string(t.value(r * t.columns + c)));
        }
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Column> columns;
    FormatSpec format;
    std::string output;
    Rows rows;
    size_t dropped;
    size_t maxLine = kDefaultMaxLine;
};

// The UTF-8 bytes of U+FFFD, expected once for each NUL, disallowed control character or invalid
// byte: "\xff\xfe" turns into two of them.
const std::string kFFFD = "\xEF\xBF\xBD";

// A literal with its NUL bytes.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

std::vector<Case> cases() {
    return {
        {"fields_blanks",
         cols({"a", "b"}),
         fmt(Format::Fields),
         "x 1\n  y\t\t2  \n",
         {{"x", "1"}, {"y", "2"}},
         0},
        {"fields_rest_in_last",
         cols({"fs", "mount"}),
         fmt(Format::Fields),
         "/dev/a /mnt/my disk\n",
         {{"/dev/a", "/mnt/my disk"}},
         0},
        {"fields_too_few",
         cols({"a", "b", "c"}),
         fmt(Format::Fields),
         "1 2 3\n1 2\n4 5 6",
         {{"1", "2", "3"}, {"4", "5", "6"}},
         1},
        {"fields_no_final_newline",
         cols({"a"}),
         fmt(Format::Fields),
         "one\ntwo",
         {{"one"}, {"two"}},
         0},
        {"fields_crlf_and_blank_lines",
         cols({"a", "b"}),
         fmt(Format::Fields),
         "1 2\r\n\r\n\n3 4\r\n",
         {{"1", "2"}, {"3", "4"}},
         0},
        {"fields_separator_exact",
         cols({"a", "b"}),
         fmt(Format::Fields, "::"),
         "x::y\nx::y::z\n::\n",
         {{"x", "y"}, {"", ""}},
         1},
        {"fields_header_skip",
         cols({"a"}),
         fmt(Format::Fields, "", Header::Skip),
         "NAME\nv\n",
         {{"v"}},
         0},
        {"fields_header_names",
         cols({"use", "fs"}),
         fmt(Format::Fields, "", Header::Names),
         "fs size use\n/a 10 5\n/b 20\n",
         {{"5", "/a"}},
         1},
        // A header text with a blank ("Mounted on") is one field of the header, so the last
        // column still takes the rest of the line.
        {"fields_header_text",
         {col("fs", "Filesystem"), col("mount", "Mounted on"), col("use", "Use%")},
         fmt(Format::Fields, "", Header::Names),
         "Filesystem  Size Use% Mounted on\n/dev/a 10 5% /mnt/my disk\n/dev/b 20 7% /\n",
         {{"/dev/a", "/mnt/my disk", "5%"}, {"/dev/b", "/", "7%"}},
         0},
        {"csv_header_text",
         {col("mount", "Mounted on"), col("fs", "")},
         fmt(Format::Csv, ",", Header::Names),
         "fs,Mounted on\n/dev/a,/mnt/x y\n",
         {{"/mnt/x y", "/dev/a"}},
         0},
        {"fields_types",
         cols({"n:integer", "x:number"}),
         fmt(Format::Fields),
         "1 2.5\n-3 1e3\nx 1\n4 nan\n+5 -0.5\n",
         {{"1", "2.5"}, {"-3", "1e3"}, {"+5", "-0.5"}},
         2},
        // Lines that take the one-pass path and lines that need the general one, mixed, so
        // that a line given up halfway leaves nothing behind.
        {"fields_plain_and_general_mixed",
         cols({"a", "n:integer", "rest"}),
         fmt(Format::Fields),
         "a 1 x\nb   2\t\t y  z \t\nc x y\nd 4 p\x01q\ne 5\rf g\n\xc3\xa9 6 h\nf 7\n  g  8   end\n",
         {{"a", "1", "x"},
          {"b", "2", "y  z"},
          {"d", "4", "p" + kFFFD + "q"},
          {"\xc3\xa9", "6", "h"},
          {"g", "8", "end"}},
         3},
        {"fields_nul_and_binary",
         cols({"a", "b"}),
         fmt(Format::Fields),
         BYTES("a\0b c\x01\n\xff\xfe x\n"),
         {{"a" + kFFFD + "b", "c" + kFFFD}, {kFFFD + kFFFD, "x"}},
         0},
        {"fields_invalid_utf8_kept_valid",
         cols({"a"}),
         fmt(Format::Fields),
         "\xc3\xa9\xc3\n\xe2\x82\xac\n",
         {{"\xc3\xa9" + kFFFD}, {"\xe2\x82\xac"}},
         0},
        {"csv_quotes",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "\"x,y\",\"say \"\"hi\"\"\"\n1,2\n",
         {{"x,y", "say \"hi\""}, {"1", "2"}},
         0},
        {"csv_newline_in_quotes",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "\"l1\nl2\",z\r\n",
         {{"l1\nl2", "z"}},
         0},
        {"csv_unclosed_quote",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "1,2\n\"open,3\n",
         {{"1", "2"}},
         1},
        {"csv_header_names",
         cols({"b", "a"}),
         fmt(Format::Csv, ";", Header::Names),
         "a;b\n1;2\n",
         {{"2", "1"}},
         0},
        {"csv_wrong_count", cols({"a", "b"}), fmt(Format::Csv), "1,2,3\n4,5", {{"4", "5"}}, 1},
        // A quote inside a field that did not start with one is a character of the field: the
        // record ends at its line feed, and the records after it are read.
        {"csv_quote_inside_unquoted_field",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "size 5\",2\nx,3\na\"b\"\",\"c,d\"\n",
         {{"size 5\"", "2"}, {"x", "3"}, {"a\"b\"\"", "c,d"}},
         0},
        // A quoted field that is never closed holds the record at most max_line bytes; then
        // the record is dropped and reading goes on at the next line.
        {"csv_unclosed_quote_over_max_line",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "1,2\n\"ab\ncdefghijk\n3,4\n",
         {{"1", "2"}, {"3", "4"}},
         1,
         10},
        {"csv_line_over_max_line",
         cols({"a", "b"}),
         fmt(Format::Csv),
         "1,2\n12345678901,x\n3,4",
         {{"1", "2"}, {"3", "4"}},
         1,
         10},
        {"keyvalue_one_row",
         cols({"name", "size:integer"}),
         fmt(Format::KeyValue),
         "name = disk one\nsize=12\nother=x\n",
         {{"disk one", "12"}},
         0},
        {"keyvalue_records_and_bad",
         cols({"k"}),
         fmt(Format::KeyValue),
         "k=1\n\nnonsense\nk=2\n\nk=3",
         {{"1"}, {"3"}},
         1},
        {"json_array",
         cols({"s", "n", "b", "z", "o"}),
         fmt(Format::JsonArray),
         "[{\"s\":\"x\",\"n\":1.5,\"b\":true,\"z\":null,\"o\":{\"k\":[1]}}, 3, {\"s\":\"y\"}]",
         {{"x", "1.5", "true", "", "{\"k\":[1]}"}, {"y", "", "", "", ""}},
         1},
        {"json_not_array", cols({"a"}), fmt(Format::JsonArray), "{\"a\":1}", {}, 1},
        {"json_invalid", cols({"a"}), fmt(Format::JsonArray), "[{\"a\":1}", {}, 1},
        {"json_deep",
         cols({"a"}),
         fmt(Format::JsonArray),
         std::string(5000, '[') + std::string(5000, ']'),
         {},
         1},
        {"fields_line_over_max_line",
         cols({"a", "b"}),
         fmt(Format::Fields),
         "short 1\ntoolong 123456789\nok 2\nxxxxxxxxxxxxxxx",
         {{"short", "1"}, {"ok", "2"}},
         2,
         8},
        {"fields_line_of_max_line_kept",
         cols({"a", "b"}),
         fmt(Format::Fields),
         "abc 1234\r\nabc 123456\n",
         {{"abc", "1234"}},
         1,
         9},
        {"keyvalue_line_over_max_line_drops_its_row",
         cols({"k", "j"}),
         fmt(Format::KeyValue),
         "k=1\nj=123456789\n\nk=2\n",
         {{"2", ""}},
         1,
         8},
        {"jsonlines_line_over_max_line",
         cols({"a"}),
         fmt(Format::JsonLines),
         "{\"a\":\"x\"}\n{\"a\":\"xxxxxxxxxxxx\"}\n{\"a\":\"y\"}",
         {{"x"}, {"y"}},
         1,
         12},
        // Numbers as written, each type checked on its own text; in a text column any valid
        // JSON number is kept, however large.
        {"json_numbers_as_written",
         cols({"t", "n:number", "i:integer"}),
         fmt(Format::JsonArray),
         "[{\"t\":1.50,\"n\":1e3,\"i\":-0},"
         "{\"t\":12345678901234567890123,\"n\":2.50E-3,\"i\":1234567890123456789},"
         "{\"t\":1e400,\"n\":0.0,\"i\":7},"
         "{\"t\":[1.50,{\"k\":1e3}],\"n\":-1,\"i\":1e2},"
         "{\"t\":\"x\",\"n\":1e400,\"i\":1},"
         "{\"t\":\"x\",\"n\":1,\"i\":12345678901234567890}]",
         {{"1.50", "1e3", "-0"},
          {"12345678901234567890123", "2.50E-3", "1234567890123456789"},
          {"1e400", "0.0", "7"}},
         3},
        {"jsonlines_strings_nested_and_bad_numbers",
         cols({"s", "o"}),
         fmt(Format::JsonLines),
         "{\"s\":\"\\u00e9\\ud83d\\ude00\\/\\\"\",\"o\":{\"a\" : [ \"q\\\"\\n\", 01 ] }}\n"
         "{\"s\":1.}\n{\"s\":.5}\n{\"s\":\"\\ud800\"}\n{\"s\":\"a\",\"s\":\"b\",\"o\":{\"k\":["
         "\"\\n\",-1.0e+5]}}\n"
         "{\"s\":1} x\n",
         {{"b", "{\"k\":[\"\\n\",-1.0e+5]}"}},
         5},
        // JSON Pointers into each object: into arrays, escaped / and ~, a missing path empty.
        {"json_pointers",
         {col("ifname", ""), col("first", "", "/addr_info/0/local"), col("o", "", "/a~1b/~0"),
          col("none", "", "/addr_info/9/local")},
         fmt(Format::JsonArray),
         "[{\"ifname\":\"lo\",\"addr_info\":[{\"local\":\"127.0.0.1\"},{\"local\":\"::1\"}],"
         "\"a/b\":{\"~\":1.50}},{\"ifname\":\"e\",\"addr_info\":{\"0\":{\"local\":\"k\"}}}, 3]",
         {{"lo", "127.0.0.1", "1.50", ""}, {"e", "k", "", ""}},
         1},
        // One row per element of an array: a column from the element, else from its object;
        // an object without the array, or where it is not one, is dropped.
        {"jsonlines_rows",
         {col("ifname", ""), col("local", ""), col("plen", "", "/prefixlen", ColumnType::Integer)},
         jsonRows(Format::JsonLines, "/addr_info"),
         "{\"ifname\":\"lo\",\"addr_info\":[{\"local\":\"127.0.0.1\",\"prefixlen\":8},"
         "{\"local\":\"::1\",\"prefixlen\":128}]}\n"
         "{\"ifname\":\"e\",\"addr_info\":[]}\n{\"ifname\":\"x\"}\n"
         "{\"ifname\":\"y\",\"addr_info\":5}\n"
         "{\"ifname\":\"z\",\"addr_info\":[{\"local\":\"q\",\"prefixlen\":\"w\"}]}\n",
         {{"lo", "127.0.0.1", "8"}, {"lo", "::1", "128"}},
         3},
        {"json_rows_of_scalars",
         {col("n", ""), col("v", "", "")},
         jsonRows(Format::JsonArray, "/r"),
         "[{\"n\":\"a\",\"r\":[\"x\",\"y\"]}, 3]",
         {{"a", "x"}, {"a", "y"}},
         1},
        {"jsonlines",
         cols({"a", "n:integer"}),
         fmt(Format::JsonLines),
         "{\"a\":\"\\u0000x\",\"n\":2}\nnot json\n{\"a\":\"q\",\"n\":\"z\"}\n[1]\n{\"n\":7}",
         {{kFFFD + "x", "2"}, {"", "7"}},
         3},
    };
}

class Formats : public ::testing::TestWithParam<Case> {};

TEST_P(Formats, WholeAndCutAtEveryByte) {
    const Case& c = GetParam();
    ParsedTable whole = parseOutput(c.columns, c.format, c.output, c.maxLine);
    EXPECT_EQ(rowsOf(whole), c.rows);
    EXPECT_EQ(whole.dropped, c.dropped);
    EXPECT_EQ(whole.dropNotes.size(), std::min(c.dropped, kMaxDropNotes));
    for (size_t cut = 1; cut < c.output.size(); ++cut) {
        OutputParser p(c.columns, c.format, c.maxLine);
        p.feed(c.output.data(), cut);
        p.feed(c.output.data() + cut, c.output.size() - cut);
        ParsedTable t = p.finish();
        ASSERT_EQ(rowsOf(t), c.rows) << "cut at " << cut;
        ASSERT_EQ(t.dropped, c.dropped) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Formats, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             // The names become part of the test names, so they must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(p.param.name);
                         });

TEST(FormatsLarge, HugeLineAndManyLinesStream) {
    std::vector<Column> c = cols({"a", "b"});
    OutputParser p(c, fmt(Format::Fields), 4u << 20);
    std::string huge(3u << 20, 'x');
    p.feed("k ", 2);
    for (size_t i = 0; i < huge.size(); i += 4096) p.feed(huge.data() + i, 4096);
    p.feed("\n", 1);
    std::string line = "name 12345\n";
    for (int i = 0; i < 100000; ++i) p.feed(line.data(), line.size());
    ParsedTable t = p.finish();
    ASSERT_EQ(t.rows(), 100001u);
    EXPECT_EQ(t.view(1).size(), huge.size());
    EXPECT_EQ(t.view(3), "12345");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

long maxResidentKb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// An unfinished line costs at most max_line, however long it goes on: a command that never
// writes a line feed, or opens a CSV quote and never closes it, cannot grow the program.
TEST(FormatsLarge, EndlessLineStaysWithinMaxLine) {
    const std::string piece(65536, 'x');
    const std::string lines = std::string(100, 'y') + "\n";
    struct Endless {
        Format format;
        const char* start;
        const std::string* data;  // repeated
    };
    for (const Endless& e :
         {Endless{Format::Fields, "", &piece}, Endless{Format::JsonLines, "", &piece},
          Endless{Format::KeyValue, "", &piece}, Endless{Format::Csv, "", &piece},
          Endless{Format::Csv, "a,\"", &lines}}) {
        OutputParser p(cols({"a", "b"}), fmt(e.format), 1u << 20);
        long before = maxResidentKb();
        p.feed(e.start, strlen(e.start));
        for (size_t fed = 0; fed < (size_t)64 << 20; fed += e.data->size())
            p.feed(e.data->data(), e.data->size());
        long grownKb = maxResidentKb() - before;
        p.feed("\n1,2\n", 5);
        ParsedTable t = p.finish();
        // AddressSanitizer keeps freed memory in quarantine, so there the size says nothing.
        if (!kAddressSanitizer) {
            EXPECT_LT(grownKb, 16 * 1024) << "format " << (int)e.format;
        }
        EXPECT_GE(t.dropped, 1u);
        ASSERT_FALSE(t.dropNotes.empty());
        EXPECT_NE(t.dropNotes[0].find("longer than max_line (1048576 bytes)"), std::string::npos)
            << "format " << (int)e.format << ": " << t.dropNotes[0];
    }
}

// A column the header does not have names what the header had, a run of names as one.
TEST(FormatsHeader, NoValueNamesTheHeadersNames) {
    ParsedTable t =
        parseOutput({col("fs", ""), col("mount", "Mounted at")},
                    fmt(Format::Fields, "", Header::Names), "fs Use% Mounted on\n/dev/a 5% /\n");
    ASSERT_EQ(t.dropNotes.size(), 1u);
    EXPECT_EQ(t.dropNotes[0],
              "line 2: no value for column mount (the header has: fs, Use%, Mounted, on)");
    t = parseOutput({col("fs", "Filesystem"), col("mount", "Mounted on")},
                    fmt(Format::Fields, "", Header::Names),
                    "Filesystem Mounted on Extra\n/dev/a\n");
    ASSERT_EQ(t.dropNotes.size(), 1u);
    EXPECT_EQ(t.dropNotes[0], "line 2: no value for column mount");
    // A header of many long names gives a short note, its names sendable.
    std::string header;
    for (int i = 0; i < 100; ++i) header += std::string(100, 'n') + "\x01 ";
    t = parseOutput({col("fs", "")}, fmt(Format::Fields, "", Header::Names), header + "\nv\n");
    ASSERT_EQ(t.dropNotes.size(), 1u);
    EXPECT_LT(t.dropNotes[0].size(), 400u);
    EXPECT_EQ(t.dropNotes[0].find('\x01'), std::string::npos);
    EXPECT_EQ(t.dropNotes[0].substr(t.dropNotes[0].size() - 6), ", ...)");
}

TEST(FormatsLarge, DropsBeyondTheNotesAreCounted) {
    EXPECT_EQ(moreDropped(1000, kMaxDropNotes), "and 995 more line(s) dropped");
    EXPECT_EQ(moreDropped(5, 5), "");
    EXPECT_EQ(moreDropped(0, 0), "");
}

// The count goes on after the notes stop, so output full of bad lines cannot grow the notes
// without limit. Line numbers in notes start at 1.
TEST(FormatsLarge, DropNotesAreBounded) {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += "bad\n";
    ParsedTable t = parseOutput(cols({"a", "b"}), fmt(Format::Fields), out);
    EXPECT_EQ(t.dropped, 1000u);
    EXPECT_EQ(t.dropNotes.size(), kMaxDropNotes);
    EXPECT_EQ(t.dropNotes[0], "line 1: 1 values, 2 columns");
}

// The storage of parts no longer needed is kept, within its bounds, for the parts a later long
// output hands over: those start in it (the same block) and read as any other part.
TEST(FormatsRecycle, PartsOfALongOutputStartInTheStorageOfEarlierOnes) {
    setRecycleIdleMs(10000);
    {
        // Whatever an earlier test left is taken first.
        OutputParser drain(cols({"a"}), fmt(Format::Fields));
        while (recycledBytes() > 0) drain.take();
    }
    ParsedTable small;
    small.text.reserve(100);
    recyclePart(std::move(small));  // below kRecycleFromBytes: freed, not kept
    EXPECT_EQ(recycledBytes(), 0u);

    ParsedTable large;
    large.text.assign(kRecycleFromBytes, 'x');
    large.starts.assign(100, 0);
    const char* block = large.text.data();
    std::size_t bytes = large.text.capacity() + large.starts.capacity() * sizeof(std::size_t);
    recyclePart(std::move(large));
    EXPECT_EQ(recycledBytes(), bytes);

    ParsedTable huge;  // would pass kRecycleMaxBytes in all: freed, not kept
    huge.text.reserve(kRecycleMaxBytes);
    recyclePart(std::move(huge));
    EXPECT_EQ(recycledBytes(), bytes);

    OutputParser p(cols({"a", "b"}), fmt(Format::Fields));
    p.feed("k0 v0\n", 6);
    ParsedTable few = p.take();  // a small part: the next one does not take kept storage
    EXPECT_EQ(recycledBytes(), bytes);
    for (int i = 0; i < 5000; ++i) p.feed("k1 v1\n", 6);
    ParsedTable first = p.take();  // a large part: the next one starts in the kept storage
    EXPECT_EQ(recycledBytes(), 0u);
    p.feed("k2 v2\nk3 v3\n", 12);
    ParsedTable second = p.finish();
    EXPECT_EQ(second.text.data(), block);
    EXPECT_EQ(rowsOf(few), (Rows{{"k0", "v0"}}));
    EXPECT_EQ(first.rows(), 5000u);
    EXPECT_EQ(first.view(9999), "v1");
    EXPECT_EQ(rowsOf(second), (Rows{{"k2", "v2"}, {"k3", "v3"}}));
    EXPECT_EQ(second.dropped, 0u);

    // Kept storage idle past its time is freed by the next call.
    recyclePart(std::move(second));
    EXPECT_GT(recycledBytes(), 0u);
    setRecycleIdleMs(0);
    ParsedTable none;
    recyclePart(std::move(none));
    EXPECT_EQ(recycledBytes(), 0u);
    setRecycleIdleMs(10000);
}

}  // namespace
}  // namespace cpci_exec
