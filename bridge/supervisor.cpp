// A provider's process, its listener and connection, its restarts.
#include "supervisor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process_group.h"
#include "provider_process.h"
#include "run_command.h"
#include "schema.h"
#include "wire.h"

// Both child launches read the environment from here: spawnProvider() filters it against the
// provider's own entries, loadSchema() copies it for the schema command.
extern char** environ;

namespace bridge {
namespace {

constexpr std::size_t kMaxPending = 1024;     // answers awaited at once
// 4u << 20 is 4194304 bytes. collect() compares the size before it appends, so outBuf_ can pass
// this limit by the length of one request.
constexpr std::size_t kMaxOutput = 4u << 20;  // bytes waiting to be sent to the provider

// Seconds since the Unix epoch with a fraction: 5 s and 500000000 ns give 5.5. This clock can be
// set back or forward, so it only fills lastStartUnix; delays and deadlines use
// procutil::monotonicMs().
double wallNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads errno, so it has to run before any other call that may change it; session() builds its
// text before it closes the listener for that reason.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// The provider's process, started on agent/'s launcher: its own process group, CP_PORT, the
// entry's environment over the bridge's, its folder and user, standard output on the bridge's
// standard error, and SIGKILL when the starting thread (the supervisor's, which lives as long as
// the provider) or the bridge ends. `pidfd` wakes the supervisor's poll when it ends.
struct Child {
    cpci_agent::ProviderProcess process;
    int pidfd = -1;
    ~Child() {
        if (pidfd >= 0) close(pidfd);
    }
};

// Starts the provider. Returns an empty text, or why it could not start.
std::string spawnProvider(const ProviderDef& def, int port, Child* child) {
    cpci_agent::ProviderCommand command;
    command.argv = def.argv;
    // A shell text takes the place of argv when both are given.
    if (!def.shell.empty()) command.argv = {"/bin/sh", "-c", def.shell};
    std::vector<std::string> env;
    // An inherited variable is dropped when def.env names it, so the provider sees one value for
    // it. The name ends at the first '=': "A=1=2" has the name "A".
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        bool replaced = false;
        for (auto& [k, val] : def.env) replaced = replaced || k == name;
        if (!replaced) env.push_back(v);
    }
    for (auto& [k, v] : def.env) env.push_back(k + "=" + v);
    command.env = std::move(env);
    command.port = port;
    command.cwd = def.cwd;
    if (geteuid() == 0) command.user = def.user;  // the bridge's own user otherwise
    command.stdoutFd = 2;
    command.deathSignal = SIGKILL;
    command.graceMs = def.graceMs;
    if (!child->process.start(command)) return child->process.error();
#ifdef SYS_pidfd_open
    // Called by number, so it does not depend on a C library wrapper. When the call fails or the
    // number is not defined, pidfd stays -1 and session() looks at the process on a short timer
    // instead.
    child->pidfd = (int)syscall(SYS_pidfd_open, child->process.pid(), 0);
#endif
    return "";
}

}  // namespace

// Only prepares the state; no thread or process exists until start().
Supervisor::Supervisor(const ProviderDef& def, std::vector<Notice> notices)
    : def_(def), notices_(std::move(notices)) {
    status_.name = def.name;
    status_.state = "stopped";
    // Non-blocking, because sleepFor() reads it after every poll, even one that merely timed out,
    // and a blocking read would then hang. Several wake-ups add up in the counter and one read
    // clears them all.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Supervisor::~Supervisor() {
    // Joins the thread first, since that thread polls wakeFd_ until it ends.
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void Supervisor::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMu_);
    handler_ = std::move(handler);
}

void Supervisor::start() {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call while the thread exists does nothing. After stop() has joined it, the object
    // can be started again; restarts and the loaded schema carry over.
    if (thread_.joinable()) return;
    stopping_ = false;
    status_.state = "starting";
    // The new thread's first step takes mu_, so it waits until this function has let go of it.
    thread_ = std::thread([this] { run(); });
}

// Sets the flag under mu_, then wakes both kinds of waiter: the supervisor's poll through wakeFd_
// and waitRegistered() through changed_. The join is made without mu_, because run() needs that
// lock to finish. The supervisor's own thread cannot join itself, so an event handler or an answer
// callback running there must not call this.
void Supervisor::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wakeUp();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Supervisor::wakeUp() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

bool Supervisor::waitRegistered(long ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // attempts_ grows by one as each session ends. If it is 3 on entry and the provider fails, it
    // becomes 4 and the wait ends with false. A call made during a back-off therefore waits for
    // the outcome of the next start, not of the last one.
    int64_t before = attempts_;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return status_.state == "registered" || attempts_ != before || stopping_;
    });
    return status_.state == "registered";
}

// Queues a data request and returns its token. A refused request gets a token too, but its
// callback has already run, on the calling thread, before this returns. The callback is otherwise
// run by the supervisor's thread, from session() for an answer or from failAll(), so it may come
// before the caller has stored the token.
uint64_t Supervisor::collect(const std::string& group, int noticeId,
                             std::function<void(LinkResult)> done) {
    std::string refusal;
    uint64_t id = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Ids start at 1 and keep counting across restarts, so a number is not used again for a
        // later process.
        id = ++nextId_;
        bool known = std::any_of(groups_.begin(), groups_.end(),
                                 [&](const auto& g) { return g.first == group; });
        if (status_.state != "registered")
            refusal = "provider " + def_.name + " is not running (" + status_.state +
                      (status_.lastError.empty() ? "" : ": " + status_.lastError) + ")";
        else if (!known)
            refusal = "provider " + def_.name + " did not register group " + group;
        else if (pending_.size() >= kMaxPending || outBuf_.size() >= kMaxOutput)
            refusal = "provider " + def_.name + " has too many unanswered requests";
        else {
            // Stored before the request is sent and under the same lock the answer is looked up
            // with, so even an immediate answer finds its entry.
            pending_[id] = {std::move(done), group};
            // Writes here only when the buffer was empty. With bytes already waiting, the
            // supervisor is polling for room or about to, and the new request must go after them.
            bool first = outBuf_.empty();
            outBuf_ += dataRequest(std::to_string(id), noticeId, group);
            // A failed write is the supervisor's to see (it reads the same socket).
            if (first) flushLocked();
            // The socket did not take everything. The supervisor may be in a poll that does not
            // ask for POLLOUT, so it is woken to build its poll set again.
            wake = !outBuf_.empty();
        }
    }
    // Called with mu_ released, so that the callback can use this object, for instance to collect
    // again, without a deadlock.
    if (!refusal.empty()) {
        done({false, {}, refusal});
        return id;
    }
    if (wake) wakeUp();
    return id;
}

// Forgets the request; a later answer finds no entry and is dropped. The provider is not told. An
// answer already taken out of pending_ on the supervisor's thread can still reach its callback
// while or after this returns.
void Supervisor::cancel(uint64_t token) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(token);
}

std::vector<std::pair<std::string, int>> Supervisor::registered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return groups_;
}

// Returns a copy, because the pointer from findSchema() leads into schema_ and is good only while
// mu_ is held. Without a match the result is a default GroupSchema.
GroupSchema Supervisor::described(const std::string& group, int version) const {
    std::lock_guard<std::mutex> lock(mu_);
    const GroupSchema* s = findSchema(schema_, group, version);
    return s != nullptr ? *s : GroupSchema();
}

ProviderStatus Supervisor::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    ProviderStatus s = status_;
    // The groups live in groups_, and are joined to the status only in this copy.
    s.groups = groups_;
    return s;
}

void Supervisor::setState(const std::string& state, const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        status_.state = state;
        // An empty text keeps the earlier reason, so the final "stopped" does not wipe out why the
        // provider last failed.
        if (!error.empty()) status_.lastError = error;
    }
    changed_.notify_all();
}

// Ends what belonged to one session. The requests are swapped out under the lock and their
// callbacks run after it is released, as they may call back into this object. Clearing outBuf_
// keeps leftover or half-sent bytes from reaching the next process, and clearing groups_ makes
// collect() refuse until a new registration.
void Supervisor::failAll(const std::string& why) {
    std::map<uint64_t, Pending> failed;
    {
        std::lock_guard<std::mutex> lock(mu_);
        failed.swap(pending_);
        outBuf_.clear();
        groups_.clear();
    }
    for (auto& [id, p] : failed) p.done({false, {}, why});
}

// The caller holds mu_. True does not mean that all was written: bytes also stay queued when the
// socket is full or sock_ is -1.
bool Supervisor::flushLocked() {
    while (sock_ >= 0 && !outBuf_.empty()) {
        // MSG_DONTWAIT keeps a slow provider from blocking a thread that holds mu_; MSG_NOSIGNAL
        // turns a broken connection into an error instead of SIGPIPE.
        ssize_t sent = send(sock_, outBuf_.data(), outBuf_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // A send may take only a part: of 100 bytes with 60 taken, the last 40 stay at the
            // front for the next round.
            outBuf_.erase(0, (size_t)sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        return sent < 0 && errno == EAGAIN;
    }
    return true;
}

// The stop flag is tested before the time, so a stop wins even when the delay has run out. A
// wake-up is only a hint: after each one both are looked at again, and the wait goes on if neither
// is due.
bool Supervisor::sleepFor(long ms) {
    int64_t until = procutil::monotonicMs() + ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return false;
        }
        int64_t left = until - procutil::monotonicMs();
        if (left <= 0) return true;
        pollfd p = {wakeFd_, POLLIN, 0};
        poll(&p, 1, (int)std::min<int64_t>(left, 1000));
        uint64_t v;
        ssize_t ignored = read(wakeFd_, &v, sizeof v);
        (void)ignored;
    }
}

// Runs on the supervisor's thread before a start, outside mu_ while it reads or runs the command.
// A non-empty `why` marks failure throughout. A failure leaves schemaLoaded_ false, so run() tries
// again before the next start, and the provider is started all the same.
void Supervisor::loadSchema() {
    std::string text, why;
    if (!def_.schemaFile.empty()) {
        std::ifstream in(def_.schemaFile, std::ios::binary);
        if (!in) {
            why = "cannot read the schema file " + def_.schemaFile;
        } else {
            std::ostringstream s;
            s << in.rdbuf();
            text = s.str();
        }
    } else if (!def_.schemaCommand.empty()) {
        procutil::Invocation inv;
        inv.argv = def_.schemaCommand;
        for (char** e = environ; *e != nullptr; ++e) inv.env.push_back(*e);
        for (auto& [k, v] : def_.env) inv.env.push_back(k + "=" + v);
        inv.cwd = def_.cwd;
        // Only root can change to another user; under any other uid the command runs as the
        // bridge's user.
        if (!def_.user.empty() && geteuid() == 0) {
            if (passwd* pw = getpwnam(def_.user.c_str())) {
                inv.switchUser = true;
                inv.uid = pw->pw_uid;
                inv.gid = pw->pw_gid;
                inv.userName = def_.user;
            }
        }
        inv.timeoutMs = def_.registerTimeoutMs;
        inv.outputCap = kMaxSchemaBytes;
        procutil::RunResult r =
            procutil::runCommand(inv, [&](const char* d, std::size_t n) { text.append(d, n); });
        if (r.outcome != procutil::Outcome::Exited || r.exitCode != 0)
            why = "the schema command " + procutil::describe(r);
    } else {
        std::lock_guard<std::mutex> lock(mu_);
        // With no source configured, an empty schema counts as loaded, so run() does not ask
        // again.
        schemaLoaded_ = true;
        return;
    }
    std::vector<GroupSchema> groups;
    // The prefix also keeps `why` non-empty after a failed parse, which the test below relies on.
    if (why.empty() && !parseSchema(text, &groups, &why)) why = "schema: " + why;
    std::lock_guard<std::mutex> lock(mu_);
    if (why.empty()) {
        schema_ = std::move(groups);
        schemaLoaded_ = true;
    } else {
        status_.lastError = why;
        fprintf(stderr, "cpci-bridge: provider %s: %s; its columns are named c1, c2 ...\n",
                def_.name.c_str(), why.c_str());
    }
}

// The thread's body: load the schema if needed, run one session, fail what it left open, wait,
// repeat. Stopping is looked at before a start, after a session and during the wait.
void Supervisor::run() {
    long delay = def_.backoffMs;
    bool first = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) break;
            // The first start is not a restart.
            if (!first) ++status_.restarts;
            status_.lastStartUnix = wallNow();
            status_.nextStartInSeconds = 0;
            status_.state = "starting";
        }
        first = false;
        bool needSchema;
        {
            std::lock_guard<std::mutex> lock(mu_);
            needSchema = !schemaLoaded_;
        }
        if (needSchema) loadSchema();
        int64_t began = procutil::monotonicMs();
        std::string fault = session();
        // Comes before the state leaves "registered". A request accepted after the session let go
        // of its socket is still in pending_ and fails here; one made after this finds no groups
        // and is refused.
        failAll(fault.empty() ? "provider " + def_.name + " stopped"
                              : "provider " + def_.name + ": " + fault);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++attempts_;
            if (stopping_) {
                status_.state = "stopped";
                break;
            }
            // A run that lasted resetAfterMs or longer starts the delays afresh. With a back-off
            // of 1000 ms and a maximum of 5000 ms, quick failures wait 1000, 2000, 4000, 5000,
            // 5000 ms.
            if (procutil::monotonicMs() - began >= def_.resetAfterMs) delay = def_.backoffMs;
            status_.state = "backoff";
            status_.lastError = fault;
            status_.nextStartInSeconds = delay / 1000.0;
        }
        changed_.notify_all();
        fprintf(stderr, "cpci-bridge: provider %s: %s; starting it again in %g s\n",
                def_.name.c_str(), fault.c_str(), delay / 1000.0);
        if (!sleepFor(delay)) break;
        delay = std::min(delay * 2, def_.backoffMaxMs);
    }
    setState("stopped", "");
}

std::string Supervisor::session() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return errnoText("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname() reads it back.
    // Listening starts before the provider does, so its first connect cannot come too early.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr*)&addr, &len) != 0) {
        std::string why = errnoText("listen");
        close(listener);
        return why;
    }
    Child child;
    std::string why = spawnProvider(def_, ntohs(addr.sin_port), &child);
    if (!why.empty()) {
        close(listener);
        return why;
    }
    pid_ = child.process.pid();
    int sock = -1;
    bool registeredOk = false;
    bool reaped = false;
    // One deadline covers both connecting and registering; it is not extended when the connection
    // arrives.
    int64_t deadline = procutil::monotonicMs() + def_.registerTimeoutMs;
    // Values are taken as the provider sent them: the writers replace what a scrape cannot
    // carry (text that is not UTF-8, control characters), so that such a value costs its
    // sample, not the provider's connection.
    cpci_agent::DecodeOptions decodeOptions;
    decodeOptions.readableText = false;
    cpci_agent::MessageDecoder decoder(def_.maxMessageBytes, decodeOptions);
    char buf[65536];
    std::string fault;
    // Reaps the leader if it ended; true when it did.
    auto ended = [&]() {
        if (!child.process.poll()) return false;
        reaped = true;
        fault = "the provider " + child.process.describe();
        return true;
    };
    bool wantWrite = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) break;
            // Read anew on each pass, since other threads add to outBuf_. POLLOUT is asked for
            // only with bytes waiting; otherwise a writable socket would make poll return at once,
            // over and over.
            wantWrite = !outBuf_.empty();
        }
        pollfd fds[3];
        int n = 0;
        // The wake descriptor is always entry 0 and, until the provider connects, the listener is
        // entry 1; the tests after the poll rely on these places.
        fds[n++] = {wakeFd_, POLLIN, 0};
        int sockIdx = -1, pidIdx = -1;
        if (sock < 0)
            fds[n++] = {listener, POLLIN, 0};
        else {
            sockIdx = n;
            fds[n++] = {sock, (short)(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
        }
        if (child.pidfd >= 0) {
            pidIdx = n;
            fds[n++] = {child.pidfd, POLLIN, 0};
        }
        // Without a pidfd nothing wakes the poll when the process ends, so it is checked about
        // every 100 ms. Before registration the wait is cut to what is left of the deadline.
        int timeout = child.pidfd >= 0 ? 1000 : 100;
        if (!registeredOk) {
            int64_t left = deadline - procutil::monotonicMs();
            if (left <= 0) {
                fault = sock < 0 ? "did not connect within the register timeout"
                                 : "did not register within the register timeout";
                break;
            }
            timeout = (int)std::min<int64_t>(left, timeout);
        }
        int rc = poll(fds, n, timeout);
        if (rc < 0 && errno != EINTR) {
            fault = errnoText("poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t ignored = read(wakeFd_, &v, sizeof v);
            (void)ignored;
        }
        if (sock < 0 && (fds[1].revents & POLLIN)) {
            sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (sock >= 0) {
                // Exactly one connection: nobody else gets in.
                close(listener);
                listener = -1;
                int one = 1;
                setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // The poll set was built for the listener, so it is built again before the socket is
            // used.
            continue;
        }
        // A hang-up or error also leads to recv(), which hands over data still queued before it
        // reports the end.
        if (sockIdx >= 0 && (fds[sockIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = recv(sock, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // A process that ended closes its connection too; its exit says more than the
                // closed socket, so it is asked about first.
                if (!ended()) fault = "the provider closed its connection";
                break;
            }
            if (got > 0) {
                if (!decoder.feed(buf, (size_t)got)) {
                    fault = "sent a message longer than max_message (" +
                            std::to_string(def_.maxMessageBytes) + " bytes)";
                    break;
                }
                cpci_agent::Received received;
                // One read can hold several messages or only part of one; the decoder keeps an
                // unfinished one for the next feed.
                while (decoder.next(&received)) {
                    Message m;
                    std::string err;
                    if (!toMessage(std::move(received), &m, &err)) {
                        fault = "broke the protocol: " + err;
                        break;
                    }
                    if (!registeredOk) {
                        if (m.kind != Message::Registration) {
                            fault = "broke the protocol: its first message is not a registration";
                            break;
                        }
                        registeredOk = true;
                        std::string hello = connectionMessage(1);
                        // Start notices go only to groups the provider registered, once per notice
                        // even if a group is listed twice.
                        for (const Notice& no : notices_)
                            for (auto& g : m.groups)
                                if (g.first == no.group) {
                                    hello += startNotice(no.id, no.group, no.items);
                                    break;
                                }
                        {
                            // The state, the greeting and the socket change under one lock. A
                            // collect() can pass its check only after this, so its request is
                            // queued behind the connection message and the notices.
                            std::lock_guard<std::mutex> lock(mu_);
                            groups_ = m.groups;
                            status_.state = "registered";
                            outBuf_ = hello;
                            sock_ = sock;
                            flushLocked();
                        }
                        changed_.notify_all();
                        continue;
                    }
                    switch (m.kind) {
                        case Message::Registration:
                            fault = "broke the protocol: it registered a second time";
                            break;
                        case Message::Rows:
                        case Message::Error: {
                            Pending p;
                            bool found = false;
                            char* end = nullptr;
                            uint64_t id = strtoull(m.id.c_str(), &end, 10);
                            {
                                std::lock_guard<std::mutex> lock(mu_);
                                auto it = pending_.find(id);
                                // The whole id must be a number: "12x" parses as 12 but stops at
                                // 'x' and matches nothing. An empty id gives 0, which is never
                                // handed out. Answers to cancelled requests find no entry and are
                                // dropped.
                                if (it != pending_.end() && *end == '\0') {
                                    p = std::move(it->second);
                                    pending_.erase(it);
                                    found = true;
                                }
                            }
                            if (found) {
                                if (m.kind == Message::Rows)
                                    p.done({true, std::move(m.rows), ""});
                                else
                                    p.done({false,
                                            {},
                                            "the provider answered error code " +
                                                std::to_string(m.code)});
                            }
                            break;
                        }
                        case Message::Event: {
                            ++events_;
                            // Held during the call, which is what lets setEventHandler() wait for
                            // a running handler. A handler that called setEventHandler() would
                            // block on itself.
                            std::lock_guard<std::mutex> lock(handlerMu_);
                            if (handler_)
                                handler_(m.group, m.subnode,
                                         m.rows.empty() ? Row() : std::move(m.rows[0]));
                            break;
                        }
                        case Message::EventError:
                            ++events_;
                            break;
                        case Message::DataRequest:
                            // The bridge holds no data of its own to give a provider.
                            {
                                std::lock_guard<std::mutex> lock(mu_);
                                // Left out when the buffer is full, so a provider that asks
                                // without reading cannot make it grow without end. The next pass
                                // sends it.
                                if (outBuf_.size() < kMaxOutput)
                                    outBuf_ += errorAnswer(m.id, m.group, 3);
                            }
                            break;
                        case Message::TaskResponse:
                            break;
                    }
                    // The breaks in the switch leave only the switch; this test and the next carry
                    // a fault out to the main loop.
                    if (!fault.empty()) break;
                }
                if (!fault.empty()) break;
            }
        }
        if (sockIdx >= 0 && (fds[sockIdx].revents & POLLOUT)) {
            bool written;
            {
                std::lock_guard<std::mutex> lock(mu_);
                written = flushLocked();
            }
            if (!written) {
                if (!ended()) fault = "the connection was lost: " + std::string(strerror(errno));
                break;
            }
        }
        if ((pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) || child.pidfd < 0) {
            if (ended()) break;
        }
    }
    {
        // Cleared under mu_ before the socket is closed, so that no collect() sends on a closed
        // descriptor or on another file that got its number.
        std::lock_guard<std::mutex> lock(mu_);
        sock_ = -1;
    }
    if (sock >= 0) {
        std::string bye = shutdownMessage();
        ssize_t sent = send(sock, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A provider that was told to shut down gets the grace to do so by itself before
        // the group is sent SIGTERM.
        if (sent == (ssize_t)bye.size() && !reaped) {
            int64_t until = procutil::monotonicMs() + def_.graceMs;
            while (!reaped && procutil::monotonicMs() < until) {
                if (child.pidfd >= 0) {
                    pollfd p = {child.pidfd, POLLIN, 0};
                    // At least 1 ms, because the time left may have dropped below zero since the
                    // loop test, and a negative timeout makes poll wait without limit.
                    poll(&p, 1, (int)std::max<int64_t>(1, until - procutil::monotonicMs()));
                } else {
                    usleep(10000);
                }
                ended();
            }
        }
        close(sock);
    }
    if (listener >= 0) close(listener);
    // TERM, grace, KILL of the whole group; the leader is reaped unless it already was.
    child.process.stop();
    pid_ = -1;
    return fault;
}

}  // namespace bridge
