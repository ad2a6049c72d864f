// Argument templates, typed values and the value sanitizer.
#include "text.h"

#include <gtest/gtest.h>

namespace cpci_exec {
namespace {

// Placeholder V gets `value` and any other name gets "?", so a wrongly parsed name shows up in the
// result.
std::string expand(const std::string& tmpl, const std::string& value) {
    ArgTemplate t;
    std::string why;
    size_t at = 0;
    EXPECT_TRUE(parseTemplate(tmpl, &t, &why, &at)) << why;
    return expandTemplate(t, [&](const std::string& name) { return name == "V" ? value : "?"; });
}

// Values are inserted after the template has been parsed and are not parsed again: the value "{V}"
// comes out as "{V}", and "{{" keeps both braces.
TEST(Template, ValuesLandAsTheyAre) {
    const char* hostile[] = {"a b", "$(touch x)", "`id`", "x; rm -rf /", "a\nb",
                             "'\"", "{V}",        "{{",   "-rf",         ""};
    for (const char* v : hostile) {
        EXPECT_EQ(expand("{V}", v), v);
        EXPECT_EQ(expand("--x={V}!", v), std::string("--x=") + v + "!");
    }
    // Doubled braces stand for literal ones, so the first V is plain text and only the last two
    // are replaced.
    EXPECT_EQ(expand("{{V}} {V}{V}", "z"), "{V} zz");
}

// The offset points at the offending brace, counted from 0: 1 for "x}y", but 0 for "{a-b}", where
// the placeholder opens and not where the bad character is.
TEST(Template, Errors) {
    struct {
        const char* text;
        size_t offset;
    } cases[] = {{"a{", 1}, {"{}", 0}, {"x}y", 1}, {"{a-b}", 0}, {"{a b}", 0}};
    for (const auto& c : cases) {
        ArgTemplate t;
        std::string why;
        // No case expects 99, so a parser that leaves the offset unset fails even where 0 is
        // right.
        size_t at = 99;
        EXPECT_FALSE(parseTemplate(c.text, &t, &why, &at)) << c.text;
        EXPECT_EQ(at, c.offset) << c.text;
        EXPECT_FALSE(why.empty());
    }
}

TEST(Template, WholePlaceholder) {
    ArgTemplate t;
    std::string why;
    size_t at;
    ASSERT_TRUE(parseTemplate("{args}", &t, &why, &at));
    EXPECT_TRUE(t.wholePlaceholder());
    ASSERT_TRUE(parseTemplate("-{args}", &t, &why, &at));
    EXPECT_FALSE(t.wholePlaceholder());
}

// The whole text must be a value, without blanks around it. 12345678901234567890 is above the
// signed 64-bit maximum of 9223372036854775807, so it fits only as a number, and 1e999 is beyond
// the range of a double.
TEST(Types, FitsType) {
    struct {
        const char* v;
        bool integer, number;
    } cases[] = {{"0", true, true},       {"-12", true, true},
                 {"+7", true, true},      {"1.5", false, true},
                 {"1e3", false, true},    {"", false, false},
                 {"-", false, false},     {" 1", false, false},
                 {"1 ", false, false},    {"0x10", false, false},
                 {"nan", false, false},   {"inf", false, false},
                 {"1e999", false, false}, {"12345678901234567890", false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(fitsType(c.v, ColumnType::Integer), c.integer) << c.v;
        EXPECT_EQ(fitsType(c.v, ColumnType::Number), c.number) << c.v;
        EXPECT_TRUE(fitsType(c.v, ColumnType::Text));
    }
}

// Replacement goes byte by byte: the three bytes of a surrogate give three marks, not one. Tab and
// line feed stay, while 0x7f is replaced.
TEST(Sanitize, Table) {
    const std::string r = "\xEF\xBF\xBD";
    struct {
        std::string in, out;
    } cases[] = {{"plain\ttext\n", "plain\ttext\n"},
                 {std::string("a\0b", 3), "a" + r + "b"},
                 {"\x01\x7f", r + r},
                 {"\xc3\xa9", "\xc3\xa9"},
                 {"\xc3", r},
                 {"\xc0\x80", r + r},          // overlong
                 {"\xed\xa0\x80", r + r + r},  // surrogate
                 {"\xef\xbf\xbe", r + r + r},  // not an XML character
                 {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                 {"\xf4\x90\x80\x80", r + r + r + r}};
    for (const auto& c : cases) {
        std::string out;
        appendSanitized(c.in, &out);
        EXPECT_EQ(out, c.out);
        // The check must agree with the rewrite: true exactly when sanitizing would change the
        // text.
        EXPECT_EQ(needsSanitizing(c.in), c.in != c.out);
    }
}

TEST(Words, SplitAndFilterNames) {
    EXPECT_EQ(splitWords("  restart \t nginx  now "),
              (std::vector<std::string>{"restart", "nginx", "now"}));
    EXPECT_TRUE(splitWords(" \t ").empty());
    // Letters become upper case, and the dot and hyphen, which a shell variable name cannot hold,
    // become underscores.
    EXPECT_EQ(filterVariableName("host.name-1"), "CPCI_FILTER_HOST_NAME_1");
}

}  // namespace
}  // namespace cpci_exec
