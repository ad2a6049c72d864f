// Event streams, error messages and entity rules of the in-place XML parser.
#include "Parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "HashMap.h"
#include "XMLHandler.h"
#include "support/GuardedPage.h"

namespace {

// Records every event as one line of text: "start name{k=v,...}" (attributes sorted by name),
// "end name", "chars text" and "error message".
class RecordingHandler : public XMLHandler {
  public:
    void startElement(const char* name, HashMap* attributes) override {
        std::vector<std::pair<std::string, std::string>> pairs;
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            pairs.emplace_back(it.getKey(), static_cast<const char*>(it.getData()));
        }
        std::sort(pairs.begin(), pairs.end());
        std::string line = std::string("start ") + name + "{";
        for (size_t i = 0; i < pairs.size(); i++) {
            if (i > 0) line += ",";
            line += pairs[i].first + "=" + pairs[i].second;
        }
        events.push_back(line + "}");
        maps.push_back(attributes);
        names.push_back(name);
    }
    void endElement(const char* name) override { events.push_back(std::string("end ") + name); }
    void characters(const char* text) override { events.push_back(std::string("chars ") + text); }
    void fatalError(const char* message) override {
        events.push_back(std::string("error ") + message);
        errors++;
    }
    using XMLHandler::fatalError;

    std::string joined() const {
        std::string all;
        for (size_t i = 0; i < events.size(); i++) all += (i > 0 ? "|" : "") + events[i];
        return all;
    }

    std::vector<std::string> events;
    std::vector<HashMap*> maps;
    std::vector<const char*> names;
    int errors = 0;
};

// A heap copy of exactly strlen + 1 bytes, so that AddressSanitizer sees any read past the
// terminating NUL.
struct ExactBuffer {
    explicit ExactBuffer(const std::string& text)
        : data(static_cast<char*>(malloc(text.size() + 1))) {
        memcpy(data, text.c_str(), text.size() + 1);
    }
    ~ExactBuffer() { free(data); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    char* data;
};

struct ParseCase {
    const char* text;
    const char* events;  // RecordingHandler::joined()
    bool result;
};

const ParseCase kCases[] = {
    // Well-formed documents.
    {"<a x=\"1\" y=\"2\">t</a>", "start a{x=1,y=2}|chars t|end a", true},
    {"<a/>", "start a{}|end a", true},
    {"<a />", "start a{}|end a", true},
    {"<a><b/><c></c></a>", "start a{}|start b{}|end b|start c{}|end c|end a", true},
    {"<a>", "start a{}", true},
    {"<?xml version=\"1.0\"?><!-- c --><a/>", "start a{}|end a", true},
    {"<a><!-- <b> --></a>", "start a{}|end a", true},
    {"<a x=\"1\" x=\"2\">", "start a{x=2}", true},
    {"text<a/>tail", "chars text|start a{}|end a", true},
    {"<a></a>\n", "start a{}|end a", true},
    {"<a>\n  </a>", "start a{}|chars \n  |end a", true},
    {"<a x=\"1\" />", "start a{x=1}|end a", true},
    {"<a   x=\"1\"   y=\"\"   >", "start a{x=1,y=}", true},
    {"<a x=\"a b>c\"/>", "start a{x=a b>c}|end a", true},
    // Only the space separates inside a tag: tabs and line ends belong to names and values.
    {"<a\tb=\"1\">", "start a\tb=\"1\"{}", true},
    {"<a x =\"1\">", "start a{x =1}", true},
    {"<a b>c=\"1\">", "start a{b>c=1}", true},
    // Odd tag names the rules allow.
    {"<>", "start {}", true},
    {"<!x>", "start !x{}", true},
    // Entities in character data and attribute values.
    {"<a>x &lt; y &amp;amp;</a>", "start a{}|chars x < y &amp;|end a", true},
    {"<a>&gt;&quot;&apos;&amp;</a>", "start a{}|chars >\"'&|end a", true},
    {"<a>&#65;&#x41;</a>", "start a{}|chars AA|end a", true},
    {"<a>&#x20AC;</a>", "start a{}|chars \xAC|end a", true},
    {"<a>&#321;&#-191;&#x0x41;&#100000000000000000065;</a>", "start a{}|chars AAAA|end a", true},
    {"<a>&#X41;b</a>", "start a{}|chars |end a", true},
    {"<a>&#x;&#q;|</a>", "start a{}|chars |end a", true},
    {"<a>x & y</a>", "start a{}|chars x & y|end a", true},
    {"<a v=\"&lt;&#60;&amp;lt;\"/>", "start a{v=<<&lt;}|end a", true},
    {"&lt;<a/>", "chars <|start a{}|end a", true},
    // Errors, each with the events delivered before it.
    {"<a>\n", "start a{}|error Missing end tag for element: a", false},
    {"<a><b>text", "start a{}|start b{}|error Missing end tag for element: b", false},
    {"<a></b>", "start a{}|error Mismatched end tag found: b != a", false},
    {"<a><b></a>", "start a{}|start b{}|error Mismatched end tag found: a != b", false},
    {"<a></a/>", "start a{}|error Mismatched end tag found: a/ != a", false},
    {"<a></>", "start a{}|error Mismatched end tag found:  != a", false},
    {"</a>", "error Unbalanced end tag found:", false},
    {"</>", "error Unbalanced end tag found:", false},
    {"<a/></a>", "start a{}|end a|error Unbalanced end tag found:", false},
    {"<!-- never closed", "error Unfinished comment found", false},
    {"<a><!-- x --", "start a{}|error Unfinished comment found", false},
    {"<?xml version=\"1.0\"", "error Unfinished declaration found", false},
    {"<?", "error Unfinished declaration found", false},
    {"<abc", "error Cannot find end of tag", false},
    {"<", "error Cannot find end of tag", false},
    {"<a/x>", "error Incorrect end of tag", false},
    {"<a/", "error Incorrect end of tag", false},
    {"</a b>", "error Element ending tags cannot have attributes", false},
    {"</a", "error Element ending tags cannot have attributes", false},
    {"<a x=\"1\"", "error Cannot find end of tag or start of attribute", false},
    {"<a ", "error Cannot find end of tag or start of attribute", false},
    {"<a x=\"1\"/x>", "error Incorrect end of tag found", false},
    {"<a x=\"1\"/", "error Incorrect end of tag found", false},
    {"<a x>", "error Cannot find start of attribute value", false},
    {"<!DOCTYPE a>", "error Cannot find start of attribute value", false},
    {"<a x=1>", "error Attribute value does not start with quote", false},
    {"<a x='1'>", "error Attribute value does not start with quote", false},
    {"<a x=", "error Attribute value does not start with quote", false},
    {"<a x=\"1>", "error Cannot find end of attribute value", false},
    {"<a x=\"", "error Cannot find end of attribute value", false},
    {"<a>&;</a>", "start a{}|error Entity name cannot be empty", false},
    {"<a>&foo;</a>", "start a{}|error Unrecognized entity: foo", false},
    {"<a>&#;</a>", "start a{}|error Unrecognized entity: #", false},
    {"<a>a & b; c</a>", "start a{}|error Unrecognized entity:  b", false},
    {"&;<a/>", "error Entity name cannot be empty", false},
    {"<a x=\"&bogus;\">", "error Unrecognized entity: bogus", false},
    {"<a x=\"1\" y=\"&;\"/>", "error Entity name cannot be empty", false},
};

TEST(ParserTest, EventsAndErrorsOfEachCase) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.text);
        ExactBuffer text(c.text);
        RecordingHandler handler;
        Parser parser(&handler);
        EXPECT_EQ(parser.parse(text.data), c.result);
        EXPECT_EQ(handler.joined(), c.events);
        // An error is reported once and is the last event.
        EXPECT_EQ(handler.errors, c.result ? 0 : 1);
        if (!c.result) {
            EXPECT_EQ(handler.events.back().rfind("error ", 0), 0u);
        }
    }
}

TEST(ParserTest, NullHandlerGivesTheSameResultsSilently) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.text);
        ExactBuffer text(c.text);
        Parser parser(nullptr);
        // Without a handler the character data is not examined, so an entity error in it goes
        // unnoticed and the parse succeeds; every other result is the same.
        bool entityError = strstr(c.events, "error Entity") != nullptr ||
                           strstr(c.events, "error Unrecognized") != nullptr;
        bool inAttribute = strstr(c.text, "=\"&") != nullptr;
        bool expected = entityError && !inAttribute ? true : c.result;
        EXPECT_EQ(parser.parse(text.data), expected);
    }
}

TEST(ParserTest, NullHandlerStillStopsAtAnEntityErrorInAnAttribute) {
    char text[] = "<a x=\"&bogus;\"><b>";
    Parser parser(nullptr);
    EXPECT_FALSE(parser.parse(text));
}

TEST(ParserTest, NullHandlerSkipsCharacterDataUnexamined) {
    char text[] = "<a>&bogus;</a>";
    Parser parser(nullptr);
    EXPECT_TRUE(parser.parse(text));
    // The data is left untouched: no NUL before the end tag, no replacement.
    EXPECT_STREQ(text + 3, "&bogus;</a");
}

TEST(ParserTest, NullTextIsAFailureWithoutReport) {
    RecordingHandler handler;
    Parser parser(&handler);
    EXPECT_FALSE(parser.parse(nullptr));
    EXPECT_TRUE(handler.events.empty());
}

TEST(ParserTest, NamesAndValuesPointIntoTheCallersText) {
    char text[] = "<msg id=\"7\">hi</msg>";
    struct PointerHandler : XMLHandler {
        void startElement(const char* name, HashMap* attributes) override {
            nameAt = name;
            valueAt = static_cast<const char*>(attributes->get("id"));
        }
        void characters(const char* t) override { textAt = t; }
        const char* nameAt = nullptr;
        const char* valueAt = nullptr;
        const char* textAt = nullptr;
    } handler;
    Parser parser(&handler);
    ASSERT_TRUE(parser.parse(text));
    EXPECT_EQ(handler.nameAt, text + 1);
    EXPECT_EQ(handler.valueAt, text + 9);
    EXPECT_EQ(handler.textAt, text + 12);
    // The parser wrote NULs after the name, the value and the text.
    EXPECT_STREQ(text + 1, "msg");
    EXPECT_STREQ(text + 9, "7");
    EXPECT_STREQ(text + 12, "hi");
}

TEST(ParserTest, TagsWithoutAttributesShareOneEmptyMap) {
    RecordingHandler first, second;
    Parser p1(&first), p2(&second);
    char t1[] = "<a/><b>", t2[] = "<c/><d /><e >";
    ASSERT_TRUE(p1.parse(t1));
    ASSERT_TRUE(p2.parse(t2));
    // <a/>, <b> and <c/> all get the module's shared empty map ...
    EXPECT_EQ(first.maps[0], first.maps[1]);
    EXPECT_EQ(first.maps[0], second.maps[0]);
    // ... while a tag with a space before its end gets the parser's own, empty, map.
    EXPECT_NE(second.maps[1], second.maps[0]);
    EXPECT_EQ(second.maps[1], second.maps[2]);
    EXPECT_EQ(second.maps[1]->getCount(), 0);
    EXPECT_EQ(first.maps[0]->getCount(), 0);
}

TEST(ParserTest, ParserIsEmptyAgainAfterEachParse) {
    RecordingHandler handler;
    Parser parser(&handler);
    char open[] = "<a><b>\n";
    EXPECT_FALSE(parser.parse(open));
    // The open elements of the failed parse are forgotten ...
    char close[] = "</a>";
    EXPECT_FALSE(parser.parse(close));
    EXPECT_EQ(handler.events.back(), "error Unbalanced end tag found:");
    // ... and so are the attributes read before an error inside a tag.
    char bad[] = "<a x=\"1\" y=1>";
    EXPECT_FALSE(parser.parse(bad));
    handler.events.clear();
    char next[] = "<b ><c z=\"3\">";
    EXPECT_TRUE(parser.parse(next));
    EXPECT_EQ(handler.joined(), "start b{}|start c{z=3}");
}

TEST(ParserTest, EachStartTagSeesOnlyItsOwnAttributes) {
    // Tags with one attribute, a repeated one and several, in a row, with names that share a
    // bucket and names that do not: nothing of one tag may be left for the next.
    RecordingHandler handler;
    Parser parser(&handler);
    char text[] =
        "<r v=\"1\"><a v=\"2\"/><a w=\"3\"/><a v=\"4\" v=\"5\"/><a x=\"6\" y=\"7\" z=\"8\"/>"
        "<a v=\"9\"/><a /><a attr_1=\"a\" attr_2=\"b\"/><a v=\"c\"/></r>";
    ASSERT_TRUE(parser.parse(text));
    EXPECT_EQ(handler.joined(),
              "start r{v=1}|start a{v=2}|end a|start a{w=3}|end a|start a{v=5}|end a|"
              "start a{x=6,y=7,z=8}|end a|start a{v=9}|end a|start a{}|end a|"
              "start a{attr_1=a,attr_2=b}|end a|start a{v=c}|end a|end r");
    // After an error inside a tag with one, two or three attributes, the next parse starts
    // clean.
    for (std::string bad :
         {"<a v=\"1\" w=2>", "<a v=\"1\" u=\"0\" w=2>", "<a v=\"1\" u=\"0\" t=\"9\" w=2>"}) {
        EXPECT_FALSE(parser.parse(&bad[0])) << bad;
        handler.events.clear();
        char next[] = "<b w=\"3\"/>";
        EXPECT_TRUE(parser.parse(next));
        EXPECT_EQ(handler.joined(), "start b{w=3}|end b") << bad;
    }
}

// The attribute names of each start tag, in the order its map hands them out.
class OrderHandler : public XMLHandler {
  public:
    void startElement(const char* name, HashMap* attributes) override {
        orders.push_back(namesIn(*attributes));
    }
    static std::vector<std::string> namesIn(const HashMap& map) {
        std::vector<std::string> names;
        for (HashMapIterator it = map.iterator(); it.hasNext();) {
            it.next();
            names.push_back(it.getKey());
        }
        return names;
    }
    std::vector<std::vector<std::string>> orders;
};

// The order of `names` put in that order into `map`.
std::vector<std::string> orderIn(HashMap&& map, const std::vector<std::string>& names) {
    for (const std::string& name : names) map.put(name.c_str(), "");
    return OrderHandler::namesIn(map);
}

TEST(ParserTest, AttributeOrderIsThatOfADefaultSizeMapWhateverCameBefore) {
    // Three names whose order differs between tables of 32, 64 and 128 buckets.
    const std::vector<std::string> names = {"rc", "id", "name"};
    const std::vector<std::string> expected = orderIn(HashMap(), names);
    ASSERT_NE(orderIn(HashMap(32), names), expected);
    ASSERT_NE(orderIn(HashMap(128), names), expected);
    const std::string small = "<e rc=\"1\" id=\"2\" name=\"3\"/>";
    // 60 attributes: past the default map's threshold of 48, so that map doubles to 128.
    std::string large = "<big";
    for (int i = 0; i < 60; i++) large += " a" + std::to_string(i) + "=\"v\"";
    large += "/>";

    OrderHandler handler;
    Parser parser(&handler);
    for (const std::string& message : {small, large, small}) {
        std::string text = message;
        ASSERT_TRUE(parser.parse(&text[0])) << message;
    }
    ASSERT_EQ(handler.orders.size(), 3u);
    EXPECT_EQ(handler.orders[0], expected);
    EXPECT_EQ(handler.orders[1].size(), 60u);
    // The same message after the large one: the same order as on a new parser.
    EXPECT_EQ(handler.orders[2], expected);
}

// The value of `<a v="..."/>` and the events expected for it: a reference at `entityAt` (-1
// for none) is decoded; without its closing quote the value is an error.
struct ValueScanCase {
    std::string text;
    std::string events;
    bool result;
};

ValueScanCase valueScanCase(size_t length, int entityAt, bool closed) {
    std::string value(length, 'v');
    std::string decoded = value;
    if (entityAt >= 0) {
        value.replace(static_cast<size_t>(entityAt), 1, "&lt;");
        decoded[static_cast<size_t>(entityAt)] = '<';
    }
    if (!closed) {
        return {"<a v=\"" + value, "error Cannot find end of attribute value", false};
    }
    return {"<a v=\"" + value + "\"/>", "start a{v=" + decoded + "}|end a", true};
}

std::string parsed(char* text, bool* result) {
    RecordingHandler handler;
    Parser parser(&handler);
    *result = parser.parse(text);
    return handler.joined();
}

TEST(ParserValueScan, EveryStartLengthAndEntityPosition) {
    // Wherever the value starts and however long it is, its end and its references are found,
    // and quotes, ampersands and NULs before the text and after its terminator change nothing.
    alignas(16) char buffer[128];
    for (size_t skew = 0; skew < 16; ++skew) {
        for (size_t length = 0; length <= 40; ++length) {
            for (int entityAt = -1; entityAt < static_cast<int>(length); ++entityAt) {
                for (bool closed : {true, false}) {
                    ValueScanCase c = valueScanCase(length, entityAt, closed);
                    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = "\"&\0<"[i % 4];
                    memcpy(buffer + skew, c.text.c_str(), c.text.size() + 1);
                    bool result = false;
                    EXPECT_EQ(parsed(buffer + skew, &result), c.events) << skew << " " << c.text;
                    EXPECT_EQ(result, c.result) << skew << " " << c.text;
                }
            }
        }
    }
}

TEST(ParserValueScan, TextEndingAtTheEndOfAPageIsReadSafely) {
    // The last byte before an inaccessible page: the scans must not touch that page.
    test_support::GuardedPage page;
    ASSERT_TRUE(page.ok());
    for (size_t length = 0; length <= 40; ++length) {
        for (bool closed : {true, false}) {
            ValueScanCase c = valueScanCase(length, length > 0 ? 0 : -1, closed);
            char* at = page.atEnd(c.text);
            bool result = false;
            EXPECT_EQ(parsed(at, &result), c.events) << c.text;
            EXPECT_EQ(result, c.result) << c.text;
        }
    }
}

// replaceEntities on its own: input, output text, result, reported message.
struct EntityCase {
    const char* input;
    const char* output;
    bool result;
    const char* message;
};

const EntityCase kEntityCases[] = {
    {"plain", "plain", true, ""},
    {"", "", true, ""},
    {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'", true, ""},
    {"&amp;lt;", "&lt;", true, ""},
    {"&amp;amp;amp;", "&amp;amp;", true, ""},
    {"&#65;&#x41;&#x61", "AA&#x61", true, ""},
    {"lone & stays", "lone & stays", true, ""},
    {"& & &", "& & &", true, ""},
    {"a&#10;b", "a\nb", true, ""},
    {"&#x7F;", "\x7F", true, ""},
    {"&#255;", "\xFF", true, ""},
    {"&#256;x", "", true, ""},  // 256 has the low byte 0: the text ends there
    {"&#+66;&# 67;", "BC", true, ""},
    {"&lt;&lt;&lt;", "<<<", true, ""},
    {"x&amp;", "x&", true, ""},
    {"&gt;", ">", true, ""},
    {"&amp;&amp;x&#59;;&", "&&x;;&", true, ""},
    {"&lt;a&amp;b&gt;c; & d", "<a&b>c; & d", true, ""},
    {"&;", "", false, "Entity name cannot be empty"},
    {"&LT;", "", false, "Unrecognized entity: LT"},
    {"&#;", "", false, "Unrecognized entity: #"},
    {"ok &amp; then &nope;", "", false, "Unrecognized entity: nope"},
    {"& then ;", "", false, "Unrecognized entity:  then "},
};

TEST(ReplaceEntitiesTest, Table) {
    for (const EntityCase& c : kEntityCases) {
        SCOPED_TRACE(c.input);
        ExactBuffer text(c.input);
        RecordingHandler handler;
        EXPECT_EQ(replaceEntities(&handler, text.data), c.result);
        if (c.result) {
            EXPECT_STREQ(text.data, c.output);
            EXPECT_TRUE(handler.events.empty());
        } else {
            ASSERT_EQ(handler.events.size(), 1u);
            EXPECT_EQ(handler.events[0], std::string("error ") + c.message);
        }
        // Without a handler: the same result, nothing reported anywhere.
        ExactBuffer again(c.input);
        EXPECT_EQ(replaceEntities(nullptr, again.data), c.result);
    }
}

// After an error the text reads as if each reference before the failing one had been decoded
// in its place: the decoded part, then the failing reference without its ;. A trace of the
// message shows exactly this.
TEST(ReplaceEntitiesTest, ErrorLeavesTheDecodedPartAndTheFailingReference) {
    const struct {
        const char* input;
        const char* left;
    } cases[] = {
        {"a&lt;b&gt;c&bad;d", "a<b>c&bad"},
        {"&lt;&lt;&;&lt;", "<<&"},
        {"&amp;&nope;", "&&nope"},
        {"&x;&lt;", "&x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ExactBuffer text(c.input);
        EXPECT_FALSE(replaceEntities(nullptr, text.data));
        EXPECT_STREQ(text.data, c.left);
    }
}

// Each reference costs the same whatever follows it: a long run decodes in one pass.
TEST(ReplaceEntitiesTest, LongRunOfReferences) {
    const size_t count = 1 << 20;
    std::string input;
    for (size_t i = 0; i < count; ++i) input += (i % 2 == 0) ? "&lt;" : "&amp;";
    input += "end";
    std::vector<char> text(input.begin(), input.end());
    text.push_back('\0');
    ASSERT_TRUE(replaceEntities(nullptr, text.data()));
    std::string expected;
    for (size_t i = 0; i < count; ++i) expected += (i % 2 == 0) ? '<' : '&';
    EXPECT_EQ(std::string(text.data()), expected + "end");
}

TEST(ReplaceEntitiesTest, NullTextIsLeftAlone) {
    EXPECT_TRUE(replaceEntities(nullptr, nullptr));
}

TEST(XMLHandlerTest, FormattingOverloadsSizeTheBufferForTheResult) {
    RecordingHandler handler;
    std::string longName(10000, 'n');
    handler.fatalError("Missing end tag for element: %s", longName.c_str());
    handler.fatalError("Mismatched end tag found: %s != %s", "x", longName.c_str());
    handler.fatalError("Unrecognized entity: %s", static_cast<const char*>(nullptr));
    ASSERT_EQ(handler.events.size(), 3u);
    EXPECT_EQ(handler.events[0], "error Missing end tag for element: " + longName);
    EXPECT_EQ(handler.events[1], "error Mismatched end tag found: x != " + longName);
    EXPECT_EQ(handler.events[2], "error Unrecognized entity: ");
}

TEST(XMLHandlerTest, BaseHandlerIgnoresEveryEvent) {
    // A parse through the base class runs to the end and stops at errors without any effect.
    XMLHandler base;
    Parser parser(&base);
    char good[] = "<a x=\"1\">t<b/></a>";
    EXPECT_TRUE(parser.parse(good));
    char bad[] = "<a></b>";
    EXPECT_FALSE(parser.parse(bad));
}

}  // namespace
