// The agent message interpreter: what each inbound element records, how flags combine, and
// the traces it writes.
#include "ClientRequestXMLHandler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "List.h"
#include "Parser.h"
#include "pxv_runtime.h"
#include "support/TraceCapture.h"

namespace {

// Keeps an absent attribute apart from an empty one in the info list. `<requestInfo/>` reads
// [~:~:~:~], while an item whose value is "" shows nothing between its colons.
std::string orNull(const char* text) {
    return text != nullptr ? text : "~";
}

// Everything a handler recorded, in one line: the flags that are set, then the fields that
// differ from their start values. Comparing the whole line also checks that nothing else was
// recorded.
std::string summary(const ClientRequestXMLHandler& h) {
    // Built up in a fixed order: flags, text fields, numbers, then the two lists. The expected
    // strings in this file are compared as whole text, so a new or moved piece here changes what
    // they must say.
    std::string s;
    // A space goes in front only when something is already there, so the first word has none.
    auto flag = [&s](bool on, const char* name) {
        if (on) s += std::string(s.empty() ? "" : " ") + name;
    };
    // The words come out in the order of these calls, not in message order. A stop notice followed
    // by `<shutdown/>` therefore reads "stopped shutdown shuttingDown".
    flag(h.isDataRequest(), "dataRequest");
    flag(h.isTaskRequest(), "taskRequest");
    flag(h.isRequestStartedRequest(), "started");
    flag(h.isRequestStoppedRequest(), "stopped");
    flag(h.isShutdownRequest(), "shutdown");
    flag(h.isShuttingDown(), "shuttingDown");
    flag(h.isDataResponse(), "dataResponse");
    flag(h.isConnection(), "connection");
    // Null leaves the field out, while an empty string is shown with nothing after the equals
    // sign. `<dataRequest id="" requestStartedID=""/>` gives "dataRequest id= rsid=", and without
    // the attributes just "dataRequest".
    auto field = [&s](const char* value, const char* name) {
        if (value != nullptr) s += std::string(s.empty() ? "" : " ") + name + "=" + value;
    };
    field(h.getRequestID(), "id");
    field(h.getRequestStartedID(), "rsid");
    field(h.getAttrGroup(), "ag");
    field(h.getTaskRequest(), "task");
    field(h.getTaskRequestUser(), "user");
    field(h.getSubnode(), "subnode");
    // Zero is the start value, so a recorded code of 0 looks the same as no code at all: `<error
    // rc="abc"/>` yields an empty summary. From here on each piece brings its own leading space,
    // whether or not anything precedes it.
    if (h.getErrorCode() != 0) s += " rc=" + std::to_string(h.getErrorCode());
    // The connection id starts at 1, not 0. An id of 0 is therefore shown, as in "connection
    // conn=0" for the id "x", and an id of 1 is not.
    if (h.getConnectionId() != 1) s += " conn=" + std::to_string(h.getConnectionId());
    if (h.getRequestInfoHead() != nullptr) {
        s += " info=";
        for (const cpRequestInfo* i = h.getRequestInfoHead(); i != nullptr; i = i->next) {
            s += "[" + orNull(i->name) + ":" + orNull(i->value) + ":" + orNull(i->op) + ":" +
                 orNull(i->logicalOp) + "]";
        }
    }
    // A null list means that no row was ever opened. A row without values still prints, so `<in/>`
    // gives "rows=[]".
    if (h.getResponseRows() != nullptr) {
        s += " rows=";
        for (const cpResponseRow* row = h.getResponseRows(); row != nullptr; row = row->next) {
            s += "[";
            for (int v = 0; v < row->valueCount; v++) {
                // The quotes make an empty value visible: [''] is a row with one empty value, [] a
                // row with none.
                s += std::string(v > 0 ? "," : "") + "'" + row->values[v] + "'";
            }
            s += "]";
        }
    }
    // Removes the space left when no flag or field came first: `<error rc="7"/>` builds " rc=7"
    // and returns "rc=7". When a flag or field came first the text starts with a letter and stays
    // as it is.
    if (s.size() > 0 && s[0] == ' ') s.erase(0, 1);
    return s;
}

// Parses `message` the way the request intake does: a fresh parser over a fresh handler, the
// message in a writable copy.
void parseInto(ClientRequestXMLHandler* handler, const std::string& message) {
    // This copy is gone when the function returns, and callers read the handler after that. What
    // the handler records must therefore not point into the text.
    std::vector<char> text(message.begin(), message.end());
    // parse receives a pointer without a length, so the text has to carry its own end. The added
    // byte also gives an empty message a real one-byte buffer.
    text.push_back('\0');
    // The caller owns the handler, which outlives this parser. Calling parseInto twice with one
    // handler therefore adds the second message to what the first one recorded.
    Parser parser(handler);
    parser.parse(text.data());
}

// The handler lives for one message only, so nothing carries over between two calls. Tests that
// need state to build up over several messages use parseInto with a handler of their own.
std::string interpret(const std::string& message) {
    ClientRequestXMLHandler handler;
    parseInto(&handler, message);
    return summary(handler);
}

// One row of the catalogue: the message text and the exact line that summary must return for it.
struct MessageCase {
    const char* message;
    const char* recorded;
};

// Each row gets a handler of its own, so rows can be added or moved without affecting others. The
// expected text follows the order used by summary, not that of the message. Numbers out of range
// are expected at the nearest int limit: 99999999999 is recorded as 2147483647.
const MessageCase kCatalogue[] = {
    // Nothing recorded.
    {"", ""},
    {"<DataRequest id=\"1\"/>", ""},  // names are case-sensitive
    {"<hello/>", ""},
    {"<attrGroup/>", ""},
    // dataRequest
    {"<dataRequest id=\"12\" requestStartedID=\"4\"><attrGroup name=\"Epoch\"/></dataRequest>",
     "dataRequest id=12 rsid=4 ag=Epoch"},
    {"<dataRequest/>", "dataRequest"},
    {"<dataRequest id=\"5\"/>", "dataRequest id=5"},
    {"<dataRequest id=\"\" requestStartedID=\"\"/>", "dataRequest id= rsid="},
    // taskRequest and task
    {"<taskRequest id=\"t1\"><task command=\"ls -l\" user=\"root\"/></taskRequest>",
     "taskRequest id=t1 task=ls -l user=root"},
    {"<taskRequest/>", "taskRequest"},
    {"<task command=\"a &amp;&amp; b &lt; c\"/>", "task=a && b < c"},
    {"<task user=\"u\"/><task command=\"c\"/>", "task=c user=u"},
    // error
    {"<dataResponse id=\"9\"><error rc=\"-3\"/></dataResponse>", "dataResponse id=9 rc=-3"},
    {"<error rc=\" 42xyz\"/>", "rc=42"},
    {"<error rc=\"abc\"/>", ""},
    {"<error rc=\"99999999999\"/>", "rc=2147483647"},
    {"<error rc=\"-99999999999\"/>", "rc=-2147483648"},
    {"<error rc=\"7\"/><error/>", "rc=7"},  // no rc: the code stays
    {"<error/>", ""},
    // startRequestInfo: the flag needs both an id and a group name when the element is read.
    {"<startRequestInfo requestStartedID=\"4\" ag=\"Epoch\"/>", "started rsid=4 ag=Epoch"},
    {"<startRequestInfo requestStartedID=\"4\"/>", "rsid=4"},
    {"<startRequestInfo ag=\"Epoch\"/>", "ag=Epoch"},
    {"<attrGroup name=\"Epoch\"/><startRequestInfo requestStartedID=\"4\"/>",
     "started rsid=4 ag=Epoch"},
    {"<startRequestInfo requestStartedID=\"4\"/><attrGroup name=\"Epoch\"/>", "rsid=4 ag=Epoch"},
    {"<startRequestInfo requestStartedID=\"4\" ag=\"E\"/><startRequestInfo/>",
     "started rsid=4 ag=E"},
    // stopRequestInfo and the shutting-down flag
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\" shuttingDown=\"True\"/>",
     "stopped shuttingDown rsid=4 ag=Epoch"},
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\" shuttingDown=\"tRuE\"/>",
     "stopped shuttingDown rsid=4 ag=Epoch"},
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\" shuttingDown=\"yes\"/>",
     "stopped rsid=4 ag=Epoch"},
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\" shuttingDown=\"TRUE \"/>",
     "stopped rsid=4 ag=Epoch"},
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\"/>", "stopped rsid=4 ag=Epoch"},
    {"<stopRequestInfo ag=\"Epoch\" shuttingDown=\"true\"/>", "shuttingDown ag=Epoch"},
    {"<startRequestInfo requestStartedID=\"4\" ag=\"E\"/><stopRequestInfo/>",
     "started stopped rsid=4 ag=E"},
    // A stop notice decides the shutting-down flag anew, also after a shutdown element.
    {"<shutdown/><stopRequestInfo requestStartedID=\"4\" ag=\"E\"/>",
     "stopped shutdown rsid=4 ag=E"},
    {"<stopRequestInfo requestStartedID=\"4\" ag=\"E\"/><shutdown/>",
     "stopped shutdown shuttingDown rsid=4 ag=E"},
    // requestInfo: items accumulate in document order; absent attributes stay null.
    {"<startRequestInfo requestStartedID=\"1\" ag=\"Epoch\"><requestInfo name=\"FAMUUID\" "
     "value=\"f1\" op=\"EQ\" logOp=\"AND\"/><requestInfo name=\"REPUUID\" value=\"r1\" "
     "op=\"EQ\"/><requestInfo name=\"CONCAT\" value=\"c\" logOp=\"OR\"/></startRequestInfo>",
     "started rsid=1 ag=Epoch info=[FAMUUID:f1:EQ:AND][REPUUID:r1:EQ:~][CONCAT:c:~:OR]"},
    {"<requestInfo/><requestInfo value=\"v\"/><requestInfo name=\"n\"/>",
     "info=[~:~:~:~][~:v:~:~][n:~:~:~]"},
    {"<requestInfo name=\"a&lt;b\" value=\"&#65;\"/>", "info=[a<b:A:~:~]"},
    // dataResponse rows
    {"<dataResponse id=\"9\"><in><a v=\"x\"/><a v=\"y\"/></in><in><a v=\"z\"/></in></dataResponse>",
     "dataResponse id=9 rows=['x','y']['z']"},
    {"<dataResponse id=\"9\"><in><a v=\"1\"/><a v=\"2\"/><a v=\"3\"/></in><in></in></dataResponse>",
     "dataResponse id=9 rows=['1','2','3'][]"},
    {"<dataResponse/>", "dataResponse"},
    {"<in/>", "rows=[]"},
    {"<in/><in/><a v=\"1\"/>", "rows=[]['1']"},  // values go to the last row
    // "a" without "v" is an empty value that keeps the later values in their columns.
    {"<in><a v=\"x\"/><a/><a v=\"z\"/></in>", "rows=['x','','z']"},
    // "a" before any "in" opens the first row.
    {"<dataResponse id=\"3\"><a v=\"x\"/><in><a v=\"y\"/></in></dataResponse>",
     "dataResponse id=3 rows=['x']['y']"},
    {"<a/>", "rows=['']"},
    // connection
    {"<connection id=\"3\"/>", "connection conn=3"},
    {"<connection/>", "connection"},  // no id: the id stays
    {"<connection id=\"2\"/><connection/>", "connection conn=2"},
    {"<connection id=\"x\"/>", "connection conn=0"},
    // shutdown
    {"<shutdown/>", "shutdown shuttingDown"},
    // subnode on any element, recognised or not; the last one wins.
    {"<hello subnode=\"s1\"/>", "subnode=s1"},
    {"<x subnode=\"1\"><dataRequest id=\"2\" subnode=\"2\"/></x>", "dataRequest id=2 subnode=2"},
    // Several flags in one message; repeated elements keep the last values.
    {"<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/><requestInfo name=\"FAMUUID\" "
     "value=\"f\"/><connection id=\"2\"/></dataRequest>",
     "dataRequest connection id=1 ag=Epoch conn=2 info=[FAMUUID:f:~:~]"},
    {"<dataRequest id=\"1\"/><dataResponse id=\"2\"/><taskRequest id=\"3\"/>",
     "dataRequest taskRequest dataResponse id=3"},
    {"<attrGroup name=\"A\"/><attrGroup name=\"B\"/>", "ag=B"},
    // A parse error keeps what was recorded before it.
    {"<dataRequest id=\"1\"><attrGroup name=\"E\"></dataRequest>", "dataRequest id=1 ag=E"},
    {"<dataRequest id=\"1\"><attrGroup name=\"E\" x=1/>", "dataRequest id=1"},
    {"<shutdown/><", "shutdown shuttingDown"},
};

TEST(ClientRequestXMLHandlerGroupName, EveryLengthAroundTheHandlersOwnRoomAndReplaced) {
    // A short group name is held in the handler itself, a longer one on the heap: each length
    // from 0 to 40, replaced by a later element with each of a short, a long and an empty
    // name (a replaced heap copy must be released, one held in the handler must not be).
    for (size_t first = 0; first <= 40; ++first) {
        // With their terminators, 31 and 32 characters take 32 and 33 bytes, one on each side of a
        // 32-byte buffer. Together with the 41 first lengths this makes 164 pairs. The size_t
        // braces give the list a single element type.
        for (size_t second : {size_t{1}, size_t{31}, size_t{32}, size_t{0}}) {
            std::string a(first, 'a'), b(second, 'b');
            // A new handler for each pair, destroyed at the end of the loop body, so the release
            // of the second name is exercised for each pair as well.
            ClientRequestXMLHandler handler;
            // The dataRequest element carries no group name, so this also shows that a later
            // element without one leaves the stored name alone.
            parseInto(&handler, "<attrGroup name=\"" + a + "\"/><dataRequest id=\"1\"/>");
            // For length 0 the name must be an empty string, not null. The assertion has to stop
            // the test on null because the next line builds a std::string from the pointer.
            ASSERT_NE(handler.getAttrGroup(), nullptr) << first;
            EXPECT_EQ(std::string(handler.getAttrGroup()), a) << first;
            // Replaces the name through the ag attribute of another element, which writes the same
            // field as attrGroup. The parser is new, the handler is the same.
            parseInto(&handler, "<stopRequestInfo requestStartedID=\"2\" ag=\"" + b + "\"/>");
            ASSERT_NE(handler.getAttrGroup(), nullptr) << first << " " << second;
            // Comparing the whole string catches remains of a longer first name: 40 times "a"
            // replaced by one "b" must read "b" and nothing more.
            EXPECT_EQ(std::string(handler.getAttrGroup()), b) << first << " " << second;
        }
    }
}

TEST(ClientRequestXMLHandlerTest, Catalogue) {
    for (const MessageCase& c : kCatalogue) {
        // Adds the message to any failure reported in this pass. The check below does not stop the
        // loop, so one run shows all rows that differ.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(interpret(c.message), c.recorded);
    }
}

TEST(ClientRequestXMLHandlerTest, StartValues) {
    ClientRequestXMLHandler handler;
    EXPECT_EQ(summary(handler), "");
    // summary leaves out a connection id of 1 and an error code of 0, so both start values are
    // checked through their getters here.
    EXPECT_EQ(handler.getConnectionId(), 1);
    EXPECT_EQ(handler.getErrorCode(), 0);
    EXPECT_EQ(handler.getRequestInfoHead(), nullptr);
    EXPECT_EQ(handler.getResponseRows(), nullptr);
}

TEST(ClientRequestXMLHandlerTest, ValuesAreCopiesThatOutliveTheText) {
    ClientRequestXMLHandler handler;
    std::string message =
        "<dataRequest id=\"12\" subnode=\"s\"><in><a v=\"x\"/></in></dataRequest>";
    // Does the work of parseInto by hand, because this test needs the text buffer to stay alive
    // and reachable after the parse.
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    {
        // The inner block destroys the parser before anything is read back, so the values cannot
        // depend on it either.
        Parser parser(&handler);
        parser.parse(text.data());
    }
    const char* id = handler.getRequestID();
    ASSERT_NE(id, nullptr);
    // The pointer must lie outside the buffer, whose addresses run from data() up to but not
    // including data() + size().
    EXPECT_TRUE(id < text.data() || id >= text.data() + text.size());
    // Overwriting the message text does not change what the handler recorded.
    std::fill(text.begin(), text.end(), '#');
    // The overwrite also replaced the terminator, so a value still pointing into the text would
    // now read as a run of # characters. The address check above covers the id alone; this one
    // covers the subnode and the row value too.
    EXPECT_EQ(summary(handler), "dataRequest id=12 subnode=s rows=['x']");
}

TEST(ClientRequestXMLHandlerTest, NullNameOrMapIsHarmless) {
    ClientRequestXMLHandler handler;
    // Calls the handler directly, without a parser, to pass arguments that no message in this file
    // produces.
    handler.startElement(nullptr, nullptr);
    handler.startElement("dataRequest", nullptr);
    handler.startElement("a", nullptr);
    handler.endElement(nullptr);
    // The cast gives the null a definite type, so the const char* form of fatalError is the one
    // called.
    handler.fatalError(static_cast<const char*>(nullptr));
    // An element without an attribute map counts as one without attributes: dataRequest still sets
    // its flag, and "a" still opens a row with one empty value, just as `<a/>` does. The calls
    // with a null name leave no mark.
    EXPECT_EQ(summary(handler), "dataRequest rows=['']");
}

TEST(ClientRequestXMLHandlerTest, ManyFilterItemsAndRowsAreKeptInOrder) {
    std::string message = "<startRequestInfo requestStartedID=\"1\" ag=\"G\">";
    // Filter items and rows alternate, so both lists grow side by side and neither may disturb the
    // order of the other.
    for (int i = 0; i < 500; i++) {
        message += "<requestInfo name=\"n" + std::to_string(i) + "\" value=\"v\"/>";
        message += "<in><a v=\"" + std::to_string(i) + "\"/></in>";
    }
    message += "</startRequestInfo>";
    ClientRequestXMLHandler handler;
    parseInto(&handler, message);
    int n = 0;
    // n moves along with the list, so the item at position k must be named "n" followed by k. An
    // item lost, doubled or swapped shows up as a mismatch.
    for (const cpRequestInfo* i = handler.getRequestInfoHead(); i != nullptr; i = i->next, n++) {
        EXPECT_EQ(std::string(i->name), "n" + std::to_string(n));
    }
    EXPECT_EQ(n, 500);
    int count = 0;
    const cpResponseRow* last = nullptr;
    for (const cpResponseRow* row = handler.getResponseRows(); row != nullptr; row = row->next) {
        last = row;
        ++count;
    }
    // This must stop the test on failure: with an empty list, last would still be null when the
    // next line reads through it.
    ASSERT_EQ(count, 500);
    ASSERT_EQ(last->valueCount, 1);
    // Numbering starts at 0, so the last of the 500 rows holds "499".
    EXPECT_STREQ(last->values[0], "499");
}

// The fuzzer's seed corpus holds real agent messages (and any input that ever made the fuzzer
// fail); each must be read as expected here, so a corpus file without a line below fails.
TEST(ClientRequestXMLHandlerTest, SeedCorpusMessages) {
    // Keyed by file name, because readdir returns entries in no particular order.
    const std::map<std::string, std::string> expected = {
        {"connection", "connection"},
        {"connection_2", "connection conn=2"},
        {"data_request", "dataRequest id=17 rsid=4 ag=Epoch"},
        {"data_request_subnode_filter",
         "dataRequest id=268435457 ag=Epoch_All subnode=S1 info=[N:V:EQ:~]"},
        {"data_response_entities", "dataResponse id=17 ag=Epoch rows=['A&B','12']['','<2>']"},
        {"data_response_error", "dataResponse id=268435457 ag=Epoch rc=3"},
        {"data_response_rows", "dataResponse id=268435456 ag=Epoch rows=['x','y']['z']"},
        {"declaration_comment", "dataRequest id=1 ag=Epoch"},
        {"shutdown", "shutdown shuttingDown"},
        {"start_request_info",
         "started rsid=4 ag=Epoch "
         "info=[FAMUUID:7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a:~:~][REPUUID:rep-01:~:~]"},
        {"start_request_info_ops",
         "started rsid=5 ag=Packet_References "
         "info=[CONCAT:pkt-0001,pkt-0002:EQ:AND][FAMUUID:f&1:~:OR]"},
        {"stop_request_info", "stopped rsid=4 ag=Epoch"},
        {"stop_request_info_shutting_down", "stopped shuttingDown rsid=4 ag=Epoch_All"},
        {"task_request", "taskRequest id=42 task=restart cache user=ops"},
    };
    DIR* dir = opendir(CPCI_MESSAGE_CORPUS);
    ASSERT_NE(dir, nullptr) << CPCI_MESSAGE_CORPUS;
    int files = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        SCOPED_TRACE(name);
        files++;
        // Binary mode hands the bytes to the interpreter as they are stored, without any newline
        // conversion.
        std::ifstream in(std::string(CPCI_MESSAGE_CORPUS) + "/" + name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        auto it = expected.find(name);
        // Has to end the test here, since the next line reads through the iterator.
        ASSERT_NE(it, expected.end()) << "no expectation for this corpus file";
        EXPECT_EQ(interpret(content.str()), it->second);
    }
    closedir(dir);
    // Covers the opposite direction: every file found has an expectation by now and file names are
    // unique, so equal counts mean that no expected file is absent.
    EXPECT_EQ(files, static_cast<int>(expected.size()));
}

// Sends the runtime's trace output to a temporary file; each test sets the levels.
class TraceCapture : public ::testing::Test {
  protected:
    // Call this before creating the handler under test: a traced function reads its level once on
    // entry and keeps it until it returns.
    void levels(const char* value) { capture.setLevels(value); }
    std::string output() const { return capture.text(); }
    // The messages traced by startElement, in order.
    std::vector<std::string> startElementMessages() const {
        std::vector<std::string> messages;
        for (const std::string& message :
             capture.messagesOf("ClientRequestXMLHandler::startElement")) {
            // Entry and exit events are written under the same function name as the messages. They
            // are dropped so that only printed messages are compared.
            if (message.find("-> entry") == std::string::npos &&
                message.find("<- exit") == std::string::npos) {
                messages.push_back(message);
            }
        }
        return messages;
    }
    // The qualified name is needed because plain TraceCapture means the fixture itself inside this
    // class. The test framework builds a fixture object for each test, so each test has its own
    // capture.
    cpci_test::TraceCapture capture{nullptr};
};

// An empty list is a real expectation: startElement must then print nothing for that message.
struct TraceCase {
    const char* message;
    std::vector<std::string> traced;  // startElement's detail messages, in order
};

TEST_F(TraceCapture, DetailMessagesOfStartElement) {
    // The comparison is exact and ordered, so these rows also fix what is not reported. A
    // startRequestInfo without an id traces that fact, for instance, while a stopRequestInfo
    // without one traces only "request stopped".
    const TraceCase cases[] = {
        {"<dataRequest/>", {"id is null", "requestStartedID is null"}},
        {"<dataRequest id=\"1\"/>", {"requestStartedID is null"}},
        {"<dataRequest id=\"1\" requestStartedID=\"2\"/>", {}},
        {"<taskRequest/>", {"received task request", "id is null"}},
        {"<taskRequest id=\"1\"/>", {"received task request"}},
        {"<dataResponse/>", {"id is null"}},
        {"<startRequestInfo/>", {"request started", "request started - requestStartedID is null"}},
        {"<startRequestInfo requestStartedID=\"1\"/>", {"request started"}},
        {"<stopRequestInfo/>", {"request stopped"}},
        {"<requestInfo name=\"n\" value=\"v\"/>",
         {"request filter info", "received requestInfo n, val v"}},
        {"<requestInfo/>",
         {"request filter info", "request filter info - name is null",
          "request filter info - value is null", "received requestInfo (null), val (null)"}},
        {"<DataRequest/>", {"unknown element:<DataRequest>"}},
        {"<attrGroup/><error/><task/><in/><a/><connection/><shutdown/>", {}},
    };
    levels("detail");
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.message);
        // Empties the file between cases, otherwise the lines of earlier messages would count
        // towards this one. A failure ends the test because the later comparisons would then mean
        // nothing.
        ASSERT_EQ(truncate(capture.path().c_str(), 0), 0);
        interpret(c.message);
        EXPECT_EQ(startElementMessages(), c.traced);
    }
}

TEST_F(TraceCapture, DetailMessagesNeedTheDetailLevel) {
    levels("error,state");
    // These three elements each print something at detail level, as the table above shows. With
    // error and state on instead, the whole output must stay empty, entry and exit events
    // included.
    interpret("<dataRequest/><DataRequest/><requestInfo/>");
    EXPECT_EQ(output(), "");
}

TEST_F(TraceCapture, ParseErrorsAreAlwaysTraced) {
    // With all levels off, the only line that can appear is one printed without a level test,
    // which is how fatalError must report.
    levels("none");
    // The wrong end tag comes after dataRequest was read, so its id is kept although the parse
    // fails.
    EXPECT_EQ(interpret("<dataRequest id=\"1\"></b>"), "dataRequest id=1");
    std::string out = output();
    // The message names the end tag that was found first, then the element that was open. This
    // check also gives the last one its meaning: find and rfind agree when the text occurs once,
    // but also when it does not occur at all.
    EXPECT_NE(out.find("ClientRequestXMLHandler::fatalError: Client request parse error found: "
                       "Mismatched end tag found: b != dataRequest"),
              std::string::npos)
        << out;
    // Reported once.
    EXPECT_EQ(out.find("Client request parse error"), out.rfind("Client request parse error"));
}

TEST_F(TraceCapture, FlowEventsAndTheReturnedGroupName) {
    levels("flow");
    {
        // The inner block ends the handler's life before the output is read, so that the
        // destructor's events are in the file.
        ClientRequestXMLHandler handler;
        parseInto(&handler, "<attrGroup name=\"Epoch\"/>");
        EXPECT_STREQ(handler.getAttrGroup(), "Epoch");
        handler.isDataRequest();  // plain queries do not trace
    }
    std::string out = output();
    for (const char* fn :
         {"ClientRequestXMLHandler::ClientRequestXMLHandler",
          "ClientRequestXMLHandler::startElement", "ClientRequestXMLHandler::endElement",
          "ClientRequestXMLHandler::getAttrGroup",
          "ClientRequestXMLHandler::~ClientRequestXMLHandler"}) {
        SCOPED_TRACE(fn);
        // The text searched for includes the function name and the colon, so an event of another
        // function cannot satisfy it. "<- exit" matches exits with and without a value.
        EXPECT_NE(out.find(std::string(fn) + ": -> entry"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(fn) + ": <- exit"), std::string::npos) << out;
    }
    // getAttrGroup prints the name it returns at flow level, so this message appears although
    // detail is off.
    EXPECT_NE(out.find("ClientRequestXMLHandler::getAttrGroup: attribute group Epoch"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("isDataRequest"), std::string::npos);
    // No detail message at flow level.
    EXPECT_EQ(out.find("unknown element"), std::string::npos);
}

}  // namespace
