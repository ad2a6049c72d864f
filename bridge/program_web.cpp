// cpci-bridge's glue to the serving side: the listen addresses, the web configuration and the
// HTTP server.
#include <cstdio>
#include <cstdlib>

#include "http_server.h"
#include "program.h"
#include "web_config.h"

namespace bridge {
namespace {

// HOST:PORT with a numeric port from 0 to 65535 (0: any free one); HOST may be empty (every
// address), a name, an IPv4 address or an IPv6 address in brackets.
bool validListen(const std::string& a, std::string* why) {
    // The last colon separates the port, so the colons inside an IPv6 host do no harm:
    // "[::1]:9100" splits into "[::1]" and "9100".
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) {
        *why = "listen address \"" + a + "\" has no port (HOST:PORT)";
        return false;
    }
    std::string port = a.substr(colon + 1);
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    // The empty test is needed because strtol turns "" into 0 with `end` at the terminator, which
    // would pass as port 0. A number too big for long comes back as the largest long and fails the
    // range test.
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
        *why = "listen address \"" + a + "\": the port must be a number from 0 to 65535";
        return false;
    }
    std::string host = a.substr(0, colon);
    if (!host.empty() && host[0] == '[' && host.back() != ']') {
        *why = "listen address \"" + a + "\": an IPv6 address goes in brackets";
        return false;
    }
    return true;
}

// Ties the server's lifetime to the WebSide handle that startWebSide gives out.
class Served : public WebSide {
  public:
    Served(Backend* backend, ServerOptions options) : server(backend, std::move(options)) {}
    // Also runs when start() has failed and startWebSide drops the object, so stop() has to cope
    // with a server that never started.
    ~Served() override { server.stop(); }
    std::vector<Family> series(const std::string& prefix) const override {
        const WebServer::EventStreamStats ev = server.eventStreamStats();
        // Builds a family with one unlabelled sample. The prefix is joined as it is, so it must
        // bring its own "_" and be valid in a metric name. Counter names are given without
        // "_total", as Family requires.
        auto one = [&](const char* name, const char* help, MetricType type, int64_t v) {
            return Family{prefix + name, help, type, "", {{{}, (double)v}}};
        };
        return {
            one("event_stream_clients", "Clients of the event stream connected now",
                MetricType::Gauge, ev.clients),
            one("event_stream_clients_dropped",
                "Clients of the event stream dropped because they did not read fast enough",
                MetricType::Counter, ev.clientsDropped),
            one("event_stream_events_published", "Events handed to the event stream",
                MetricType::Counter, ev.eventsPublished),
            one("web_config_reloads", "How often the web configuration file was read again",
                MetricType::Counter, server.webConfigReloads()),
            one("web_config_reload_failures",
                "How often reading the web configuration file again failed (the last good one "
                "stays)",
                MetricType::Counter, server.webConfigReloadFailures()),
        };
    }
    // Reached directly by startWebSide, which starts it and asks for its addresses before the
    // object is hidden behind WebSide.
    WebServer server;
};

}  // namespace

// Stops at the first problem and leaves *error alone on success. No address is bound, so a port
// already in use shows up only in startWebSide.
bool checkWebSide(const std::vector<std::string>& listen, const std::string& webConfig,
                  std::string* error) {
    for (const std::string& a : listen)
        if (!validListen(a, error)) return false;
    if (!webConfig.empty()) {
        // The result is the reason for refusal; an empty string means the file is accepted.
        std::string why = checkWebConfigFile(webConfig);
        if (!why.empty()) {
            *error = why;
            return false;
        }
    }
    return true;
}

// Loads the web configuration before the server exists and sets *out only once the server has
// started, so a failure leaves *out and *bound as they were. `backend` is passed on as a plain
// pointer and must outlive the server.
bool startWebSide(const std::vector<std::string>& listen, const std::string& webConfig,
                  Backend* backend, const Settings& settings, std::unique_ptr<WebSide>* out,
                  std::string* error, std::vector<std::string>* bound) {
    ServerOptions options;
    options.listenAddresses = listen;
    if (!webConfig.empty() && !loadWebConfig(webConfig, &options.web, error)) return false;
    // Watched, so that changed users or certificates apply without a restart.
    options.webConfigFile = webConfig;
    options.naming.ns = settings.ns;
    // Dividing by 1000.0 keeps fractions of a second: 500 ms becomes 0.5.
    options.scrapeTimeoutOffsetSeconds = settings.scrapeTimeoutOffsetMs / 1000.0;
    options.defaultScrapeTimeoutSeconds = settings.defaultScrapeTimeoutMs / 1000.0;
    options.log = [](const std::string& line) {
        fprintf(stderr, "cpci-bridge: %s\n", line.c_str());
    };
    auto served = std::make_unique<Served>(backend, std::move(options));
    if (!served->server.start(error)) return false;
    // Asked after start(), when a requested port 0 has become a real one, and before `served` is
    // moved from and left null.
    if (bound != nullptr) *bound = served->server.boundAddresses();
    *out = std::move(served);
    return true;
}

}  // namespace bridge
