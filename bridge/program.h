/*
 * program.h: what cpci-bridge's main needs of the serving side, in one place: checking the web
 * configuration and the listen addresses, and starting and stopping the HTTP server over the
 * collector. The exit statuses of the program.
 */
#ifndef CPCI_BRIDGE_PROGRAM_H_
#define CPCI_BRIDGE_PROGRAM_H_

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "model.h"

namespace bridge {

constexpr int kExitFailed = 1;  // --once: a collection failed
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitConfig = 3;  // the configuration does not load
constexpr int kExitWeb = 4;     // the web configuration does not load, or a listen address fails

// The running HTTP server; destroying it stops it (no request is served after).
class WebSide {
  public:
    virtual ~WebSide() = default;
    // The server's own series (event stream, web configuration reloads), each name starting
    // with `prefix`. Cannot fail; may be called from any thread.
    virtual std::vector<Family> series(const std::string& prefix) const = 0;
};

// Checks the listen addresses and the web configuration file (none when empty) without
// starting anything. False with the reason.
bool checkWebSide(const std::vector<std::string>& listen, const std::string& webConfig,
                  std::string* error);

// Starts serving `backend` on every address; *bound (may be null) gets the addresses with the
// ports actually bound. False with the reason; nothing runs then.
bool startWebSide(const std::vector<std::string>& listen, const std::string& webConfig,
                  Backend* backend, const Settings& settings, std::unique_ptr<WebSide>* out,
                  std::string* error, std::vector<std::string>* bound);

}  // namespace bridge

#endif  // CPCI_BRIDGE_PROGRAM_H_
