// An open client-library connection to a scripted test agent, with the provider's three groups
// registered, for tests that call the provider's pieces in-process.
#ifndef GM_TEST_SESSION_H_
#define GM_TEST_SESSION_H_

#include <string>

#include "cpci.h"
#include "gm_cycle.h"
#include "gm_test_support.h"
#include "pxv_runtime.h"
#include "support/TestAgent.h"
#include "support/TraceCapture.h"

namespace gm_test {

class LibrarySession {
  public:
    LibrarySession() = default;
    ~LibrarySession() {
        cp_FreeRequest(request_);
        cp_CloseConnection();
    }
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    // Connects, registers the groups as the program does, and takes the registration line.
    bool open() {
        if (!agent.listening()) return false;
        cp_setPort(agent.port());
        if (cp_OpenConnection() != CP_OK) return false;
        cp_RegisterAttrGroup("Epoch", 1, gm_handle_epoch);
        cp_RegisterAttrGroup("Epoch_All", 1, gm_handle_epoch_all);
        cp_RegisterAttrGroup("Packet_References", 1, gm_handle_pkt_refs);
        if (cp_RegistrationComplete() != CP_OK) return false;
        return agent.nextLine().has_value();
    }

    // Sends `message` and returns the request the library makes of it (owned by the session).
    const cpRequest* receive(const std::string& message) {
        cp_FreeRequest(request_);
        request_ = nullptr;
        if (!agent.send(message)) return nullptr;
        if (cp_WaitForRequest(&request_) != CP_OK) return nullptr;
        return request_;
    }

    // Makes `id` an outstanding collection request of `group`.
    const cpRequest* collect(const std::string& id, const std::string& group) {
        const cpRequest* r = receive(dataRequest(id, group));
        return r != nullptr && r->type == CP_COLLECTDATA ? r : nullptr;
    }

    // The next line the agent received, or "<nothing>".
    std::string answer() { return agent.nextLine().value_or("<nothing>"); }

    cpci_test::TestAgent agent;

  private:
    cpRequest* request_ = nullptr;
};

// The process's trace output in a file of its own while it lives (see support/TraceCapture.h).
using TraceCapture = cpci_test::TraceCapture;

}  // namespace gm_test

#endif  // GM_TEST_SESSION_H_
