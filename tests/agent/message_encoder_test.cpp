// The messages the agent sends: their exact bytes, the escaping against the shared table and
// against the library's own, and the library's interpreter reading back what was encoded.
#include "message_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CPCI.h"
#include "ClientRequestXMLHandler.h"
#include "Parser.h"
#include "escape_cases.h"

namespace cpci_agent {
namespace {

TEST(MessageEncoder, EveryMessageHasItsExactBytes) {
    FilterItem plain{"FAMUUID", std::string("f1"), std::nullopt, std::nullopt};
    FilterItem full{"N", std::string("V"), std::string("EQ"), std::string("AND")};
    FilterItem noValue{"M", std::nullopt, std::nullopt, std::nullopt};
    DataRequestOptions options;
    options.requestStartedId = "4";
    options.subnode = "S1";
    options.filter = {full};
    struct Case {
        std::string got;
        const char* expected;
    } cases[] = {
        {encodeStartNotice("1", "Epoch", {plain, full, noValue}),
         "<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\"><requestInfo name=\"FAMUUID\" "
         "value=\"f1\"/><requestInfo name=\"N\" value=\"V\" op=\"EQ\" logOp=\"AND\"/><requestInfo "
         "name=\"M\" value=\"\"/></startRequestInfo>\n"},
        {encodeStartNotice("2", "E"),
         "<startRequestInfo requestStartedID=\"2\" ag=\"E\"></startRequestInfo>\n"},
        {encodeStopNotice("1", "Epoch", true),
         "<stopRequestInfo requestStartedID=\"1\" ag=\"Epoch\" shuttingDown=\"true\"/>\n"},
        {encodeStopNotice("0", "E", false),
         "<stopRequestInfo requestStartedID=\"0\" ag=\"E\" shuttingDown=\"false\"/>\n"},
        {encodeDataRequest("12", "Epoch"),
         "<dataRequest id=\"12\"><attrGroup name=\"Epoch\"/></dataRequest>\n"},
        {encodeDataRequest("12", "Epoch", options),
         "<dataRequest id=\"12\" requestStartedID=\"4\" subnode=\"S1\"><attrGroup "
         "name=\"Epoch\"/><requestInfo name=\"N\" value=\"V\" op=\"EQ\" logOp=\"AND\"/>"
         "</dataRequest>\n"},
        {encodeTaskRequest("t1", "a b"),
         "<taskRequest id=\"t1\"><task command=\"a b\"/></taskRequest>\n"},
        {encodeTaskRequest("t2", "x", std::string("ops")),
         "<taskRequest id=\"t2\"><task command=\"x\" user=\"ops\"/></taskRequest>\n"},
        {encodeConnection(2), "<connection id=\"2\"/>\n"},
        {encodeShutdown(), "<shutdown/>\n"},
        {encodeDataResponse("268435456", "G"),
         "<dataResponse id=\"268435456\"><attrGroup name=\"G\"></attrGroup></dataResponse>\n"},
        {encodeDataResponse("7", "G", {{"a", std::nullopt}, {}}),
         "<dataResponse id=\"7\"><attrGroup name=\"G\"><in><al><a v=\"a\"/><a v=\"\"/></al></in>"
         "<in><al></al></in></attrGroup></dataResponse>\n"},
        {encodeErrorResponse("7", "G", -3),
         "<dataResponse id=\"7\"><attrGroup name=\"G\"><error rc=\"-3\"/></attrGroup>"
         "</dataResponse>\n"},
        // Every text is escaped: ids, groups, filter items, commands, users.
        {encodeTaskRequest("<1>", "a\"b", std::string("o'p")),
         "<taskRequest id=\"&lt;1&gt;\"><task command=\"a&quot;b\" user=\"o&apos;p\"/>"
         "</taskRequest>\n"},
        {encodeStartNotice("1", "G&H",
                           {{"N\t", std::string("l1\nl2\r"), std::nullopt, std::nullopt}}),
         "<startRequestInfo requestStartedID=\"1\" ag=\"G&amp;H\"><requestInfo name=\"N&#9;\" "
         "value=\"l1&#10;l2&#13;\"/></startRequestInfo>\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The library's escaping of a C text: its copy, or the text itself when it made none.
std::string libraryEscape(const std::string& value) {
    char* escaped = nullptr;
    substituteEntities(value.c_str(), &escaped);
    std::string out = escaped != nullptr ? escaped : value.c_str();
    free(escaped);
    return out;
}

TEST(MessageEncoder, EscapingFollowsTheSharedTableAndTheLibrary) {
    int bad = 0;
    std::vector<agent_test::EscapeCase> cases = agent_test::readEscapeCases(ESCAPE_CASES, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_GE(cases.size(), 15u) << ESCAPE_CASES;
    for (const agent_test::EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeAttribute(c.value), c.expected);
        EXPECT_EQ(libraryEscape(c.value), c.expected);
    }
}

// What the provider's library reads from a start notice and a task request: every text as it
// was given (up to a NUL), whatever it holds.
TEST(MessageEncoder, TheLibrarysInterpreterReadsBackWhatWasEncoded) {
    int bad = 0;
    for (const agent_test::EscapeCase& c : agent_test::readEscapeCases(ESCAPE_CASES, &bad)) {
        SCOPED_TRACE(c.name);
        const std::string text = c.value.substr(0, c.value.find('\0'));
        std::string line = encodeStartNotice(
            "5", "G" + c.value, {{"N" + c.value, c.value, std::nullopt, std::nullopt}});
        line.pop_back();  // the line feed is the framing's, not the parser's
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        ClientRequestXMLHandler handler;
        Parser parser(&handler);
        parser.parse(buffer.data());
        ASSERT_TRUE(handler.isRequestStartedRequest()) << line;
        EXPECT_EQ(std::string(handler.getAttrGroup()), "G" + text);
        ASSERT_NE(handler.getRequestInfoHead(), nullptr);
        EXPECT_EQ(std::string(handler.getRequestInfoHead()->name), "N" + text);
        EXPECT_EQ(std::string(handler.getRequestInfoHead()->value), text);

        line = encodeTaskRequest("t" + c.value, c.value, c.value);
        line.pop_back();
        buffer.assign(line.begin(), line.end());
        buffer.push_back('\0');
        ClientRequestXMLHandler task;
        Parser taskParser(&task);
        taskParser.parse(buffer.data());
        ASSERT_TRUE(task.isTaskRequest()) << line;
        EXPECT_EQ(std::string(task.getRequestID()), "t" + text);
        EXPECT_EQ(std::string(task.getTaskRequest()), text);
        EXPECT_EQ(std::string(task.getTaskRequestUser()), text);
    }
}

}  // namespace
}  // namespace cpci_agent
