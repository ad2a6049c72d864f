// Decoding one provider message: every kind with its fields, and every malformed form refused
// with its reason.
#include "provider_message.h"

#include <gtest/gtest.h>

namespace cpci_agent {
namespace {

// Feeds single lines of provider XML to decodeProviderMessage and checks both outcomes: the fields
// of an accepted message and the reason given for a refused one. This helper serves the tests that
// want the fields; its expectation is not fatal, so after a failed decode the caller goes on with
// whatever was filled in. Refusals are tested by calling the decoder directly, for its false
// result and its error text. The two switches set here, missingValues and readableText, are each
// tried at their default and changed.
ProviderMessage decode(const std::string& line, const DecodeOptions& options = DecodeOptions()) {
    ProviderMessage m;
    std::string error;
    EXPECT_TRUE(decodeProviderMessage(line, &m, &error, options)) << line << ": " << error;
    return m;
}

TEST(ProviderMessage, RegistrationHasItsGroupsInOrder) {
    ProviderMessage m = decode(
        "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList><attrGroup name=\"Epoch_All\" "
        "ver=\"1\"/><attrGroup name=\"Epoch\" ver=\"12\"/></attrGroupList></cpciRegister>");
    EXPECT_EQ(m.kind, ProviderMessage::Registration);
    EXPECT_EQ(m.version, 6);
    EXPECT_TRUE(m.threaded);
    ASSERT_EQ(m.groups.size(), 2u);
    EXPECT_EQ(m.groups[0].name, "Epoch_All");
    EXPECT_EQ(m.groups[0].version, 1);
    EXPECT_EQ(m.groups[1].name, "Epoch");
    EXPECT_EQ(m.groups[1].version, 12);
    // A threaded attribute of 0 must read as false, so its value counts and not its mere presence.
    // The empty attrGroupList is accepted too: a registration may name no groups.
    EXPECT_FALSE(
        decode("<cpciRegister ver=\"6\" threaded=\"0\"><attrGroupList/></cpciRegister>").threaded);
}

// The kind does not follow from the element name alone. A dataResponse with an error element in
// its group is an ErrorResponse, and a pureEvent splits into Event and EventError the same way.
TEST(ProviderMessage, AnswersEventsTasksAndRequestsCarryTheirFields) {
    ProviderMessage data = decode(
        "<dataResponse id=\"a&amp;1\"><attrGroup name=\"G&lt;\"><in><al><a v=\"x&#9;y\"/><a "
        "v=\"\"/></al></in><in><al></al></in></attrGroup></dataResponse>");
    EXPECT_EQ(data.kind, ProviderMessage::DataResponse);
    EXPECT_EQ(data.id, "a&1");
    EXPECT_EQ(data.group, "G<");
    // The reference &#9; arrives as a real tab, where a tab typed directly into an XML attribute
    // would be normalised to a space. The empty v is a present value, not an absent one, and the
    // al without cells still counts as a row, so two rows are expected.
    EXPECT_EQ(data.rows, (std::vector<Row>{{"x\ty", ""}, {}}));

    ProviderMessage error = decode(
        "<dataResponse id=\"2\"><attrGroup name=\"G\"><error rc=\"-9\"/></attrGroup>"
        "</dataResponse>");
    EXPECT_EQ(error.kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(error.code, -9);

    ProviderMessage event = decode(
        "<pureEvent subnode=\"S1\"><attrGroup name=\"T\"><in><al><a v=\"1\"/></al></in>"
        "</attrGroup></pureEvent>");
    EXPECT_EQ(event.kind, ProviderMessage::Event);
    EXPECT_EQ(event.subnode, "S1");
    EXPECT_EQ(event.group, "T");
    EXPECT_EQ(rowTexts(event.rows), (std::vector<std::vector<std::string>>{{"1"}}));

    ProviderMessage eventError =
        decode("<pureEvent><attrGroup name=\"T\"><error rc=\"4\"/></attrGroup></pureEvent>");
    EXPECT_EQ(eventError.kind, ProviderMessage::EventError);
    EXPECT_EQ(eventError.code, 4);
    // An event may leave out its subnode and then carries an empty string, whereas a dataResponse
    // without an id is refused.
    EXPECT_EQ(eventError.subnode, "");

    ProviderMessage task = decode(
        "<taskResponse id=\"42\" rc=\"3\"><output value=\"done\" inst=\"a\"/><output "
        "value=\"x&amp;y\"/></taskResponse>");
    EXPECT_EQ(task.kind, ProviderMessage::TaskResponse);
    EXPECT_EQ(task.id, "42");
    EXPECT_EQ(task.code, 3);
    ASSERT_EQ(task.outputs.size(), 2u);
    EXPECT_EQ(task.outputs[0].value, "done");
    EXPECT_EQ(task.outputs[0].instance, std::optional<std::string>("a"));
    EXPECT_EQ(task.outputs[1].value, "x&y");
    EXPECT_EQ(task.outputs[1].instance, std::nullopt);

    ProviderMessage request = decode(
        "<dataRequest id=\"268435456\" subnode=\"S1\"><attrGroup name=\"Epoch\"/><requestInfo "
        "name=\"N\" value=\"V\" op=\"EQ\" logicalOp=\"AND\"/><requestInfo name=\"M\"/>"
        "</dataRequest>");
    EXPECT_EQ(request.kind, ProviderMessage::DataRequest);
    EXPECT_EQ(request.id, "268435456");
    EXPECT_EQ(request.subnode, "S1");
    EXPECT_EQ(request.group, "Epoch");
    ASSERT_EQ(request.filter.size(), 2u);
    EXPECT_EQ(request.filter[0].name, "N");
    EXPECT_EQ(request.filter[0].value, std::optional<std::string>("V"));
    EXPECT_EQ(request.filter[0].op, std::optional<std::string>("EQ"));
    EXPECT_EQ(request.filter[0].logicalOp, std::optional<std::string>("AND"));
    EXPECT_EQ(request.filter[1].name, "M");
    EXPECT_FALSE(request.filter[1].value || request.filter[1].op || request.filter[1].logicalOp);
}

// The same line is decoded under both settings. The cell without v is refused by default; with
// missingValues it keeps its place as std::nullopt, so the row still has two cells.
TEST(ProviderMessage, AnAbsentValueOnlyWhenAllowed) {
    const std::string line =
        "<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"x\"/><a/></al></in>"
        "</attrGroup></dataResponse>";
    ProviderMessage m;
    std::string error;
    EXPECT_FALSE(decodeProviderMessage(line, &m, &error));
    EXPECT_EQ(error, "<a> has no v attribute");
    DecodeOptions lenient;
    lenient.missingValues = true;
    EXPECT_EQ(decode(line, lenient).rows, (std::vector<Row>{{"x", std::nullopt}}));
    // rowTexts turns the absent value into an empty string, so code that must tell absent from
    // empty has to read the rows themselves.
    EXPECT_EQ(rowTexts(decode(line, lenient).rows),
              (std::vector<std::vector<std::string>>{{"x", ""}}));
}

// The table also fixes which reason wins when a line has more than one thing wrong. Two shutdown
// elements are refused as an unknown message, while two valid taskResponse elements reach the
// check for more than one message. For hello before an x element, the stray text is reported and
// not the unknown name.
TEST(ProviderMessage, MalformedMessagesAreRefusedWithTheReason) {
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"", "no element in the message"},
        {"hello>", "no element in the message"},
        {"hello<x/>", "text outside the elements"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\">",
         "not well-formed XML: <attrGroup> is not closed"},
        {"<hello/>", "unknown message <hello>"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"></dataResponse>", nullptr},
        {"<dataResponse><attrGroup name=\"G\"/></dataResponse>",
         "<dataResponse> has no id attribute"},
        {"<dataResponse id=\"1\"></dataResponse>", "<dataResponse> names no attribute group"},
        {"<dataResponse id=\"1\"><attrGroup/></dataResponse>", "<attrGroup> has no name attribute"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"/><attrGroup name=\"H\"/></dataResponse>",
         "more than one <attrGroup>"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"><a v=\"x\"/></attrGroup></dataResponse>",
         "<a> outside a row"},
        {"<dataResponse id=\"1\"><attrGroup "
         "name=\"G\"><in><al><a/></al></in></attrGroup></dataResponse>",
         "<a> has no v attribute"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"><al/></attrGroup></dataResponse>",
         "<al> outside <in>"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"><error rc=\"\"/></attrGroup></dataResponse>",
         "<error> rc=\"\" is not a number"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"x\"/></al></in><error "
         "rc=\"1\"/></attrGroup></dataResponse>",
         "rows and an error in one message"},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"><output "
         "value=\"x\"/></attrGroup></dataResponse>",
         "unexpected <output> in <dataResponse>"},
        {"<taskResponse id=\"1\" rc=\"1x\"/>", "<taskResponse> rc=\"1x\" is not a number"},
        {"<taskResponse id=\"1\" rc=\"0\"><output/></taskResponse>",
         "<output> has no value attribute"},
        {"<cpciRegister><attrGroupList/></cpciRegister>", "<cpciRegister> has no ver attribute"},
        {"<cpciRegister ver=\"6\"><attrGroup name=\"G\"/></cpciRegister>",
         "<attrGroup> has no ver attribute"},
        {"<shutdown/><shutdown/>", "unknown message <shutdown>"},
        {"<taskResponse id=\"1\" rc=\"0\"/><taskResponse id=\"2\" rc=\"0\"/>",
         "more than one message on the line"},
        {"<pureEvent><in><al><a v=\"x\"/></al></in></pureEvent>",
         "<pureEvent> names no attribute group"},
    };
    for (const Case& c : cases) {
        ProviderMessage m;
        std::string error;
        EXPECT_FALSE(decodeProviderMessage(c.line, &m, &error)) << c.line;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.line;
        } else {
            // With position 0, rfind can match only at the start, so this is a prefix test that
            // leaves the rest of the wording open.
            EXPECT_EQ(error.rfind("not well-formed XML: ", 0), 0u) << c.line << ": " << error;
        }
    }
}

// A NUL byte ends the text the parser sees; what follows it must not be lost unnoticed.
// What the agent reads, by the rule it shares with the Python test agent (cpci.testing): the
// table of tests/python/test_agent_rules.py runs both on the same bytes; these are the cases
// of the rule itself, one value each.
TEST(ProviderMessage, ValuesBreakingTheReadingRuleAreRefused) {
    // The text before the value is 55 bytes long: 21 for the dataResponse tag, 20 for attrGroup, 4
    // each for in and al, and 6 up to the opening quote. Errors count bytes from 0, so a bad first
    // byte is byte 55, and one behind a leading letter is byte 56. A change to this prefix shifts
    // those numbers in the table.
    auto response = [](const std::string& value) {
        return "<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"" + value +
               "\"/></al></in></attrGroup></dataResponse>";
    };
    // UTF-8 beyond ASCII is read when it stands as bytes, even U+0085 from C2 85, but a numeric
    // reference is held to ASCII: &#x41; gives A, &#233; is refused. The ill-formed values are a
    // stray byte (FF), a surrogate (ED A0 80), an overlong form (C0 AF) and a truncated character
    // (E2 82), reported at its first byte.
    struct Case {
        std::string value;
        const char* error;  // null: read, the value decoded as `read`
        const char* read;
    } cases[] = {
        {"plain \xC3\xA9\xE2\x82\xAC", nullptr, "plain \xC3\xA9\xE2\x82\xAC"},
        {"a&#9;b&#10;c&#13;&#x41;", nullptr, "a\tb\nc\rA"},
        {"\xC2\x85", nullptr, "\xC2\x85"},
        {"a\x01", "control character U+0001 at byte 56", nullptr},
        {"\x7F", "control character U+007F at byte 55", nullptr},
        {"\xFF", "not UTF-8 (byte 55)", nullptr},
        {"\xED\xA0\x80", "not UTF-8 (byte 55)", nullptr},
        {"\xC0\xAF", "not UTF-8 (byte 55)", nullptr},
        {"\xE2\x82", "not UTF-8 (byte 55)", nullptr},
        {"\xEF\xBF\xBE", "control character U+FFFE at byte 55", nullptr},
        {"&#1;", "reference &#1; to a control or non-ASCII character", nullptr},
        {"&#x0;", "reference &#x0; to a control or non-ASCII character", nullptr},
        {"&#233;", "reference &#233; to a control or non-ASCII character", nullptr},
        // Not a reference to the scan of the line, but the parser decodes it to U+0001.
        {"b&#1,;c", "control character U+0001 in v of <a>", nullptr},
    };
    for (const Case& c : cases) {
        ProviderMessage m;
        std::string error;
        bool read = decodeProviderMessage(response(c.value), &m, &error);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << c.value << ": " << error;
            ASSERT_EQ(m.rows.size(), 1u);
            EXPECT_EQ(m.rows[0], Row{Value(c.read)});
        } else {
            EXPECT_FALSE(read) << c.value;
            EXPECT_EQ(error, c.error) << c.value;
            // A reader that replaces such text itself turns the rule off.
            DecodeOptions lenient;
            lenient.readableText = false;
            // The surrogate and the values with a reference are left out, so nothing is claimed
            // about them with the rule off. The other refused values, such as FF or U+0001, must
            // then be read, which shows that this rule alone stopped them.
            if (c.value != "\xED\xA0\x80" && c.value.find("&#") == std::string::npos) {
                EXPECT_TRUE(decodeProviderMessage(response(c.value), &m, &error, lenient))
                    << c.value << ": " << error;
            }
        }
    }
    ProviderMessage m;
    std::string error;
    // The dataResponse behind the DOCTYPE is well formed, and the entity is declared but not used:
    // the declaration is enough for the refusal.
    EXPECT_FALSE(decodeProviderMessage(
        "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><dataResponse id=\"1\"><attrGroup "
        "name=\"G\"/></dataResponse>",
        &m, &error));
    EXPECT_EQ(error, "a document type, comment or CDATA section");
}

TEST(ProviderMessage, ANulByteIsRefused) {
    const std::string good = "<dataResponse id=\"1\"><attrGroup name=\"G\"/></dataResponse>";
    ProviderMessage m;
    std::string error;
    EXPECT_TRUE(decodeProviderMessage(good, &m, &error)) << error;
    // The NUL is built with an explicit length because a literal added with + ends at its first
    // NUL; the x element behind it would be lost before the decoder saw it.
    const std::string withNul = good + std::string(1, '\0') + "<x/>";
    EXPECT_FALSE(decodeProviderMessage(withNul, &m, &error));
    EXPECT_EQ(error, "control character U+0000 at byte 57");
    // Without the reading rule, the parser's own check still refuses it.
    DecodeOptions lenient;
    lenient.readableText = false;
    EXPECT_FALSE(decodeProviderMessage(withNul, &m, &error, lenient));
    EXPECT_EQ(error, "not well-formed XML: a NUL byte in the message");
}

// The wording matters beyond this test: the fault texts expected in the session book's tests use
// the same words, such as "error response" and "task result".
TEST(ProviderMessage, KindsHaveNames) {
    EXPECT_STREQ(kindName(ProviderMessage::Registration), "registration");
    EXPECT_STREQ(kindName(ProviderMessage::ErrorResponse), "error response");
    EXPECT_STREQ(kindName(ProviderMessage::TaskResponse), "task result");
    EXPECT_STREQ(kindName(ProviderMessage::EventError), "error event");
    EXPECT_STREQ(kindName(ProviderMessage::DataRequest), "data request");
}

}  // namespace
}  // namespace cpci_agent
