// Requests, events and task results sent by the provider: numbering, message forms byte for
// byte, short forms equal to the long ones, and the failure codes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "support/FailAlloc.h"

namespace {

using core_test::isOutstanding;
using core_test::Session;
using core_test::TraceCapture;

// Each test starts on a freshly opened, registered session. The requests handed out are collected
// instead of being freed at once, because tests go on reading them: requests.back()->requestID,
// for example, is passed to the call that answers the task.
class Sending : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.openRegistered()); }
    // Runs before the members are destroyed, so the requests are freed while the Session still
    // exists. A test that gets a request without going through task() must push it onto the list
    // itself.
    void TearDown() override {
        for (cpRequest* r : requests) cp_FreeRequest(r);
    }
    // Makes a task with this id outstanding, which a task result needs before it can be sent. The
    // id is pasted into the XML as it stands, so a caller whose id holds special characters must
    // pass it already encoded. A failed ASSERT leaves this helper only; the calling test runs on.
    void task(const std::string& id) {
        cpRequest* r =
            s.request({"<taskRequest id=\"" + id + "\"><task command=\"c\"/></taskRequest>"});
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->type, CP_TASKREQUEST);
        requests.push_back(r);
    }
    Session s;
    std::vector<cpRequest*> requests;
};

// Data requests -----------------------------------------------------------------------------------

TEST_F(Sending, RequestNumbersFollowTheConnectionIndex) {
    // The number is the connection index shifted left by 28 bits plus a running counter: index 1
    // and counter 0 give 1 << 28 = 268435456, and the next request gets 268435457.
    EXPECT_EQ(cp_SendRequest("Epoch"), 268435456);
    EXPECT_EQ(s.line(), "<dataRequest id=\"268435456\"><attrGroup name=\"Epoch\"/></dataRequest>");
    EXPECT_EQ(cp_SendRequest("Epoch"), 268435457);
    EXPECT_EQ(s.line(), "<dataRequest id=\"268435457\"><attrGroup name=\"Epoch\"/></dataRequest>");
    // The agent changes the connection index to 2. The counter is not reset by that: two numbers
    // are used up, so the next request is (2 << 28) + 2 = 536870914.
    cpRequest* r = s.request({"<connection id=\"2\"/>", "<shutdown/>"});
    requests.push_back(r);
    EXPECT_EQ(cp_SendRequest("Epoch"), (2 << 28) + 2);
}

TEST_F(Sending, CounterWrapsAndIsKeptAcrossConnections) {
    // The largest counter that fits in 28 bits. With index 1 it gives 536870911, one below 2 <<
    // 28; a further step without wrapping would run into the index bits and look like a number of
    // connection 2.
    cp_requestID = 0x0FFFFFFF;
    EXPECT_EQ(cp_SendRequest("Epoch"), (1 << 28) + 0x0FFFFFFF);
    EXPECT_EQ(cp_requestID.load(), 0);
    EXPECT_EQ(cp_SendRequest("Epoch"), 1 << 28);
    // Closing and opening again on the same Session leaves the counter alone. Number 0 was used
    // just before, so the first request of the new connection carries counter 1, not 0.
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    ASSERT_TRUE(s.openRegistered());
    EXPECT_EQ(cp_SendRequest("Epoch"), (1 << 28) + 1);
}

TEST_F(Sending, SubnodeAndFilterExample) {
    // The fields go out, in order, as name, value, op and logicalOp; the last one points to the
    // next item of the list. The casts are needed because the fields are not const.
    cpRequestInfo item = {const_cast<char*>("N"), const_cast<char*>("V"), nullptr, nullptr,
                          nullptr};
    EXPECT_EQ(cp_SendSubnodeRequestWithFilter("Epoch", "S1", &item), 268435456);
    EXPECT_EQ(s.line(),
              "<dataRequest id=\"268435456\" subnode=\"S1\"><attrGroup name=\"Epoch\"/>"
              "<requestInfo name=\"N\" value=\"V\"/></dataRequest>");
}

TEST_F(Sending, FilterItemForms) {
    // The list is built from its end, since each item holds the address of the next. The items
    // cover the null cases: a null name still goes out as name="", while a null value, op or
    // logicalOp drops its attribute.
    cpRequestInfo third = {nullptr, const_cast<char*>("v3"), nullptr, const_cast<char*>("OR"),
                           nullptr};
    cpRequestInfo second = {const_cast<char*>("B"), nullptr, nullptr, nullptr, &third};
    cpRequestInfo first = {const_cast<char*>("A"), const_cast<char*>("1"), const_cast<char*>("EQ"),
                           const_cast<char*>("AND"), &second};
    // A null subnode leaves the subnode attribute out. The return value is only checked for not
    // being an error here, as the id in the expected line pins the number.
    EXPECT_GE(cp_SendSubnodeRequestWithFilter("Epoch_All", nullptr, &first), 0);
    EXPECT_EQ(s.line(),
              "<dataRequest id=\"268435456\"><attrGroup name=\"Epoch_All\"/>"
              "<requestInfo name=\"A\" value=\"1\" op=\"EQ\" logicalOp=\"AND\"/>"
              "<requestInfo name=\"B\"/><requestInfo name=\"\" value=\"v3\" logicalOp=\"OR\"/>"
              "</dataRequest>");
}

// Every text of a data request is the caller's attribute text and goes out byte for byte.
TEST_F(Sending, DataRequestTextsGoOutUnchanged) {
    cpRequestInfo second = {const_cast<char*>("m&amp;2"), const_cast<char*>("a&quot;b"), nullptr,
                            nullptr, nullptr};
    cpRequestInfo first = {const_cast<char*>("n&amp;1"), const_cast<char*>("x&amp;y"),
                           const_cast<char*>("&lt;"), const_cast<char*>("A&amp;O"), &second};
    // Each argument already holds entities. If the call escaped them again, the group would arrive
    // as R&amp;amp;D instead of R&amp;D, and the filter texts would change in the same way.
    EXPECT_GE(cp_SendSubnodeRequestWithFilter("R&amp;D", "s&amp;1", &first), 0);
    EXPECT_EQ(s.line(),
              "<dataRequest id=\"268435456\" subnode=\"s&amp;1\"><attrGroup name=\"R&amp;D\"/>"
              "<requestInfo name=\"n&amp;1\" value=\"x&amp;y\" op=\"&lt;\" logicalOp=\"A&amp;O\"/>"
              "<requestInfo name=\"m&amp;2\" value=\"a&quot;b\"/></dataRequest>");
}

// The subnode of an event goes out unchanged; the values of its row are escaped.
TEST_F(Sending, EventSubnodeGoesOutUnchanged) {
    const char* values[] = {"x&amp;y"};
    // The two texts are treated differently within one message: the ampersand of the value x&amp;y
    // is escaped and gives x&amp;amp;y, while the subnode s&amp;1 is copied as it is.
    EXPECT_EQ(cp_SendSubnodeEventData(values, 1, core_test::H_EPOCH, "s&amp;1"), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent subnode=\"s&amp;1\"><attrGroup name=\"Epoch\"><in><al><a "
              "v=\"x&amp;amp;y\"/></al></in></attrGroup></pureEvent>");
    EXPECT_EQ(cp_SendSubnodeEventError(7, core_test::H_EPOCH, "s&amp;1"), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent subnode=\"s&amp;1\"><attrGroup name=\"Epoch\"><error rc=\"7\"/>"
              "</attrGroup></pureEvent>");
}

// Each form of one message, called in turn, sends the same line. Every line is waited for and
// checked against the message's literal form: two lines that both failed to arrive would also
// compare equal.
TEST_F(Sending, ShortFormsEqualTheLongOnes) {
    const char* values[] = {"1", "a\"b"};
    // Passed as outputs with a count of 0 and as instances with a count of 1. The output count
    // decides: the result must be the short element without outputs, and this text must not appear
    // in it.
    const char* noLines[] = {"unused"};
    struct Forms {
        const char* name;
        bool answersATask;  // each call answers a new task request "t"
        // What each call of the entry must return: for a data request that is the request number,
        // for the other messages CP_OK.
        int rc;
        std::string line;
        std::vector<std::function<int()>> calls;
    };
    // The lambdas that capture by reference use the arrays above, so the table must not outlive
    // this test body.
    const Forms forms[] = {
        {"data request",
         false,
         268435456,
         "<dataRequest id=\"268435456\"><attrGroup name=\"Epoch\"/></dataRequest>",
         {[] { return cp_SendRequest("Epoch"); }, [] { return cp_SendSubnodeRequest("Epoch"); },
          [] { return cp_SendSubnodeRequestWithFilter("Epoch", nullptr, nullptr); }}},
        {"event",
         false,
         CP_OK,
         "<pureEvent><attrGroup name=\"Epoch\"><in><al><a v=\"1\"/><a v=\"a&quot;b\"/></al>"
         "</in></attrGroup></pureEvent>",
         {[&] { return cp_SendEventData(values, 2, core_test::H_EPOCH); },
          [&] { return cp_SendSubnodeEventData(values, 2, core_test::H_EPOCH, nullptr); }}},
        {"event error",
         false,
         CP_OK,
         "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"4\"/></attrGroup></pureEvent>",
         {[] { return cp_SendEventError(4, core_test::H_EPOCH); },
          [] { return cp_SendSubnodeEventError(4, core_test::H_EPOCH, nullptr); }}},
        {"task result",
         true,
         CP_OK,
         "<taskResponse id=\"t\" rc=\"3\"/>",
         {[&] { return cp_SendTaskRC(3, "t"); },
          [&] { return cp_SendTaskRCWithOutput(3, "t", nullptr, 0, nullptr, 0); },
          [&] { return cp_SendTaskRCWithOutput(3, "t", noLines, 1, noLines, 0); }}},
    };
    for (const Forms& f : forms) {
        for (size_t i = 0; i < f.calls.size(); ++i) {
            SCOPED_TRACE(std::string(f.name) + ", form " + std::to_string(i));
            cp_requestID = 0;  // every data request gets the same number
            // Sending a result ends the task, so the same id has to be made outstanding again for
            // each form; otherwise the second form would get CP_ERR_NO_REQUEST.
            if (f.answersATask) task("t");
            EXPECT_EQ(f.calls[i](), f.rc);
            std::string line = s.line();
            ASSERT_FALSE(line.empty()) << "nothing arrived";
            EXPECT_EQ(line, f.line);
        }
    }
}

// Events ------------------------------------------------------------------------------------------

TEST_F(Sending, EventForms) {
    // A null value is sent as v="" and not left out, so the values after it keep their position in
    // the row.
    const char* values[] = {"a\"b", nullptr, "3"};
    EXPECT_EQ(cp_SendEventData(values, 3, core_test::H_EPOCH), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent><attrGroup name=\"Epoch\"><in><al><a v=\"a&quot;b\"/><a v=\"\"/><a "
              "v=\"3\"/></al></in></attrGroup></pureEvent>");
    // The count limits what is read: with 1, only the first of the three values goes out.
    EXPECT_EQ(cp_SendSubnodeEventData(values, 1, core_test::H_EPOCH_ALL, "S1"), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent subnode=\"S1\"><attrGroup name=\"Epoch_All\"><in><al><a "
              "v=\"a&quot;b\"/></al></in></attrGroup></pureEvent>");
    EXPECT_EQ(cp_SendEventError(4, core_test::H_EPOCH), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent><attrGroup name=\"Epoch\"><error rc=\"4\"/></attrGroup></pureEvent>");
    EXPECT_EQ(cp_SendSubnodeEventError(-2, core_test::H_EPOCH, "S2"), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent subnode=\"S2\"><attrGroup name=\"Epoch\"><error rc=\"-2\"/></attrGroup>"
              "</pureEvent>");
}

TEST_F(Sending, EventForUnregisteredHandleIsNoGroup) {
    TraceCapture trace("error");
    // A handle is recognised by its address, not by its characters. The copy holds the same text
    // as H_EPOCH in other storage, so it must be refused like a null handle.
    std::string copy = core_test::H_EPOCH;
    const char* values[] = {"1"};
    EXPECT_EQ(cp_SendEventData(values, 1, copy.c_str()), CP_ERR_NO_GROUP);
    EXPECT_EQ(cp_SendEventError(1, copy.c_str()), CP_ERR_NO_GROUP);
    EXPECT_EQ(cp_SendSubnodeEventData(values, 1, nullptr, "S"), CP_ERR_NO_GROUP);
    EXPECT_EQ(trace.text(), "");
    // Opening the session has already produced one line, so a second one would be an event that
    // went out despite the refusal.
    EXPECT_FALSE(s.agent.waitForLines(2, std::chrono::milliseconds(100)));
}

TEST_F(Sending, EventWriteFailure) {
    // Closing the provider's own socket makes the writes that follow fail, without depending on
    // when the agent's side would be noticed as gone.
    clientSocket->closeSocket();
    const char* values[] = {"1"};
    EXPECT_EQ(cp_SendEventData(values, 1, core_test::H_EPOCH), CP_ERR_WRITE);
    EXPECT_EQ(cp_SendEventError(1, core_test::H_EPOCH), CP_ERR_WRITE);
    // The return value carries either the request number or an error code, so a failed write must
    // not hand back a number the agent has not received.
    EXPECT_EQ(cp_SendRequest("Epoch"), CP_ERR_WRITE);
}

// Task results ------------------------------------------------------------------------------------

TEST_F(Sending, TaskResultExample) {
    task("42");
    // Outputs and instances are paired by index. There is one instance for two outputs, so "done"
    // gets inst="a" and the second output has no inst attribute.
    const char* outputs[] = {"done", "x&y"};
    const char* instances[] = {"a"};
    EXPECT_EQ(cp_SendTaskRCWithOutput(0, "42", instances, 1, outputs, 2), CP_OK);
    EXPECT_EQ(s.line(),
              "<taskResponse id=\"42\" rc=\"0\"><output value=\"done\" inst=\"a\"/><output "
              "value=\"x&amp;y\"/></taskResponse>");
    EXPECT_FALSE(isOutstanding("42"));
}

// The parser decoded the agent's task id; the result carries it encoded again.
TEST_F(Sending, TaskResultEncodesTheAgentIdAgain) {
    // The id as it stands in the agent's XML. Decoded it is t"1&2<3, which is the form the
    // provider sees in requestID and must pass back to answer the task.
    const std::string sent = "t&quot;1&amp;2&lt;3";
    task(sent);
    EXPECT_STREQ(requests.back()->requestID, "t\"1&2<3");
    // Output text is taken as plain text, even when it looks like an entity: its ampersand is
    // escaped, which gives o&amp;amp;k.
    const char* outputs[] = {"o&amp;k"};
    EXPECT_EQ(cp_SendTaskRCWithOutput(0, requests.back()->requestID, nullptr, 0, outputs, 1),
              CP_OK);
    EXPECT_EQ(s.line(), "<taskResponse id=\"" + sent +
                            "\" rc=\"0\"><output value=\"o&amp;amp;k\"/></taskResponse>");
    // The same id can be used again because the first task has been answered. This round checks
    // the short form, which must encode the id in the same way.
    task(sent);
    EXPECT_EQ(cp_SendTaskRC(1, requests.back()->requestID), CP_OK);
    EXPECT_EQ(s.line(), "<taskResponse id=\"" + sent + "\" rc=\"1\"/>");
}

TEST_F(Sending, TaskResultForms) {
    task("1");
    const char* outputs[] = {"l1", nullptr, "l3"};
    // With an output count of 0 the array is not used, although it holds three entries, and the
    // element closes itself.
    EXPECT_EQ(cp_SendTaskRCWithOutput(9, "1", nullptr, 0, outputs, 0), CP_OK);
    EXPECT_EQ(s.line(), "<taskResponse id=\"1\" rc=\"9\"/>");
    task("2");
    const char* instances[] = {"i1", nullptr, "i3"};
    // The instance count is 1, so only the first output may take an instance: "i3" must stay out
    // although the array holds it. The null output still goes out as value="".
    EXPECT_EQ(cp_SendTaskRCWithOutput(-1, "2", instances, 1, outputs, 3), CP_OK);
    EXPECT_EQ(s.line(),
              "<taskResponse id=\"2\" rc=\"-1\"><output value=\"l1\" inst=\"i1\"/><output "
              "value=\"\"/><output value=\"l3\"/></taskResponse>");
    task("3");
    // Now all three instances count. The null one in the middle leaves out its inst attribute, and
    // the third output still gets "i3", so a null does not shift the pairs.
    EXPECT_EQ(cp_SendTaskRCWithOutput(0, "3", instances, 3, outputs, 3), CP_OK);
    EXPECT_EQ(s.line(),
              "<taskResponse id=\"3\" rc=\"0\"><output value=\"l1\" inst=\"i1\"/><output "
              "value=\"\"/><output value=\"l3\" inst=\"i3\"/></taskResponse>");
}

TEST_F(Sending, TaskResultNeedsAnOutstandingTask) {
    TraceCapture trace("error");
    EXPECT_EQ(cp_SendTaskRC(0, "nope"), CP_ERR_NO_REQUEST);
    EXPECT_EQ(trace.count("Did not find id nope"), 1);
    // A data request's id is not a task.
    cpRequest* r = s.request({"<dataRequest id=\"d\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    requests.push_back(r);
    EXPECT_EQ(cp_SendTaskRC(0, "d"), CP_ERR_NO_REQUEST);
    // The refused call must leave the data request in the table, so that it can still be answered
    // as a data request.
    EXPECT_TRUE(isOutstanding("d"));
    EXPECT_EQ(cp_SendTaskRC(0, nullptr), CP_ERR_NO_REQUEST);
}

TEST_F(Sending, TaskResultWriteFailureStillAnswers) {
    task("7");
    // The socket is closed only after the task has arrived, since the request has to come in over
    // the same connection.
    clientSocket->closeSocket();
    // A failed write counts as the answer: the task leaves the table, and a second try gets
    // CP_ERR_NO_REQUEST. This differs from running out of memory, where nothing was written and
    // the task stays outstanding.
    EXPECT_EQ(cp_SendTaskRC(0, "7"), CP_ERR_WRITE);
    EXPECT_FALSE(isOutstanding("7"));
    EXPECT_EQ(cp_SendTaskRC(0, "7"), CP_ERR_NO_REQUEST);
}

// Out of memory while the task result is built: nothing is sent and the task stays
// outstanding, so a later call answers it, once. Every allocation the result makes fails in
// turn (the first, then the second, ...) until the result goes out.
TEST_F(Sending, TaskResultOutOfMemoryLeavesTheTaskOutstanding) {
    cpRequest* r = s.request({"<taskRequest id=\"t1\"><task command=\"c\"/></taskRequest>"});
    ASSERT_EQ(r->type, CP_TASKREQUEST);
    requests.push_back(r);
    std::string longLine(3000, 'x');  // the message grows past its first block
    const char* outputs[] = {longLine.c_str(), "two"};
    int rc = CP_ERR_NO_MEMORY;
    int failures = 0;
    // The out-of-memory notice goes to standard output, so the capture has to start before the
    // first failure.
    testing::internal::CaptureStdout();
    // With okCount 0 the first allocation fails, with 1 the second, and so on. The loop ends with
    // the first call that does not report CP_ERR_NO_MEMORY; the limit of 50 stops a call that
    // would go on failing.
    for (int okCount = 0; rc == CP_ERR_NO_MEMORY && okCount < 50; ++okCount) {
        {
            // The scope covers the call alone. The checks after it build strings and messages of
            // their own, which must be able to allocate.
            failalloc::FailScope fail(okCount);
            rc = cp_SendTaskRCWithOutput(0, "t1", nullptr, 0, outputs, 2);
        }
        if (rc == CP_ERR_NO_MEMORY) {
            ++failures;
            EXPECT_TRUE(core_test::isOutstanding("t1")) << "after " << okCount << " allocations";
        }
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(failures, 2);  // the first block and its growth
    // The notice names cp_SendTaskRC although cp_SendTaskRCWithOutput was called.
    EXPECT_NE(out.find("TkW cp_SendTaskRC Out of Memory"), std::string::npos);
    EXPECT_EQ(rc, CP_OK);
    EXPECT_FALSE(core_test::isOutstanding("t1"));
    EXPECT_EQ(s.line(), "<taskResponse id=\"t1\" rc=\"0\"><output value=\"" + longLine +
                            "\"/><output value=\"two\"/></taskResponse>");
    EXPECT_EQ(cp_SendTaskRC(0, "t1"), CP_ERR_NO_REQUEST);
    // The registration and the one result make two lines. A third would mean that a failed attempt
    // had sent something as well.
    EXPECT_FALSE(s.agent.waitForLines(3, std::chrono::milliseconds(50)));
}

TEST_F(Sending, SendTaskRCSendsOneMessageWithFlowTraceOnOrOff) {
    // The two rounds differ only in tracing: the result must be the same single line whether or
    // not the trace code runs. Answering "f" in the first round frees the id for the second.
    for (const char* levels : {"none", "flow,error,state,detail"}) {
        SCOPED_TRACE(levels);
        TraceCapture trace(levels);
        task("f");
        EXPECT_EQ(cp_SendTaskRC(1, "f"), CP_OK);
        EXPECT_EQ(s.line(), "<taskResponse id=\"f\" rc=\"1\"/>");
        EXPECT_FALSE(s.agent.nextLine(std::chrono::milliseconds(50)).has_value());
    }
}

// Out of memory in every call that sends a message ------------------------------------------------

const char DATA_REQUEST_17[] = "<dataRequest id=\"17\"><attrGroup name=\"Epoch\"/></dataRequest>";
const char DATA_REQUEST_18[] = "<dataRequest id=\"18\"><attrGroup name=\"Epoch\"/></dataRequest>";
const char TASK_T[] = "<taskRequest id=\"t\"><task command=\"c\"/></taskRequest>";
const char ERROR_17[] =
    "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"><error "
    "rc=\"5\"/></attrGroup></dataResponse>";
const char TASK_T_RC_3[] = "<taskResponse id=\"t\" rc=\"3\"/>";

// A message sent after the call under test: when it is the next line, the call sent nothing.
int sendMarker() {
    // The group is Epoch_All while the calls in the table use Epoch, so the marker cannot be
    // mistaken for a line of the call under test, even when that call is an event error too.
    return cp_SendEventError(1, core_test::H_EPOCH_ALL);
}
const char MARKER[] =
    "<pureEvent><attrGroup name=\"Epoch_All\"><error rc=\"1\"/></attrGroup></pureEvent>";

// One row of the table for the test below. The agent's requests are handed out, prepare runs, the
// failure is armed and call is made. If it succeeds, rc and line must match; if it reports no
// memory, afterwards must return CP_OK and produce afterwardsLines.
struct NoMemoryCase {
    const char* name;
    std::vector<std::string> agentLines;  // requests handed out before the call
    std::function<int()> prepare;         // before the failure is armed; null for nothing
    std::function<int()> call;
    int rc;            // the call's result with memory
    std::string line;  // what it sends then
    // With memory back after CP_ERR_NO_MEMORY: what the caller can still do (answer the
    // request), and the lines that follow (the first of them proves that nothing was sent).
    std::function<int()> afterwards;
    std::vector<std::string> afterwardsLines;
};

// The texts and arrays used by the lambdas are static because the lambdas run after this function
// has returned: they refer to these objects without capturing them. The expected lines are strings
// copied into the cases, so they may be locals.
std::vector<NoMemoryCase> noMemoryCases() {
    // Values long enough for each message to outgrow its first block.
    static const std::string longText(5000, 'v');
    static const char* values[] = {longText.c_str()};
    static const char* outputs[] = {longText.c_str(), "two"};
    static cpRequestInfo filter = {const_cast<char*>("N"), const_cast<char*>(longText.c_str()),
                                   nullptr, nullptr, nullptr};
    // The expected id holds only if the call makes the first request of its Session: index 1 and
    // counter 0.
    const std::string request =
        "<dataRequest id=\"268435456\"><attrGroup name=\"Epoch\"/></dataRequest>";
    // This text and eventError begin after the opening tag, so the plain form and the subnode form
    // can each put their own pureEvent tag in front.
    const std::string event = "<attrGroup name=\"Epoch\"><in><al><a v=\"" + longText +
                              "\"/></al></in></attrGroup></pureEvent>";
    const std::string eventError =
        "<attrGroup name=\"Epoch\"><error rc=\"4\"/></attrGroup></pureEvent>";
    auto answer17 = [] { return cp_SendError(5, "17"); };
    return {
        // After CP_ERR_NO_MEMORY from cp_SendData the thread's buffer may have lost its
        // storage: the request is then answered with cp_SendError, which replaces it.
        {"cp_SendData",
         {DATA_REQUEST_17},
         nullptr,
         [] { return cp_SendData("17"); },
         CP_OK,
         "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>",
         answer17,
         {ERROR_17}},
        {"cp_SendError",
         {DATA_REQUEST_17},
         nullptr,
         answer17,
         CP_OK,
         ERROR_17,
         answer17,
         {ERROR_17}},
        // The error goes out in a message of its own; the other answer stays whole.
        {"cp_SendError beside another unsent answer",
         {DATA_REQUEST_17, DATA_REQUEST_18},
         [] {
             // This row makes the thread hold an unsent answer for 18 when the error for 17 is
             // sent. Finding "kept" in the later answer to 18 shows that neither the error nor a
             // failed allocation harmed it.
             const char* row[] = {"kept"};
             return cp_SetAttributeValues(row, 1, "18");
         },
         answer17,
         CP_OK,
         ERROR_17,
         [] {
             // The order matches the expected lines: first the error for 17, then the answer to
             // 18. The first failing code is returned, so CP_OK means that both were sent.
             int rc = cp_SendError(5, "17");
             return rc != CP_OK ? rc : cp_SendData("18");
         },
         {ERROR_17,
          "<dataResponse id=\"18\"><attrGroup name=\"Epoch\"><in><al><a v=\"kept\"/>"
          "</al></in></attrGroup></dataResponse>"}},
        {"cp_SendRequest",
         {},
         nullptr,
         [] { return cp_SendRequest("Epoch"); },
         268435456,
         request,
         sendMarker,
         {MARKER}},
        {"cp_SendSubnodeRequest",
         {},
         nullptr,
         [] { return cp_SendSubnodeRequest("Epoch"); },
         268435456,
         request,
         sendMarker,
         {MARKER}},
        {"cp_SendSubnodeRequestWithFilter",
         {},
         nullptr,
         [] { return cp_SendSubnodeRequestWithFilter("Epoch", "S1", &filter); },
         268435456,
         "<dataRequest id=\"268435456\" subnode=\"S1\"><attrGroup name=\"Epoch\"/><requestInfo "
         "name=\"N\" value=\"" +
             longText + "\"/></dataRequest>",
         sendMarker,
         {MARKER}},
        {"cp_SendEventData",
         {},
         nullptr,
         [] { return cp_SendEventData(values, 1, core_test::H_EPOCH); },
         CP_OK,
         "<pureEvent>" + event,
         sendMarker,
         {MARKER}},
        {"cp_SendSubnodeEventData",
         {},
         nullptr,
         [] { return cp_SendSubnodeEventData(values, 1, core_test::H_EPOCH, "S1"); },
         CP_OK,
         "<pureEvent subnode=\"S1\">" + event,
         sendMarker,
         {MARKER}},
        {"cp_SendEventError",
         {},
         nullptr,
         [] { return cp_SendEventError(4, core_test::H_EPOCH); },
         CP_OK,
         "<pureEvent>" + eventError,
         sendMarker,
         {MARKER}},
        {"cp_SendSubnodeEventError",
         {},
         nullptr,
         [] { return cp_SendSubnodeEventError(4, core_test::H_EPOCH, "S1"); },
         CP_OK,
         "<pureEvent subnode=\"S1\">" + eventError,
         sendMarker,
         {MARKER}},
        // The task stays outstanding: a later result answers it.
        {"cp_SendTaskRC",
         {TASK_T},
         nullptr,
         [] { return cp_SendTaskRC(3, "t"); },
         CP_OK,
         TASK_T_RC_3,
         [] { return cp_SendTaskRC(3, "t"); },
         {TASK_T_RC_3}},
        {"cp_SendTaskRCWithOutput",
         {TASK_T},
         nullptr,
         [] { return cp_SendTaskRCWithOutput(0, "t", nullptr, 0, outputs, 2); },
         CP_OK,
         "<taskResponse id=\"t\" rc=\"0\"><output value=\"" + longText +
             "\"/><output value=\"two\"/></taskResponse>",
         [] { return cp_SendTaskRC(3, "t"); },
         {TASK_T_RC_3}},
    };
}

// Each allocation of the call fails in turn (a fresh connection each time), together with
// every later one or alone. The call returns CP_ERR_NO_MEMORY, sends nothing, prints one
// out-of-memory notice and leaves the caller able to answer what it was answering; or it
// sends its message.
TEST(SendWithoutMemory, EachAllocationOfEachCallFailsInTurn) {
    // The range holds the returned vector until the loop ends, so c stays valid throughout.
    for (const NoMemoryCase& c : noMemoryCases()) {
        // False lets every allocation from the chosen one on fail, true just that one. The second
        // way catches a call that overlooks a failure and carries on because later allocations
        // succeed again.
        for (bool onlyOne : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onlyOne ? ", one allocation fails" : ""));
            int failures = 0;
            testing::internal::CaptureStdout();
            for (int okCount = 0; okCount < 100; ++okCount) {
                SCOPED_TRACE("allocations before the failure: " + std::to_string(okCount));
                // A new session for each round keeps buffers, request numbers and outstanding
                // requests of a failed round from changing how many allocations the next one
                // makes.
                Session s;
                ASSERT_TRUE(s.openRegistered());
                std::vector<cpRequest*> handed;
                for (const std::string& line : c.agentLines) {
                    handed.push_back(s.request({line}));
                    // The table mixes data and task requests, so the check only rules out that a
                    // shutdown came instead.
                    ASSERT_NE(handed.back()->type, CP_SHUTDOWN);
                }
                if (c.prepare) {
                    // Runs before the failure is armed, so its allocations neither fail nor count
                    // towards okCount.
                    ASSERT_EQ(c.prepare(), CP_OK);
                }
                onlyOne ? failalloc::failOnce(okCount) : failalloc::failAfter(okCount);
                int rc = c.call();
                // True when the call got as far as the allocation meant to fail. If a call makes 3
                // allocations, rounds 0, 1 and 2 reach it; in round 3 attempts() is 3, not above
                // okCount, so that round must succeed and is the last.
                bool failedOne = failalloc::attempts() > okCount;
                // The checks and the recovery calls below allocate too, so memory has to be back
                // before them.
                failalloc::disarm();
                // Both outcomes are allowed when an allocation fails, as a call may manage without
                // it. What is ruled out is a mixture: an error together with a message, or success
                // with a wrong one.
                if (rc == CP_ERR_NO_MEMORY) {
                    ++failures;
                    EXPECT_EQ(c.afterwards(), CP_OK);
                    for (const std::string& line : c.afterwardsLines) EXPECT_EQ(s.line(), line);
                } else {
                    EXPECT_EQ(rc, c.rc);
                    EXPECT_EQ(s.line(), c.line);
                }
                for (cpRequest* r : handed) cp_FreeRequest(r);
                if (!failedOne) break;  // the call needs fewer allocations: each has failed
            }
            std::string out = testing::internal::GetCapturedStdout();
            // Without at least one reported failure the rounds would have shown nothing about
            // running out of memory.
            EXPECT_GE(failures, 1);
            int notices = 0;
            for (size_t at = out.find("TkW "); at != std::string::npos;
                 at = out.find("TkW ", at + 1)) {
                ++notices;
            }
            // Equal counts mean one notice for each CP_ERR_NO_MEMORY and none for rounds in which
            // the message went out. The captured text is printed when they differ.
            EXPECT_EQ(notices, failures) << out;
        }
    }
}

TEST(ActionSegment, NullArraysAndCounts) {
    PXV::String m(8);
    // Null arrays write nothing even though both counts are 3, so the counts alone must not cause
    // a read.
    buildActionXMLSegment(&m, nullptr, 3, nullptr, 3);
    EXPECT_STREQ(m.c_str(), "");
    const char* outputs[] = {"a\nb"};
    const char* instances[] = {"<i>"};
    buildActionXMLSegment(&m, outputs, 1, instances, 1);
    EXPECT_STREQ(m.c_str(), "<output value=\"a&#10;b\" inst=\"&lt;i&gt;\"/>");
    // The segment is appended to what the message holds, so the message is emptied before the next
    // comparison. That was not needed after the first call, which wrote nothing.
    m.setLength(0);
    // Raw tabs, carriage returns and line feeds in an attribute value would reach an XML reader as
    // spaces, so they go out as character references in output and instance alike.
    const char* tabbed[] = {"a\tb\r"};
    const char* crInstance[] = {"i\r\tj"};
    buildActionXMLSegment(&m, tabbed, 1, crInstance, 1);
    EXPECT_STREQ(m.c_str(), "<output value=\"a&#9;b&#13;\" inst=\"i&#13;&#9;j\"/>");
}

}  // namespace
