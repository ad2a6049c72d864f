// Request intake: how each message of the agent becomes a request record or is acted on, the
// outstanding-request table, the connection index and the filter items carried over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "support/FailAlloc.h"

namespace {

using core_test::isOutstanding;
using core_test::outstandingCount;
using core_test::Session;
using core_test::TraceCapture;

const int REQUEST_COUNTER_LAST = 0x0FFFFFFF;

class Intake : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.openRegistered()); }
    void TearDown() override { cp_FreeRequest(req); }

    // Sends the lines and waits for the request; the record is freed after the test.
    cpRequest* take(const std::vector<std::string>& lines) {
        cp_FreeRequest(req);
        int rc = -1;
        req = s.request(lines, &rc);
        EXPECT_EQ(rc, CP_OK);
        return req;
    }

    static std::vector<std::string> items(const cpRequest* r) {
        std::vector<std::string> out;
        for (const cpRequestInfo* i = r->requestInfo; i; i = i->next) {
            out.push_back(std::string(i->name) + "=" + i->value + " op=" + (i->op ? i->op : "-") +
                          " log=" + (i->logicalOp ? i->logicalOp : "-"));
        }
        return out;
    }

    Session s;
    cpRequest* req = nullptr;
};

TEST_F(Intake, DataRequestForRegisteredGroup) {
    TraceCapture trace("detail");
    cpRequest* r =
        take({"<dataRequest id=\"12\" requestStartedID=\"4\"><attrGroup "
              "name=\"Epoch\"/></dataRequest>"});
    EXPECT_EQ(r->type, CP_COLLECTDATA);
    EXPECT_EQ(r->handle, core_test::H_EPOCH);
    EXPECT_STREQ(r->requestID, "12");
    EXPECT_STREQ(r->requestStartedID, "4");
    EXPECT_EQ(r->requestInfo, nullptr);
    EXPECT_EQ(r->subnode, nullptr);
    EXPECT_TRUE(isOutstanding("12"));
    EXPECT_EQ(trace.count("Got data request for attribute group Epoch"), 1);
}

TEST_F(Intake, TaskRequestIsOutstandingWithoutGroup) {
    cpRequest* r =
        take({"<taskRequest id=\"t1\"><task command=\"ls -l\" "
              "user=\"root\"/></taskRequest>"});
    EXPECT_EQ(r->type, CP_TASKREQUEST);
    EXPECT_EQ(r->handle, nullptr);
    EXPECT_STREQ(r->requestID, "t1");
    EXPECT_STREQ(r->taskRequest, "ls -l");
    EXPECT_STREQ(r->taskRequestUser, "root");
    EXPECT_TRUE(isOutstanding("t1"));
    // The table's value for a task is its own key, never a group record.
    OSL1_GetLock(&outstandingReqHashLock);
    const void* value = outstandingRequests->get("t1");
    OSL1_ReleaseLock(&outstandingReqHashLock);
    EXPECT_STREQ(static_cast<const char*>(value), "t1");
}

TEST_F(Intake, ConnectionThenDataRequestInOneCall) {
    cpRequest* r = take({"<connection id=\"2\"/>",
                         "<dataRequest id=\"5\"><attrGroup name=\"Epoch_All\"/></dataRequest>"});
    EXPECT_EQ(cp_clientIndex.load(), 2 << 28);
    EXPECT_EQ(r->type, CP_COLLECTDATA);
    EXPECT_EQ(r->handle, core_test::H_EPOCH_ALL);
    EXPECT_TRUE(isOutstanding("5"));
}

// Only the id's low three bits number the requests. The error trace comes only where that gives
// another number than the id shifted by 28 bits in 32-bit arithmetic would (bit 3 set): ids
// such as 16 number the same either way.
TEST_F(Intake, ConnectionIdsKeepRequestNumbersNonNegative) {
    struct Case {
        int id;
        int index;
        bool traced;
    };
    const Case cases[] = {{0, 0, false},      {7, 7 << 28, false},  {8, 0, true},
                          {9, 1 << 28, true}, {15, 7 << 28, true},  {-1, 7 << 28, true},
                          {16, 0, false},     {23, 7 << 28, false}, {24, 0, true},
                          {-16, 0, false},    {-8, 0, true},        {1 << 30, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TraceCapture trace("error");
        take({"<connection id=\"" + std::to_string(c.id) + "\"/>", "<shutdown/>"});
        EXPECT_EQ(cp_clientIndex.load(), c.index);
        EXPECT_EQ(trace.count("Connection id " + std::to_string(c.id) + " is outside 0 to 7"),
                  c.traced ? 1 : 0);
        cp_requestID = REQUEST_COUNTER_LAST;
        int number = cp_SendRequest("Epoch");
        EXPECT_GE(number, 0);
        EXPECT_EQ(number, c.index + REQUEST_COUNTER_LAST);
        ASSERT_TRUE(s.agent.nextLine().has_value());
    }
}

TEST_F(Intake, UnregisteredDataRequestIsDroppedUntilShutdown) {
    TraceCapture trace("error");
    cpRequest* r = take({"<dataRequest id=\"9\"><attrGroup name=\"Nope\"/></dataRequest>",
                         "<dataRequest id=\"10\"/>", "<shutdown/>"});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
    EXPECT_EQ(r->requestID, nullptr);
    EXPECT_EQ(outstandingCount(), 0);
    EXPECT_EQ(trace.count("Requested attribute group was not registered for!!!"), 2);
}

TEST_F(Intake, RequestsWithoutIdAreDropped) {
    TraceCapture trace("error");
    cpRequest* r = take({"<dataRequest><attrGroup name=\"Epoch\"/></dataRequest>",
                         "<taskRequest><task command=\"x\"/></taskRequest>", "<shutdown/>"});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
    EXPECT_EQ(r->taskRequest, nullptr);
    EXPECT_EQ(outstandingCount(), 0);
    EXPECT_EQ(trace.count("Data request without an id for attribute group Epoch dropped"), 1);
    EXPECT_EQ(trace.count("Task request without an id dropped"), 1);
}

TEST_F(Intake, LostConnectionIsShutdown) {
    s.agent.closeConnection();
    cpRequest* r = take({});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
}

TEST_F(Intake, LostConnectionKeepsFilterItemsOfEarlierMessages) {
    ASSERT_TRUE(
        s.agent.send("<startRequestInfo requestStartedID=\"1\" ag=\"Nope\"><requestInfo "
                     "name=\"A\" value=\"1\"/></startRequestInfo>\n"));
    ASSERT_TRUE(s.agent.send("<startRequestInfo requestStartedID=\"1\" ag=\"Nope\"/>\n"));
    s.agent.closeConnection();
    cpRequest* r = take({});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
    EXPECT_EQ(items(r), std::vector<std::string>{"A=1 op=- log=-"});
}

TEST_F(Intake, StartNoticeForRegisteredGroup) {
    cpRequest* r =
        take({"<startRequestInfo requestStartedID=\"3\" ag=\"Packet_References\" "
              "subnode=\"S1\"><requestInfo name=\"FAMUUID\" value=\"f\" "
              "op=\"EQ\"/></startRequestInfo>"});
    EXPECT_EQ(r->type, CP_REQUESTSTARTED);
    EXPECT_EQ(r->handle, core_test::H_PACKET_REFERENCES);
    EXPECT_STREQ(r->requestStartedID, "3");
    EXPECT_EQ(r->requestID, nullptr);
    EXPECT_STREQ(r->subnode, "S1");
    EXPECT_EQ(items(r), std::vector<std::string>{"FAMUUID=f op=EQ log=-"});
    EXPECT_EQ(outstandingCount(), 0);
}

TEST_F(Intake, FilterItemsCarryOverFromMessagesThatDidNotEndTheWait) {
    TraceCapture trace("error");
    cpRequest* r =
        take({"<startRequestInfo requestStartedID=\"1\" ag=\"Nope\"><requestInfo name=\"A\" "
              "value=\"1\" logOp=\"AND\"/><requestInfo name=\"B\" value=\"2\" "
              "op=\"NE\"/></startRequestInfo>",
              "<startRequestInfo requestStartedID=\"2\" ag=\"Epoch\"><requestInfo name=\"C\" "
              "value=\"3\"/><requestInfo name=\"D\"/></startRequestInfo>"});
    EXPECT_EQ(r->type, CP_REQUESTSTARTED);
    EXPECT_STREQ(r->requestStartedID, "2");
    EXPECT_EQ(items(r),
              (std::vector<std::string>{"A=1 op=- log=AND", "B=2 op=NE log=-", "C=3 op=- log=-"}));
    EXPECT_EQ(trace.count("Requested attribute group <Nope> was not registered!!!"), 1);
    EXPECT_EQ(trace.count("Received requestInfo with null name or value"), 1);
}

TEST_F(Intake, StopNotices) {
    cpRequest* r =
        take({"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\" "
              "shuttingDown=\"True\"/>"});
    EXPECT_EQ(r->type, CP_REQUESTSTOPPED);
    EXPECT_EQ(r->handle, core_test::H_EPOCH);
    EXPECT_TRUE(r->shuttingDown);
    EXPECT_STREQ(r->requestStartedID, "4");

    r = take({"<stopRequestInfo requestStartedID=\"4\" ag=\"Nope\" shuttingDown=\"TRUE\"/>"});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
    EXPECT_EQ(r->handle, nullptr);
    EXPECT_TRUE(r->shuttingDown);

    r = take({"<stopRequestInfo requestStartedID=\"4\" ag=\"Epoch\"/>"});
    EXPECT_EQ(r->type, CP_REQUESTSTOPPED);
    EXPECT_FALSE(r->shuttingDown);
}

TEST_F(Intake, ShutdownMessage) {
    cpRequest* r = take({"<shutdown/>"});
    EXPECT_EQ(r->type, CP_SHUTDOWN);
    EXPECT_EQ(r->handle, nullptr);
}

TEST_F(Intake, DataResponseRows) {
    cpRequest* r =
        take({"<dataResponse id=\"9\" subnode=\"S\"><attrGroup name=\"Remote\"/><in><a "
              "v=\"x\"/><a v=\"&lt;y\"/><a v=\"\"/></in><in></in><error "
              "rc=\"3\"/></dataResponse>"});
    EXPECT_EQ(r->type, CP_DATARESPONSE);
    EXPECT_STREQ(r->responseAttrGroup, "Remote");
    EXPECT_EQ(r->errorCode, 3);
    EXPECT_EQ(r->requestID, nullptr);  // a response does not fill the id
    EXPECT_STREQ(r->subnode, "S");
    ASSERT_NE(r->responseData, nullptr);
    ASSERT_EQ(r->responseData->valueCount, 3);
    EXPECT_STREQ(r->responseData->values[0], "x");
    EXPECT_STREQ(r->responseData->values[1], "<y");
    EXPECT_STREQ(r->responseData->values[2], "");
    ASSERT_NE(r->responseData->next, nullptr);
    EXPECT_EQ(r->responseData->next->valueCount, 0);
    EXPECT_EQ(r->responseData->next->next, nullptr);
    EXPECT_EQ(outstandingCount(), 0);
}

TEST_F(Intake, DataResponseWithoutRowsOrGroup) {
    cpRequest* r = take({"<dataResponse id=\"9\"/>"});
    EXPECT_EQ(r->type, CP_DATARESPONSE);
    EXPECT_EQ(r->responseData, nullptr);
    EXPECT_EQ(r->responseAttrGroup, nullptr);
    EXPECT_EQ(r->errorCode, 0);
}

TEST_F(Intake, UnrecognizedAndMalformedMessagesAreDropped) {
    TraceCapture trace("error");
    cpRequest* r = take({"<DataRequest id=\"1\"/>", "garbage>",
                         "<dataRequest id=\"2\"><attrGroup "
                         "name=\"Epoch\"/></wrong>"});
    // The malformed last message is classified by what was recorded before the error.
    EXPECT_EQ(r->type, CP_COLLECTDATA);
    EXPECT_STREQ(r->requestID, "2");
    EXPECT_EQ(trace.count("Unrecognized request: "), 2);
}

TEST_F(Intake, SubnodeOfAnEarlierMessageIsReplaced) {
    cpRequest* r = take({"<connection id=\"1\" subnode=\"A\"/>",
                         "<dataRequest id=\"3\" subnode=\"B\"><attrGroup "
                         "name=\"Epoch\"/></dataRequest>"});
    EXPECT_STREQ(r->subnode, "B");
}

TEST_F(Intake, RepeatedIdKeepsOneEntryWithTheNewerValue) {
    take({"<dataRequest id=\"5\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    take({"<taskRequest id=\"5\"><task command=\"c\"/></taskRequest>"});
    EXPECT_EQ(outstandingCount(), 1);
    EXPECT_EQ(cp_SendData("5"), CP_ERR_NO_REQUEST);  // now a task
    EXPECT_EQ(cp_SendTaskRC(0, "5"), CP_OK);
    take({"<dataRequest id=\"5\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    take({"<dataRequest id=\"5\"><attrGroup name=\"Epoch_All\"/></dataRequest>"});
    EXPECT_EQ(outstandingCount(), 1);
    EXPECT_EQ(cp_SendData("5"), CP_OK);
    EXPECT_EQ(outstandingCount(), 0);
}

TEST_F(Intake, FreeRequestLeavesTheRequestOutstanding) {
    cp_FreeRequest(nullptr);
    take({"<dataRequest id=\"8\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    cp_FreeRequest(req);
    req = nullptr;
    EXPECT_TRUE(isOutstanding("8"));
    EXPECT_EQ(cp_SendData("8"), CP_OK);
}

TEST_F(Intake, LongAndShortMessagesAlternate) {
    // Each waiting thread keeps the block it receives into while the messages fit its first
    // capacity, and lets a grown one go after its message: lengths on both sides of that
    // capacity, and far beyond it, in turns.
    const std::string head = "<dataRequest id=\"";
    const std::string tail = "\" requestStartedID=\"1\"><attrGroup name=\"Epoch\"/></dataRequest>";
    const size_t fixed = head.size() + tail.size();
    const size_t totals[] = {fixed + 1, 255, 256, 257, 40000, 255, 256, 100, 257, 70000, fixed + 2};
    for (size_t total : totals) {
        std::string id(total - fixed, '7');
        cpRequest* r = take({head + id + tail});
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, CP_COLLECTDATA) << total;
        ASSERT_NE(r->requestID, nullptr) << total;
        EXPECT_EQ(std::string(r->requestID), id) << total;
        EXPECT_TRUE(isOutstanding(id.c_str())) << total;
    }
}

TEST_F(Intake, NullRequestPointer) {
    EXPECT_EQ(cp_WaitForRequest(nullptr), CP_ERR_STATE);
}

TEST_F(Intake, RecordAllocationFailure) {
    int rc;
    cpRequest* r = reinterpret_cast<cpRequest*>(1);
    {
        failalloc::FailScope fail(0);
        rc = cp_WaitForRequest(&r);
    }
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_EQ(r, nullptr);
}

// Why each CP_SHUTDOWN was handed out, through both waits. Each case runs on a new connection:
// the reason starts over at every open, and the close keeps it.
TEST(ShutdownReason, EachWayAWaitEndsAsShutdownHasItsReason) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // sent before the wait
        bool agentCloses;                // then the agent closes the connection
        int reason;
    } cases[] = {
        {"shutdown message", {"<shutdown/>"}, false, CP_SHUTDOWN_REASON_MESSAGE},
        {"stop notice for a group that is not registered",
         {"<stopRequestInfo requestStartedID=\"4\" ag=\"Nope\" shuttingDown=\"true\"/>"},
         false,
         CP_SHUTDOWN_REASON_UNKNOWN_GROUP},
        {"connection lost", {}, true, CP_SHUTDOWN_REASON_LOST},
        {"connection lost inside a message",
         {"<dataRequest id=\"1\""},
         true,
         CP_SHUTDOWN_REASON_LOST},
        // Messages that end no wait come first and change nothing.
        {"shutdown after other messages",
         {"<connection id=\"1\"/>",
          "<dataRequest id=\"2\"><attrGroup name=\"Nope\"/></dataRequest>", "<shutdown/>"},
         false,
         CP_SHUTDOWN_REASON_MESSAGE},
    };
    Session s;
    for (bool timed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (timed ? ", timed wait" : ""));
            ASSERT_TRUE(s.openRegistered());
            EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_NONE);
            // A stop notice for a registered group is no shutdown: the reason stays as it is.
            cpRequest* r = s.request(
                {"<stopRequestInfo requestStartedID=\"1\" ag=\"Epoch\" shuttingDown=\"true\"/>"});
            EXPECT_EQ(r->type, CP_REQUESTSTOPPED);
            cp_FreeRequest(r);
            EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_NONE);

            std::string bytes;
            for (const std::string& line : c.lines) bytes += line + "\n";
            if (c.agentCloses && !c.lines.empty()) bytes.pop_back();  // the message stays open
            if (!bytes.empty()) {
                ASSERT_TRUE(s.agent.send(bytes));
            }
            if (c.agentCloses) s.agent.closeConnection();
            r = nullptr;
            int rc = timed ? cp_WaitForRequestTimeout(&r, 60000) : cp_WaitForRequest(&r);
            EXPECT_EQ(rc, CP_OK);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->type, CP_SHUTDOWN);
            cp_FreeRequest(r);
            EXPECT_EQ(cp_GetShutdownReason(), c.reason);
            EXPECT_EQ(cp_CloseConnection(), CP_OK);
            EXPECT_EQ(cp_GetShutdownReason(), c.reason) << "the close keeps the reason";
        }
    }
}

// Waits that hand out no CP_SHUTDOWN leave the reason alone: the wrong state and a time-out.
TEST(ShutdownReason, WaitsWithoutAShutdownLeaveItAlone) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    cpRequest* r = s.request({"<shutdown/>"});
    cp_FreeRequest(r);
    ASSERT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_MESSAGE);
    // Still registered: a time-out.
    EXPECT_EQ(cp_WaitForRequestTimeout(&r, 1), CP_TIMEOUT);
    cp_FreeRequest(r);
    EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_MESSAGE);
    cp_CloseConnection();
    EXPECT_EQ(cp_WaitForRequest(&r), CP_ERR_STATE);
    cp_FreeRequest(r);
    EXPECT_EQ(cp_WaitForRequestTimeout(&r, 1), CP_ERR_STATE);
    cp_FreeRequest(r);
    EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_MESSAGE);
}

// The timed wait: what ends it, and what it leaves for the next wait.
class TimedWait : public Intake {
  protected:
    // Waits with the limit; the record is freed after the test.
    int wait(int milliseconds) {
        cp_FreeRequest(req);
        req = nullptr;
        return cp_WaitForRequestTimeout(&req, milliseconds);
    }
    static std::string dataRequest(const std::string& id) {
        return "<dataRequest id=\"" + id + "\"><attrGroup name=\"Epoch\"/></dataRequest>\n";
    }
};

TEST_F(TimedWait, NothingArrivingEndsTheWaitWithTheTimeOut) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(50), CP_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // An empty record, still the caller's to free.
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->requestID, nullptr);
    EXPECT_EQ(req->handle, nullptr);
    EXPECT_EQ(req->requestInfo, nullptr);
    EXPECT_EQ(outstandingCount(), 0);
    // The connection goes on: the next request is taken by the next wait.
    ASSERT_TRUE(s.agent.send(dataRequest("7")));
    EXPECT_EQ(wait(60000), CP_OK);
    EXPECT_EQ(req->type, CP_COLLECTDATA);
    EXPECT_STREQ(req->requestID, "7");
    EXPECT_TRUE(isOutstanding("7"));
}

TEST_F(TimedWait, ZeroTakesOnlyWhatHasAlreadyArrived) {
    // Both requests come in one send, so the first wait receives the second one too.
    ASSERT_TRUE(s.agent.send(dataRequest("1") + dataRequest("2")));
    EXPECT_EQ(wait(60000), CP_OK);
    EXPECT_STREQ(req->requestID, "1");
    EXPECT_EQ(wait(0), CP_OK);
    EXPECT_STREQ(req->requestID, "2");
    EXPECT_EQ(wait(0), CP_TIMEOUT);
}

TEST_F(TimedWait, PartOfAMessageIsKeptForTheNextWait) {
    const std::string whole = dataRequest("9");
    const std::size_t cut = whole.size() / 2;
    ASSERT_TRUE(s.agent.send(whole.substr(0, cut)));
    EXPECT_EQ(wait(50), CP_TIMEOUT);
    ASSERT_TRUE(s.agent.send(whole.substr(cut)));
    EXPECT_EQ(wait(60000), CP_OK);
    EXPECT_EQ(req->type, CP_COLLECTDATA);
    EXPECT_STREQ(req->requestID, "9");
}

// Messages that the library handles itself end no wait and do not restart its time; their
// filter items stay in the record of the time-out.
TEST_F(TimedWait, MessagesHandledMeanwhileDoNotRestartTheTime) {
    ASSERT_TRUE(
        s.agent.send("<startRequestInfo requestStartedID=\"1\" ag=\"Nope\"><requestInfo name=\"A\" "
                     "value=\"1\"/></startRequestInfo>\n"));
    std::atomic<bool> stop(false);
    std::atomic<bool> senderGaveUp(false);
    std::thread sender([&] {
        // A connection message every few milliseconds, for far longer than the wait's limit.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop.load()) {
            if (std::chrono::steady_clock::now() > until) {
                senderGaveUp = true;
                return;
            }
            s.agent.send("<connection id=\"3\"/>\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int rc = wait(100);
    stop = true;
    sender.join();
    EXPECT_EQ(rc, CP_TIMEOUT);
    EXPECT_FALSE(senderGaveUp.load()) << "the wait outlasted 30 s of connection messages";
    EXPECT_EQ(cp_clientIndex.load(), 3 << 28);
    EXPECT_EQ(items(req), std::vector<std::string>{"A=1 op=- log=-"});
}

// A request that arrives while the wait is under way ends it, with a limit and without one.
TEST_F(TimedWait, ARequestArrivingDuringTheWaitEndsIt) {
    for (int limit : {60000, -1}) {
        SCOPED_TRACE(limit);
        cp_clientIndex = 1 << 28;
        std::promise<std::pair<int, std::string>> done;
        auto result = done.get_future();
        std::thread waiter([&] {
            cpRequest* r = nullptr;
            int rc = cp_WaitForRequestTimeout(&r, limit);
            std::string id = r != nullptr && r->requestID != nullptr ? r->requestID : "";
            cp_FreeRequest(r);
            done.set_value({rc, id});
        });
        // The connection message ends no wait: once its id shows, the waiter is inside the
        // wait and reading again.
        ASSERT_TRUE(s.agent.send("<connection id=\"2\"/>\n"));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (cp_clientIndex.load() != 2 << 28 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(cp_clientIndex.load(), 2 << 28);
        ASSERT_TRUE(s.agent.send(dataRequest("late")));
        bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended) s.agent.closeConnection();  // lets the test end
        waiter.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(result.get(), std::make_pair(CP_OK, std::string("late")));
        EXPECT_EQ(cp_SendData("late"), CP_OK);
    }
}

TEST_F(TimedWait, LostConnectionIsAShutdown) {
    s.agent.closeConnection();
    EXPECT_EQ(wait(60000), CP_OK);
    EXPECT_EQ(req->type, CP_SHUTDOWN);
    EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_LOST);
}

TEST_F(TimedWait, WrongStateNullPointerAndNoMemory) {
    cp_CloseConnection();
    EXPECT_EQ(wait(10), CP_ERR_STATE);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, CP_SHUTDOWN);
    EXPECT_EQ(req->requestID, nullptr);
    EXPECT_EQ(cp_WaitForRequestTimeout(nullptr, 10), CP_ERR_STATE);

    ASSERT_TRUE(s.openRegistered());
    int rc;
    cpRequest* r = reinterpret_cast<cpRequest*>(1);
    {
        failalloc::FailScope fail(0);
        rc = cp_WaitForRequestTimeout(&r, 10);
    }
    EXPECT_EQ(rc, CP_ERR_NO_MEMORY);
    EXPECT_EQ(r, nullptr);
}

}  // namespace
