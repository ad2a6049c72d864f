// The serving side's second half over the fake backend: the event stream (its fan-out and its
// JSON lines), /probe, POST /-/reload, the landing page and its escaping, and the textfile.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api_json.h"
#include "basic_auth.h"
#include "bridge/web_fake_backend.h"
#include "bridge/web_http_client.h"
#include "event_hub.h"
#include "extra_routes.h"
#include "http_server.h"
#include "landing_page.h"
#include "textfile.h"

using namespace bridge;
using namespace bridge_test;

namespace {

// Checks the event stream at three levels: the JSON line alone, the EventHub without sockets, and
// the whole server with raw streaming clients. makeEvent builds the events, the hub or the fake
// backend publishes them, and readLines cuts what arrives on a socket back into lines, keeping
// heartbeats apart. The probe, reload and landing page tests send ordinary requests and compare
// the answers with the backend's counters, so a refusal that still reached the backend shows up.
// Escaping, page rendering and the textfile writer are also called directly. Reload tests that
// need a second network address build their own WebServer, because the Server helper listens on
// loopback only.
Event makeEvent(uint64_t seq, const std::string& provider, const std::string& group,
                const std::string& message = "disk almost full") {
    Event e;
    e.sequence = seq;
    e.timeUnix = 1767225600.5;
    e.provider = provider;
    e.group = group;
    e.kind = "alert";
    Column text;
    text.name = "message";
    Column level;
    level.name = "level";
    level.type = ColumnType::Integer;
    e.columns = {text, level};
    e.values = {message, std::string("3")};
    return e;
}

// Overwrites whatever listen addresses the options carry with a loopback port the system picks. A
// failed start leaves address empty, so tests check started first. The backend is declared before
// the server and so is destroyed after it.
struct Server {
    explicit Server(ServerOptions o = ServerOptions()) {
        o.listenAddresses = {"127.0.0.1:0"};
        server = std::make_unique<WebServer>(&backend, o);
        std::string error;
        started = server->start(&error);
        EXPECT_TRUE(started) << error;
        if (started) address = server->boundAddresses().at(0);
    }
    FakeBackend backend;
    std::unique_ptr<WebServer> server;
    bool started = false;
    std::string address;
};

// ms is turned into rounds of 10 ms, so the real wait is somewhat longer on a busy machine. The
// condition is tried once more after the last sleep.
bool waitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// An HTTP/1.0 request for a stream: the body is raw and ends when the server closes.
int openStream(const std::string& address, const std::string& path, int rcvbuf = 0) {
    const int fd = connectTo(address);
    if (fd < 0) return -1;
    // A small receive buffer means that the kernel takes little on behalf of a client that does
    // not read, and the backlog soon falls back on the server.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: test\r\n\r\n");
    // The caller owns the descriptor and closes it.
    return fd;
}

// Reads a stream until `lines` body lines are in (or the peer closes, or 10 s of silence).
// Heartbeats are counted, not kept.
struct StreamRead {
    int status = 0;
    std::string contentType;
    std::vector<std::string> lines;
    int heartbeats = 0;
    // Set when the peer ended or reset the connection. It stays false after a timeout or once
    // enough lines are in, so tests can tell these ends apart.
    bool closed = false;
};
// Call it once per connection: it expects a response head first, and an incomplete last line is
// dropped on return. The lines argument is a minimum, since one recv may bring more complete lines
// than were asked for, and these are kept too. The progress counter lets another thread follow
// along while this one is still reading.
StreamRead readLines(int fd, std::size_t lines, std::atomic<std::size_t>* progress = nullptr) {
    StreamRead out;
    std::string raw;
    std::size_t pos = std::string::npos;  // where the next body line starts
    char buf[65536];
    for (;;) {
        if (pos != std::string::npos) {
            // Takes complete lines only. From "{}\n{\"seq" it counts one heartbeat and leaves pos
            // at the unfinished rest, which the next recv continues.
            for (std::size_t nl; (nl = raw.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                std::string line = raw.substr(pos, nl - pos);
                if (line == "{}") {
                    ++out.heartbeats;
                } else {
                    out.lines.push_back(std::move(line));
                }
            }
            // Drops the head and the lines already taken, so raw holds just the unfinished tail
            // even when megabytes pass through.
            raw.erase(0, pos);
            pos = 0;
            if (progress != nullptr) *progress = out.lines.size();
            if (out.lines.size() >= lines) break;
        }
        pollfd p{fd, POLLIN, 0};
        // Ten seconds of silence or a poll error ends the reading with closed still false.
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if (pos == std::string::npos) {
            const std::size_t end = raw.find("\r\n\r\n");
            // The head may arrive in pieces. pos stays npos until the blank line is in, so the
            // line loop above is skipped until then.
            if (end == std::string::npos) continue;
            const HttpResult head = parseResponse(raw.substr(0, end + 4));
            // If the parser reports no status for a head on its own, the number is read straight
            // from the status line: "HTTP/1.0 " is 9 characters long.
            out.status = head.status != 0 ? head.status : std::atoi(raw.c_str() + 9);
            out.contentType = head.header("content-type");
            pos = end + 4;
        }
    }
    return out;
}

// Returns the first IPv4 address of this host outside loopback, or an empty string if there is
// none, in which case the callers skip their test.
std::string nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
        if (!isLoopbackAddress(text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The event stream's JSON line.

struct EventJsonCase {
    const char* name;
    Event event;
    const char* expected;
};

class EventJsonCases : public ::testing::TestWithParam<EventJsonCase> {};
TEST_P(EventJsonCases, OneLineOfJson) {
    const std::string line = eventJson(GetParam().event);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The newline is what separates events on the stream, so one inside a value would split an
    // event in two. It must come once, at the end.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    EXPECT_EQ(line, std::string(GetParam().expected) + "\n");
    EXPECT_TRUE(nlohmann::json::accept(line));
}

// The number and time are fixed at 7 and 2.5 to match the expected strings below. kind is left
// unset, which is why those show it empty.
Event eventWith(std::vector<Column> columns, Row values, std::string provider = "p") {
    Event e;
    e.sequence = 7;
    e.timeUnix = 2.5;
    e.provider = std::move(provider);
    e.group = "g";
    e.columns = std::move(columns);
    e.values = std::move(values);
    return e;
}
Column col(const char* name, ColumnType type = ColumnType::Text) {
    Column c;
    c.name = name;
    c.type = type;
    return c;
}

// Typed columns become bare JSON numbers, so the text "3" turns into 3. NaN and -Inf have no JSON
// number and are written as strings, while "12abc" in an integer column becomes null. Values
// without a column are named by position counted from 1: the second is c2, the third c3. Columns
// without a value become null. Bytes that are not UTF-8 become U+FFFD, so two bad names can turn
// into the same key, and then the later value is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, EventJsonCases,
    ::testing::Values(
        EventJsonCase{"typed", makeEvent(1, "alpha", "disk"),
                      R"({"sequence":1,"time_unix":1767225600.5,"provider":"alpha","group":"disk",)"
                      R"("kind":"alert","values":{"message":"disk almost full","level":3}})"},
        EventJsonCase{"newline_and_quote_escaped",
                      eventWith({col("m")}, {std::string("a\n\"b\"\r\t\x01")}),
                      R"({"sequence":7,"time_unix":2.5,"provider":"p","group":"g","kind":"",)"
                      R"("values":{"m":"a\n\"b\"\r\t\u0001"}})"},
        EventJsonCase{"invalid_utf8_replaced", eventWith({col("m")}, {std::string("a\xff")}),
                      "{\"sequence\":7,\"time_unix\":2.5,\"provider\":\"p\",\"group\":\"g\","
                      "\"kind\":\"\",\"values\":{\"m\":\"a\xEF\xBF\xBD\"}}"},
        EventJsonCase{"invalid_utf8_names_become_one_key",
                      eventWith({col("a\xff"), col("a\xfe")}, {std::string("1"), std::string("2")}),
                      "{\"sequence\":7,\"time_unix\":2.5,\"provider\":\"p\",\"group\":\"g\","
                      "\"kind\":\"\",\"values\":{\"a\xEF\xBF\xBD\":\"2\"}}"},
        EventJsonCase{"numbers_nan_missing_bad",
                      eventWith({col("n", ColumnType::Number), col("i", ColumnType::Integer),
                                 col("x", ColumnType::Number), col("y", ColumnType::Integer)},
                                {std::string("NaN"), std::nullopt, std::string("-Inf"),
                                 std::string("12abc")}),
                      R"({"sequence":7,"time_unix":2.5,"provider":"p","group":"g","kind":"",)"
                      R"("values":{"n":"NaN","i":null,"x":"-Inf","y":null}})"},
        EventJsonCase{"values_beyond_columns",
                      eventWith({col("a")}, {std::string("1"), std::string("2"), std::nullopt}),
                      R"({"sequence":7,"time_unix":2.5,"provider":"p","group":"g","kind":"",)"
                      R"("values":{"a":"1","c2":"2","c3":null}})"},
        EventJsonCase{"columns_beyond_values", eventWith({col("a"), col("b")}, {}),
                      R"({"sequence":7,"time_unix":2.5,"provider":"p","group":"g","kind":"",)"
                      R"("values":{"a":null,"b":null}})"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The fan-out alone.

TEST(EventHub, AClientThatDoesNotReadIsDroppedAndTheOthersGetEverything) {
    // Each client may have 4096 bytes waiting, and 8 clients may join. A line here is about 140
    // bytes, so roughly 29 events fill the buffer and a client that does not read falls behind
    // long before the 200th.
    EventHub hub(4096, 8);
    auto reader = hub.join(EventFilter{});
    auto idle = hub.join(EventFilter{});
    auto onlyBeta = hub.join(EventFilter{"beta", ""});
    ASSERT_TRUE(reader && idle && onlyBeta);
    int cuts = 0;
    // The second argument is true when the hub cuts the client off; this must happen once, not
    // again with each later event.
    idle->setWaker([&](bool, bool cut) { cuts += cut ? 1 : 0; });
    std::string got;
    char buf[512];
    for (uint64_t i = 1; i <= 200; ++i) {
        hub.publish(makeEvent(i, "alpha", "disk"));
        std::size_t n = 0;
        // Drained after each event, so this client's backlog does not build up. The loop ends at
        // the first status other than Data.
        while (reader->read(buf, sizeof buf, &n, [] {}) == StreamSource::Status::Data) {
            got.append(buf, n);
        }
    }
    std::size_t lines = 0;
    for (char c : got) lines += c == '\n';
    EXPECT_EQ(lines, 200u);
    EXPECT_TRUE(idle->wasDropped());
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(hub.dropped(), 1);
    // Three had joined.
    EXPECT_EQ(hub.clients(), 2);  // the dropped one left
    std::size_t n = 0;
    // Error and not End, so that a stream cut short cannot be taken for one that finished.
    EXPECT_EQ(idle->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::Error);
    // The filtered client got none of alpha's events, so it was not dropped.
    EXPECT_FALSE(onlyBeta->wasDropped());
    bool suspended = false;
    // With nothing to read the hub calls the last argument before it returns Wait, which tells the
    // caller that a wake-up will follow.
    EXPECT_EQ(onlyBeta->read(buf, sizeof buf, &n, [&] { suspended = true; }),
              StreamSource::Status::Wait);
    EXPECT_TRUE(suspended);
    // Counts events and not deliveries: 200 with three clients joined, not 600.
    EXPECT_EQ(hub.published(), 200);
}

TEST(EventHub, ClientLimitAndEnd) {
    EventHub hub(4096, 1);
    auto one = hub.join(EventFilter{});
    ASSERT_TRUE(one);
    // Beyond the limit join() gives back an empty pointer and not an error.
    EXPECT_FALSE(hub.join(EventFilter{}));
    bool woken = false;
    one->setWaker([&](bool waiting, bool) { woken = waiting; });
    char buf[64];
    std::size_t n = 0;
    // This read has to come first: it leaves the client waiting, and the waker's first argument
    // reports just that when the hub ends the stream.
    EXPECT_EQ(one->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::Wait);
    hub.endAll();
    EXPECT_TRUE(woken);
    EXPECT_EQ(one->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::End);
    EXPECT_TRUE(hub.join(EventFilter{}));  // room again
}

TEST(EventHub, HeartbeatOnAQuietStream) {
    EventHub hub(4096, 4);
    auto c = hub.join(EventFilter{});
    // The clock is passed in, so 30 s of quiet are tested without sleeping. At 10 s after the join
    // nothing is due, at 40 s one line is.
    const int64_t joined = procutil::monotonicMs();
    hub.heartbeat(joined + 10000, 30000);  // not yet
    char buf[64];
    std::size_t n = 0;
    EXPECT_EQ(c->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::Wait);
    const int64_t now = joined + 40000;
    hub.heartbeat(now, 30000);
    ASSERT_EQ(c->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::Data);
    EXPECT_EQ(std::string(buf, n), "{}\n");
    // 50 s after the join but only 10 s after the last heartbeat, so the interval is counted from
    // the last line written and not from the join.
    hub.heartbeat(now + 10000, 30000);  // 10 s later: not yet
    EXPECT_EQ(c->read(buf, sizeof buf, &n, [] {}), StreamSource::Status::Wait);
}

// ---------------------------------------------------------------------------------------------
// The event stream over HTTP.

TEST(Events, SlowClientDroppedTheOthersComplete) {
    ServerOptions o;
    o.eventClientBufferBytes = 256 * 1024;
    o.eventHeartbeatMs = 1000;  // so that the readers' leaving is noticed soon
    Server s(o);
    ASSERT_TRUE(s.started);
    // The server subscribes to the backend once, before any client is there, and shares the events
    // out itself.
    ASSERT_EQ(s.backend.subscribers(), 1u);
    const int a = openStream(s.address, "/api/v1/events");
    const int b = openStream(s.address, "/api/v1/events?provider=alpha");
    const int slow = openStream(s.address, "/api/v1/events", 4096);  // never reads
    const int beta = openStream(s.address, "/api/v1/events?provider=beta&group=slow");
    ASSERT_TRUE(a >= 0 && b >= 0 && slow >= 0 && beta >= 0);
    // Publishing starts only when all four are counted, because an event sent before a reader had
    // joined could be missing from its total.
    ASSERT_TRUE(waitFor([&] { return s.server->eventStreamStats().clients == 4; }));

    // ~10 MB per reader: far more than a client's buffer and its socket's buffers can hold.
    constexpr int kEvents = 10000;
    // Each result is written by its own thread and read only after the join; while the threads
    // run, only the atomics are shared.
    StreamRead ra, rb;
    std::atomic<std::size_t> readA{0}, readB{0};
    std::atomic<bool> doneA{false}, doneB{false};  // a reader that gave up stops the wait
    std::thread ta([&] {
        ra = readLines(a, kEvents, &readA);
        doneA = true;
    });
    std::thread tb([&] {
        rb = readLines(b, kEvents, &readB);
        doneB = true;
    });
    const std::string padding(900, 'x');
    std::thread publisher([&] {
        for (int i = 1; i <= kEvents; ++i) {
            s.backend.publish(makeEvent(static_cast<uint64_t>(i), "alpha", "disk", padding));
            // The readers are kept within 100 events (~100 KB, less than their buffer) of the
            // publisher however slow this machine is; the idle one falls behind without end.
            while (std::min(readA.load(), readB.load()) + 100 < static_cast<std::size_t>(i) &&
                   !doneA && !doneB) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    // All three are joined before the next ASSERT, because a return that destroys a joinable
    // std::thread would end the program.
    publisher.join();
    ta.join();
    tb.join();
    for (const StreamRead* r : {&ra, &rb}) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->contentType, "application/x-ndjson");
        // An ASSERT, because the loop below indexes that many lines.
        ASSERT_EQ(r->lines.size(), static_cast<std::size_t>(kEvents));
        for (int i = 0; i < kEvents; ++i) {
            const auto j = nlohmann::json::parse(r->lines[static_cast<std::size_t>(i)]);
            ASSERT_EQ(j["sequence"].get<int>(), i + 1) << "in order, none lost";
        }
    }
    // Just the client that never read; the quiet filtered one must not be counted.
    EXPECT_EQ(s.server->eventStreamStats().clientsDropped, 1);
    // The dropped one is reset: what it reads ends soon, short of the whole stream.
    const StreamRead rs = readLines(slow, kEvents);
    // Together with the short line count this shows a cut by the server and not a timeout of the
    // reader.
    EXPECT_TRUE(rs.closed);
    EXPECT_LT(rs.lines.size(), static_cast<std::size_t>(kEvents));
    // The filtered one got none of alpha's events, then beta's one.
    s.backend.publish(makeEvent(kEvents + 1, "beta", "slow"));
    // Heartbeats have been arriving on this connection during the whole run. readLines keeps them
    // out of lines, so the first entry is the real event.
    const StreamRead rbeta = readLines(beta, 1);
    ASSERT_EQ(rbeta.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(rbeta.lines[0])["provider"], "beta");
    for (int fd : {a, b, slow, beta}) close(fd);
    // Readers that left are noticed at the next line written to them (here the heartbeat).
    EXPECT_TRUE(waitFor([&] { return s.server->eventStreamStats().clients == 0; }, 15000))
        << s.server->eventStreamStats().clients;
}

TEST(Events, UnknownSelectionsAre404AndStopEndsTheStream) {
    Server s;
    ASSERT_TRUE(s.started);
    EXPECT_EQ(get(s.address, "/api/v1/events?provider=nobody").status, 404);
    EXPECT_EQ(get(s.address, "/api/v1/events?provider=alpha&group=nothing").status, 404);
    // A group without a provider is a malformed question, hence 400, while names that are well
    // formed but unknown get 404.
    EXPECT_EQ(get(s.address, "/api/v1/events?group=disk").status, 400);
    // The refused requests must not have taken a place among the clients.
    EXPECT_EQ(s.server->eventStreamStats().clients, 0);
    const int fd = openStream(s.address, "/api/v1/events?provider=alpha&group=disk");
    ASSERT_TRUE(waitFor([&] { return s.server->eventStreamStats().clients == 1; }));
    s.backend.publish(makeEvent(1, "alpha", "disk"));
    s.backend.publish(makeEvent(2, "alpha", "os"));  // filtered out
    s.backend.publish(makeEvent(3, "alpha", "disk"));
    // stop() runs on another thread because this one has to be reading when the stream ends. The
    // delay gives the reader time to begin.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.server->stop();
    });
    // Asks for more lines than will come, so it returns only at the close or after 10 s of
    // silence; the check on closed rules out the second.
    const StreamRead r = readLines(fd, 100);
    stopper.join();
    close(fd);
    EXPECT_TRUE(r.closed);
    ASSERT_EQ(r.lines.size(), 2u);
    // The second line received is the third event, so the one for group os was left out and not
    // just delayed.
    EXPECT_EQ(nlohmann::json::parse(r.lines[1])["sequence"], 3);
    // stop() must also end the subscription, or the backend would go on calling into a stopped
    // server.
    EXPECT_EQ(s.backend.subscribers(), 0u);
}

// ---------------------------------------------------------------------------------------------
// /probe

TEST(Probe, OneProviderWithItsOwnDeadline) {
    Server s;
    ASSERT_TRUE(s.started);
    // A probe takes its deadline from the same header as /metrics, less 500 ms: 3 s leaves 2500 ms
    // here, and 7 s leaves 6500 ms below.
    const HttpResult r =
        get(s.address, "/probe?provider=alpha", {"X-Prometheus-Scrape-Timeout-Seconds: 3"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kTextContentType);
    EXPECT_NE(r.body.find("cpci_disk_free_bytes{"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("cpci_os_info{"), std::string::npos);
    EXPECT_EQ(r.body.find("cpci_slow_"), std::string::npos) << "beta's series are not in it";
    const HttpResult g = get(s.address, "/probe?provider=alpha&group=os",
                             {"Accept: application/openmetrics-text; version=1.0.0",
                              "X-Prometheus-Scrape-Timeout-Seconds: 7"});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("content-type"), kOpenMetricsContentType);
    EXPECT_EQ(g.body.find("cpci_disk_"), std::string::npos);
    // OpenMetrics requires this last line; without it a reader takes the answer for truncated.
    EXPECT_NE(g.body.find("# EOF"), std::string::npos);
    std::lock_guard<std::mutex> lock(s.backend.mutex);
    ASSERT_EQ(s.backend.selections.size(), 2u);
    EXPECT_EQ(s.backend.selections[0].provider, "alpha");
    // An empty group stands for all groups of the provider, which is why the first answer has both
    // disk and os series.
    EXPECT_EQ(s.backend.selections[0].group, "");
    EXPECT_EQ(s.backend.selections[1].group, "os");
    EXPECT_NEAR(static_cast<double>(s.backend.budgetsMs[0]), 2500, 100);
    EXPECT_NEAR(static_cast<double>(s.backend.budgetsMs[1]), 6500, 100);
}

TEST(Probe, UnknownOrMissingNamesReachNoScrape) {
    Server s;
    ASSERT_TRUE(s.started);
    struct Case {
        const char* path;
        int status;
    };
    // A missing or empty provider is 400, an unknown name 404. Group slow does exist, but under
    // beta, so the group has to be looked up within the named provider. The encoded name decodes
    // to "<b>" and is treated like any other unknown name.
    for (const Case& c :
         {Case{"/probe?provider=nobody", 404}, Case{"/probe?provider=alpha&group=slow", 404},
          Case{"/probe?provider=%3Cb%3E", 404}, Case{"/probe", 400}, Case{"/probe?group=disk", 400},
          Case{"/probe?provider=", 400}}) {
        EXPECT_EQ(get(s.address, c.path).status, c.status) << c.path;
    }
    EXPECT_EQ(s.backend.scrapes, 0);
}

// ---------------------------------------------------------------------------------------------
// POST /-/reload

TEST(Reload, FromLoopbackAnswersTheBackendsResult) {
    Server s;
    ASSERT_TRUE(s.started);
    HttpResult r = http(s.address, "POST", "/-/reload");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "configuration reloaded\n");
    {
        // The result is read on the server's side while it handles a request, hence the lock; the
        // inner scope gives it up before the next request is sent.
        std::lock_guard<std::mutex> lock(s.backend.mutex);
        s.backend.reloadResult = ReloadResult{false, "bridge.toml:3:7: unknown key"};
    }
    r = http(s.address, "POST", "/-/reload");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "bridge.toml:3:7: unknown key\n");
    EXPECT_EQ(http(s.address, "GET", "/-/reload").status, 405);
    // The failed reload counts, the GET does not: it was refused before it reached the backend.
    EXPECT_EQ(s.backend.reloads, 2);
}

TEST(Reload, RefusedFromElsewhereWithoutBasicAuth) {
    const std::string other = nonLoopbackAddress();
    // A peer from outside loopback cannot be produced without such an address, so the test is
    // skipped and not failed.
    if (other.empty()) GTEST_SKIP() << "this host has no address but loopback";
    FakeBackend backend;
    ServerOptions o;
    // Listens on all IPv4 interfaces, so one server can be reached both from loopback and from the
    // other address.
    o.listenAddresses = {"0.0.0.0:0"};
    WebServer server(&backend, o);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string port =
        server.boundAddresses()[0].substr(server.boundAddresses()[0].rfind(':'));
    // The last argument is the address to connect from, so that the server sees a peer outside
    // loopback.
    const HttpResult r = http(other + port, "POST", "/-/reload", {}, "", other);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(backend.reloads, 0);
    // The same listener admits the same request from loopback, so what decides is the peer's
    // address and not the address the server is bound to.
    EXPECT_EQ(http("127.0.0.1" + port, "POST", "/-/reload").status, 200);
    EXPECT_EQ(backend.reloads, 1);
}

TEST(Reload, AllowedFromElsewhereWithBasicAuth) {
    const std::string other = nonLoopbackAddress();
    if (other.empty()) GTEST_SKIP() << "this host has no address but loopback";
    FakeBackend backend;
    ServerOptions o;
    o.listenAddresses = {"0.0.0.0:0"};
    // With a user configured, a remote reload depends on the password and no longer on where it
    // comes from.
    o.web.users["admin"] = makeBcryptHash("s3cret", 4);
    WebServer server(&backend, o);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string port =
        server.boundAddresses()[0].substr(server.boundAddresses()[0].rfind(':'));
    // Missing credentials give 401 here and not the 403 of the test above, so the client learns
    // that it can log in.
    EXPECT_EQ(http(other + port, "POST", "/-/reload", {}, "", other).status, 401);
    const HttpResult r = http(other + port, "POST", "/-/reload",
                              {"Authorization: Basic YWRtaW46czNjcmV0"}, "", other);
    EXPECT_EQ(r.status, 200);
    // Only the request with credentials got through to the backend.
    EXPECT_EQ(backend.reloads, 1);
}

TEST(Reload, LoopbackAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true},
                          Case{"::ffff:127.0.0.2", true}, Case{"10.0.0.1", false},
                          Case{"128.0.0.1", false}, Case{"::ffff:10.1.1.1", false},
                          Case{"fe80::1", false}, Case{"", false}, Case{"localhost", false}}) {
        EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
    }
}

// ---------------------------------------------------------------------------------------------
// The landing page.

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};
class Escaping : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(Escaping, HtmlText) {
    EXPECT_EQ(escapeHtml(GetParam().in), GetParam().out);
}
// An ampersand is escaped even where it already starts an entity, so the browser shows the text
// exactly as it was. In "a\xc3(" the byte C3 announces a continuation that "(" is not, so C3 alone
// is replaced and "(" is kept. Control characters are replaced too, except tab and newline. Some
// literals are split because a hex escape would otherwise swallow a following letter such as b or
// e as another digit.
INSTANTIATE_TEST_SUITE_P(Table, Escaping,
                         ::testing::Values(EscapeCase{"plain", "alpha-1", "alpha-1"},
                                           EscapeCase{"tag", "<script>alert(1)</script>",
                                                      "&lt;script&gt;alert(1)&lt;/script&gt;"},
                                           EscapeCase{"attribute_breakout", "\" onmouseover=\"x",
                                                      "&quot; onmouseover=&quot;x"},
                                           EscapeCase{"single_quote", "it's", "it&#39;s"},
                                           EscapeCase{"entity", "&amp; &lt;", "&amp;amp; &amp;lt;"},
                                           EscapeCase{"invalid_utf8", "a\xc3(", "a\xEF\xBF\xBD("},
                                           EscapeCase{"control", std::string("a\0b\x1b", 4),
                                                      "a\xEF\xBF\xBD"
                                                      "b\xEF\xBF\xBD"},
                                           EscapeCase{"whitespace_kept", "a\tb\nc", "a\tb\nc"},
                                           EscapeCase{"utf8_kept",
                                                      "Gr\xC3\xBC\xC3\x9F"
                                                      "e",
                                                      "Gr\xC3\xBC\xC3\x9F"
                                                      "e"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Landing, QueryValuesAreEncoded) {
    EXPECT_EQ(encodeQueryValue("alpha"), "alpha");
    // A space becomes %20 and not a plus sign, and the quote and angle bracket are encoded too, so
    // the value can stand inside an href.
    EXPECT_EQ(encodeQueryValue("a&b=c d\"<"), "a%26b%3Dc%20d%22%3C");
    // A byte that is not UTF-8 is encoded as it is and not replaced, unlike in escapeHtml, so the
    // link still carries the original name.
    EXPECT_EQ(encodeQueryValue("\xff"), "%FF");
}

TEST(Landing, ProviderTextNeverBecomesMarkup) {
    LandingPage page;
    page.name = "cpci-bridge";
    page.version = "1.2.3";
    ProviderStatus p;
    // The name appears on the page both as text and inside a probe link, so it must come out in
    // two forms: HTML entities in the first and percent escapes in the second. Both are looked for
    // below.
    p.name = "<img src=x onerror=alert(1)>";
    p.state = "backoff";
    p.restarts = 4;
    p.lastError = "</td></tr></table><script>alert('x')</script>";
    page.providers = {p};
    CollectionStatus c;
    // Starts with a quote and a bracket, which would close an attribute and its tag if the name
    // were written into one unescaped.
    c.name = "\"><b>c</b>";
    c.provider = p.name;
    c.group = "g&h";
    c.error = "<i>timed out</i>";
    page.collections = {c};
    page.nowUnix = 1767225600;
    const std::string html = renderLandingPage(page);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("probe?provider=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"),
              std::string::npos);
    EXPECT_NE(html.find("2026-01-01 00:00:00 UTC"), std::string::npos);
    EXPECT_NE(html.find("<td>4</td>"), std::string::npos);
    EXPECT_NE(html.find("failed: &lt;i&gt;timed out&lt;/i&gt;"), std::string::npos);
    // Every tag in the page is one the renderer writes itself.
    std::size_t tags = 0;
    // Looks at every "<" in the page, so markup that the searches above did not think of is found
    // as well.
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        ++tags;
        // The name runs from after "<" to the first space or ">": "</td>" gives "/td", and "<a
        // href=...>" gives "a".
        const std::string tag = html.substr(at + 1, html.find_first_of(" >", at) - at - 1);
        // An element newly used by the renderer has to be added here, or this test fails.
        static const std::vector<std::string> known = {
            "!DOCTYPE", "html",  "/html", "head", "/head", "meta", "title", "/title", "style",
            "/style",   "body",  "/body", "h1",   "/h1",   "h2",   "/h2",   "p",      "/p",
            "span",     "/span", "ul",    "/ul",  "li",    "/li",  "a",     "/a",     "table",
            "/table",   "tr",    "/tr",   "th",   "/th",   "td",   "/td"};
        EXPECT_NE(std::find(known.begin(), known.end(), tag), known.end()) << tag;
    }
    // Guards against passing on an empty page, where the loop would have nothing to check.
    EXPECT_GT(tags, 20u);
}

TEST(Landing, ServedAtTheRoot) {
    Server s;
    ASSERT_TRUE(s.started);
    const HttpResult r = get(s.address, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kHtmlContentType);
    EXPECT_NE(r.body.find("<h1>cpci-bridge</h1>"), std::string::npos);
    EXPECT_NE(r.body.find("0.0.0-fixture"), std::string::npos);
    EXPECT_NE(r.body.find("data-provider=\"alpha\""), std::string::npos);
    // The error text comes from the provider's known status; no collection is started to find it
    // out.
    EXPECT_NE(r.body.find("exited with status 1"), std::string::npos);
    EXPECT_NE(r.body.find("data-collection=\"beta-slow\""), std::string::npos);
    EXPECT_EQ(s.backend.scrapes, 0) << "the page collects nothing";
}

// ---------------------------------------------------------------------------------------------
// The textfile.

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Textfile, WrittenWholeWithoutTimestampsOrLeftovers) {
    char tmpl[] = "/tmp/cpci-textfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    FakeBackend backend;
    std::shared_ptr<const Snapshot> snap;
    // Half of the largest value is a deadline that will not come, and still leaves room to add to
    // it without overflow. The snapshot is checked straight after the call, so the test relies on
    // the backend answering before scrape() returns.
    backend.scrape(Selection{}, INT64_MAX / 2,
                   [&](std::shared_ptr<const Snapshot> s) { snap = s; });
    ASSERT_TRUE(snap);
    std::string error;
    ASSERT_TRUE(writeTextfile(dir, *snap, NamingOptions(), &error)) << error;
    ASSERT_TRUE(writeTextfile(dir, *snap, NamingOptions(), &error)) << error;  // over the old
    const std::string body = readFile(dir + "/cpci_bridge.prom");
    // The file must hold exactly what the text rendering of the same snapshot gives, so the second
    // write replaced the first and did not append to it.
    EXPECT_EQ(body, renderExposition(*snap, Format::Text, NamingOptions()));
    EXPECT_NE(body.find("cpci_disk_free_bytes{"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/cpci_bridge.prom").c_str(), &st), 0);
    // Readable for everyone, so that a collector running as another user can pick the file up;
    // only the owner may write.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the file itself is left in the folder.
    const std::string listing = [&] {
        std::string out;
        // The -A option lists hidden files too, so a temporary file left behind under a dotted
        // name would show up.
        FILE* p = popen(("ls -A " + dir).c_str(), "r");
        char buf[256];
        while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
        if (p != nullptr) pclose(p);
        return out;
    }();
    EXPECT_EQ(listing, "cpci_bridge.prom\n");
    // A missing folder is reported and not created, and the message must name the path.
    EXPECT_FALSE(writeTextfile(dir + "/missing", *snap, NamingOptions(), &error));
    EXPECT_NE(error.find(dir + "/missing"), std::string::npos) << error;
    std::system(("rm -rf " + dir).c_str());
}
