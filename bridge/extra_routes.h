/*
 * extra_routes.h: the routes beyond the standard ones, on a Router over a Backend:
 *
 *   GET  /                 the landing page (landing_page.h): name, version, providers,
 *                          collections, links
 *   GET  /api/v1/events    the event stream: one JSON object per line as events arrive
 *                          (api_json.h eventJson), "{}" lines as a heartbeat on a quiet stream;
 *                          ?provider=NAME and &group=G select (configured names only, else 404);
 *                          a client that does not read is dropped (event_hub.h); 503 when the
 *                          client limit is reached
 *   GET  /probe            ?provider=NAME[&group=G]: that provider's collections alone, as
 *                          /metrics renders them, with the scrape's own deadline; 400 without a
 *                          provider, 404 for a provider or group not configured (nothing is
 *                          collected then)
 *   POST /-/reload         Backend::reload() on a thread of its own: 200 with its message, or
 *                          500 with its error; 403 unless basic auth is configured (and so was
 *                          passed) or the client is on loopback; 503 while reloads queue up
 */
#ifndef CPCI_BRIDGE_EXTRA_ROUTES_H_
#define CPCI_BRIDGE_EXTRA_ROUTES_H_

#include <functional>
#include <string>

#include "http_server.h"
#include "model.h"

namespace bridge {

class EventHub;

// What the routes need from the server.
struct RouteServices {
    EventHub* events = nullptr;
    // Runs `job` on a thread that may block; false when it cannot be queued now.
    std::function<bool(std::function<void()>)> runAside;
    // Whether basic auth is configured now (the web configuration may change).
    std::function<bool()> authEnabled;
};

// Whether `peer` (a textual address) is a loopback address: 127.0.0.0/8, ::1 or either
// mapped into IPv6.
bool isLoopbackAddress(const std::string& peer);

void addExtraRoutes(Router* router, Backend* backend, const ServerOptions& options,
                    const RouteServices& services);

}  // namespace bridge

#endif  // CPCI_BRIDGE_EXTRA_ROUTES_H_
