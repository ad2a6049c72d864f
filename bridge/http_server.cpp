/*
 * Serves HTTP and HTTPS with libmicrohttpd and carries each request from the library's polling
 * threads to a route handler and back. accessHandler checks rate, body size, shutdown, client
 * certificate and password, in that order; then the Router picks the handler, which answers
 * through a Reply from whatever thread it likes. If the answer is not there yet, the connection is
 * suspended without holding a thread, and the Reply later resumes it so that accessHandler runs
 * again and sends. Besides the polling threads, one worker checks passwords, one runs long jobs,
 * and a watchdog enforces head time limits, reloads the web configuration and sends stream
 * heartbeats. WebServer::Impl holds what they share, with separate mutexes for the configuration,
 * the queues, the pending requests and the connection heads.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "basic_auth.h"
#include "event_hub.h"
#include "extra_routes.h"
#include "gzip.h"
#include "process_group.h"
#include "web_routes.h"

namespace bridge {

// One request's answer, shared by its Exchange, the copies of its Reply and, while suspended, the
// pending set. The mutex guards the three flags, which go from false to true and never back.
// answered makes the first reply win; suspended and resumed together see to it that a reply
// resumes the connection at most once, and not before it was suspended. The answer is either in
// response or still to be made by make.
struct Reply::State {
    std::mutex mutex;
    bool answered = false;   // a response (or a maker) is in
    bool suspended = false;  // the connection was suspended for it
    bool resumed = false;    // and resumed (by the reply, or by stop)
    Response response;
    std::function<Response()> make;
    MHD_Connection* connection = nullptr;
    WebServer::Impl* server = nullptr;
};

namespace {

// The text before each slash is a segment, so a leading slash gives an empty first one: "/a/b"
// becomes "", "a", "b", and "/a/" becomes "", "a", "". An empty path gives no segments. Patterns
// and request paths go through the same split, which makes them comparable one segment at a time.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(path.substr(pos, end - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
        if (pos == path.size()) out.emplace_back();  // a trailing slash is a segment of its own
    }
    return out;
}

std::string lowerCase(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

Response plain(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A listen address split into host and port.
bool splitAddress(const std::string& address, std::string* host, std::string* port) {
    // For "[::1]:9090" the bracket closes at 4, so the host is characters 1 to 3 and the port
    // starts at 6. Without a colon right after the bracket there is no port and the address is
    // refused.
    if (!address.empty() && address[0] == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return false;
        }
        *host = address.substr(1, close - 1);
        *port = address.substr(close + 2);
    } else {
        // The last colon divides: ":9090" gives an empty host, which startDaemon takes as every
        // address, while "::1:9090" gives the host "::1" and is refused below.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return false;
        *host = address.substr(0, colon);
        *port = address.substr(colon + 1);
        if (host->find(':') != std::string::npos) return false;  // IPv6 needs brackets
    }
    if (port->empty() || port->size() > 5) return false;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
    }
    return std::atoi(port->c_str()) <= 65535;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Request::header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

// Routes must be in place before requests arrive: find() reads routes_ without a lock and hands
// out a pointer into it, which a later push_back could leave dangling.
void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
    const std::vector<std::string> segments = splitPath(pattern);
    for (Route& r : routes_) {
        if (r.method == method && r.segments == segments) {
            r.handler = std::move(handler);  // the later one wins: routes can be overridden
            return;
        }
    }
    routes_.push_back(Route{method, segments, std::move(handler)});
}

// Returns 200, 404 or 405, and sets *handler and *params with 200 alone. Routes are tried in the
// order they were added, and the first with a fitting path and method wins. Methods of routes
// where just the path fits are gathered in *allowed, so a DELETE on a path with GET and POST
// routes gives 405 and "GET, POST".
int Router::find(const std::string& method, const std::string& path, const Handler** handler,
                 std::map<std::string, std::string>* params, std::string* allowed) const {
    const std::vector<std::string> segments = splitPath(path);
    bool pathMatched = false;
    allowed->clear();
    for (const Route& r : routes_) {
        if (r.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> found;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& p = r.segments[i];
            // A pattern segment like {id} takes any non-empty segment: /x/{id} matches /x/7 with
            // id set to 7, but not /x/. A bare {} is compared literally.
            if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
                match = !segments[i].empty();
                found[p.substr(1, p.size() - 2)] = segments[i];
            } else {
                match = p == segments[i];
            }
        }
        if (!match) continue;
        pathMatched = true;
        // HEAD runs the GET handler; the library leaves the body out when it sends.
        const bool methodOk = r.method == method || (method == "HEAD" && r.method == "GET");
        if (!methodOk) {
            if (!allowed->empty()) *allowed += ", ";
            *allowed += r.method;
            continue;
        }
        *handler = &r.handler;
        *params = std::move(found);
        return 200;
    }
    return pathMatched ? 405 : 404;
}

std::string checkListenAddress(const std::string& address) {
    std::string host, port;
    if (!splitAddress(address, &host, &port))
        return "listen address " + address + " is not host:port";
    return "";
}

// Turns a timeout in seconds into an absolute time on the clock of nowMs. A header that is not
// wholly a finite number above 0 is ignored in favour of the default, and either value is held to
// the maximum. With an offset of 0.5 and a maximum above 10, a timeout of 10 leaves 9.5 seconds
// and gives nowMs + 9500; a timeout of 0.5 would leave nothing, so it keeps half and gives nowMs +
// 250.
int64_t scrapeDeadlineMs(const std::string& timeoutHeader, int64_t nowMs,
                         const ServerOptions& options) {
    double seconds = options.defaultScrapeTimeoutSeconds;
    if (!timeoutHeader.empty()) {
        char* end = nullptr;
        const double given = std::strtod(timeoutHeader.c_str(), &end);
        if (end != timeoutHeader.c_str() && *end == '\0' && std::isfinite(given) && given > 0) {
            seconds = given;
        }
    }
    seconds = std::min(seconds, options.maxScrapeTimeoutSeconds);
    // The offset leaves time to send the answer; a timeout shorter than twice the offset
    // keeps half of itself instead.
    double budget = seconds - options.scrapeTimeoutOffsetSeconds;
    if (budget < seconds / 2) budget = seconds / 2;
    return nowMs + static_cast<int64_t>(budget * 1000);
}

// ---------------------------------------------------------------------------------------------

struct WebServer::Impl {
    Backend* backend;
    ServerOptions options;
    Router router;
    // Entry i of daemons and of bound belongs to options.listenAddresses[i]; an entry of daemons
    // is null when its replacement failed to start.
    std::vector<MHD_Daemon*> daemons;
    std::vector<std::string> bound;
    std::atomic<bool> stopping{false};

    // The web configuration in force and its basic auth, swapped whole when the file changes.
    mutable std::mutex webMutex;
    // The object is not changed once published here; readers take a shared_ptr copy through
    // webNow() and keep one consistent view, with its strings, even while a reload swaps the
    // pointer.
    std::shared_ptr<const WebConfig> web;
    std::shared_ptr<BasicAuth> auth;
    std::string webSignature;  // of the file and the files it names, as last read
    std::atomic<int64_t> webReloads{0}, webReloadFailures{0};
    // Used by the watchdog thread alone, as is lastHeartbeatMs, so neither needs a lock.
    int64_t lastWebCheckMs = 0;
    // Daemons of an earlier TLS configuration, still serving the connections they have.
    std::mutex daemonsMutex;
    std::vector<MHD_Daemon*> retired;

    // GET /api/v1/events.
    EventHub hub;
    uint64_t subscription = 0;
    int64_t lastHeartbeatMs = 0;

    // Jobs that may block for long (reloads), off the polling threads and the bcrypt worker.
    std::mutex asideMutex;
    std::condition_variable asideChanged;
    std::deque<std::function<void()>> aside;
    bool asideStop = false;
    std::thread asideWorker;

    // Suspended requests, for stop().
    std::mutex pendingMutex;
    std::condition_variable pendingChanged;
    // A state enters before its connection is suspended and leaves in resume() or, at the latest,
    // in stop().
    std::set<std::shared_ptr<Reply::State>> pending;

    // bcrypt checks off the polling threads.
    std::mutex workMutex;
    std::condition_variable workChanged;
    std::deque<std::function<void()>> work;
    bool workStop = false;
    std::thread worker;
    // With this many checks waiting, a further login is refused with 503, so the queue and the
    // wait for it stay bounded.
    static constexpr std::size_t kMaxQueuedChecks = 256;

    // The rate limit's bucket.
    std::mutex rateMutex;
    // Requests that may pass now. Kept as a double so that a partial refill carries over to the
    // next request. A lastRefillMs of 0 marks a bucket not used yet, which starts full.
    double tokens = 0;
    int64_t lastRefillMs = 0;

    // Connections whose request head is still arriving, for the head time limit.
    struct Head {
        int fd;
        // INT64_MAX once the head is in, until requestCompleted sets the time for the next one.
        int64_t deadlineMs;
        bool cut;
    };
    std::mutex headsMutex;
    std::unordered_map<MHD_Connection*, Head> heads;
    std::thread watchdog;
    std::mutex watchdogMutex;
    std::condition_variable watchdogWake;
    bool watchdogStop = false;

    // Members are built in the order they are declared, so options must stay above web and hub,
    // which read it here. The signature is taken last because it covers the files that web names.
    Impl(Backend* b, ServerOptions o)
        : backend(b),
          options(std::move(o)),
          web(std::make_shared<const WebConfig>(options.web)),
          hub(options.eventClientBufferBytes, options.maxEventClients) {
        webSignature = fileSignature();
    }

    std::shared_ptr<const WebConfig> webNow() const {
        std::lock_guard<std::mutex> lock(webMutex);
        return web;
    }
    std::shared_ptr<BasicAuth> authNow() const {
        std::lock_guard<std::mutex> lock(webMutex);
        return auth;
    }

    // Takes a job when fewer than 4 are waiting; one that is already running is off the queue and
    // does not count. When this returns false the job will not run, so the caller must answer its
    // request itself.
    bool runAside(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(asideMutex);
        if (asideStop || aside.size() >= 4) return false;
        aside.push_back(std::move(job));
        asideChanged.notify_one();
        return true;
    }

    // Runs one job at a time with the mutex released, so new jobs can be queued during a long one.
    // It ends on an empty queue, which the wait lets through just when asideStop is set; workLoop
    // follows the same pattern for password checks.
    void asideLoop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(asideMutex);
                asideChanged.wait(lock, [&] { return asideStop || !aside.empty(); });
                if (aside.empty()) return;
                job = std::move(aside.front());
                aside.pop_front();
            }
            job();
        }
    }

    // Closes a connection at once (a stream reader that fell behind), if it is still open.
    void cut(MHD_Connection* conn) {
        // connectionNotice removes entries under the same mutex, so an fd found here still belongs
        // to this connection; without the lock the number could already stand for another one.
        std::lock_guard<std::mutex> lock(headsMutex);
        const auto h = heads.find(conn);
        if (h != heads.end() && !h->second.cut) {
            // Reset, not closed in order: what the kernel still holds for it is thrown away
            // at once instead of waiting, perhaps for minutes, for a client that does not read.
            const linger reset{1, 0};
            setsockopt(h->second.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::shutdown(h->second.fd, SHUT_RDWR);
            h->second.cut = true;
        }
    }

    // Identifies the web configuration file's contents and the files it names by device,
    // inode, size and modification time; "" without a file.
    std::string fileSignature() const {
        // Each file adds its path, device, inode, size and modification time, so a new file
        // renamed over the old one shows as well as an edit in place, and a file that vanishes or
        // comes back shows through "missing". Takes webMutex, so the caller must not hold it.
        if (options.webConfigFile.empty()) return "";
        std::vector<std::string> files = {options.webConfigFile};
        {
            std::lock_guard<std::mutex> lock(webMutex);
            if (web) files.insert(files.end(), web->files.begin(), web->files.end());
        }
        std::string sig;
        for (const std::string& f : files) {
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) {
                sig += f + ":missing;";
                continue;
            }
            sig += f + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                   std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ";";
        }
        return sig;
    }

    MHD_Daemon* startDaemon(const std::string& address, const WebConfig& webConfig,
                            MHD_socket listenFd, std::string* boundOut, std::string* error);
    void checkWebConfig();

    void log(const std::string& message) const {
        if (options.log) options.log(message);
    }

    // The caller must have set resumed under the state's mutex and released that mutex, as both
    // Reply methods do, so that two answers cannot resume one connection twice. Once resumed, the
    // library calls accessHandler again, which finds ex->started set and sends the answer.
    void resume(const std::shared_ptr<Reply::State>& state) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending.erase(state);
        }
        MHD_resume_connection(state->connection);
        pendingChanged.notify_all();
    }

    // A token bucket shared by all clients: one token comes back every rateInterval seconds, up to
    // rateBurst. With an interval of 0.5 and a burst of 10, an empty bucket holds 1.0 / 0.5 = 2
    // tokens after 1000 ms, so two requests pass and a third at the same moment gets 429. An
    // interval of 0 or less turns the limit off.
    bool allowRate() {
        const std::shared_ptr<const WebConfig> w = webNow();
        if (w->rateInterval <= 0) return true;
        std::lock_guard<std::mutex> lock(rateMutex);
        const int64_t now = procutil::monotonicMs();
        const double burst = w->rateBurst;
        if (lastRefillMs == 0) {
            tokens = burst;
        } else {
            tokens = std::min(
                burst, tokens + static_cast<double>(now - lastRefillMs) / 1000.0 / w->rateInterval);
        }
        lastRefillMs = now;
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }

    bool queueWork(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(workMutex);
        if (work.size() >= kMaxQueuedChecks) return false;
        work.push_back(std::move(job));
        workChanged.notify_one();
        return true;
    }

    void workLoop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(workMutex);
                workChanged.wait(lock, [&] { return workStop || !work.empty(); });
                if (work.empty()) return;
                job = std::move(work.front());
                work.pop_front();
            }
            job();
        }
    }

    // Makes a pass about every 200 ms, so a late head can be cut that much after its deadline. The
    // mutex is held except while waiting, so stop() cannot set watchdogStop in the middle of a
    // pass, and a wake-up without cause merely brings the next pass forward.
    void watchdogLoop() {
        std::unique_lock<std::mutex> wl(watchdogMutex);
        while (!watchdogStop) {
            watchdogWake.wait_for(wl, std::chrono::milliseconds(200));
            if (watchdogStop) break;
            const int64_t now = procutil::monotonicMs();
            if (now - lastWebCheckMs >= 1000) {
                lastWebCheckMs = now;
                checkWebConfig();
                stopIdleRetired();
            }
            if (options.eventHeartbeatMs > 0 && now - lastHeartbeatMs >= 1000) {
                lastHeartbeatMs = now;
                hub.heartbeat(now, options.eventHeartbeatMs);
            }
            std::lock_guard<std::mutex> lock(headsMutex);
            for (auto& [conn, head] : heads) {
                if (!head.cut && now >= head.deadlineMs) {
                    // The library sees the end of the stream and closes the connection itself.
                    ::shutdown(head.fd, SHUT_RDWR);
                    head.cut = true;
                }
            }
        }
    }

    // A retired daemon accepts nothing new, so once its count is 0 it can be stopped without
    // cutting anyone off. Stopping joins the library's threads and can take time, so it happens
    // after daemonsMutex is released.
    void stopIdleRetired() {
        std::vector<MHD_Daemon*> idle;
        {
            std::lock_guard<std::mutex> lock(daemonsMutex);
            for (auto it = retired.begin(); it != retired.end();) {
                const MHD_DaemonInfo* info =
                    MHD_get_daemon_info(*it, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
                if (info != nullptr && info->num_connections == 0) {
                    idle.push_back(*it);
                    it = retired.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (MHD_Daemon* d : idle) MHD_stop_daemon(d);
    }

    // The client certificate as the TLS configuration asks; empty when acceptable.
    std::string checkClientCertificate(MHD_Connection* conn) const {
        const std::shared_ptr<const WebConfig> w = webNow();
        const TlsServerConfig& tls = w->tls;
        if (!tls.enabled || tls.clientAuth == ClientAuth::None) return "";
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (info == nullptr) return "no TLS session";
        gnutls_session_t session = static_cast<gnutls_session_t>(info->tls_session);
        unsigned count = 0;
        const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
        const bool given = certs != nullptr && count > 0;
        if (!given) {
            return tls.clientAuth == ClientAuth::Request ||
                           tls.clientAuth == ClientAuth::VerifyIfGiven
                       ? ""
                       : "a client certificate is required";
        }
        // Request and RequireAny end here: a certificate was given, and neither mode asks who
        // signed it. The remaining modes go on to verification.
        if (tls.clientAuth == ClientAuth::Request || tls.clientAuth == ClientAuth::RequireAny) {
            return "";
        }
        unsigned status = 0;
        // A return of 0 says just that the check ran; the verdict is in status, where any bit set
        // means a refusal.
        if (gnutls_certificate_verify_peers2(session, &status) < 0 || status != 0) {
            return "the client certificate is not trusted";
        }
        if (tls.clientAllowedSans.empty()) return "";
        gnutls_x509_crt_t crt = nullptr;
        if (gnutls_x509_crt_init(&crt) < 0) return "out of memory";
        std::string result = "the client certificate has no allowed subject alternative name";
        if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
            for (unsigned i = 0;; ++i) {
                char name[1024];
                size_t size = sizeof name;
                const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
                if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
                if (type < 0) continue;
                std::string san(name, size);
                // An address comes as 4 or 16 raw bytes and is turned into text, because the
                // allowed names are compared as strings.
                if (type == GNUTLS_SAN_IPADDRESS) {
                    char text[INET6_ADDRSTRLEN] = "";
                    inet_ntop(size == 4 ? AF_INET : AF_INET6, name, text, sizeof text);
                    san = text;
                }
                if (std::find(tls.clientAllowedSans.begin(), tls.clientAllowedSans.end(), san) !=
                    tls.clientAllowedSans.end()) {
                    result.clear();
                    break;
                }
            }
        }
        gnutls_x509_crt_deinit(crt);
        return result;
    }

    // Runs on a polling thread, or on the password worker when the login was not cached, so
    // handlers must be ready for either. It answers through reply instead of sending, since
    // sending belongs to accessHandler.
    void dispatch(Request request, const Reply& reply) {
        const Router::Handler* handler = nullptr;
        std::string allowed;
        const int found =
            router.find(request.method, request.path, &handler, &request.params, &allowed);
        if (found == 404) {
            reply(plain(404, "404 page not found\n"));
            return;
        }
        if (found == 405) {
            Response r = plain(405, "Method Not Allowed\n");
            r.headers.emplace_back("Allow", allowed);
            reply(std::move(r));
            return;
        }
        (*handler)(request, reply);
    }

    MHD_Response* streamResponse(MHD_Connection* conn, std::shared_ptr<StreamSource> source);

    // Builds the library's response and queues it; returning MHD_NO makes the library close the
    // connection. It is called from within accessHandler, where the library lets a response be
    // queued.
    MHD_Result send(MHD_Connection* conn, Response response, bool gzipOk) {
        std::string compressed;
        bool gzipped = false;
        MHD_Response* r = nullptr;
        if (response.stream) {
            r = streamResponse(conn, std::move(response.stream));
        } else {
            // A body below gzipMinBytes is sent as it is, and so is one whose compression fails.
            // After the swap response.body is the compressed text, so its size can be below the
            // limit; that is why the Vary condition also asks for gzipped.
            if (gzipOk && response.body.size() >= options.gzipMinBytes &&
                gzipCompress(response.body, &compressed)) {
                response.body.swap(compressed);
                gzipped = true;
            }
            // The body is a local that dies with this call, while sending goes on after it, so the
            // library must copy.
            r = MHD_create_response_from_buffer(response.body.size(),
                                                const_cast<char*>(response.body.data()),
                                                MHD_RESPMEM_MUST_COPY);
        }
        if (r == nullptr) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
        if (gzipped) MHD_add_response_header(r, "Content-Encoding", "gzip");
        if (response.body.size() >= options.gzipMinBytes || gzipped) {
            MHD_add_response_header(r, "Vary", "Accept-Encoding");
        }
        bool frame = false, nosniff = false;
        const std::shared_ptr<const WebConfig> w = webNow();
        for (const auto& [name, value] : w->headers) {
            MHD_add_response_header(r, name.c_str(), value.c_str());
            frame |= name == "X-Frame-Options";
            nosniff |= name == "X-Content-Type-Options";
        }
        if (!nosniff) MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        if (!frame) MHD_add_response_header(r, "X-Frame-Options", "deny");
        for (const auto& [name, value] : response.headers) {
            MHD_add_response_header(r, name.c_str(), value.c_str());
        }
        const MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(response.status), r);
        // Drops this function's reference; the queued response keeps its own until it is sent.
        MHD_destroy_response(r);
        return ret;
    }
};

namespace {

// What the library keeps for one request (its con_cls).
struct Exchange {
    std::shared_ptr<Reply::State> state;
    std::size_t bodyBytes = 0;
    // Kept because the resumed call builds no Request to read it from; started tells that call
    // apart from the first one with the whole body in.
    bool gzip = false;
    bool started = false;
};

// Lowers the names because HTTP header names ignore case and Request::header expects lower case.
// emplace keeps the first of repeated headers, and returning MHD_YES asks the library for the next
// one.
MHD_Result collectValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* map = static_cast<std::map<std::string, std::string>*>(cls);
    map->emplace(lowerCase(key), value == nullptr ? "" : value);
    return MHD_YES;
}

MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* map = static_cast<std::map<std::string, std::string>*>(cls);
    map->emplace(key, value == nullptr ? "" : value);
    return MHD_YES;
}

std::string peerAddress(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// The library calls this several times per request: first with the head alone, then for the pieces
// of a body, then with no data left, and once more after a resume. The Exchange in *conCls carries
// the request from call to call, and requestCompleted deletes it.
MHD_Result accessHandler(void* cls, MHD_Connection* conn, const char* url, const char* method,
                         const char*, const char*, size_t* uploadSize, void** conCls) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*conCls);
    if (ex == nullptr) {
        // The head is in: it no longer counts against the head time limit.
        {
            std::lock_guard<std::mutex> lock(impl->headsMutex);
            const auto h = impl->heads.find(conn);
            if (h != impl->heads.end()) h->second.deadlineMs = INT64_MAX;
        }
        ex = new Exchange();
        ex->state = std::make_shared<Reply::State>();
        ex->state->connection = conn;
        ex->state->server = impl;
        *conCls = ex;
        return MHD_YES;
    }
    // Setting *uploadSize to 0 tells the library the piece was taken. A body slightly over the
    // limit is still read to its end, so that the client gets the 413 below; more than 1 MiB over,
    // the connection is closed instead.
    if (*uploadSize > 0) {
        ex->bodyBytes += *uploadSize;  // bodies are not used by any route; only bounded
        *uploadSize = 0;
        // Far over the limit: not worth reading to the end for a 413.
        return ex->bodyBytes > impl->options.maxBodyBytes + (1u << 20) ? MHD_NO : MHD_YES;
    }
    const std::shared_ptr<Reply::State> state = ex->state;
    if (ex->started) {
        // Resumed: the answer is in.
        Response response;
        std::function<Response()> make;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            response = std::move(state->response);
            make = std::move(state->make);
        }
        // Runs outside the state's mutex and on this polling thread, so a long rendering does not
        // hold up the thread that replied.
        if (make) response = make();
        return impl->send(conn, std::move(response), ex->gzip);
    }
    ex->started = true;

    if (!impl->allowRate()) return impl->send(conn, plain(429, "Too Many Requests\n"), false);
    if (ex->bodyBytes > impl->options.maxBodyBytes) {
        return impl->send(conn, plain(413, "Request Entity Too Large\n"), false);
    }
    if (impl->stopping) return impl->send(conn, plain(503, "Shutting down\n"), false);
    const std::string certProblem = impl->checkClientCertificate(conn);
    if (!certProblem.empty()) return impl->send(conn, plain(403, certProblem + "\n"), false);

    Request request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(conn, MHD_HEADER_KIND, collectValue, &request.headers);
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, collectQuery, &request.query);
    request.peer = peerAddress(conn);
    ex->gzip = acceptsGzip(request.header("accept-encoding"));
    const Reply reply(state);

    const std::shared_ptr<BasicAuth> auth = impl->authNow();
    if (auth && auth->enabled()) {
        std::string user, password;
        const bool given =
            parseBasicAuthorization(request.header("authorization"), &user, &password);
        const auto unauthorized = [] {
            Response r = plain(401, "Unauthorized\n");
            r.headers.emplace_back("WWW-Authenticate", "Basic");
            return r;
        };
        if (!given) return impl->send(conn, unauthorized(), false);
        request.user = user;
        // A login found in the cache goes on at once on this thread; another needs a bcrypt run,
        // which would hold up the other connections this polling thread serves.
        if (auth->cached(user, password)) {
            impl->dispatch(std::move(request), reply);
        } else {
            // The job has its own shared_ptr to auth, so a reload that swaps the users cannot take
            // the object away, and its own copy of the request, as this function may return before
            // the job runs.
            const bool queued = impl->queueWork(
                [impl, auth, reply, unauthorized, user, password, request]() mutable {
                    if (auth->check(user, password)) {
                        impl->dispatch(std::move(request), reply);
                    } else {
                        reply(unauthorized());
                    }
                });
            if (!queued) return impl->send(conn, plain(503, "Too many logins at once\n"), false);
        }
    } else {
        impl->dispatch(std::move(request), reply);
    }

    // Answered already: send now. Otherwise wait, without a thread, for the reply.
    std::unique_lock<std::mutex> lock(state->mutex);
    // A reply given before this point saw suspended as false and left the sending to this thread.
    if (state->answered) {
        Response response = std::move(state->response);
        std::function<Response()> make = std::move(state->make);
        lock.unlock();
        if (make) response = make();
        return impl->send(conn, std::move(response), ex->gzip);
    }
    {
        // The state's mutex stays locked from the test of answered until after the suspend call. A
        // reply from another thread therefore waits, and then finds suspended true with the
        // connection really suspended and on the pending list. Without that, it could come between
        // the test and the suspend, resume nothing, and leave the request hanging.
        std::lock_guard<std::mutex> pl(impl->pendingMutex);
        impl->pending.insert(state);
    }
    state->suspended = true;
    MHD_suspend_connection(conn);
    return MHD_YES;
}

void requestCompleted(void* cls, MHD_Connection* conn, void** conCls, MHD_RequestTerminationCode) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    delete static_cast<Exchange*>(*conCls);
    *conCls = nullptr;
    // The next request's head on this connection gets its time from now, after the idle time.
    std::lock_guard<std::mutex> lock(impl->headsMutex);
    const auto h = impl->heads.find(conn);
    if (h != impl->heads.end()) {
        h->second.deadlineMs = procutil::monotonicMs() +
                               static_cast<int64_t>(impl->options.idleTimeoutSeconds) * 1000 +
                               impl->options.headTimeoutMs;
    }
}

void connectionNotice(void* cls, MHD_Connection* conn, void**,
                      MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    std::lock_guard<std::mutex> lock(impl->headsMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        // A new connection has just headTimeoutMs for its first head; the idle time is added for
        // later requests alone.
        impl->heads[conn] = WebServer::Impl::Head{
            info->connect_fd, procutil::monotonicMs() + impl->options.headTimeoutMs, false};
    } else {
        impl->heads.erase(conn);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding in place, as the library's own, except that "%00" stays as it is: the
// library hands C strings on, and a decoded NUL would cut "/a/b%00c" to "/a/b".
size_t unescape(void*, MHD_Connection*, char* s) {
    // The result is never longer than the input, so out cannot overtake in. hexValue gives -1 for
    // the terminating NUL, so a "%" or "%4" at the end is copied without reading past it. "%41%00"
    // becomes "A%00".
    char* out = s;
    for (const char* in = s; *in != '\0'; ++in) {
        if (in[0] == '%' && hexValue(in[1]) >= 0 && hexValue(in[2]) >= 0) {
            const char c = static_cast<char>(hexValue(in[1]) * 16 + hexValue(in[2]));
            if (c != '\0') {
                *out++ = c;
                in += 2;
                continue;
            }
        }
        *out++ = *in;
    }
    *out = '\0';
    return static_cast<size_t>(out - s);
}

void mhdLog(void* cls, const char* fmt, va_list ap) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text(buf);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    impl->log("HTTP: " + text);
}

// One streamed body: the source, and the connection to suspend and wake.
struct StreamBody {
    std::shared_ptr<StreamSource> source;
    MHD_Connection* connection;
};

ssize_t streamRead(void* cls, uint64_t, char* buf, size_t max) {
    // Called on the polling thread when the library can take more data. For Wait, the source must
    // have used the given function to suspend the connection: returning 0 without that would make
    // the library call again at once, over and over.
    auto* body = static_cast<StreamBody*>(cls);
    std::size_t n = 0;
    switch (
        body->source->read(buf, max, &n, [body] { MHD_suspend_connection(body->connection); })) {
        case StreamSource::Status::Data:
            return static_cast<ssize_t>(n);
        case StreamSource::Status::Wait:
            return 0;  // suspended; the source resumes it
        case StreamSource::Status::End:
            return MHD_CONTENT_READER_END_OF_STREAM;
        case StreamSource::Status::Error:
            break;
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void streamFree(void* cls) {
    // Runs when the library lets go of the response, however the stream ended, so the source
    // learns of a lost client here too.
    auto* body = static_cast<StreamBody*>(cls);
    body->source->closed();
    delete body;
}

}  // namespace

MHD_Response* WebServer::Impl::streamResponse(MHD_Connection* conn,
                                              std::shared_ptr<StreamSource> source) {
    // With waiting set, the reader is suspended and must be resumed. Otherwise there is nothing to
    // resume, as the connection may be held up in sending, and cut() is what ends it.
    source->setWaker([this, conn](bool waiting, bool cutIt) {
        if (waiting) {
            MHD_resume_connection(conn);  // the reader then finds the data, the end or the drop
        } else if (cutIt) {
            cut(conn);  // blocked on a full socket: only closing it ends it now
        }
    });
    auto* body = new StreamBody{source, conn};
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &streamRead,
                                                        body, &streamFree);
    // Without a response the library never calls streamFree, so its work is done here.
    if (r == nullptr) {
        source->closed();
        delete body;
    }
    return r;
}

// The first answer counts and later ones are dropped, so stop() may answer for a handler that
// still holds a copy. If the connection is not suspended yet, nothing is resumed: accessHandler
// finds the answer itself. The server is called after the mutex is released, because a resumed
// accessHandler can run at once on another thread and needs that mutex.
void Reply::operator()(Response response) const {
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        state_->response = std::move(response);
        resume = state_->suspended && !state_->resumed;
        if (resume) state_->resumed = true;
    }
    if (resume) state_->server->resume(state_);
}

// Follows the same steps as the call operator, but stores a function that accessHandler runs on
// the polling thread, so costly rendering stays off the caller's thread.
void Reply::defer(std::function<Response()> make) const {
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        state_->make = std::move(make);
        resume = state_->suspended && !state_->resumed;
        if (resume) state_->resumed = true;
    }
    if (resume) state_->server->resume(state_);
}

// ---------------------------------------------------------------------------------------------

WebServer::WebServer(Backend* backend, ServerOptions options)
    : impl_(std::make_unique<Impl>(backend, std::move(options))) {
    // The extra routes are added after these, so where both give the same method and pattern the
    // extra one wins.
    addStandardRoutes(&impl_->router, backend, impl_->options);
    Impl* d = impl_.get();
    RouteServices services;
    services.events = &d->hub;
    services.runAside = [d](std::function<void()> job) { return d->runAside(std::move(job)); };
    services.authEnabled = [d] { return !d->webNow()->users.empty(); };
    addExtraRoutes(&impl_->router, backend, impl_->options, services);
}

WebServer::~WebServer() {
    stop();
}

Router& WebServer::routes() {
    return impl_->router;
}

std::vector<std::string> WebServer::boundAddresses() const {
    return impl_->bound;
}

WebServer::EventStreamStats WebServer::eventStreamStats() const {
    EventStreamStats s;
    s.clients = impl_->hub.clients();
    s.clientsDropped = impl_->hub.dropped();
    s.eventsPublished = impl_->hub.published();
    return s;
}

int64_t WebServer::webConfigReloads() const {
    return impl_->webReloads;
}

int64_t WebServer::webConfigReloadFailures() const {
    return impl_->webReloadFailures;
}

// Starts a daemon for one address, on a new socket or, when listenFd is given, on that one. It
// returns null with *error set, or the daemon with *boundOut set from the port really bound: with
// port 0 the system chooses, and *boundOut shows its choice.
MHD_Daemon* WebServer::Impl::startDaemon(const std::string& address, const WebConfig& webConfig,
                                         MHD_socket listenFd, std::string* boundOut,
                                         std::string* error) {
    Impl& d = *this;
    std::string host, port;
    if (!splitAddress(address, &host, &port)) {
        *error = checkListenAddress(address);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "listen address " + address + ": " + gai_strerror(rc);
        return nullptr;
    }
    // An empty host means every address: IPv6 with IPv4 mapped when the host has it.
    const addrinfo* use = found;
    for (const addrinfo* a = found; a != nullptr && host.empty(); a = a->ai_next) {
        if (a->ai_family == AF_INET6) use = a;
    }
    sockaddr_storage sa{};
    std::memcpy(&sa, use->ai_addr, use->ai_addrlen);
    const bool v6 = use->ai_family == AF_INET6;
    freeaddrinfo(found);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    // A dual-stack socket is asked for with an empty host alone; with an IPv6 host given, the
    // daemon listens on IPv6 only.
    if (v6) flags |= host.empty() ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
    std::vector<MHD_OptionItem> opts;
    const auto opt = [&](MHD_OPTION o, intptr_t v, void* p = nullptr) {
        opts.push_back(MHD_OptionItem{o, v, p});
    };
    opt(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&mhdLog), &d);
    if (listenFd != MHD_INVALID_SOCKET) {
        opt(MHD_OPTION_LISTEN_SOCKET, listenFd);  // taken over from the daemon it replaces
    } else {
        opt(MHD_OPTION_SOCK_ADDR, 0, &sa);
    }
    opt(MHD_OPTION_CONNECTION_LIMIT, d.options.connectionLimit);
    opt(MHD_OPTION_PER_IP_CONNECTION_LIMIT, d.options.perAddressLimit);
    opt(MHD_OPTION_CONNECTION_TIMEOUT, d.options.idleTimeoutSeconds);
    opt(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(d.options.requestMemoryLimit));
    opt(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&requestCompleted), &d);
    opt(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionNotice), &d);
    opt(MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape), nullptr);
    if (d.options.threadsPerListener > 1) {
        opt(MHD_OPTION_THREAD_POOL_SIZE, d.options.threadsPerListener);
    }
    const TlsServerConfig& tls = webConfig.tls;
    if (tls.enabled) {
        flags |= MHD_USE_TLS;
        opt(MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.certPem.c_str()));
        opt(MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.keyPem.c_str()));
        opt(MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls.priorities.c_str()));
        if (!tls.clientCaPem.empty()) {
            opt(MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.clientCaPem.c_str()));
        }
    }
    // Ends the option array; the MHD_OPTION_END in the call below ends the argument list itself,
    // and the library needs both.
    opt(MHD_OPTION_END, 0);
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &accessHandler, &d,
                                          MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (daemon == nullptr) {
        *error = "cannot listen on " + address + ": " + std::strerror(errno);
        return nullptr;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    const std::string shownHost = v6 ? "[" + host + "]" : host;
    *boundOut = shownHost + ":" + std::to_string(info != nullptr ? info->port : 0);
    return daemon;
}

// Reads the web configuration file again when it or a file it names changed. Users, headers
// and the rate limit apply to the next request; a change of TLS settings starts new daemons on
// the same listening sockets (new connections get the new credentials) while the old ones
// finish the connections they have.
void WebServer::Impl::checkWebConfig() {
    if (options.webConfigFile.empty() || stopping) return;
    const std::string sig = fileSignature();
    if (sig == webSignature) return;
    // Stored before loading, so a broken file is tried and logged once, not every second, until it
    // changes again.
    webSignature = sig;
    auto next = std::make_shared<WebConfig>();
    std::string error;
    if (!loadWebConfig(options.webConfigFile, next.get(), &error)) {
        ++webReloadFailures;
        log("web configuration not reloaded, the last good one stays: " + error);
        return;
    }
    const std::shared_ptr<const WebConfig> old = webNow();
    // These are the TLS settings startDaemon hands to the library when a daemon starts. clientAuth
    // and clientAllowedSans are not among them: checkClientCertificate reads those afresh for each
    // request, so they need no new daemon.
    const bool tlsChanged =
        old->tls.enabled != next->tls.enabled || old->tls.certPem != next->tls.certPem ||
        old->tls.keyPem != next->tls.keyPem || old->tls.clientCaPem != next->tls.clientCaPem ||
        old->tls.priorities != next->tls.priorities;
    if (tlsChanged) {
        std::lock_guard<std::mutex> lock(daemonsMutex);
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            if (daemons[i] == nullptr) continue;
            // Stops the old daemon from accepting but leaves the socket open, so connections made
            // in between wait in its backlog for the new daemon.
            const MHD_socket fd = MHD_quiesce_daemon(daemons[i]);
            if (fd == MHD_INVALID_SOCKET) {
                log("web configuration: cannot hand over " + bound[i] + "; its TLS stays");
                continue;
            }
            std::string shown;
            MHD_Daemon* fresh = startDaemon(options.listenAddresses[i], *next, fd, &shown, &error);
            if (fresh == nullptr) {
                // The old daemon no longer accepts; the socket is closed rather than left
                // without a server, and the failure is loud.
                ::close(fd);
                log("web configuration: " + error + "; " + bound[i] + " no longer listens");
                retired.push_back(daemons[i]);
                daemons[i] = nullptr;
                continue;
            }
            retired.push_back(daemons[i]);
            daemons[i] = fresh;
        }
    }
    {
        // Both pointers change under one lock; a request that already took its copies through
        // webNow() or authNow() goes on with those.
        std::lock_guard<std::mutex> lock(webMutex);
        web = next;
        auth = next->users.empty() ? nullptr : std::make_shared<BasicAuth>(next->users);
    }
    webSignature = fileSignature();  // now with the files the new configuration names
    ++webReloads;
    log("web configuration reloaded" + std::string(tlsChanged ? " (TLS: new connections)" : ""));
}

bool WebServer::start(std::string* error) {
    Impl& d = *impl_;
    if (!d.daemons.empty()) return true;
    if (d.options.listenAddresses.empty()) {
        *error = "no listen address";
        return false;
    }
    // auth is set before the first daemon starts, because requests can arrive as soon as one
    // listens. Logins that come in before the worker thread exists wait in its queue.
    const std::shared_ptr<const WebConfig> web = d.webNow();
    {
        std::lock_guard<std::mutex> lock(d.webMutex);
        d.auth = web->users.empty() ? nullptr : std::make_shared<BasicAuth>(web->users);
    }
    d.stopping = false;
    for (const std::string& address : d.options.listenAddresses) {
        std::string shown;
        MHD_Daemon* daemon = d.startDaemon(address, *web, MHD_INVALID_SOCKET, &shown, error);
        if (daemon == nullptr) {
            // Takes down the daemons already started for earlier addresses, so a failed start
            // leaves none listening.
            stop();
            return false;
        }
        std::lock_guard<std::mutex> lock(d.daemonsMutex);
        d.daemons.push_back(daemon);
        d.bound.push_back(shown);
    }
    d.subscription = d.backend->subscribe([&d](const Event& e) { d.hub.publish(e); });
    d.workStop = false;
    d.worker = std::thread([&d] { d.workLoop(); });
    d.asideStop = false;
    d.asideWorker = std::thread([&d] { d.asideLoop(); });
    d.watchdogStop = false;
    d.watchdog = std::thread([&d] { d.watchdogLoop(); });
    return true;
}

void WebServer::stop() {
    Impl& d = *impl_;
    // The order matters: accepting stops first, then the event streams end, then suspended
    // requests get their answers, and the threads and daemons go last. The password and job
    // threads must outlast the wait, as pending requests may depend on them for an answer. A
    // second call finds empty lists and joined threads.
    d.stopping = true;
    {
        std::lock_guard<std::mutex> lock(d.daemonsMutex);
        for (MHD_Daemon* daemon : d.daemons) {
            if (daemon != nullptr) MHD_quiesce_daemon(daemon);
        }
    }
    if (d.subscription != 0) d.backend->unsubscribe(d.subscription);
    d.subscription = 0;
    d.hub.endAll();  // streams send what they have queued and end
    // The backend answers every scrape by its deadline; wait that long, then answer for it.
    {
        // With a maximum of 30 seconds this waits at most 30 * 1000 + 1000 = 31000 ms, and it ends
        // as soon as the last request is off the list.
        std::unique_lock<std::mutex> lock(d.pendingMutex);
        d.pendingChanged.wait_for(lock,
                                  std::chrono::milliseconds(static_cast<int64_t>(
                                      d.options.maxScrapeTimeoutSeconds * 1000 + 1000)),
                                  [&] { return d.pending.empty(); });
    }
    // The library requires suspended connections to be resumed before MHD_stop_daemon, so each one
    // left over is answered here, one at a time.
    for (;;) {
        std::shared_ptr<Reply::State> left;
        {
            std::lock_guard<std::mutex> lock(d.pendingMutex);
            if (d.pending.empty()) break;
            left = *d.pending.begin();
        }
        // If the request was answered in the meantime this does nothing, and whoever answered
        // resumes it. pendingMutex must not be held here, because resume() takes it.
        const Reply forced(left);
        forced(plain(503, "Shutting down\n"));
        // Whoever answered it resumes it, which takes it off the list.
        std::unique_lock<std::mutex> lock(d.pendingMutex);
        d.pendingChanged.wait_for(lock, std::chrono::seconds(2),
                                  [&] { return d.pending.count(left) == 0; });
        // Lets the loop move on even when the resume took longer than 2 seconds.
        d.pending.erase(left);
    }
    {
        std::lock_guard<std::mutex> lock(d.workMutex);
        d.workStop = true;
        // workLoop returns on an empty queue alone, so clearing it lets the thread end after the
        // check it is running.
        d.work.clear();
    }
    d.workChanged.notify_all();
    if (d.worker.joinable()) d.worker.join();
    {
        std::lock_guard<std::mutex> lock(d.asideMutex);
        d.asideStop = true;  // a reload already running is finished, the queued ones dropped
        d.aside.clear();
    }
    d.asideChanged.notify_all();
    if (d.asideWorker.joinable()) d.asideWorker.join();
    {
        std::lock_guard<std::mutex> lock(d.watchdogMutex);
        d.watchdogStop = true;
    }
    d.watchdogWake.notify_all();
    // Joined before the daemons are stopped, because the watchdog can replace entries of daemons
    // and add to retired; from here on the two lists are used without the lock.
    if (d.watchdog.joinable()) d.watchdog.join();
    for (MHD_Daemon* daemon : d.daemons) {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
    }
    for (MHD_Daemon* daemon : d.retired) MHD_stop_daemon(daemon);
    d.daemons.clear();
    d.retired.clear();
    d.bound.clear();
}

}  // namespace bridge
