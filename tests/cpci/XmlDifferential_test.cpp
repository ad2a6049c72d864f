// Differential test: on generated well-formed documents inside the subset that the parser
// understands, its start, end and character events must equal those of expat.
//
// The subset: elements (nested, self-closing, with and without a space before the end),
// double-quoted attributes, character data with the five predefined entities and numeric
// references below 128 (decimal and hexadecimal), comments and processing instructions
// (declarations), an XML declaration. Character data is compared after joining adjacent
// character events on both sides (expat splits runs at line ends and references; the parser
// splits them at comments and declarations). Attributes are compared as sorted name=value sets
// (the parser hands them over in a map).
//
// Where the parser's rules differ from XML, the generator keeps out of the difference. Each
// such rule is named here, and ExcludedRulesAreRealDifferences below shows on a small document
// that the difference exists, so that none of them is a silent skip:
//
// TEXT_OUTSIDE_ROOT     The parser reports any text before a tag as characters; expat rejects
//                       non-space text outside the root element and does not report white
//                       space there. The generator writes no text between the prolog items and
//                       the root, nor between the root and later comments.
// TEXT_AFTER_LAST_TAG   Not a difference to avoid but one both agree on: text after the last
//                       tag is not reported. The generator sometimes ends a document with white
//                       space to check it.
// SPACE_ONLY_IN_TAGS    Only the space character separates inside a tag; XML also allows tab,
//                       CR and LF. The generator puts only spaces inside tags.
// NO_SPACE_AROUND_EQ    The attribute name runs to the "=" and the value must start right after
//                       it; XML allows white space around "=". The generator writes none.
// NO_SPACE_IN_END_TAG   "</a >" is an error for the parser ("Element ending tags cannot have
//                       attributes"); XML allows it. The generator writes "</a>".
// ATTR_NORMALISATION    expat replaces literal tab, CR and LF in attribute values by spaces;
//                       the parser keeps the bytes. The generator writes those bytes in values
//                       only as references (which XML keeps too).
// LINE_END_NORMALISATION expat turns CR LF and lone CR into LF in character data; the parser
//                       keeps the bytes. The generator writes CR only as a reference.
// ONE_BYTE_REFERENCES   The parser writes the low byte of a reference's number; expat writes
//                       its UTF-8 encoding. The generator uses numbers below 128 only.
// UNIQUE_ATTRIBUTES     A repeated attribute keeps its last value in the parser; XML forbids
//                       it. The generator writes distinct names.
// DOUBLE_QUOTES_ONLY    Single-quoted values are an error for the parser.
// NO_DTD_NO_CDATA       "<!DOCTYPE" and "<![CDATA[" are read as tags by the parser. Not
//                       generated.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "HashMap.h"
#include "Parser.h"
#include "XMLHandler.h"

namespace {

// Events as lines: "S name a=1 b=2", "E name", "C text" (adjacent runs joined).
class EventLog {
  public:
    void start(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs) {
        flush();
        std::sort(attrs.begin(), attrs.end());
        std::string line = "S " + name;
        for (const auto& a : attrs) line += " " + a.first + "=" + a.second;
        events.push_back(line);
    }
    void end(const std::string& name) {
        flush();
        events.push_back("E " + name);
    }
    void text(const char* data, size_t length) { pending.append(data, length); }
    std::vector<std::string> finish() {
        flush();
        return events;
    }

  private:
    void flush() {
        if (!pending.empty()) events.push_back("C " + pending);
        pending.clear();
    }
    std::vector<std::string> events;
    std::string pending;
};

class LoggingHandler : public XMLHandler {
  public:
    void startElement(const char* name, HashMap* attributes) override {
        std::vector<std::pair<std::string, std::string>> attrs;
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            attrs.emplace_back(it.getKey(), static_cast<const char*>(it.getData()));
        }
        log.start(name, attrs);
    }
    void endElement(const char* name) override { log.end(name); }
    void characters(const char* text) override { log.text(text, strlen(text)); }
    void fatalError(const char* message) override { error = message; }
    using XMLHandler::fatalError;

    EventLog log;
    std::string error;
};

struct Outcome {
    bool ok;
    std::string error;
    std::vector<std::string> events;
};

Outcome parseWithParser(const std::string& document) {
    std::vector<char> text(document.begin(), document.end());
    text.push_back('\0');
    LoggingHandler handler;
    Parser parser(&handler);
    bool ok = parser.parse(text.data());
    return {ok, handler.error, handler.log.finish()};
}

Outcome parseWithExpat(const std::string& document) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    EventLog log;
    XML_SetUserData(parser, &log);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attrs) {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (int i = 0; attrs[i] != nullptr; i += 2) pairs.emplace_back(attrs[i], attrs[i + 1]);
            static_cast<EventLog*>(data)->start(name, pairs);
        },
        [](void* data, const XML_Char* name) { static_cast<EventLog*>(data)->end(name); });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        static_cast<EventLog*>(data)->text(text, static_cast<size_t>(length));
    });
    bool ok =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    std::string error = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return {ok, error, log.finish()};
}

// Generates well-formed documents inside the subset (see the rules at the top).
class DocumentGenerator {
  public:
    explicit DocumentGenerator(unsigned seed) : rng(seed) {}

    std::string document() {
        std::string doc;
        if (chance(30)) doc += "<?xml version=\"1.0\"" + std::string(chance(50) ? " " : "") + "?>";
        // TEXT_OUTSIDE_ROOT: prolog and epilog items follow each other without text.
        while (chance(25)) doc += misc();
        doc += element(0);
        while (chance(20)) doc += misc();
        // TEXT_AFTER_LAST_TAG: white space after the last tag is reported by neither.
        if (chance(30)) doc += pick(2) == 0 ? "\n" : " \n ";
        return doc;
    }

  private:
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string name() {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
        std::string n(1, first[pick(sizeof first - 1)]);
        for (int i = pick(8); i > 0; i--) n += rest[pick(sizeof rest - 1)];
        return n;
    }

    // A numeric reference below 128 to a character XML allows (ONE_BYTE_REFERENCES).
    std::string reference() {
        static const int controls[] = {9, 10, 13};
        int value = chance(15) ? controls[pick(3)] : 32 + pick(96);
        char buffer[16];
        if (chance(50)) {
            snprintf(buffer, sizeof buffer, chance(20) ? "&#00%d;" : "&#%d;", value);
        } else {
            snprintf(buffer, sizeof buffer, chance(50) ? "&#x%x;" : "&#x%X;", value);
        }
        return buffer;
    }

    std::string predefined() {
        static const char* const names[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};
        return names[pick(5)];
    }

    // Character data, or an attribute value when `inAttribute`.
    std::string text(bool inAttribute) {
        std::string t;
        for (int i = pick(12); i > 0; i--) {
            int kind = pick(10);
            if (kind == 0) {
                t += predefined();
            } else if (kind == 1) {
                t += reference();
            } else if (kind == 2 && !inAttribute) {
                // LINE_END_NORMALISATION: line ends and tabs literally only as LF and TAB;
                // ATTR_NORMALISATION: in values not at all.
                t += pick(2) == 0 ? '\n' : '\t';
            } else {
                char c = static_cast<char>(32 + pick(95));
                // Markup characters of XML; a literal " would end the value.
                if (c == '<' || c == '&' || (inAttribute && c == '"')) c = 'x';
                // "]]>" may not appear in character data.
                if (c == '>' && t.size() >= 2 && t.compare(t.size() - 2, 2, "]]") == 0) c = 'y';
                t += c;
            }
        }
        return t;
    }

    // A comment or a processing instruction; both may hold markup characters.
    std::string misc() {
        std::string body;
        for (int i = pick(10); i > 0; i--) {
            char c = static_cast<char>(32 + pick(95));
            if (c == '-' || c == '?') c = '.';  // no "--" in comments, no "?>" in instructions
            body += c;
        }
        if (pick(2) == 0) return "<!--" + body + "-->";
        return "<?pi" + name() + " " + body + "?>";
    }

    std::string attributes() {
        std::string a;
        std::vector<std::string> used;
        for (int i = pick(4); i > 0; i--) {
            std::string n = name();
            // UNIQUE_ATTRIBUTES
            if (std::find(used.begin(), used.end(), n) != used.end()) continue;
            used.push_back(n);
            // SPACE_ONLY_IN_TAGS, NO_SPACE_AROUND_EQ, DOUBLE_QUOTES_ONLY
            a += std::string(1 + pick(2), ' ') + n + "=\"" + text(true) + "\"";
        }
        return a;
    }

    std::string element(int depth) {
        std::string n = name();
        std::string open = "<" + n + attributes() + (chance(20) ? " " : "");
        if (depth > 0 && (depth >= 5 || chance(25))) return open + "/>";
        std::string content;
        for (int i = depth == 0 ? 1 + pick(5) : pick(5); i > 0; i--) {
            int kind = pick(10);
            if (kind < 4) {
                content += text(false);
            } else if (kind < 8) {
                content += element(depth + 1);
            } else {
                content += misc();
            }
        }
        return open + ">" + content + "</" + n + ">";  // NO_SPACE_IN_END_TAG
    }

    std::mt19937 rng;
};

TEST(XmlDifferentialTest, GeneratedDocumentsGiveTheSameEventsAsExpat) {
    DocumentGenerator generator(20261216u);
    // How many documents exercised each feature: guards against a generator that drifts into
    // comparing little more than empty tags.
    int withText = 0, withAttributes = 0, withReferences = 0, withComments = 0, deep = 0;
    const int documents = 4000;
    for (int i = 0; i < documents; i++) {
        std::string doc = generator.document();
        SCOPED_TRACE("document " + std::to_string(i) + ": " + doc);
        Outcome reference = parseWithExpat(doc);
        ASSERT_TRUE(reference.ok) << "generator wrote a document expat rejects: "
                                  << reference.error;
        Outcome ours = parseWithParser(doc);
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_EQ(ours.events, reference.events);
        int depth = 0, maxDepth = 0;
        bool text = false, attrs = false;
        for (const std::string& e : ours.events) {
            text |= e[0] == 'C';
            attrs |= e[0] == 'S' && e.find('=') != std::string::npos;
            if (e[0] == 'S') maxDepth = std::max(maxDepth, ++depth);
            if (e[0] == 'E') depth--;
        }
        withText += text;
        withAttributes += attrs;
        withReferences += doc.find("&#") != std::string::npos;
        withComments += doc.find("<!--") != std::string::npos;
        deep += maxDepth >= 4;
    }
    EXPECT_GT(withText, documents / 2);
    EXPECT_GT(withAttributes, documents / 2);
    EXPECT_GT(withReferences, documents / 2);
    EXPECT_GT(withComments, documents / 4);
    EXPECT_GT(deep, documents / 10);
}

TEST(XmlDifferentialTest, HandWrittenDocumentWithEveryFeature) {
    const std::string doc =
        "<?xml version=\"1.0\"?><!-- a <comment> & more --><root a=\"1 &lt;&#x3E; &quot;\" "
        "b=\"&#9;&#10;\"><?pi data <here> & \"there\"?>text &amp;amp; &#65;&#x42;\n\t<e/><f "
        "/><g x=\"/>\"></g></root>\n";
    Outcome reference = parseWithExpat(doc);
    ASSERT_TRUE(reference.ok) << reference.error;
    Outcome ours = parseWithParser(doc);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.events, reference.events);
    const std::vector<std::string> expected = {"S root a=1 <> \" b=\t\n",
                                               "C text &amp; AB\n\t",
                                               "S e",
                                               "E e",
                                               "S f",
                                               "E f",
                                               "S g x=/>",
                                               "E g",
                                               "E root"};
    EXPECT_EQ(ours.events, expected);
}

// Each rule at the top of this file names a real difference: on these documents the two
// parsers disagree (different events, or one of them fails).
TEST(XmlDifferentialTest, ExcludedRulesAreRealDifferences) {
    const std::pair<const char*, const char*> cases[] = {
        {"TEXT_OUTSIDE_ROOT", "<?xml version=\"1.0\"?>\n<a/>"},
        {"SPACE_ONLY_IN_TAGS", "<a\tx=\"1\"/>"},
        {"NO_SPACE_AROUND_EQ", "<a x = \"1\"/>"},
        {"NO_SPACE_IN_END_TAG", "<a></a >"},
        {"ATTR_NORMALISATION", "<a x=\"1\t2\"/>"},
        {"LINE_END_NORMALISATION", "<a>1\r\n2</a>"},
        {"ONE_BYTE_REFERENCES", "<a>&#233;</a>"},
        {"UNIQUE_ATTRIBUTES", "<a x=\"1\" x=\"2\"/>"},
        {"DOUBLE_QUOTES_ONLY", "<a x='1'/>"},
        {"NO_DTD_NO_CDATA", "<a><![CDATA[x]]></a>"},
        {"NO_DTD_NO_CDATA", "<!DOCTYPE a><a/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + ": " + c.second);
        Outcome reference = parseWithExpat(c.second);
        Outcome ours = parseWithParser(c.second);
        bool same = reference.ok && ours.ok && reference.events == ours.events;
        EXPECT_FALSE(same);
    }
}

}  // namespace
