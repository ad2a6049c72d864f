/*
 * Connects the HTTP paths to the backend. The metrics and table routes work out a deadline, start
 * a scrape and answer from its callback, passing the rendering to reply.defer; the provider list
 * and the two status routes reply directly. The handlers keep plain pointers to the backend and
 * the options, so both must outlive the router's use of them.
 */
#include "web_routes.h"

#include "api_json.h"
#include "exposition.h"
#include "process_group.h"

namespace bridge {
namespace {

Response json(int status, std::string body) {
    Response r;
    r.status = status;
    r.contentType = kJsonContentType;
    r.body = std::move(body);
    return r;
}

// Leaves contentType at the default of Response.
Response text(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace

void addStandardRoutes(Router* router, Backend* backend, const ServerOptions& options) {
    const ServerOptions* opt = &options;
    router->add("GET", "/metrics", [backend, opt](const Request& req, Reply reply) {
        // With openMetrics off the Accept header is not consulted and the answer is in the text
        // format.
        const Format format =
            opt->openMetrics ? negotiateFormat(req.header("accept")) : Format::Text;
        const int64_t deadline = scrapeDeadlineMs(req.header("x-prometheus-scrape-timeout-seconds"),
                                                  procutil::monotonicMs(), *opt);
        backend->scrape(Selection{}, deadline,
                        [reply, format, opt](std::shared_ptr<const Snapshot> snapshot) {
                            // The shared_ptr is captured by value, so the snapshot stays alive
                            // until the deferred function has run.
                            reply.defer([snapshot, format, opt] {
                                Response r;
                                r.contentType = contentType(format);
                                // A null snapshot gives a response with no body set, and the
                                // rendered callback is skipped.
                                if (!snapshot) return r;
                                RenderStats stats;
                                r.body = renderExposition(*snapshot, format, opt->naming, &stats);
                                if (opt->rendered) opt->rendered(*snapshot, stats);
                                return r;
                            });
                        });
    });
    router->add("GET", "/api/v1/providers", [backend](const Request&, Reply reply) {
        reply(json(200, providersJson(backend->providers())));
    });
    router->add("GET", "/api/v1/tables/{provider}/{group}",
                [backend, opt](const Request& req, Reply reply) {
                    const std::string provider = req.params.at("provider");
                    const std::string group = req.params.at("group");
                    // An empty group asks about the provider alone, which lets the 404 say which
                    // of the two names is wrong. Both checks come before the scrape, so an unknown
                    // name does not start one.
                    if (!backend->knows(provider, "")) {
                        reply(json(404, errorJson("no provider " + provider)));
                        return;
                    }
                    if (!backend->knows(provider, group)) {
                        reply(json(404, errorJson("provider " + provider + " has no group " +
                                                  group + " configured")));
                        return;
                    }
                    const int64_t deadline =
                        scrapeDeadlineMs(req.header("x-prometheus-scrape-timeout-seconds"),
                                         procutil::monotonicMs(), *opt);
                    backend->scrape(
                        Selection{provider, group}, deadline,
                        [reply, provider, group](std::shared_ptr<const Snapshot> s) {
                            reply.defer([s, provider, group] {
                                // A null snapshot is answered like an empty one, still with status
                                // 200.
                                return json(200, tableJson(s ? *s : Snapshot(), provider, group));
                            });
                        });
                });
    // Does not ask the backend, unlike the readiness route below.
    router->add("GET", "/-/healthy",
                [](const Request&, Reply reply) { reply(text(200, "Healthy\n")); });
    router->add("GET", "/-/ready", [backend](const Request&, Reply reply) {
        reply(backend->ready() ? text(200, "Ready\n") : text(503, "Not ready\n"));
    });
}

}  // namespace bridge
