/*
 * Adds the landing page, the event stream, the single-provider probe and the reload route to a
 * Router, each as a lambda over the same Backend. A handler checks its query or caller first and
 * answers refusals at once; what remains is answered on the spot, handed over as a stream, or left
 * to a callback that keeps a copy of Reply and may answer later from another thread. The handlers
 * keep no changing state of their own, just the pointers and functions given to addExtraRoutes.
 */
#include "extra_routes.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "api_json.h"
#include "event_hub.h"
#include "exposition.h"
#include "landing_page.h"
#include "process_group.h"

namespace bridge {
namespace {

Response answer(int status, const char* type, std::string body) {
    Response r;
    r.status = status;
    r.contentType = type;
    r.body = std::move(body);
    return r;
}

std::string queryValue(const Request& req, const char* name) {
    const auto found = req.query.find(name);
    return found == req.query.end() ? std::string() : found->second;
}

// A 404 answer when `provider` (and `group`) are not configured, else nothing.
bool refuseUnknown(Backend* backend, const std::string& provider, const std::string& group,
                   const Reply& reply) {
    // The provider is asked for first with an empty group, so that a wrong provider and a wrong
    // group get different messages. Returning true means the reply is already given and the caller
    // must just return.
    if (!backend->knows(provider, "")) {
        reply(answer(404, kJsonContentType, errorJson("no provider " + provider)));
        return true;
    }
    if (!group.empty() && !backend->knows(provider, group)) {
        reply(answer(404, kJsonContentType,
                     errorJson("provider " + provider + " has no group " + group + " configured")));
        return true;
    }
    return false;
}

double nowUnix() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool isLoopbackAddress(const std::string& peer) {
    in_addr v4{};
    if (inet_pton(AF_INET, peer.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void addExtraRoutes(Router* router, Backend* backend, const ServerOptions& options,
                    const RouteServices& services) {
    // The handlers keep backend, the hub and the address of options, not copies, so all three must
    // outlive the router.
    const ServerOptions* opt = &options;
    router->add("GET", "/", [backend](const Request&, Reply reply) {
        LandingPage page;
        page.name = backend->name();
        page.version = backend->version();
        page.providers = backend->providers();
        page.collections = backend->collections();
        page.nowUnix = nowUnix();
        reply(answer(200, kHtmlContentType, renderLandingPage(page)));
    });

    EventHub* hub = services.events;
    router->add("GET", "/api/v1/events", [backend, hub](const Request& req, Reply reply) {
        EventFilter filter{queryValue(req, "provider"), queryValue(req, "group")};
        if (filter.provider.empty() && !filter.group.empty()) {
            reply(answer(400, kJsonContentType, errorJson("group needs a provider")));
            return;
        }
        if (!filter.provider.empty() &&
            refuseUnknown(backend, filter.provider, filter.group, reply)) {
            return;
        }
        // Joining comes after all the checks, so a request refused above never becomes a client of
        // the hub.
        std::shared_ptr<EventHub::Client> client = hub->join(filter);
        if (!client) {
            reply(answer(503, kJsonContentType, errorJson("too many event stream clients")));
            return;
        }
        Response r;
        r.contentType = "application/x-ndjson";
        r.headers.emplace_back("Cache-Control", "no-store");
        r.stream = std::move(client);
        reply(std::move(r));
    });

    router->add("GET", "/probe", [backend, opt](const Request& req, Reply reply) {
        const std::string provider = queryValue(req, "provider");
        const std::string group = queryValue(req, "group");
        if (provider.empty()) {
            reply(answer(400, "text/plain; charset=utf-8", "provider is missing\n"));
            return;
        }
        if (refuseUnknown(backend, provider, group, reply)) return;
        const Format format =
            opt->openMetrics ? negotiateFormat(req.header("accept")) : Format::Text;
        // The deadline is on the monotonic clock, unlike the landing page's wall-clock nowUnix, so
        // setting the system time does not shift it.
        const int64_t deadline = scrapeDeadlineMs(req.header("x-prometheus-scrape-timeout-seconds"),
                                                  procutil::monotonicMs(), *opt);
        backend->scrape(Selection{provider, group}, deadline,
                        [reply, format, opt](std::shared_ptr<const Snapshot> snapshot) {
                            // Hands over the rendering rather than its result: the server runs it
                            // on the connection's polling thread, so the scrape callback returns
                            // quickly, and the captured shared_ptr keeps the snapshot alive until
                            // then.
                            reply.defer([snapshot, format, opt] {
                                Response r;
                                r.contentType = contentType(format);
                                if (!snapshot) return r;
                                RenderStats stats;
                                r.body = renderExposition(*snapshot, format, opt->naming, &stats);
                                if (opt->rendered) opt->rendered(*snapshot, stats);
                                return r;
                            });
                        });
    });

    // Copied out because the RouteServices object need not outlive this call.
    const auto authEnabled = services.authEnabled;
    const auto runAside = services.runAside;
    router->add(
        "POST", "/-/reload", [backend, authEnabled, runAside](const Request& req, Reply reply) {
            // With basic auth configured the server has checked the user already.
            if (!(authEnabled && authEnabled()) && !isLoopbackAddress(req.peer)) {
                reply(answer(403, "text/plain; charset=utf-8",
                             "reload is allowed from loopback, or with basic auth\n"));
                return;
            }
            // When queued, the job owns a copy of reply and answers once reload() returns; when
            // not, the job never runs, so the 503 below is the request's one answer.
            const bool queued = runAside([backend, reply] {
                const ReloadResult result = backend->reload();
                reply(answer(result.ok ? 200 : 500, "text/plain; charset=utf-8",
                             result.message + "\n"));
            });
            if (!queued) {
                reply(answer(503, "text/plain; charset=utf-8", "a reload is running already\n"));
            }
        });
}

}  // namespace bridge
