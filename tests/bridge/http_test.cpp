// The HTTP server in process over the fake backend: routes, negotiation, gzip, deadlines,
// suspended scrapes, listeners, basic auth, limits and headers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "basic_auth.h"
#include "bridge/web_fake_backend.h"
#include "bridge/web_http_client.h"
#include "exposition.h"
#include "http_server.h"

using namespace bridge;
using namespace bridge_test;

namespace {

// Runs a WebServer inside the test process on ports the system picks and checks its answers
// through real sockets. The Server helper owns a FakeBackend, whose fields the tests set to steer
// an answer and whose records they read to see what got through; tests of start failures and added
// routes build a WebServer directly. Scrapes that must overlap with something else follow one
// pattern: the request runs in std::async, waitFor polls until the backend holds it, and the test
// then releases it or stops the server. The backend is declared before the server, so it is
// destroyed after it and the server's pointer stays valid.
class Server {
  public:
    explicit Server(ServerOptions o = ServerOptions(), int rows = 0) : backend(rows) {
        // Only the untouched default is replaced, by port 0, so that tests do not compete for one
        // fixed port. A list set by the test is used as it is.
        if (o.listenAddresses.size() == 1 && o.listenAddresses[0] == kDefaultListenAddress) {
            o.listenAddresses = {"127.0.0.1:0"};
        }
        server = std::make_unique<WebServer>(&backend, o);
        std::string error;
        started = server->start(&error);
        // ASSERT cannot be used in a constructor, so a failed start is recorded here and leaves
        // address empty.
        EXPECT_TRUE(started) << error;
        if (started) address = server->boundAddresses().at(0);
    }
    FakeBackend backend;
    std::unique_ptr<WebServer> server;
    bool started = false;
    std::string address;
};

// Polls every 10 ms for about 10 s and returns as soon as the condition holds. The last call
// catches a change during the final sleep.
bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace

// One request and what its answer must show. An empty bodyHas matches at position 0 of whatever
// body comes, which turns that check off.
struct RouteCase {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    int status;
    const char* contentType;  // "" : not checked
    const char* bodyHas;
    // Tells a refusal made before any collection from one made after it.
    bool reachesBackend;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};
TEST_P(Routes, AnswerWithStatusTypeAndBody) {
    const RouteCase& c = GetParam();
    // A fresh server and backend per row, so the scrape count below comes from this one request.
    Server s;
    const HttpResult r = http(s.address, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.contentType) {
        EXPECT_EQ(r.header("content-type"), c.contentType);
    }
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
    EXPECT_EQ(s.backend.scrapes > 0, c.reachesBackend);
    // Expected on errors as well as on successful answers.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}
// The first entry has no q and so counts as 1, which puts OpenMetrics ahead of text/plain at 0.5.
const char* const kPrometheusAccept =
    "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
    "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// Several rows guard the path handling. An encoded NUL must not cut "disk%00" down to "disk",
// which would answer 200, and dot segments must not be resolved into /metrics. The providers row
// answers 200 without a scrape, while HEAD does scrape, as GET would. The lambda at the end names
// each test after its row, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"metrics_text",
                  "GET",
                  "/metrics",
                  {},
                  200,
                  kTextContentType,
                  "cpci_disk_free_bytes{provider=\"alpha\",mount=\"/\"} 1000\n",
                  true},
        RouteCase{"metrics_openmetrics",
                  "GET",
                  "/metrics",
                  {kPrometheusAccept},
                  200,
                  kOpenMetricsContentType,
                  "# TYPE cpci_disk_reads counter\n",
                  true},
        RouteCase{"metrics_query_ignored",
                  "GET",
                  "/metrics?collect[]=x",
                  {},
                  200,
                  kTextContentType,
                  "cpci_os_info",
                  true},
        RouteCase{"providers",
                  "GET",
                  "/api/v1/providers",
                  {},
                  200,
                  "application/json; charset=utf-8",
                  "\"last_error\":\"exited with status 1\"",
                  false},
        RouteCase{"table",
                  "GET",
                  "/api/v1/tables/alpha/disk",
                  {},
                  200,
                  "application/json; charset=utf-8",
                  "{\"mount\":\"/home\",\"free\":2000",
                  true},
        RouteCase{"table_unknown_provider",
                  "GET",
                  "/api/v1/tables/gamma/disk",
                  {},
                  404,
                  "application/json; charset=utf-8",
                  "no provider gamma",
                  false},
        RouteCase{"table_unknown_group",
                  "GET",
                  "/api/v1/tables/alpha/slow",
                  {},
                  404,
                  "",
                  "has no group slow",
                  false},
        RouteCase{
            "table_encoded_slash", "GET", "/api/v1/tables/alpha%2Fdisk/os", {}, 404, "", "", false},
        RouteCase{"table_nul_cut", "GET", "/api/v1/tables/alpha/disk%00", {}, 404, "", "", false},
        RouteCase{"table_too_deep", "GET", "/api/v1/tables/alpha/disk/x", {}, 404, "", "", false},
        RouteCase{"table_empty_segment", "GET", "/api/v1/tables/alpha/", {}, 404, "", "", false},
        RouteCase{"unknown", "GET", "/nope", {}, 404, "", "404 page not found", false},
        RouteCase{"trailing_slash", "GET", "/metrics/", {}, 404, "", "", false},
        RouteCase{"dot_dot", "GET", "/api/v1/../../metrics", {}, 404, "", "", false},
        RouteCase{"healthy", "GET", "/-/healthy", {}, 200, "", "Healthy", false},
        RouteCase{"ready", "GET", "/-/ready", {}, 200, "", "Ready", false},
        RouteCase{"post_metrics", "POST", "/metrics", {}, 405, "", "Method Not Allowed", false},
        RouteCase{"head_metrics", "HEAD", "/metrics", {}, 200, kTextContentType, "", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Http, HeadSendsNoBodyAndPostGetsAllow) {
    Server s;
    const HttpResult head = http(s.address, "HEAD", "/metrics");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    const HttpResult post = http(s.address, "POST", "/metrics");
    // A 405 has to tell the client which method the path does take.
    EXPECT_EQ(post.header("allow"), "GET");
}

TEST(Http, ReadyFollowsTheBackend) {
    Server s;
    // Changed after the start, so readiness must be asked at each request and not remembered.
    // Health stays 200, which keeps "not ready" apart from "dead".
    s.backend.isReady = false;
    EXPECT_EQ(get(s.address, "/-/ready").status, 503);
    EXPECT_EQ(get(s.address, "/-/healthy").status, 200);
}

// The budget is the timeout less 500 ms: "4" gives 4000 - 500 = 3500. No header, "abc" and "-3"
// all give 9500, that is a default of 10 s less the offset. "0.6" gives 300 and not 100, so a
// short timeout does not lose the full offset. "1e9" is capped at 300 s, which gives 299500.
struct DeadlineCase {
    const char* header;  // "" : none
    int64_t budgetMs;
};
class Deadlines : public ::testing::TestWithParam<DeadlineCase> {};
TEST_P(Deadlines, ComeFromThePrometheusTimeoutLessTheOffset) {
    Server s;
    std::vector<std::string> headers;
    if (*GetParam().header) {
        headers.push_back(std::string("X-Prometheus-Scrape-Timeout-Seconds: ") + GetParam().header);
    }
    ASSERT_EQ(get(s.address, "/metrics", headers).status, 200);
    // The budgets are recorded from the server's side, on another thread than this one, hence the
    // backend's mutex.
    std::lock_guard<std::mutex> lock(s.backend.mutex);
    ASSERT_EQ(s.backend.budgetsMs.size(), 1u);
    // The request reaches the backend within a few milliseconds of its arrival.
    EXPECT_LE(s.backend.budgetsMs[0], GetParam().budgetMs);
    // The slack goes downwards only: time spent on the way shortens the budget and cannot lengthen
    // it.
    EXPECT_GE(s.backend.budgetsMs[0], GetParam().budgetMs - 50);
}
INSTANTIATE_TEST_SUITE_P(Table, Deadlines,
                         ::testing::Values(DeadlineCase{"", 9500}, DeadlineCase{"4", 3500},
                                           DeadlineCase{"2.5", 2000}, DeadlineCase{"0.6", 300},
                                           DeadlineCase{"abc", 9500}, DeadlineCase{"-3", 9500},
                                           DeadlineCase{"1e9", 299500}));

TEST(Http, ASlowCollectionIsMarkedFailedAtTheDeadlineAndTheRestServed) {
    Server s;
    // The slow collection takes 20 s against a timeout of 1 s, so waiting for it would lose the
    // whole scrape. One late collection must not turn the answer into an error: the status stays
    // 200 and only its series are missing.
    s.backend.slowMs = 20000;
    const HttpResult r = get(s.address, "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("cpci_disk_free_bytes"), std::string::npos);
    EXPECT_EQ(r.body.find("cpci_slow_v"), std::string::npos) << r.body;
}

TEST(Http, AWaitingScrapeHoldsNoThread) {
    // One polling thread: while the scrape waits for its collection, others are still served.
    Server s;
    s.backend.hold = true;
    auto pending = std::async(std::launch::async, [&] { return get(s.address, "/metrics"); });
    // Without this wait the requests below could be answered before the scrape had even arrived,
    // and would prove nothing.
    ASSERT_TRUE(waitFor([&] { return s.backend.heldCount() == 1; }));
    EXPECT_EQ(get(s.address, "/-/healthy").status, 200);
    EXPECT_EQ(get(s.address, "/api/v1/providers").status, 200);
    // Shows that the scrape was still unanswered after the other two had been served.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(s.backend.release(), 1u);
    const HttpResult r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("cpci_os_info"), std::string::npos);
}

TEST(Http, ManyConcurrentScrapesAreAllAnswered) {
    Server s;
    s.backend.hold = true;
    std::vector<std::future<HttpResult>> all;
    for (int i = 0; i < 40; ++i) {
        // launch::async forces a thread per request; a deferred future would send nothing until
        // get() and the held count would stay at 0.
        all.push_back(std::async(std::launch::async, [&] { return get(s.address, "/metrics"); }));
    }
    // All 40 have to be held at the same moment. A server that tied up a thread per scrape, or
    // took them one after another, would not get there.
    ASSERT_TRUE(waitFor([&] { return s.backend.heldCount() == 40; }));
    s.backend.release();
    for (auto& f : all) EXPECT_EQ(f.get().status, 200);
}

TEST(Http, StopAnswersWhatTheBackendNeverAnswers) {
    ServerOptions o;
    o.maxScrapeTimeoutSeconds = 1;  // stop waits that long (plus a second) for the backend
    Server s(o);
    s.backend.hold = true;
    auto pending = std::async(std::launch::async, [&] { return get(s.address, "/metrics"); });
    ASSERT_TRUE(waitFor([&] { return s.backend.heldCount() == 1; }));
    // The backend still holds the reply callback here, so the server must give the 503 itself and
    // cope with the callback being used later.
    s.server->stop();
    EXPECT_EQ(pending.get().status, 503);
    s.backend.release();  // too late: nothing is touched any more
}

TEST(Http, GzipWhenAskedAndWorthIt) {
    // 200 extra rows make the metrics answer large enough to be worth compressing.
    Server s(ServerOptions(), 200);
    const HttpResult plainAnswer = get(s.address, "/metrics");
    const HttpResult zipped = get(s.address, "/metrics", {"Accept-Encoding: gzip"});
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_EQ(zipped.header("vary"), "Accept-Encoding");
    EXPECT_LT(zipped.body.size(), plainAnswer.body.size());
    // The scrape counter differs between the two answers; everything before it is the same.
    const std::string unzipped = gunzip(zipped.body);
    const std::size_t cut = plainAnswer.body.find("cpci_fixture_budget_seconds");
    // Checked first, because with npos the comparison below would cover the whole bodies, which do
    // differ.
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(unzipped.substr(0, cut), plainAnswer.body.substr(0, cut));
    // A small answer and a refused gzip are sent as they are.
    EXPECT_EQ(
        get(s.address, "/-/healthy", {"Accept-Encoding: gzip"}).headers.count("content-encoding"),
        0u);
    // A q of 0 means "not acceptable", so merely finding the word gzip in the header is not
    // enough.
    EXPECT_EQ(
        get(s.address, "/metrics", {"Accept-Encoding: gzip;q=0"}).headers.count("content-encoding"),
        0u);
}

TEST(Http, ServesEveryListenAddress) {
    ServerOptions o;
    o.listenAddresses = {"127.0.0.1:0", "[::1]:0", "localhost:0"};
    Server s(o);
    // One bound address per configured one, also for localhost, a name that can stand for both an
    // IPv4 and an IPv6 address.
    ASSERT_EQ(s.server->boundAddresses().size(), 3u);
    for (const std::string& a : s.server->boundAddresses()) {
        EXPECT_EQ(get(a, "/-/healthy").status, 200) << a;
    }
}

TEST(Http, AnAddressThatCannotBeUsedFailsTheStartAndLeavesNothingListening) {
    Server first;
    struct Case {
        std::string address;
        std::string error;
    };
    // The first case reuses a port that is already taken. "::1:80" lacks the brackets that
    // separate an IPv6 address from its port, 99999 is above 65535, and names under .invalid are
    // reserved not to resolve.
    const std::vector<Case> cases = {{first.address, "cannot listen on"},
                                     {"127.0.0.1", "is not host:port"},
                                     {"::1:80", "is not host:port"},
                                     {"127.0.0.1:99999", "is not host:port"},
                                     {"no.such.host.invalid:80", "listen address"}};
    for (const Case& c : cases) {
        FakeBackend backend;
        ServerOptions o;
        // The usable address comes first, so a listener may already be open when the second one
        // fails; the empty list below shows that it was given up again.
        o.listenAddresses = {"127.0.0.1:0", c.address};
        WebServer server(&backend, o);
        std::string error;
        EXPECT_FALSE(server.start(&error)) << c.address;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(server.boundAddresses().empty());
    }
}

TEST(Http, DefaultsAreLoopbackAndTheBridgePort) {
    const ServerOptions o;
    ASSERT_EQ(o.listenAddresses.size(), 1u);
    EXPECT_EQ(o.listenAddresses[0], "127.0.0.1:8493");
    // Keeps the port out of 9100 to 9999, the range that Prometheus exporters conventionally
    // share.
    EXPECT_TRUE(kDefaultPort < 9100 || kDefaultPort > 9999);
}

TEST(Http, BasicAuthAsksRefusesAndAdmits) {
    ServerOptions o;
    // 4 is the lowest cost bcrypt allows, which keeps the test quick.
    const std::string hash = makeBcryptHash("s3cret", 4);
    ASSERT_FALSE(hash.empty());
    o.web.users = {{"alice", hash}};
    Server s(o);
    // Base64 by hand. bits is the number of pending bits less 6, so a character is due whenever it
    // is 0 or more. For "a" (97) it becomes 2 and 97 >> 2 = 24 gives Y; the two bits left over are
    // shifted up to 16, which gives Q, and padding makes it "YQ==".
    const auto basic = [](const std::string& userPass) {
        static const char* const tbl =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int val = 0, bits = -6;
        for (unsigned char c : userPass) {
            val = (val << 8) + c;
            bits += 8;
            while (bits >= 0) {
                out.push_back(tbl[(val >> bits) & 0x3F]);
                bits -= 6;
            }
        }
        if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
        while (out.size() % 4) out.push_back('=');
        return "Authorization: Basic " + out;
    };
    const HttpResult none = get(s.address, "/metrics");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.header("www-authenticate"), "Basic");
    EXPECT_EQ(get(s.address, "/metrics", {basic("alice:wrong")}).status, 401);
    EXPECT_EQ(get(s.address, "/metrics", {basic("bob:s3cret")}).status, 401);
    EXPECT_EQ(get(s.address, "/metrics", {"Authorization: Bearer xyz"}).status, 401);
    // None of the four refused requests may have started a collection.
    EXPECT_EQ(s.backend.scrapes, 0);
    EXPECT_EQ(get(s.address, "/metrics", {basic("alice:s3cret")}).status, 200);
    EXPECT_EQ(get(s.address, "/metrics", {basic("alice:s3cret")}).status, 200);  // cached
    EXPECT_EQ(get(s.address, "/-/healthy", {basic("alice:s3cret")}).status, 200);
    // The two admitted scrapes; /-/healthy does not add one.
    EXPECT_EQ(s.backend.scrapes, 2);
}

TEST(Http, ConfiguredHeadersRateLimitAndBodyLimit) {
    ServerOptions o;
    o.web.headers = {{"X-Frame-Options", "sameorigin"},
                     {"Strict-Transport-Security", "max-age=31536000"}};
    // One hour per refill, so no allowance comes back while the test runs.
    o.web.rateInterval = 3600;
    o.web.rateBurst = 3;
    o.maxBodyBytes = 1000;
    Server s(o);
    const HttpResult r = get(s.address, "/-/healthy");
    EXPECT_EQ(r.header("x-frame-options"), "sameorigin");
    EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000");
    // The size limit comes before the method check: a small POST here would get 405. This refused
    // request still uses up one of the burst of 3.
    EXPECT_EQ(http(s.address, "POST", "/metrics", {}, std::string(5000, 'x')).status, 413);
    EXPECT_EQ(get(s.address, "/-/healthy").status, 200);
    EXPECT_EQ(get(s.address, "/-/healthy").status, 429);  // the burst of 3 is used up
}

TEST(Http, ExtraRoutesCanBeAdded) {
    FakeBackend backend;
    ServerOptions o;
    o.listenAddresses = {"127.0.0.1:0"};
    WebServer server(&backend, o);
    // Added before start(). The reply is sent from another thread after the handler has returned,
    // so reply and peer are copied; the request reference may no longer be valid by then.
    server.routes().add("POST", "/-/reload", [](const Request& req, Reply reply) {
        std::thread([reply, peer = req.peer] {
            Response r;
            r.body = "reloaded for " + peer + "\n";
            reply(r);
        }).detach();
    });
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const HttpResult r = http(server.boundAddresses()[0], "POST", "/-/reload");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "reloaded for 127.0.0.1\n");
    // The path is known but takes only POST, hence 405 and not 404.
    EXPECT_EQ(http(server.boundAddresses()[0], "GET", "/-/reload").status, 405);
}

TEST(Http, RenderedReportsWhatTheWriterDropped) {
    ServerOptions o;
    std::mutex m;
    // -1 tells "never called" from "called with no series". The mutex and this variable are
    // declared before the server, so they outlive the callback that refers to them.
    int64_t series = -1;
    o.rendered = [&](const Snapshot&, const RenderStats& st) {
        std::lock_guard<std::mutex> lock(m);
        series = st.total().series;
    };
    Server s(o);
    ASSERT_EQ(get(s.address, "/metrics").status, 200);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(series, 6);  // 2 free, 2 reads, 1 os info, 1 slow
}
