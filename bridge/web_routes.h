/*
 * web_routes.h: the bridge's standard routes (/metrics, /api/v1/providers,
 * /api/v1/tables/{provider}/{group}, /-/healthy, /-/ready) on a Router, over a Backend.
 *
 * A table request names a provider and group; unless Backend::knows() both, it is a 404 that
 * reaches no provider. A scrape's deadline comes from X-Prometheus-Scrape-Timeout-Seconds
 * (scrapeDeadlineMs); the snapshot the backend hands back is rendered on the server's thread.
 */
#ifndef CPCI_BRIDGE_WEB_ROUTES_H_
#define CPCI_BRIDGE_WEB_ROUTES_H_

#include "http_server.h"
#include "model.h"

namespace bridge {

// Adds the standard routes. `backend` and `options` must outlive the router.
void addStandardRoutes(Router* router, Backend* backend, const ServerOptions& options);

}  // namespace bridge

#endif  // CPCI_BRIDGE_WEB_ROUTES_H_
