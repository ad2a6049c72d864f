// An agent that sends far more than usual: every incoming message costs time and memory in
// proportion to its size, a message past the cap is dropped without losing the next one, and
// memory comes back after a large message.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "support/Sanitizers.h"

namespace {

using core_test::isOutstanding;
using core_test::Session;
using core_test::TraceCapture;

// Sends `bytes` from a thread of its own: a large send blocks until the provider reads.
class BackgroundSend {
  public:
    BackgroundSend(cpci_test::TestAgent& agent, std::string bytes)
        : thread_([&agent, this, b = std::move(bytes)] { ok_ = agent.send(b); }) {}
    ~BackgroundSend() { join(); }
    bool join() {
        if (thread_.joinable()) thread_.join();
        return ok_;
    }

  private:
    bool ok_ = false;
    std::thread thread_;
};

std::string dataRequest(const std::string& id, const std::string& filterValue = "") {
    std::string line = "<dataRequest id=\"" + id + "\"><attrGroup name=\"Epoch\"/>";
    if (!filterValue.empty()) {
        line += "<requestInfo name=\"f\" value=\"" + filterValue + "\"/>";
    }
    return line + "</dataRequest>\n";
}

// Answers the collection request with one row and checks the agent got the answer.
void answer(Session& s, cpRequest* req) {
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(req->type, CP_COLLECTDATA);
    const char* row[] = {"ok"};
    ASSERT_EQ(cp_SetAttributeValues(row, 1, req->requestID), CP_OK);
    ASSERT_EQ(cp_SendData(req->requestID), CP_OK);
    EXPECT_EQ(s.line(), std::string("<dataResponse id=\"") + req->requestID +
                            "\"><attrGroup name=\"Epoch\"><in><al><a v=\"ok\"/></al></in>"
                            "</attrGroup></dataResponse>");
}

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A value of 1.5 million "&lt;" (6 MB) decodes to 1.5 million "<".
TEST(HostileAgent, MultiMegabyteValueOfReferences) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    const size_t count = 1500000;
    BackgroundSend send(s.agent, dataRequest("17", repeat("&lt;", count)));
    cpRequest* req = s.request({});
    ASSERT_TRUE(send.join());
    ASSERT_NE(req, nullptr);
    ASSERT_NE(req->requestInfo, nullptr);
    EXPECT_EQ(std::string(req->requestInfo->value), std::string(count, '<'));
    answer(s, req);
    cp_FreeRequest(req);
}

// Notices that do not end the wait keep their filter items; a flood of them is carried over
// in order and the request after it is still answered.
TEST(HostileAgent, FloodOfDroppedNoticesThenARequest) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    TraceCapture trace("error");
    const int notices = 160000;
    std::string flood;
    for (int i = 0; i < notices; ++i) {
        flood +=
            "<startRequestInfo requestStartedID=\"4\" ag=\"none\"><requestInfo name=\"n\" "
            "value=\"" +
            std::to_string(i) + "\"/></startRequestInfo>\n";
    }
    BackgroundSend send(s.agent, flood + dataRequest("17", "last"));
    cpRequest* req = s.request({});
    ASSERT_TRUE(send.join());
    ASSERT_NE(req, nullptr);
    int count = 0;
    bool inOrder = true;
    const cpRequestInfo* item = req->requestInfo;
    for (; item != nullptr && item->next != nullptr; item = item->next, ++count) {
        inOrder = inOrder && std::string(item->value) == std::to_string(count);
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(count, notices);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->value, "last");
    EXPECT_EQ(trace.count("Requested attribute group <none> was not registered!!!"), notices);
    answer(s, req);
    cp_FreeRequest(req);
}

// The cap comes from the variable, or from the property entry, which wins; an invalid value
// is ignored with an error trace. A message past the cap is dropped (traced once) and the
// request after it is answered.
TEST(HostileAgent, MessagePastTheCapIsDroppedAndTheNextAnswered) {
    struct Case {
        const char* name;
        const char* variable;  // null: unset
        const char* entry;     // null: no entry
        bool dropped;          // whether the 20 kB message is past the cap
        const char* trace;     // expected once in the error trace; null for none
    };
    const Case cases[] = {
        {"variable", "10000", nullptr, true, nullptr},
        {"entry", nullptr, "10000", true, nullptr},
        {"entry wins over variable", "10000", "100000", false, nullptr},
        {"entry wins, smaller", "100000", "10000", true, nullptr},
        {"default", nullptr, nullptr, false, nullptr},
        {"variable not a number", "10k", nullptr, false,
         "CP_MAX_MESSAGE_SIZE \"10k\" is not a number of bytes"},
        {"variable zero", "0", nullptr, false, "CP_MAX_MESSAGE_SIZE \"0\" is not a number"},
        {"entry negative, variable kept", "10000", "-1", true,
         "CP_MAX_MESSAGE_SIZE= entry \"-1\" is not a number"},
        {"entry above 1 GiB", nullptr, "1073741825", false,
         "CP_MAX_MESSAGE_SIZE= entry \"1073741825\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        TraceCapture trace("error");
        if (c.variable != nullptr) s.env.set("CP_MAX_MESSAGE_SIZE", c.variable);
        std::vector<std::string> properties;
        if (c.entry != nullptr) properties.push_back(std::string("CP_MAX_MESSAGE_SIZE=") + c.entry);
        ASSERT_TRUE(s.openRegistered(properties));
        s.env.unset("CP_MAX_MESSAGE_SIZE");
        BackgroundSend send(s.agent,
                            dataRequest("big", std::string(20000, 'x')) + dataRequest("17"));
        cpRequest* req = s.request({});
        ASSERT_TRUE(send.join());
        ASSERT_NE(req, nullptr);
        EXPECT_STREQ(req->requestID, c.dropped ? "17" : "big");
        EXPECT_EQ(isOutstanding("big"), !c.dropped);
        EXPECT_EQ(trace.count("discarded after"), c.dropped ? 1 : 0);
        if (c.trace != nullptr) {
            EXPECT_EQ(trace.count(c.trace), 1);
        }
        answer(s, req);
        if (!c.dropped) {
            cp_FreeRequest(req);
            req = s.request({});
            ASSERT_NE(req, nullptr);
            EXPECT_STREQ(req->requestID, "17");
            answer(s, req);
        }
        EXPECT_FALSE(isOutstanding("17"));
        cp_FreeRequest(req);
    }
}

// The ends of the cap's range are taken, from the variable and from the entry, without an error
// trace: a cap of 1 byte drops every message, a cap of 1 GiB lets a large one through.
TEST(HostileAgent, CapAtTheEndsOfItsRangeIsTaken) {
    struct Case {
        const char* name;
        const char* variable;  // null: unset
        const char* entry;     // null: no entry
        int cap;
    };
    const Case cases[] = {
        {"1 from the variable", "1", nullptr, 1},
        {"1 from the entry", nullptr, "1", 1},
        {"1 GiB from the variable", "1073741824", nullptr, 1073741824},
        {"1 GiB from the entry", nullptr, "1073741824", 1073741824},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        TraceCapture trace("error,state");
        if (c.variable != nullptr) setenv("CP_MAX_MESSAGE_SIZE", c.variable, 1);
        std::vector<std::string> properties;
        if (c.entry != nullptr) properties.push_back(std::string("CP_MAX_MESSAGE_SIZE=") + c.entry);
        ASSERT_TRUE(s.openRegistered(properties));
        unsetenv("CP_MAX_MESSAGE_SIZE");
        const std::string cap = std::to_string(c.cap);
        EXPECT_EQ(trace.count("Messages larger than " + cap + " bytes are discarded"), 1);
        EXPECT_EQ(trace.count("is not a number of bytes"), 0);
        BackgroundSend send(s.agent, dataRequest("big", std::string(20000, 'x')));
        if (c.cap == 1) {
            ASSERT_TRUE(send.join());
            s.agent.closeConnection();  // ends the wait once the message has been dropped
        }
        cpRequest* req = s.request({});
        ASSERT_TRUE(send.join());
        ASSERT_NE(req, nullptr);
        if (c.cap == 1) {
            EXPECT_EQ(req->type, CP_SHUTDOWN);
            EXPECT_EQ(trace.count("Message larger than CP_MAX_MESSAGE_SIZE (1 bytes) discarded"),
                      1);
        } else {
            EXPECT_STREQ(req->requestID, "big");
            answer(s, req);
            EXPECT_EQ(trace.count("discarded after"), 0);
        }
        cp_FreeRequest(req);
    }
}

// A message without its terminator, far past the cap, costs no memory while it is skipped;
// the request after it is answered.
TEST(HostileAgent, EndlessMessageIsSkipped) {
    Session s;
    TraceCapture trace("error");
    s.env.set("CP_MAX_MESSAGE_SIZE", "4096");
    ASSERT_TRUE(s.openRegistered());
    std::string endless = "<dataRequest id=\"x\" v=\"" + std::string(8 << 20, '>') + "\">\n";
    BackgroundSend send(s.agent, endless + dataRequest("17"));
    cpRequest* req = s.request({});
    ASSERT_TRUE(send.join());
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->requestID, "17");
    EXPECT_EQ(trace.count("Message larger than CP_MAX_MESSAGE_SIZE (4096 bytes) discarded"), 1);
    s.env.unset("CP_MAX_MESSAGE_SIZE");
    answer(s, req);
    cp_FreeRequest(req);
}

// Resident memory of this process in KiB, from /proc; -1 when it cannot be read.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// The provider side of MemoryComesBackAfterALargeMessage, in a child process so that only
// the provider's memory is measured: answers three requests (the second one large, echoing
// its value back as a row) and writes "before after" (KiB) to `out`. Returns an exit code.
int providerMeasuringMemory(int agentPort, FILE* out) {
    cp_setPort(agentPort);
    // The block of the large answer is kept as the spare for a next large answer until it has
    // been idle for its time; with no time at all it goes at the send, as any other memory.
    setSpareIdleMs(0);
    if (cp_OpenConnection() != CP_OK) return 10;
    if (cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH) != CP_OK) return 11;
    if (cp_RegistrationComplete() != CP_OK) return 12;
    long before = -1;
    for (int i = 0; i < 3; ++i) {
        cpRequest* req = nullptr;
        if (cp_WaitForRequest(&req) != CP_OK || req->type != CP_COLLECTDATA) return 13;
        const char* row[] = {req->requestInfo != nullptr ? req->requestInfo->value : "small"};
        if (cp_SetAttributeValues(row, 1, req->requestID) != CP_OK) return 14;
        if (cp_SendData(req->requestID) != CP_OK) return 15;
        cp_FreeRequest(req);
        if (i == 0) before = residentKiB();
    }
    long after = residentKiB();
    fprintf(out, "%ld %ld\n", before, after);
    fflush(out);
    cp_CloseConnection();
    return 0;
}

// Sanitizers keep freed memory in quarantine, so resident memory says nothing there.
const bool kRealAllocator = !CPCI_TEST_SANITIZED;

// Plays the agent for providerMeasuringMemory in a child process: a small request, one whose
// value is `references` times "&lt;" (escaped back to the same size in the answer), another
// small one. Returns the child's resident memory before and after the large one, in KiB.
void measureLargeMessage(size_t references, long* before, long* after) {
    cpci_test::TestAgent agent;
    ASSERT_TRUE(agent.listening());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        FILE* out = fdopen(report[1], "w");
        _exit(out != nullptr ? providerMeasuringMemory(agent.port(), out) : 9);
    }
    close(report[1]);
    EXPECT_TRUE(agent.waitForLines(1));  // the registration
    EXPECT_TRUE(agent.send(dataRequest("1")));
    EXPECT_TRUE(agent.waitForLines(2));
    EXPECT_TRUE(BackgroundSend(agent, dataRequest("2", repeat("&lt;", references))).join());
    EXPECT_TRUE(agent.waitForLines(3, std::chrono::seconds(60)));
    EXPECT_TRUE(agent.send(dataRequest("3")));
    EXPECT_TRUE(agent.waitForLines(4));
    // A provider left waiting by a failed step would never report: stop it.
    if (::testing::Test::HasFailure()) kill(child, SIGKILL);
    char text[64] = {0};
    ssize_t got = read(report[0], text, sizeof text - 1);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(got, 0);
    ASSERT_EQ(sscanf(text, "%ld %ld", before, after), 2);
    std::vector<std::string> lines = agent.lines();
    ASSERT_GE(lines.size(), 3u);
    const std::string head = "<dataResponse id=\"2\"><attrGroup name=\"Epoch\"><in><al><a v=\"";
    const std::string tail = "\"/></al></in></attrGroup></dataResponse>";
    EXPECT_EQ(lines[2].size(), head.size() + 4 * references + tail.size());
    EXPECT_EQ(lines[2].compare(0, head.size() + 8, head + "&lt;&lt;"), 0);
}

// After a large message and a large answer, resident memory comes back to within 1 MiB of
// where it was before them: at 2 MB (blocks the C library would keep in its heap) and at 40
// MB (blocks it maps on their own).
TEST(HostileAgent, MemoryComesBackAfterALargeMessage) {
    if (!kRealAllocator) GTEST_SKIP() << "the sanitizer's allocator quarantines freed memory";
    for (size_t references : {500000u, 10000000u}) {
        SCOPED_TRACE(std::to_string(4 * references) + " bytes of references");
        long before = -1, after = -1;
        measureLargeMessage(references, &before, &after);
        ASSERT_GT(before, 0);
        EXPECT_LT(after - before, 1024)
            << "resident before " << before << " KiB, after " << after << " KiB";
    }
}

}  // namespace
