/*
 * http_server.h: the bridge's HTTP side on libmicrohttpd: one daemon per listen address, each
 * with its own polling thread (or a pool), answering
 *
 *   GET /metrics                          the exposition; the format by Accept, gzip by
 *                                         Accept-Encoding, the deadline from
 *                                         X-Prometheus-Scrape-Timeout-Seconds less an offset
 *   GET /api/v1/providers                 JSON of Backend::providers()
 *   GET /api/v1/tables/{provider}/{group} JSON rows of that group's collections
 *   GET /-/healthy, GET /-/ready          200, or 503 while Backend::ready() is false
 *
 * and 404 for anything else, also for a provider or group that Backend::knows() does not
 * know (nothing reaches a provider then), 405 for a known path with another method. HEAD is
 * answered wherever GET is. The landing page, /api/v1/events, /probe and POST /-/reload are
 * in too (extra_routes.h); more routes, or other handlers for these, are added to routes()
 * before start().
 *
 * Every request is handled the same way: its head is read (bounded by the per-connection
 * memory limit, and by a time limit for the whole head, so that a client sending one byte at
 * a time is cut off), its connection is suspended, the rate limit, client certificate and
 * basic auth (bcrypt on a worker thread unless cached) are checked, the route's handler runs
 * and replies, now or later from any thread; the connection is resumed then and the answer
 * (gzip-compressed when asked and worth it, with the security headers) is queued. No thread
 * waits while a collection runs. Limits: connections in all, per client address, request head
 * memory, request body size, idle time.
 *
 * Threads: start() and stop() from one thread; handlers run on the polling threads or on
 * whichever thread replies. The Backend must outlive the server.
 */
#ifndef CPCI_BRIDGE_HTTP_SERVER_H_
#define CPCI_BRIDGE_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exposition.h"
#include "families.h"
#include "model.h"
#include "web_config.h"

namespace bridge {

// The bridge's default port, outside the range 9100-9999 that exporters have taken.
inline constexpr int kDefaultPort = 8493;
inline constexpr const char kDefaultListenAddress[] = "127.0.0.1:8493";

struct ServerOptions {
    // "host:port", "[v6]:port" or ":port" (every address); port 0 takes a free one.
    std::vector<std::string> listenAddresses = {kDefaultListenAddress};
    WebConfig web;                     // TLS, basic auth, headers, rate limit (web_config.h)
    NamingOptions naming;              // for the expositions
    unsigned connectionLimit = 512;    // per listen address
    unsigned perAddressLimit = 64;     // connections from one client address
    unsigned idleTimeoutSeconds = 60;  // a connection with nothing to do is closed
    unsigned headTimeoutMs = 10000;    // the whole request head must arrive within this
    std::size_t requestMemoryLimit = 32 * 1024;  // head buffer per connection
    std::size_t maxBodyBytes = 64 * 1024;        // larger bodies: 413
    unsigned threadsPerListener = 1;             // > 1: a pool of polling threads
    double scrapeTimeoutOffsetSeconds = 0.5;     // taken off Prometheus's scrape timeout
    double defaultScrapeTimeoutSeconds = 10;     // when a scrape says none
    double maxScrapeTimeoutSeconds = 300;
    std::size_t gzipMinBytes = 1024;  // smaller bodies are sent as they are
    bool openMetrics = true;          // false: the text format whatever Accept asks
    // Errors and warnings of the server (a listener that stops, a refused TLS setting ...).
    std::function<void(const std::string&)> log;
    // Called after each /metrics rendering with the snapshot and what the writer dropped.
    std::function<void(const Snapshot&, const RenderStats&)> rendered;
    // GET /api/v1/events: bytes queued per client before it is dropped, clients at once.
    std::size_t eventClientBufferBytes = 1 << 20;
    std::size_t maxEventClients = 64;
    int64_t eventHeartbeatMs = 30000;  // "{}" on a stream that was quiet this long
    // The web configuration file, read again (within a second) when it changes; its users,
    // headers and rate limit apply to the next request, its TLS settings to new connections.
    // A file that no longer reads is logged and the last good configuration kept. Empty: not
    // watched (`web` stays as given).
    std::string webConfigFile;
};

// A request as the handlers see it: copied out of the library, so usable on any thread.
struct Request {
    std::string method;                          // "GET", "HEAD", ...
    std::string path;                            // decoded, without the query
    std::map<std::string, std::string> params;   // {name} parts of the route's pattern
    std::map<std::string, std::string> query;    // decoded query arguments (the first of each)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string peer;                            // client address
    std::string user;                            // the authenticated user, if any
    std::string header(const std::string& lowerName) const;
};

// A body sent as it is produced (the event stream): the server reads it whenever the client can
// take more, and sleeps, without a thread, while it has nothing.
class StreamSource {
  public:
    virtual ~StreamSource() = default;
    enum class Status { Data, Wait, End, Error };
    // Copies up to `max` bytes into `buf` (Data, *n set). With nothing to send now it calls
    // `suspend` while holding its own lock and returns Wait; it then calls the waker once
    // there is something (or it ended). End: the body is complete; Error: cut the connection.
    virtual Status read(char* buf, std::size_t max, std::size_t* n,
                        const std::function<void()>& suspend) = 0;
    // How the source wakes the server: `cut` true when the connection must be closed at once
    // (a client that does not read). Set once, before the first read.
    virtual void setWaker(std::function<void(bool waiting, bool cut)> waker) = 0;
    // The connection is gone; the waker must not be called any more. Called once.
    virtual void closed() = 0;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<StreamSource> stream;  // set: the body comes from it (no gzip, chunked)
};

// How a handler answers: exactly once, now or later, from any thread. defer() hands a function
// that makes the answer on the server's polling thread (for work too heavy for the replier's
// thread, such as rendering a snapshot from a collector's callback).
class Reply {
  public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(Response response) const;
    void defer(std::function<Response()> make) const;

  private:
    std::shared_ptr<State> state_;
};

// Method + path pattern -> handler. A pattern is a path whose "{name}" segments match any one
// non-empty segment. Adding a method and pattern that are there already replaces the handler.
class Router {
  public:
    using Handler = std::function<void(const Request&, Reply)>;
    void add(const std::string& method, const std::string& pattern, Handler handler);
    // 200 with the handler and the params set, 404 when no pattern matches the path, 405 when
    // one does but not for this method (*allowed lists the methods it has).
    int find(const std::string& method, const std::string& path, const Handler** handler,
             std::map<std::string, std::string>* params, std::string* allowed) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// For --check: empty when `address` has the form start() accepts ("host:port", "[v6]:port",
// ":port"), else why not. Does not resolve or bind anything.
std::string checkListenAddress(const std::string& address);

// The deadline (procutil::monotonicMs() base) of a scrape that arrives at `nowMs` with the
// header value `timeoutHeader` (seconds; empty or unreadable: the default).
int64_t scrapeDeadlineMs(const std::string& timeoutHeader, int64_t nowMs,
                         const ServerOptions& options);

class WebServer {
  public:
    WebServer(Backend* backend, ServerOptions options);
    ~WebServer();  // stop()
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // The routes, with the standard ones already in; add more before start().
    Router& routes();

    // Starts listening on every address. On failure returns false with *error set and nothing
    // left listening.
    bool start(std::string* error);
    // The addresses listened on, as "host:port" with the port actually bound.
    std::vector<std::string> boundAddresses() const;
    // What GET /api/v1/events did so far (for the program's own series).
    struct EventStreamStats {
        int64_t clients = 0;          // connected now
        int64_t clientsDropped = 0;   // dropped because they did not read fast enough
        int64_t eventsPublished = 0;  // events the backend handed over
    };
    EventStreamStats eventStreamStats() const;
    // How often the web configuration file was read again, and how often that failed.
    int64_t webConfigReloads() const;
    int64_t webConfigReloadFailures() const;

    // Stops accepting, answers what is waiting (waits up to the longest scrape timeout for the
    // backend's replies, then answers 503), and stops the listeners. Cannot fail.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_HTTP_SERVER_H_
