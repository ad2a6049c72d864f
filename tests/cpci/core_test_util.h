// Shared pieces of the connection, intake and response tests: a provider session talking to
// its own scripted agent, and a capture of the library's trace output.
#ifndef CPCI_TESTS_CORE_TEST_UTIL_H_
#define CPCI_TESTS_CORE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CPCI.h"
#include "support/ScopedEnv.h"
#include "support/TestAgent.h"
#include "support/TraceCapture.h"

namespace core_test {

// The provider program's three groups and their handles.
inline const char H_EPOCH_ALL[] = "myh1";
inline const char H_EPOCH[] = "myh2";
inline const char H_PACKET_REFERENCES[] = "myh3";

// The registration line of the provider program's groups (version 1 each, not threaded).
inline const char PROVIDER_REGISTRATION[] =
    "<cpciRegister ver=\"6\"><attrGroupList><attrGroup name=\"Epoch_All\" ver=\"1\"/>"
    "<attrGroup name=\"Epoch\" ver=\"1\"/><attrGroup name=\"Packet_References\" ver=\"1\"/>"
    "</attrGroupList></cpciRegister>";

// The library's trace in a file for the life of the object (see support/TraceCapture.h).
using TraceCapture = cpci_test::TraceCapture;

// Puts the library globals back to their start values, closing any connection.
inline void resetLibrary() {
    cp_CloseConnection();
    port = -1;
    portSetByCaller = false;
    multiThreaded = false;
    initial_string_size = 4096;
    percent_extra_increment = 100;
    cp_clientIndex = 1 << 28;
    cp_requestID = 0;
}

// One test's provider connection to its own agent. The library globals are process-wide, so
// every test builds one of these and the destructor closes the connection. The variables the
// library reads start unset (the sleep unit at 1 ms, so that retries are quick) and are
// changed through `env`, which puts them back as they were when the session goes.
class Session {
  public:
    // A receive buffer size above 0 is given to the agent (see TestAgent).
    explicit Session(int receiveBufferBytes = 0)
        : env({{"CP_PORT", nullptr},
               {"CDP_CPCI_INITIAL_SIZE", nullptr},
               {"CP_MAX_MESSAGE_SIZE", nullptr},
               {"PXV_SLEEP_UNIT_MS", "1"}}),
          agent(receiveBufferBytes) {
        resetLibrary();
    }
    ~Session() { resetLibrary(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    cpci_test::ScopedEnv env;
    cpci_test::TestAgent agent;

    // Opens to the agent (with the given property entries) and waits for it to accept.
    int open(std::vector<std::string> properties = {}) {
        cp_setPort(agent.port());
        int before = agent.connectionCount();
        std::vector<char*> list;
        for (auto& p : properties) list.push_back(p.data());
        int rc =
            cp_OpenConnectionWithProperties(list.empty() ? nullptr : list.data(), (int)list.size());
        if (rc == CP_OK) {
            EXPECT_TRUE(agent.waitForConnections(before + 1));
        }
        return rc;
    }

    // Opens, registers the provider program's groups, completes and takes the registration
    // line off the agent. False when any step failed.
    bool openRegistered(std::vector<std::string> properties = {}) {
        if (open(properties) != CP_OK) return false;
        if (cp_RegisterAttrGroup("Epoch", 1, H_EPOCH) != CP_OK) return false;
        if (cp_RegisterAttrGroup("Epoch_All", 1, H_EPOCH_ALL) != CP_OK) return false;
        if (cp_RegisterAttrGroup("Packet_References", 1, H_PACKET_REFERENCES) != CP_OK) {
            return false;
        }
        if (cp_RegistrationComplete() != CP_OK) return false;
        return agent.nextLine().has_value();
    }

    // Sends the lines (each gets its newline) and waits for the request they lead to. The
    // caller frees the result with cp_FreeRequest.
    cpRequest* request(const std::vector<std::string>& lines, int* rc = nullptr) {
        std::string bytes;
        for (const auto& l : lines) bytes += l + "\n";
        if (!bytes.empty()) {
            EXPECT_TRUE(agent.send(bytes));
        }
        cpRequest* req = nullptr;
        int result = cp_WaitForRequest(&req);
        if (rc != nullptr) *rc = result;
        return req;
    }

    // The next line the provider sent; empty text on timeout.
    std::string line() { return agent.nextLine().value_or(std::string()); }
};

// Whether `id` is in the outstanding-request table.
inline bool isOutstanding(const char* id) {
    OSL1_GetLock(&outstandingReqHashLock);
    bool found = outstandingRequests != nullptr && outstandingRequests->contains(id);
    OSL1_ReleaseLock(&outstandingReqHashLock);
    return found;
}

inline int outstandingCount() {
    OSL1_GetLock(&outstandingReqHashLock);
    int n = outstandingRequests != nullptr ? outstandingRequests->getCount() : 0;
    OSL1_ReleaseLock(&outstandingReqHashLock);
    return n;
}

}  // namespace core_test

#endif  // CPCI_TESTS_CORE_TEST_UTIL_H_
