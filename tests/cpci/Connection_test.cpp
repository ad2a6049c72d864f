// Connection and registration: the port and property rules of the open, the states and the
// codes of every operation, the registration message byte for byte, and the close.

#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "support/FailAlloc.h"
#include "support/RefusingPort.h"

namespace {

using core_test::PROVIDER_REGISTRATION;
using core_test::Session;
using core_test::TraceCapture;

// The groups are registered as Epoch, Epoch_All, Packet_References, but the message lists
// Epoch_All first (the threaded form is spelled out in EachAllocationFailsInTurn). The order comes
// from the group table, not from the order of the calls, so a change to the table's hashing or
// walk changes the bytes expected here.
TEST(Registration, ProviderGroupsGoOutInTableOrder) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    EXPECT_EQ(state, OPEN_SOCKET_STATE);
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_OK);
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch_All", 1, core_test::H_EPOCH_ALL), CP_OK);
    EXPECT_EQ(cp_RegisterAttrGroup("Packet_References", 1, core_test::H_PACKET_REFERENCES), CP_OK);
    EXPECT_EQ(cp_RegistrationComplete(), CP_OK);
    EXPECT_EQ(state, REG_COMPLETE_STATE);
    ASSERT_TRUE(s.agent.waitForLines(1));
    // received() is the raw text with the newline that ends each message, while the tests that use
    // s.line() compare the same message without it.
    EXPECT_EQ(s.agent.received(), std::string(PROVIDER_REGISTRATION) + "\n");
}

TEST(Registration, ThreadedProvider) {
    Session s;
    // The value of the entry is not looked at: "=0" here and an empty value in other tests both
    // switch threading on. The flag then adds threaded="1" to the registration element.
    ASSERT_EQ(s.open({"CP_MULTITHREADED=0"}), CP_OK);
    EXPECT_TRUE(multiThreaded);
    ASSERT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    EXPECT_EQ(s.line(),
              "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList>"
              "<attrGroup name=\"Epoch\" ver=\"1\"/></attrGroupList></cpciRegister>");
}

TEST(Registration, EmptyGroupList) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    ASSERT_TRUE(s.agent.waitForLines(1));
    EXPECT_EQ(s.agent.received(),
              "<cpciRegister ver=\"6\"><attrGroupList></attrGroupList></cpciRegister>\n");
}

TEST(Registration, VersionAndSecondRegistrationOfAName) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    // A handle is known by its address, so this array only has to be a different object from
    // H_EPOCH; what it contains plays no part.
    static const char other[] = "other";
    ASSERT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_OK);
    ASSERT_EQ(cp_RegisterAttrGroup("Epoch", 12, other), CP_OK);
    // The second registration replaces the record instead of adding one: the count stays 1, the
    // new handle finds the name, the old handle finds nothing, and only version 12 is sent.
    EXPECT_EQ(agHash->getCount(), 1);
    EXPECT_STREQ(getAttrGroup(other), "Epoch");
    EXPECT_EQ(getAttrGroup(core_test::H_EPOCH), nullptr);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    EXPECT_EQ(s.line(),
              "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch\" ver=\"12\"/>"
              "</attrGroupList></cpciRegister>");
}

// A group name is the caller's attribute text: it goes out byte for byte at registration and
// in every event of the group, never escaped a second time.
TEST(Registration, NameGoesOutAsRegistered) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    // The ampersand is already written as an entity. Escaping it once more would send
    // "R&amp;amp;D", which the three exact comparisons below would catch.
    ASSERT_EQ(cp_RegisterAttrGroup("R&amp;D", 1, core_test::H_EPOCH), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    EXPECT_EQ(s.line(),
              "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"R&amp;D\" "
              "ver=\"1\"/></attrGroupList></cpciRegister>");
    const char* values[] = {"1"};
    EXPECT_EQ(cp_SendEventData(values, 1, core_test::H_EPOCH), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent><attrGroup name=\"R&amp;D\"><in><al><a v=\"1\"/></al></in></attrGroup>"
              "</pureEvent>");
    EXPECT_EQ(cp_SendEventError(2, core_test::H_EPOCH), CP_OK);
    EXPECT_EQ(s.line(),
              "<pureEvent><attrGroup name=\"R&amp;D\"><error rc=\"2\"/></attrGroup></pureEvent>");
}

// A null name gives the same code as a wrong state although the connection is open, so
// CP_ERR_STATE alone does not tell a caller that the state was the cause. Nothing is added to the
// table.
TEST(Registration, NullNameIsRefused) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    EXPECT_EQ(cp_RegisterAttrGroup(nullptr, 1, core_test::H_EPOCH), CP_ERR_STATE);
    EXPECT_EQ(agHash->getCount(), 0);
}

TEST(Registration, RecordAllocationFailureIsStateError) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    TraceCapture trace("error");
    int rc;
    {
        // FailScope(0) lets no allocation succeed first. The inner block ends it right after the
        // call, because the checks and the trace reading below need memory themselves.
        failalloc::FailScope fail(0);
        rc = cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH);
    }
    EXPECT_EQ(rc, CP_ERR_STATE);
    EXPECT_EQ(trace.count("malloc failed for creating AGPTR."), 1);
    EXPECT_EQ(agHash->getCount(), 0);
    // The same call succeeds once memory is back, so the failure left neither a half-made record
    // nor a changed state behind.
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_OK);
}

// Each group takes a thread-specific key and a process has few of them: when none is left the
// registration says so with its own code and trace, and works again once keys are free.
TEST(Registration, NoKeyLeftIsItsOwnCode) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    std::vector<pthread_key_t> taken;
    for (pthread_key_t k; taken.size() < 100000 && pthread_key_create(&k, nullptr) == 0;)
        taken.push_back(k);
    TraceCapture trace("error");
    int rc = cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH);
    for (pthread_key_t k : taken) pthread_key_delete(k);
    EXPECT_EQ(rc, CP_ERR_NO_KEY);
    EXPECT_EQ(trace.count("No thread-specific key is left for attribute group Epoch (0 groups "
                          "registered): the process's limit of keys is reached."),
              1);
    EXPECT_EQ(agHash->getCount(), 0);
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_OK);
}

TEST(Registration, WriteFailureStillCompletes) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    // The socket is closed underneath the library while state still says open, so the completion
    // passes its state check and fails only at the write.
    clientSocket->closeSocket();
    TraceCapture trace("error");
    EXPECT_EQ(cp_RegistrationComplete(), CP_ERR_WRITE);
    // The state moves on despite the write error. A caller cannot repeat the completion on this
    // connection, since a second one is refused with CP_ERR_STATE; it has to open again.
    EXPECT_EQ(state, REG_COMPLETE_STATE);
    EXPECT_EQ(trace.count("socket write error:"), 1);
}

// The open returns CP_ERR_NO_MEMORY when its tables or socket object cannot be had. Each
// allocation of the open fails in turn (a fresh session each time), together with every later
// one or alone: the result is CP_ERR_NO_MEMORY, the connection is not open (registering is
// refused) and an open with memory works; or CP_OK with tables that take the registration and
// requests.
TEST(OpenWithoutMemory, EachAllocationFailsInTurn) {
    struct Form {
        const char* name;
        std::vector<std::string> properties;  // none: cp_OpenConnection()
        std::string registration;
    };
    const Form forms[] = {
        {"cp_OpenConnection", {}, PROVIDER_REGISTRATION},
        {"cp_OpenConnectionWithProperties",
         {"CP_MULTITHREADED="},
         "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList><attrGroup name=\"Epoch_All\" "
         "ver=\"1\"/><attrGroup name=\"Epoch\" ver=\"1\"/><attrGroup name=\"Packet_References\" "
         "ver=\"1\"/></attrGroupList></cpciRegister>"},
    };
    // Registers the provider program's groups and answers a data request: the registration
    // line and the answer, or empty text for what failed.
    auto registerAndAnswer = [](Session& s) {
        if (cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH) != CP_OK ||
            cp_RegisterAttrGroup("Epoch_All", 1, core_test::H_EPOCH_ALL) != CP_OK ||
            cp_RegisterAttrGroup("Packet_References", 1, core_test::H_PACKET_REFERENCES) != CP_OK ||
            cp_RegistrationComplete() != CP_OK) {
            return std::string();
        }
        std::string lines = s.line() + "\n";
        s.agent.send("<dataRequest id=\"17\"><attrGroup name=\"Epoch\"/></dataRequest>\n");
        cpRequest* r = nullptr;
        int rc = cp_WaitForRequestTimeout(&r, 10000);  // a dropped request must not hang the test
        // The type is read only after the wait succeeded, as r may still be null otherwise. No
        // attribute values are set before cp_SendData, which is why the expected answer holds an
        // empty attrGroup element.
        if (rc == CP_OK && r->type == CP_COLLECTDATA && cp_SendData("17") == CP_OK) {
            lines += s.line();
        }
        cp_FreeRequest(r);
        return lines;
    };
    const std::string answer =
        "<dataResponse id=\"17\"><attrGroup name=\"Epoch\"></attrGroup></dataResponse>";
    for (const Form& f : forms) {
        for (bool onlyOne : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (onlyOne ? ", one allocation fails" : ""));
            int failures = 0;
            // okCount is the number of allocations that succeed before the failing one. If an open
            // needs 5, the rounds 0 to 4 each fail a different one and round 5 fails none, which
            // ends the loop; 100 is only an upper bound.
            for (int okCount = 0; okCount < 100; ++okCount) {
                SCOPED_TRACE("allocations before the failure: " + std::to_string(okCount));
                Session s;
                // The port and the property list are prepared before failures are armed, because
                // the strings and vectors of the test allocate too and would shift the count. The
                // pointers in list point into properties, which must stay alive and unchanged
                // until the open returns.
                cp_setPort(s.agent.port());
                std::vector<std::string> properties = f.properties;
                std::vector<char*> list;
                for (auto& p : properties) list.push_back(p.data());
                // failOnce fails one allocation and lets later ones through, which tests cleanup
                // code that could allocate again; failAfter keeps failing from that point on.
                onlyOne ? failalloc::failOnce(okCount) : failalloc::failAfter(okCount);
                int rc = list.empty()
                             ? cp_OpenConnection()
                             : cp_OpenConnectionWithProperties(list.data(), (int)list.size());
                // More attempts than okCount means that the failing allocation was really reached.
                // With okCount 3, a fourth attempt is the one that failed; 3 attempts or fewer
                // mean that the open had all it needed.
                bool failedOne = failalloc::attempts() > okCount;
                failalloc::disarm();
                if (rc == CP_ERR_NO_MEMORY) {
                    ++failures;
                    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_ERR_STATE);
                    // The retry runs in the same session, on top of whatever the failed open left,
                    // so leftovers that disturb a later open show up here.
                    ASSERT_EQ(s.open(f.properties), CP_OK);
                } else {
                    ASSERT_EQ(rc, CP_OK);
                    ASSERT_TRUE(s.agent.waitForConnection());
                }
                // Both outcomes end in the same check. An open that reports CP_OK in spite of a
                // failed allocation must therefore have tables that really work, not just a good
                // return code.
                EXPECT_EQ(registerAndAnswer(s), f.registration + "\n" + answer);
                if (!failedOne) break;  // the open needs fewer allocations: each has failed
            }
            EXPECT_GE(failures, 2);  // the tables, the socket object
        }
    }
}

// States and codes -----------------------------------------------------------------------------

TEST(States, RegisterBeforeOpen) {
    Session s;
    TraceCapture trace("error");
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_ERR_STATE);
    // The numbers in the message are the values of state: 1 is open, 2 is registration complete,
    // and 3 is what a session that has not opened yet holds.
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 1 (OPEN_SOCKET_STATE), got 3."), 1);
}

TEST(States, CompleteTwiceSendsOnce) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    TraceCapture trace("error");
    EXPECT_EQ(cp_RegistrationComplete(), CP_ERR_STATE);
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 1 (OPEN_SOCKET_STATE), got 2."), 1);
    EXPECT_EQ(cp_RegisterAttrGroup("Late", 1, core_test::H_EPOCH), CP_ERR_STATE);
    ASSERT_TRUE(s.agent.waitForLines(1));
    // This wait is expected to run out: a second registration line within 100 ms would mean that
    // the refused call had still written to the socket.
    EXPECT_FALSE(s.agent.waitForLines(2, std::chrono::milliseconds(100)));
}

TEST(States, EveryAnsweringOperationNeedsRegistrationComplete) {
    Session s;
    ASSERT_EQ(s.open(), CP_OK);
    TraceCapture trace("error");
    const char* values[] = {"v"};
    cpRequest* req = nullptr;
    // Even when refused, the wait hands back a request, of type CP_SHUTDOWN and without an ID. A
    // caller's loop that looks only at the type therefore ends, and the request has to be freed as
    // usual.
    EXPECT_EQ(cp_WaitForRequest(&req), CP_ERR_STATE);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, CP_SHUTDOWN);
    EXPECT_EQ(req->requestID, nullptr);
    cp_FreeRequest(req);
    EXPECT_EQ(cp_SetAttributeValues(values, 1, "1"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendData("1"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendError(3, "1"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendRequest("Epoch"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendSubnodeRequest("Epoch"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendEventData(values, 1, core_test::H_EPOCH), CP_ERR_STATE);
    EXPECT_EQ(cp_SendEventError(1, core_test::H_EPOCH), CP_ERR_STATE);
    // Eight operations have been called by now but seven messages are expected, so one of them
    // returns the error without this text. Adding or removing a state trace in any of them changes
    // both counts in this test.
    EXPECT_EQ(trace.count("Called with illegal state.  Expected 2 (REG_COMPLETE_STATE), got 1."),
              7);
    EXPECT_EQ(cp_SendTaskRC(0, "1"), CP_ERR_STATE);
    EXPECT_EQ(cp_SendTaskRCWithOutput(0, "1", nullptr, 0, nullptr, 0), CP_ERR_STATE);
    EXPECT_EQ(trace.count("Called with illegal state."), 7);  // task results trace nothing
    EXPECT_EQ(s.agent.lines().size(), 0u);
}

TEST(States, WaitAfterCloseIsStateError) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    EXPECT_EQ(state, CLOSED_STATE);
    cpRequest* req = nullptr;
    EXPECT_EQ(cp_WaitForRequest(&req), CP_ERR_STATE);
    cp_FreeRequest(req);
}

// Finding the port -------------------------------------------------------------------------------

TEST(Port, NoPortAnywhere) {
    Session s;
    TraceCapture trace("error");
    EXPECT_EQ(cp_OpenConnection(), CP_ERR_NO_PORT);
    EXPECT_EQ(trace.count("CP_PORT not found in the environment"), 1);
    char entry[] = "OTHER=1";
    char* list[] = {entry};
    EXPECT_EQ(cp_OpenConnectionWithProperties(list, 1), CP_ERR_NO_PORT);
    EXPECT_EQ(trace.count("CP_PORT not found in the proerties list"), 1);
    EXPECT_EQ(state, CLOSED_STATE);
    // The value -1 means that no port is known yet. A failed search leaves it so, and the next
    // open searches again.
    EXPECT_EQ(port, -1);
}

// A value read as atoi reads it whose result is no port from 1 to 65535 is refused: nothing is
// connected, and the trace names the value. Before this check 106725 wrapped around to port
// 41189; a run of digits past the range of int is out of range too, never wrapped.
TEST(Port, ValueThatIsNoPortNumber) {
    // Text without digits reads as 0 and so falls to the same range check as "0". The other values
    // would wrap on 16 bits: 65536 to 0, and -7000 to 58536, which would look like a usable port.
    const char* const bad[] = {"106725", "65536", "0", "-1", "-7000",
                               "",       "x",     " ", "+",  "99999999999999999999",
                               "+0",     " -80 "};
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        Session s;
        TraceCapture trace("error");
        s.env.set("CP_PORT", value);
        EXPECT_EQ(cp_OpenConnection(), CP_ERR_NO_PORT);
        EXPECT_EQ(trace.count(std::string("CP_PORT \"") + value + "\" is not a port number"), 1);
        // The environment is searched before the property list, so CP_PORT has to go before the
        // list entry can be the value that is judged.
        s.env.unset("CP_PORT");
        std::string entry = std::string("CP_PORT=") + value;
        char* list[] = {entry.data()};
        EXPECT_EQ(cp_OpenConnectionWithProperties(list, 1), CP_ERR_NO_PORT);
        EXPECT_EQ(trace.count(std::string("CP_PORT= entry \"") + value + "\" is not a port"), 1);
        EXPECT_EQ(port, -1);
        EXPECT_EQ(state, CLOSED_STATE);
        EXPECT_EQ(s.agent.connectionCount(), 0);
    }
}

// The port is read as atoi reads it: leading white space, a sign and whatever follows the
// digits are taken, in the environment and in the property list alike.
TEST(Port, ValueIsReadAsAtoiReadsIt) {
    // These are printf formats filled with the agent's port. With port 7000, "000%d" gives
    // "0007000", which is read as decimal 7000 and not as octal.
    const char* const forms[] = {"%d", " %d", "+%d", "%d ", "\t\n%d", "000%d", "%dx", " +%d tail"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        for (bool fromEnvironment : {true, false}) {
            SCOPED_TRACE(fromEnvironment ? "environment" : "property list");
            Session s;
            TraceCapture trace("error");
            char value[64];
            snprintf(value, sizeof value, form, s.agent.port());
            std::string entry = std::string("CP_PORT=") + value;
            char* list[] = {entry.data()};
            int rc;
            if (fromEnvironment) {
                s.env.set("CP_PORT", value);
                rc = cp_OpenConnection();
            } else {
                rc = cp_OpenConnectionWithProperties(list, 1);
            }
            EXPECT_EQ(rc, CP_OK);
            EXPECT_EQ(port, s.agent.port());
            EXPECT_TRUE(s.agent.waitForConnection());
            EXPECT_EQ(trace.count("is not a port number"), 0);
            s.env.unset("CP_PORT");
        }
    }
}

// The edges of the range and leading zeros are accepted (as the port they name).
TEST(Port, EdgesOfTheRangeAreAccepted) {
    Session s;
    std::string padded = "000" + std::to_string(s.agent.port());
    s.env.set("CP_PORT", padded.c_str());
    EXPECT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_EQ(port, s.agent.port());
    EXPECT_TRUE(s.agent.waitForConnection());
    // 65535 and 1 are ports: the open goes on to connect (whether anything listens there is
    // not this test's business).
    for (const char* edge : {"65535", "1"}) {
        SCOPED_TRACE(edge);
        // The open before this left its own port in the library. The reset clears it, so that
        // CP_PORT is read again for each edge.
        core_test::resetLibrary();
        s.env.set("CP_PORT", edge);
        // Either CP_OK or a connect error is accepted here; only the refusal of the number itself
        // would be wrong.
        EXPECT_NE(cp_OpenConnection(), CP_ERR_NO_PORT);
        EXPECT_EQ(port, atoi(edge));
    }
}

TEST(Port, EnvironmentBeatsPropertyList) {
    Session s;
    s.env.set("CP_PORT", std::to_string(s.agent.port()));
    char entry[] = "CP_PORT=1";
    // The list may hold null entries. Port 1 in the second entry is a decoy: using it instead of
    // the environment would show in the port check below.
    char* list[] = {nullptr, entry};
    EXPECT_EQ(cp_OpenConnectionWithProperties(list, 2), CP_OK);
    EXPECT_EQ(port, s.agent.port());
    EXPECT_TRUE(s.agent.waitForConnection());
}

TEST(Port, PropertyListGivesPort) {
    Session s;
    std::string entry = "CP_PORT=" + std::to_string(s.agent.port());
    char* list[] = {entry.data()};
    EXPECT_EQ(cp_OpenConnectionWithProperties(list, 1), CP_OK);
    EXPECT_FALSE(multiThreaded);
    EXPECT_TRUE(s.agent.waitForConnection());
}

TEST(Port, SetPortBeatsEnvironmentAndIsKept) {
    Session s;
    // Port 1 is a decoy again. The second open, after a close, must still reach the agent, so the
    // close may not reset a port that was set by cp_setPort.
    s.env.set("CP_PORT", "1");
    cp_setPort(s.agent.port());
    EXPECT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    EXPECT_EQ(port, s.agent.port());  // kept across the close
    EXPECT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_TRUE(s.agent.waitForConnections(2));
}

// Like every other connection operation, cp_setPort traces its entry and exit at flow level
// and nothing below it.
TEST(Port, SetPortTracesEntryAndExitAtFlowLevel) {
    Session s;
    for (const char* levels : {"flow", "error,state,detail"}) {
        SCOPED_TRACE(levels);
        TraceCapture trace(levels);
        cp_setPort(7000);
        int expected = std::string(levels) == "flow" ? 1 : 0;
        EXPECT_EQ(trace.count("cp_setPort: -> entry\n"), expected);
        EXPECT_EQ(trace.count("cp_setPort: <- exit\n"), expected);
        // The bare name is counted as well, so a further trace line from this function at either
        // set of levels fails the test: 2 lines are expected with flow, 0 with the others.
        EXPECT_EQ(trace.count("cp_setPort"), 2 * expected);
    }
    EXPECT_EQ(port, 7000);
}

// A port given to cp_setPort outside 1..65535 is refused at the open, whatever CP_PORT says,
// instead of wrapping around onto the 16 bits of the listening port.
TEST(Port, SetPortOutsideTheRangeIsNoPort) {
    Session s;
    // The values built from p come back to p when cut to 16 bits. With p = 40000, 105536, -25536
    // and 171072 all become 40000, so a wrapped value would reach the listening agent and raise
    // its connection count. All the values fit an int, so the cast below changes none of them.
    const int p = s.agent.port();
    const long long bad[] = {
        65536LL + p, (long long)p - 65536, 0, -1, 65536, 131072 + p, -65535, INT_MIN, INT_MAX};
    for (long long value : bad) {
        SCOPED_TRACE(value);
        core_test::resetLibrary();
        s.env.set("CP_PORT", std::to_string(p));  // must not be used instead
        TraceCapture trace("error");
        cp_setPort((int)value);
        EXPECT_EQ(cp_OpenConnection(), CP_ERR_NO_PORT);
        std::string entry = "CP_PORT=" + std::to_string(p);
        char* list[] = {entry.data()};
        // The refused port is still in force for the second open, which therefore ignores the good
        // port in the list too. That makes two messages for each value.
        EXPECT_EQ(cp_OpenConnectionWithProperties(list, 1), CP_ERR_NO_PORT);
        EXPECT_EQ(trace.count("Port " + std::to_string((int)value) +
                              " given to cp_setPort is not a port number from 1 to 65535"),
                  2);
        EXPECT_EQ(state, CLOSED_STATE);
    }
    EXPECT_EQ(s.agent.connectionCount(), 0);
    // A port in the range given afterwards connects.
    cp_setPort(p);
    EXPECT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_TRUE(s.agent.waitForConnection());
}

TEST(Port, NothingListeningIsConnectError) {
    Session s;
    cpci_test::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    cp_setPort(refusing.port());
    // A valid port that nobody answers gives CP_ERR_CONNECT, which tells it apart from the
    // CP_ERR_NO_PORT of a missing or refused number. The state stays closed, so registering is
    // refused.
    EXPECT_EQ(cp_OpenConnection(), CP_ERR_CONNECT);
    EXPECT_EQ(state, CLOSED_STATE);
    EXPECT_EQ(cp_RegisterAttrGroup("Epoch", 1, core_test::H_EPOCH), CP_ERR_STATE);
    // A later open releases what the failed one left and connects.
    cpci_test::TestAgent agent;
    cp_setPort(agent.port());
    EXPECT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_EQ(state, OPEN_SOCKET_STATE);
}

TEST(Port, MultithreadedNeedsThePropertyList) {
    Session s;
    // The environment variable has no effect here, unlike CP_PORT, which is read from both places.
    s.env.set("CP_MULTITHREADED", "1");
    ASSERT_EQ(s.open(), CP_OK);
    s.env.unset("CP_MULTITHREADED");
    EXPECT_FALSE(multiThreaded);
    ASSERT_EQ(s.open({"CP_MULTITHREADED="}), CP_OK);
    EXPECT_TRUE(multiThreaded);
    ASSERT_EQ(s.open(), CP_OK);
    EXPECT_TRUE(multiThreaded);  // once set it stays set
}

// Size of response buffers -----------------------------------------------------------------------

TEST(InitialSize, AgentEnvironmentSetsItWithAFloorOf256) {
    struct Case {
        const char* setting;
        int expected;
    };
    // "100" and "0" are raised to 256, and "x" reads as 0 and is raised too. 1000 is above the
    // floor and taken as it is, and 4096 is the default when nothing is set.
    const Case cases[] = {{"100", 256}, {"0", 256}, {"1000", 1000}, {nullptr, 4096}, {"x", 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        Session s;
        if (c.setting) s.env.set("CDP_CPCI_INITIAL_SIZE", c.setting);
        ASSERT_EQ(s.open(), CP_OK);
        EXPECT_EQ(initial_string_size, c.expected);
    }
}

TEST(InitialSize, AlsoAfterAFailedConnect) {
    Session s;
    cpci_test::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    cp_setPort(refusing.port());
    s.env.set("CDP_CPCI_INITIAL_SIZE", "10");
    EXPECT_EQ(cp_OpenConnection(), CP_ERR_CONNECT);
    // The result is 256 and not the default 4096, so the setting was read although the connect
    // failed.
    EXPECT_EQ(initial_string_size, 256);
}

// Reopening and closing
// ----------------------------------------------------------------------------

TEST(Reopen, SecondOpenClosesTheFirstAndForgetsEverything) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    cpRequest* req = s.request({"<dataRequest id=\"7\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, CP_COLLECTDATA);
    cp_FreeRequest(req);
    // Freeing the request does not settle it: the entry for ID 7 stays outstanding until it is
    // answered or, as here, the connection is replaced.
    EXPECT_EQ(core_test::outstandingCount(), 1);
    // No close comes before this open. The port kept from the first one leads to the same agent,
    // which then counts two connections.
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    EXPECT_TRUE(s.agent.waitForConnections(2));
    EXPECT_EQ(s.agent.connectionCount(), 2);
    EXPECT_EQ(state, OPEN_SOCKET_STATE);
    EXPECT_EQ(agHash->getCount(), 0);
    EXPECT_EQ(core_test::outstandingCount(), 0);
    EXPECT_EQ(getAttrGroup(core_test::H_EPOCH), nullptr);
}

TEST(Reopen, LockIsUsableAfterTheCloseDestroysIt) {
    Session s;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(s.openRegistered());
        cpRequest* req =
            s.request({"<dataRequest id=\"r\"><attrGroup name=\"Epoch\"/></dataRequest>"});
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->type, CP_COLLECTDATA);
        // Any answer, an error included, takes the ID out of the outstanding table. That table is
        // guarded by the lock under test, so each round uses the lock after the previous close
        // destroyed it.
        EXPECT_EQ(cp_SendError(1, "r"), CP_OK);
        EXPECT_FALSE(core_test::isOutstanding("r"));
        cp_FreeRequest(req);
        EXPECT_EQ(cp_CloseConnection(), CP_OK);
        // The lock must be free and usable after the close.
        OSL1_GetLock(&outstandingReqHashLock);
        OSL1_ReleaseLock(&outstandingReqHashLock);
    }
}

TEST(Close, TwiceInARowAndPeerSeesIt) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    EXPECT_TRUE(s.agent.waitForPeerClose());
    // The first close leaves the socket and both tables null, and closing again from there is
    // allowed and still returns CP_OK.
    EXPECT_EQ(cp_CloseConnection(), CP_OK);
    EXPECT_EQ(clientSocket, nullptr);
    EXPECT_EQ(agHash, nullptr);
    EXPECT_EQ(outstandingRequests, nullptr);
}

TEST(GetAttrGroup, ComparesHandlesByIdentity) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    EXPECT_STREQ(getAttrGroup(core_test::H_EPOCH), "Epoch");
    EXPECT_STREQ(getAttrGroup(core_test::H_PACKET_REFERENCES), "Packet_References");
    // The copy has the same text at another address and finds nothing, so a caller must pass the
    // very pointer it registered and keep it valid for as long as the group is used.
    std::string copy = core_test::H_EPOCH;
    EXPECT_EQ(getAttrGroup(copy.c_str()), nullptr);
    EXPECT_EQ(getAttrGroup(nullptr), nullptr);
}

}  // namespace
