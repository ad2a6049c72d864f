// Decoding and printing the provider's messages in the agent simulator.
#include "agent_message.h"

#include <gtest/gtest.h>

namespace cpci_agent {
namespace {

ProviderMessage decode(const std::string& line) {
    ProviderMessage m;
    std::string error;
    EXPECT_TRUE(decodeProviderMessage(line, &m, &error)) << line << ": " << error;
    return m;
}

TEST(AgentMessage, RegistrationListsGroupsAndMode) {
    ProviderMessage m = decode(
        "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList><attrGroup name=\"Epoch_All\" "
        "ver=\"1\"/><attrGroup name=\"Epoch\" ver=\"12\"/></attrGroupList></cpciRegister>");
    EXPECT_EQ(m.kind, ProviderMessage::Registration);
    EXPECT_EQ(m.version, 6);
    EXPECT_TRUE(m.threaded);
    ASSERT_EQ(m.groups.size(), 2u);
    EXPECT_EQ(m.groups[1], std::make_pair(std::string("Epoch"), 12L));
    EXPECT_EQ(formatMessage(m, 0),
              "registration: protocol 6, multithreaded, 2 groups\n"
              "  Epoch_All  version 1\n"
              "  Epoch      version 12\n");
    ProviderMessage empty =
        decode("<cpciRegister ver=\"6\"><attrGroupList></attrGroupList></cpciRegister>");
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_FALSE(empty.threaded);
}

TEST(AgentMessage, DataResponseRowsKeepOrderAndEntities) {
    ProviderMessage m = decode(
        "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><in><al><a v=\"A&amp;B\"/><a "
        "v=\"1\"/></al></in><in><al><a v=\"\"/><a v=\"l1&#10;l2\"/></al></in></attrGroup>"
        "</dataResponse>");
    EXPECT_EQ(m.kind, ProviderMessage::DataResponse);
    EXPECT_EQ(m.id, "17");
    EXPECT_EQ(m.group, "Epoch");
    ASSERT_EQ(m.rows.size(), 2u);
    EXPECT_EQ(m.rows[0], (std::vector<std::string>{"A&B", "1"}));
    EXPECT_EQ(m.rows[1], (std::vector<std::string>{"", "l1\nl2"}));
    EXPECT_EQ(formatMessage(m, 0),
              "data response id=17 group=Epoch: 2 rows\n"
              "     1    2\n"
              "  1  A&B  1\n"
              "  2       l1\\nl2\n");
    ProviderMessage none =
        decode("<dataResponse id=\"18\"><attrGroup name=\"E\"></attrGroup></dataResponse>");
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(formatMessage(none, 0), "data response id=18 group=E: 0 rows\n");
}

TEST(AgentMessage, ErrorsEventsTasksAndRequests) {
    ProviderMessage err = decode(
        "<dataResponse id=\"19\"><attrGroup name=\"Epoch\"><error "
        "rc=\"6\"/></attrGroup></dataResponse>");
    EXPECT_EQ(err.kind, ProviderMessage::ErrorResponse);
    EXPECT_EQ(formatMessage(err, 0), "error response id=19 group=Epoch: code 6\n");

    ProviderMessage ev = decode(
        "<pureEvent subnode=\"S1\"><attrGroup name=\"Parts\"><in><al><a "
        "v=\"x\"/></al></in></attrGroup></pureEvent>");
    EXPECT_EQ(ev.kind, ProviderMessage::Event);
    EXPECT_EQ(ev.subnode, "S1");
    EXPECT_EQ(formatMessage(ev, 0), "event group=Parts subnode=S1: 1 row\n     1\n  1  x\n");

    ProviderMessage evErr =
        decode("<pureEvent><attrGroup name=\"Epoch\"><error rc=\"4\"/></attrGroup></pureEvent>");
    EXPECT_EQ(evErr.kind, ProviderMessage::EventError);
    EXPECT_EQ(formatMessage(evErr, 0), "error event group=Epoch: code 4\n");

    ProviderMessage task = decode(
        "<taskResponse id=\"43\" rc=\"-2\"><output value=\"done\" inst=\"a\"/><output "
        "value=\"x&amp;y\"/></taskResponse>");
    EXPECT_EQ(task.kind, ProviderMessage::TaskResponse);
    EXPECT_EQ(task.code, -2);
    EXPECT_EQ(formatMessage(task, 0),
              "task result id=43: rc -2, 2 output lines\n  done  [a]\n  x&y\n");
    EXPECT_EQ(decode("<taskResponse id=\"42\" rc=\"0\"/>").outputs.size(), 0u);

    ProviderMessage req = decode(
        "<dataRequest id=\"268435457\" subnode=\"S1\"><attrGroup name=\"Epoch\"/><requestInfo "
        "name=\"N\" value=\"V\" op=\"EQ\" logicalOp=\"AND\"/><requestInfo "
        "name=\"M\"/></dataRequest>");
    EXPECT_EQ(req.kind, ProviderMessage::DataRequest);
    EXPECT_EQ(req.id, "268435457");
    EXPECT_EQ(formatMessage(req, 0),
              "data request from the provider id=268435457 group=Epoch subnode=S1\n"
              "  filter N EQ V AND\n  filter M\n");
}

// What the agent reads, by the rule it shares with the Python test agent (cpci.testing): the
// table of tests/python/test_agent_rules.py runs both on the same bytes; these are the cases
// of the rule itself, one value each.
TEST(AgentMessage, ValuesBreakingTheReadingRuleAreRefused) {
    auto response = [](const std::string& value) {
        return "<dataResponse id=\"1\"><attrGroup name=\"G\"><in><al><a v=\"" + value +
               "\"/></al></in></attrGroup></dataResponse>";
    };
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
    };
    for (const Case& c : cases) {
        ProviderMessage m;
        std::string error;
        bool read = decodeProviderMessage(response(c.value), &m, &error);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << c.value << ": " << error;
            ASSERT_EQ(m.rows.size(), 1u);
            EXPECT_EQ(m.rows[0], std::vector<std::string>{c.read});
        } else {
            EXPECT_FALSE(read) << c.value;
            EXPECT_EQ(error, c.error) << c.value;
        }
    }
    ProviderMessage m;
    std::string error;
    EXPECT_FALSE(decodeProviderMessage(
        "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><dataResponse id=\"1\"><attrGroup "
        "name=\"G\"/></dataResponse>",
        &m, &error));
    EXPECT_EQ(error, "a document type, comment or CDATA section");
}

TEST(AgentMessage, MalformedMessagesAreRefusedWithTheReason) {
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
            EXPECT_EQ(error.rfind("not well-formed XML: ", 0), 0u) << c.line << ": " << error;
        }
    }
}

TEST(AgentMessage, TableAlignsCutsAndShowsControlCharacters) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 10; i++) rows.push_back({"v" + std::to_string(i)});
    rows[9] = {"a\tb", "0123456789abcdef", "\xc3\xa9t\xc3\xa9", "\x01"};
    EXPECT_EQ(formatTable(rows, 8),
              "      1     2         3    4\n"
              "   1  v0\n"
              "   2  v1\n"
              "   3  v2\n"
              "   4  v3\n"
              "   5  v4\n"
              "   6  v5\n"
              "   7  v6\n"
              "   8  v7\n"
              "   9  v8\n"
              "  10  a\\tb  01234...  \xc3\xa9t\xc3\xa9  \\x01\n");
}

// Names head the columns they name; columns beyond them keep their numbers, and a named column
// that no row reaches still shows its name.
TEST(AgentMessage, ColumnNamesHeadTheTable) {
    std::vector<std::vector<std::string>> rows = {{"bolt", "north", "1200"}, {"nut", "south"}};
    struct Case {
        std::vector<std::string> names;
        const char* table;
    } cases[] = {
        {{}, "     1     2      3\n  1  bolt  north  1200\n  2  nut   south\n"},
        {{"part", "site", "quantity"},
         "     part  site   quantity\n  1  bolt  north  1200\n  2  nut   south\n"},
        {{"part"}, "     part  2      3\n  1  bolt  north  1200\n  2  nut   south\n"},
        {{"part", "site", "quantity", "owner"},
         "     part  site   quantity  owner\n  1  bolt  north  1200\n  2  nut   south\n"},
        {{"a very long name", "x\ty"},
         "     a ver...  x\\ty   3\n  1  bolt      north  1200\n  2  nut       south\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(formatTable(rows, 8, c.names), c.table);
    }
    ProviderMessage m = decode(
        "<dataResponse id=\"1\"><attrGroup name=\"Parts\"><in><al><a v=\"bolt\"/></al></in>"
        "</attrGroup></dataResponse>");
    EXPECT_EQ(formatMessage(m, 0, {"part"}),
              "data response id=1 group=Parts: 1 row\n     part\n  1  bolt\n");
}

// A provider may pass a failed library call's result on as its error code.
TEST(AgentMessage, LibraryFailureCodesAreExplained) {
    struct Case {
        const char* rc;
        const char* printed;
    } cases[] = {
        {"-9",
         "code -9 (as a cp_* result: the request id is not outstanding (never received or "
         "already answered))"},
        {"-1",
         "code -1 (as a cp_* result: no agent port: CP_PORT is not set and no port was "
         "given)"},
        {"-3", "code -3"},  // a code the library never returns
        {"0", "code 0"},
        {"6", "code 6"},
    };
    for (const Case& c : cases) {
        ProviderMessage m =
            decode(std::string("<dataResponse id=\"5\"><attrGroup name=\"G\"><error rc=\"") + c.rc +
                   "\"/></attrGroup></dataResponse>");
        EXPECT_EQ(formatMessage(m, 0),
                  std::string("error response id=5 group=G: ") + c.printed + "\n");
        ProviderMessage ev = decode(std::string("<pureEvent><attrGroup name=\"G\"><error rc=\"") +
                                    c.rc + "\"/></attrGroup></pureEvent>");
        EXPECT_EQ(formatMessage(ev, 0), std::string("error event group=G: ") + c.printed + "\n");
    }
}

TEST(AgentMessage, XmlEscapeCoversTheSpecialCharacters) {
    EXPECT_EQ(xmlEscape("a&b<c>d\"e'f\ng"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&#10;g");
    EXPECT_EQ(xmlEscape("plain"), "plain");
}

}  // namespace
}  // namespace cpci_agent
