// Printing the provider's messages in the agent simulator (their decoding is tested with the
// agent library, in tests/agent).
#include "agent_message.h"

#include <gtest/gtest.h>

namespace cpci_agent {
namespace {

// XML lines go through decodeProviderMessage, a few decoded fields are checked, and then the whole
// text from formatMessage is compared, so padding and line feeds count as much as the words.
// formatTable, which lays out rows under numbered or named columns, is also called directly with
// hand-built rows to vary its width limit and its column names. A line that the decoder rejects is
// a non-fatal failure in decode, which still returns the message as it stands.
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
    // Fatal on purpose: with fewer groups, the access to groups[1] below would be out of range.
    ASSERT_EQ(m.groups.size(), 2u);
    EXPECT_EQ(m.groups[1].name, "Epoch");
    EXPECT_EQ(m.groups[1].version, 12L);
    // Names are padded to the longest one: "Epoch_All" has 9 characters, so "Epoch" gets 4 spaces
    // of padding before the 2 that separate the columns.
    EXPECT_EQ(formatMessage(m, 0),
              "registration: protocol 6, multithreaded, 2 groups\n"
              "  Epoch_All  version 1\n"
              "  Epoch      version 12\n");
    // A registration without groups is valid, and a missing threaded attribute reads as false.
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
    EXPECT_EQ(m.rows[0], (Row{"A&B", "1"}));
    // The decoder turns the character reference into a real line feed. Printing escapes it again
    // as \n, so that a row stays on one line of the table.
    EXPECT_EQ(m.rows[1], (Row{"", "l1\nl2"}));
    // The empty first cell of row 2 is still padded to the width of "A&B", which keeps the second
    // column aligned. The limit 0 cuts nothing here.
    EXPECT_EQ(formatMessage(m, 0),
              "data response id=17 group=Epoch: 2 rows\n"
              "     1    2\n"
              "  1  A&B  1\n"
              "  2       l1\\nl2\n");
    // Without rows only the summary line is printed, with no column header below it.
    ProviderMessage none =
        decode("<dataResponse id=\"18\"><attrGroup name=\"E\"></attrGroup></dataResponse>");
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(formatMessage(none, 0), "data response id=18 group=E: 0 rows\n");
}

TEST(AgentMessage, ErrorsEventsTasksAndRequests) {
    // The error element inside the group, not the outer tag, makes this an ErrorResponse. A
    // pureEvent becomes an EventError in the same way.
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
    // The inst of an output follows its value in brackets, and an output without one prints its
    // value alone.
    EXPECT_EQ(formatMessage(task, 0),
              "task result id=43: rc -2, 2 output lines\n  done  [a]\n  x&y\n");
    EXPECT_EQ(decode("<taskResponse id=\"42\" rc=\"0\"/>").outputs.size(), 0u);

    ProviderMessage req = decode(
        "<dataRequest id=\"268435457\" subnode=\"S1\"><attrGroup name=\"Epoch\"/><requestInfo "
        "name=\"N\" value=\"V\" op=\"EQ\" logicalOp=\"AND\"/><requestInfo "
        "name=\"M\"/></dataRequest>");
    EXPECT_EQ(req.kind, ProviderMessage::DataRequest);
    EXPECT_EQ(req.id, "268435457");
    // A filter prints as name, op, value and logicalOp, which is not the attribute order of the
    // XML. Attributes that are absent leave no gap: the second filter is just its name.
    EXPECT_EQ(formatMessage(req, 0),
              "data request from the provider id=268435457 group=Epoch subnode=S1\n"
              "  filter N EQ V AND\n  filter M\n");
}

TEST(AgentMessage, TableAlignsCutsAndShowsControlCharacters) {
    std::vector<Row> rows;
    // Ten rows make the row numbers two digits wide, so the single-digit ones must be
    // right-aligned.
    for (int i = 0; i < 10; i++) rows.push_back({"v" + std::to_string(i)});
    // The last row covers the special cells under a limit of 8. The 16 characters become 5 and
    // "...", which is 8 again. The tab is measured as its two-character escape. The accented cell
    // is 5 bytes of UTF-8 but 3 characters, and the header above it shows that width is counted in
    // characters: "3" is followed by 2 spaces of padding and 2 of separation.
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
    // The second row is one cell short, so its line must end after "south" without trailing
    // spaces.
    std::vector<Row> rows = {{"bolt", "north", "1200"}, {"nut", "south"}};
    // Names are treated like cells: they widen their column, are cut at the limit and have control
    // characters escaped. "a very long name" becomes "a ver...", and its 8 characters then set the
    // width of the first column.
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
    // formatMessage must hand the names on to the table it prints.
    ProviderMessage m = decode(
        "<dataResponse id=\"1\"><attrGroup name=\"Parts\"><in><al><a v=\"bolt\"/></al></in>"
        "</attrGroup></dataResponse>");
    EXPECT_EQ(formatMessage(m, 0, {"part"}),
              "data response id=1 group=Parts: 1 row\n     part\n  1  bolt\n");
}

// A provider may pass a failed library call's result on as its error code.
TEST(AgentMessage, LibraryFailureCodesAreExplained) {
    // Only a negative code that matches a known library result gets the explanation. Others, such
    // as -3, 0 and 6, print as the bare number.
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
        // The rc is spliced in as text, and each code is tried in a response and in an event,
        // since both must explain it in the same words.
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

// An absent value (accepted only when the decoder is told to) prints as an empty cell.
TEST(AgentMessage, AbsentValuesPrintEmpty) {
    // The absent cell still takes up its column, so "c" stays under the 3.
    EXPECT_EQ(formatTable({{"a", std::nullopt, "c"}}, 0), "     1  2  3\n  1  a     c\n");
}

}  // namespace
}  // namespace cpci_agent
