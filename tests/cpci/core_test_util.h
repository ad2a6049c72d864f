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
#include "support/TestAgent.h"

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

// Routes the library's trace into a file for the life of the object; text() reads it.
class TraceCapture {
  public:
    explicit TraceCapture(const char* levels = "error,state,detail") {
        char name[] = "/tmp/cpci-core-trace-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
        setenv("PXV_TRACE_FILE", path_.c_str(), 1);
        setenv("PXV_TRACE", levels, 1);
        PXV_TraceReconfigure();
    }
    ~TraceCapture() {
        unsetenv("PXV_TRACE_FILE");
        setenv("PXV_TRACE", "none", 1);
        PXV_TraceReconfigure();
        unlink(path_.c_str());
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // How many times `needle` occurs in the trace.
    int count(const std::string& needle) const {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos;
             at = all.find(needle, at + needle.size())) {
            ++n;
        }
        return n;
    }

  private:
    std::string path_;
};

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
    unsetenv("CP_PORT");
    unsetenv("CDP_CPCI_INITIAL_SIZE");
    unsetenv("CP_MAX_MESSAGE_SIZE");
    setenv("PXV_SLEEP_UNIT_MS", "1", 1);
}

// One test's provider connection to its own agent. The library globals are process-wide, so
// every test builds one of these and the destructor closes the connection.
class Session {
  public:
    // A receive buffer size above 0 is given to the agent (see TestAgent).
    explicit Session(int receiveBufferBytes = 0) : agent(receiveBufferBytes) { resetLibrary(); }
    ~Session() { resetLibrary(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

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
