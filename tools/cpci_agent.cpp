// cpci-agent: a stand-in for the monitoring agent, for trying a provider without one.
//
// It listens on 127.0.0.1, optionally starts the provider with CP_PORT set, prints the
// registration, runs a session of steps (agent_steps.h) and prints every answer for people.
// The protocol itself (listening, framing, decoding, encoding, the bookkeeping of requests and
// the provider's process) is the agent library's (agent/). Every wait is bounded; a timeout, a
// malformed message, an unexpected disconnect, a protocol fault, a failed expectation or a
// provider that fails makes the exit status non-zero.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_connection.h"
#include "agent_expect.h"
#include "agent_listener.h"
#include "agent_message.h"
#include "agent_raw.h"
#include "agent_steps.h"
#include "cpci.h"
#include "message_encoder.h"
#include "process_group.h"
#include "provider_process.h"
#include "session_book.h"

namespace cpci_agent {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // timeout, malformed message, disconnect, expectation, provider
constexpr int kUsage = 2;   // bad command line or script, cannot listen or run the provider

using ColumnNames = std::map<std::string, std::vector<std::string>>;

struct Options {
    int port = 0;
    double timeoutSeconds = 10;
    double connectTimeoutSeconds = -1;  // unset: the larger of 10 s and timeoutSeconds
    bool raw = false;
    bool verbose = false;
    bool strict = false;  // a row of the wrong width fails the session instead of a warning
    std::size_t maxWidth = 40;
    std::size_t maxMessage = kDefaultMessageCap;  // bytes of one message from the provider
    std::vector<Step> steps;
    ColumnNames columns;               // group -> the names of its columns, for the tables
    std::vector<std::string> command;  // the provider, after --
};

const char* kUsageText =
    "usage: cpci-agent [options] [-e STEP]... [-f SCRIPT] [-- PROVIDER [ARG]...]\n"
    "Plays the monitoring agent for a provider on 127.0.0.1: prints the registration, runs\n"
    "the steps in order and prints the provider's answers.\n"
    "Options:\n"
    "  -p, --port PORT      listen on PORT (default: a free port, printed)\n"
    "  -e, --step STEP      one step; repeat for more\n"
    "  -f, --script FILE    steps from FILE, one per line ('-' reads standard input)\n"
    "  -t, --timeout SECS   longest wait for each message and for the provider's exit\n"
    "                       (default 10)\n"
    "  -c, --connect-timeout SECS\n"
    "                       longest wait for the provider to connect (default: the larger\n"
    "                       of 10 and --timeout)\n"
    "  -w, --width N        cut table cells to N characters (default 40, 0 no limit)\n"
    "  -n, --columns GROUP=NAME,NAME,...\n"
    "                       head GROUP's tables with these names instead of column\n"
    "                       numbers; repeat for more groups\n"
    "      --raw            print the provider's messages as received, not as tables\n"
    "      --strict         a row whose value count differs from the named columns (or\n"
    "                       the group's first row) fails the session instead of a warning\n"
    "  -m, --max-message BYTES\n"
    "                       longest message accepted from the provider; a longer one\n"
    "                       closes the connection (default 67108864, 64 MiB)\n"
    "  -v, --verbose        also print the messages sent to the provider\n"
    "  -h, --help           this text\n"
    "      --version        the version of cpci-agent and its library\n"
    "With a PROVIDER command it is started with CP_PORT set and its exit is reported;\n"
    "without one, start the provider yourself with the printed CP_PORT.\n"
    "Exit status: 0 session completed; 1 timeout, malformed message (one over the\n"
    "--max-message limit included), unexpected disconnect, protocol fault (an answer to an\n"
    "id never asked, a second answer, an answer for another group, an answer or event of\n"
    "a group not registered, a message that has no place after the shutdown), failed\n"
    "expectation (an event step's included), a row of the wrong width under --strict, or\n"
    "provider failure; 2 usage error, cannot listen on the port, or the provider command\n"
    "cannot be run.\n";

const char* kExamples =
    "Examples:\n"
    "  cpci-agent -n Parts=part,site,qty -e 'collect Parts' -- ./my_provider\n"
    "  cpci-agent -p \"$PORT\" -f session.steps   (then: CP_PORT=\"$PORT\" ./my_provider)\n";

class Session {
  public:
    Session(const Options& options, AgentListener* listener)
        : options_(options), listener_(listener) {}

    // Starts the provider command with CP_PORT set. False when it cannot be started.
    bool startProvider();
    // Runs the registration and the steps; the exit status.
    int run();

  private:
    bool waitForRegistration();
    bool runStep(const Step& step);
    bool startNotice(const Step& step);
    bool stopNotice(const Step& step);
    bool collect(const Step& step);
    // Warns when the provider did not register `group`: it will drop requests for it.
    void noteUnregistered(const std::string& group);
    bool task(const Step& step);
    // Waits for the events of the step's group and checks them; events that arrived since
    // the group's previous event step count first.
    bool event(const Step& step);
    // Reports a failed expectation of `step` (when `verdict` is not empty): the session
    // goes on and ends with status 1.
    void expectation(const Step& step, const std::string& verdict);
    bool shutdown(bool sendShutdown);
    bool pause(long ms);
    bool raw(const Step& step);
    // Warns about rows whose value count differs from the group's named columns or, without
    // names, from the first row seen for the group. Such rows pass the library; an agent may
    // refuse them. Under --strict each such row fails the session instead.
    void checkRowWidths(const ProviderMessage& message);

    enum class Wait { Line, Timeout, Gone };
    // Waits for the next message until `deadline`. Gone (with the reason printed) on
    // disconnect, on a message over the cap or on provider exit; Timeout prints nothing.
    Wait waitMessage(Received* got, Clock::time_point deadline, const char* waitingFor);
    // Waits for the next message within the timeout. False (with the reason printed) on
    // timeout, disconnect or provider exit.
    bool nextMessage(Received* got, Clock::time_point deadline, const char* waitingFor);
    // Prints why the connection closed while waiting for `waitingFor`.
    void reportClose(const char* waitingFor);
    // Prints a received message and handles what is not an answer (events, the provider's data
    // requests) and the protocol faults. False when it is malformed.
    bool receive(const Received& got, ProviderMessage* message);
    // Reads messages until an answer of `kind` with `id` arrives.
    bool awaitAnswer(const std::string& id, bool task, ProviderMessage* answer);
    // Sends one encoded message (with its line feed).
    bool send(const std::string& message);
    std::string nextId(const std::string& given);
    // Now plus the timeout, or plus `value` seconds.
    Clock::time_point deadline() const;
    static Clock::time_point deadline(double value);
    // A deadline as the monotonic milliseconds of procutil.
    static int64_t monotonic(Clock::time_point when);
    // The timeout, or `value` seconds, as people write it ("10", "0.5").
    std::string seconds() const;
    static std::string seconds(double value);
    // Reaps the provider if it has ended; true when it has (now or before).
    bool providerEnded();
    bool waitForProviderExit(Clock::time_point deadline);
    void stopProvider();
    bool reportProviderExit();
    void problem(const std::string& text);

    const Options& options_;
    AgentListener* listener_;
    std::unique_ptr<AgentConnection> connection_;
    ProviderProcess provider_;
    SessionBook book_;
    bool failed_ = false;  // a failed expectation, unexpected answer or protocol fault: go on,
                           // exit 1
    long nextNumber_ = 1;
    long requestStarted_ = 0;
    std::map<std::string, long> started_;               // group -> its latest request-started id
    std::map<std::string, std::size_t> firstRowWidth_;  // group -> values in its first row
    // group -> the events received and not yet taken by an event step, oldest first
    std::map<std::string, std::deque<ProviderMessage>> pendingEvents_;
};

void Session::problem(const std::string& text) {
    std::cout << "cpci-agent: " << text << "\n";
}

std::string Session::seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

Clock::time_point Session::deadline(double value) {
    return Clock::now() + Millis(static_cast<long>(value * 1000));
}

Clock::time_point Session::deadline() const {
    return deadline(options_.timeoutSeconds);
}

int64_t Session::monotonic(Clock::time_point when) {
    auto left = std::chrono::duration_cast<Millis>(when - Clock::now()).count();
    return procutil::monotonicMs() + std::max<int64_t>(0, left);
}

std::string Session::seconds() const {
    return seconds(options_.timeoutSeconds);
}

bool Session::startProvider() {
    ProviderCommand command;
    command.argv = options_.command;
    command.port = listener_->port();
    std::cout.flush();
    if (!provider_.start(command)) {
        std::cerr << "cpci-agent: " << provider_.error() << "\n";
        return false;
    }
    std::cout << "cpci-agent: started provider pid " << provider_.pid() << ":";
    for (const std::string& word : options_.command) std::cout << " " << word;
    std::cout << "\n";
    return true;
}

bool Session::providerEnded() {
    return provider_.started() && provider_.poll();
}

bool Session::waitForProviderExit(Clock::time_point until) {
    while (!providerEnded()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(Millis(10));
    }
    return true;
}

void Session::stopProvider() {
    if (!provider_.started() || providerEnded()) return;
    provider_.stop();
}

// Prints how the provider ended; true when it exited with status 0.
bool Session::reportProviderExit() {
    if (std::optional<int> code = provider_.exitCode()) {
        std::cout << "cpci-agent: provider exited with status " << *code << "\n";
        return *code == 0;
    }
    if (std::optional<int> sig = provider_.termSignal()) {
        std::cout << "cpci-agent: provider killed by signal " << *sig << " (" << strsignal(*sig)
                  << ")\n";
    }
    return false;
}

bool Session::send(const std::string& message) {
    if (options_.verbose) {
        std::cout << "-> " << message.substr(0, message.size() - (message.empty() ? 0 : 1)) << "\n";
    }
    if (connection_ == nullptr || !connection_->send(message, monotonic(deadline()))) {
        if (connection_ != nullptr && connection_->timedOut()) {
            problem("timeout: the provider did not take the message within " + seconds() + " s");
        } else {
            problem("cannot send to the provider: the connection is gone");
        }
        return false;
    }
    return true;
}

std::string Session::nextId(const std::string& given) {
    if (!given.empty()) return given;
    return std::to_string(nextNumber_++);
}

void Session::reportClose(const char* waitingFor) {
    const MessageDecoder& decoder = connection_->decoder();
    if (decoder.failed()) {
        problem("malformed message: " + decoder.reason());
    } else if (connection_->peerClosed()) {
        problem(std::string("unexpected disconnect while waiting for ") + waitingFor);
    } else {
        problem(connection_->closeReason() + " while waiting for " + waitingFor);
    }
    // A provider that closed the connection usually ends right after: say how.
    if (provider_.started() && waitForProviderExit(Clock::now() + Millis(500))) {
        reportProviderExit();
    }
}

Session::Wait Session::waitMessage(Received* got, Clock::time_point until, const char* waitingFor) {
    // Once the provider has ended, its last bytes and its close may still be on their way:
    // they get a moment, so that they are reported first.
    std::optional<Clock::time_point> endGrace;
    for (;;) {
        Clock::time_point slice = std::min(Clock::now() + Millis(20), until);
        AgentConnection::Wait w = connection_->waitMessage(got, monotonic(slice));
        if (w == AgentConnection::Wait::Message) return Wait::Line;
        if (w == AgentConnection::Wait::Closed) {
            reportClose(waitingFor);
            return Wait::Gone;
        }
        if (!endGrace && providerEnded()) endGrace = Clock::now() + Millis(500);
        if (endGrace && Clock::now() >= *endGrace) {
            problem(std::string("the provider ended while waiting for ") + waitingFor);
            reportProviderExit();
            return Wait::Gone;
        }
        if (Clock::now() >= until) return Wait::Timeout;
    }
}

bool Session::nextMessage(Received* got, Clock::time_point until, const char* waitingFor) {
    Wait w = waitMessage(got, until, waitingFor);
    if (w == Wait::Timeout) {
        problem(std::string("timeout: no ") + waitingFor + " within " + seconds() + " s");
    }
    return w == Wait::Line;
}

bool Session::receive(const Received& got, ProviderMessage* message) {
    if (!got.ok) {
        problem("malformed message from the provider: " + got.error);
        std::cout << "  " << got.line << "\n";
        return false;
    }
    *message = got.message;
    if (options_.raw) {
        std::cout << got.line << "\n";
    } else {
        auto names = options_.columns.find(message->group);
        std::cout << formatMessage(
            *message, options_.maxWidth,
            names != options_.columns.end() ? names->second : std::vector<std::string>());
    }
    // Before the registration the caller decides (the first message must be it).
    if (book_.registered() || message->kind == ProviderMessage::Registration) {
        if (std::optional<ProtocolFault> fault = book_.received(*message)) {
            problem(fault->text);
            failed_ = true;
        }
    }
    checkRowWidths(*message);
    if (message->kind == ProviderMessage::Event || message->kind == ProviderMessage::EventError) {
        pendingEvents_[message->group].push_back(*message);
    }
    // The provider's own data request gets an answer without rows, so that it never waits.
    if (message->kind == ProviderMessage::DataRequest) {
        return send(encodeDataResponse(message->id, message->group));
    }
    return true;
}
void Session::checkRowWidths(const ProviderMessage& message) {
    if (message.kind != ProviderMessage::DataResponse && message.kind != ProviderMessage::Event) {
        return;
    }
    auto names = options_.columns.find(message.group);
    for (std::size_t r = 0; r < message.rows.size(); r++) {
        std::size_t count = message.rows[r].size();
        std::string expected;
        if (names != options_.columns.end()) {
            if (count != names->second.size()) {
                std::size_t named = names->second.size();
                expected =
                    std::to_string(named) + (named == 1 ? " column is" : " columns are") + " named";
            }
        } else {
            std::size_t first = firstRowWidth_.emplace(message.group, count).first->second;
            if (count != first) {
                expected = "the first row of " + message.group + " had " + std::to_string(first);
            }
        }
        if (!expected.empty()) {
            std::cout << "cpci-agent: " << (options_.strict ? "error" : "warning") << ": row "
                      << r + 1 << " of " << message.group << " has " << count
                      << (count == 1 ? " value" : " values") << ", but " << expected << "\n";
            if (options_.strict) failed_ = true;
        }
    }
}

// The connection has a timeout of its own, since a provider may take a while to start; the
// registration that follows is a message like any other.
bool Session::waitForRegistration() {
    double connectTimeout = options_.connectTimeoutSeconds > 0
                                ? options_.connectTimeoutSeconds
                                : std::max(10.0, options_.timeoutSeconds);
    Clock::time_point until = deadline(connectTimeout);
    bool started = provider_.started();
    std::cout << "cpci-agent: waiting up to " << seconds(connectTimeout) << " s for "
              << (started ? "the provider" : "a provider") << " to connect on port "
              << listener_->port()
              << (started ? std::string()
                          : " (start it with CP_PORT=" + std::to_string(listener_->port()) + ")")
              << "\n";
    int fd;
    while ((fd = listener_->acceptWait(20)) < 0) {
        if (providerEnded()) {
            problem("the provider ended before it connected");
            reportProviderExit();
            return false;
        }
        if (Clock::now() >= until) {
            problem("timeout: no provider connected within " + seconds(connectTimeout) + " s");
            return false;
        }
    }
    // One provider per session: a later connect is refused rather than left waiting.
    listener_->close();
    connection_.reset(new AgentConnection(fd, options_.maxMessage));
    until = deadline();
    Received got;
    ProviderMessage message;
    if (!nextMessage(&got, until, "registration") || !receive(got, &message)) return false;
    if (message.kind != ProviderMessage::Registration) {
        problem("the provider's first message is not its registration");
        return false;
    }
    return true;
}

void Session::noteUnregistered(const std::string& group) {
    if (book_.hasGroup(group)) return;
    std::cout << "cpci-agent: note: the provider did not register " << group
              << "; it drops requests for it\n";
}

bool Session::awaitAnswer(const std::string& id, bool task, ProviderMessage* answer) {
    Clock::time_point until = deadline();
    const char* what = task ? "task result" : "data response";
    for (;;) {
        Received got;
        if (!nextMessage(&got, until, (std::string(what) + " " + id).c_str())) return false;
        if (!receive(got, answer)) return false;
        bool isTask = answer->kind == ProviderMessage::TaskResponse;
        bool isData = answer->kind == ProviderMessage::DataResponse ||
                      answer->kind == ProviderMessage::ErrorResponse;
        if ((isTask || isData) && answer->id == id && isTask == task) return true;
        if (isTask || isData) {
            problem("unexpected answer: id " + answer->id + " while waiting for " + what + " " +
                    id);
            failed_ = true;
        }
    }
}

bool Session::collect(const Step& step) {
    noteUnregistered(step.group);
    std::string id = nextId(step.id);
    DataRequestOptions request;
    auto started = started_.find(step.group);
    if (started != started_.end()) request.requestStartedId = std::to_string(started->second);
    book_.sentDataRequest(id, step.group);
    ProviderMessage answer;
    if (!send(encodeDataRequest(id, step.group, request)) || !awaitAnswer(id, false, &answer)) {
        return false;
    }
    expectation(step, checkAnswer(step, answer));
    return true;
}

void Session::expectation(const Step& step, const std::string& verdict) {
    if (verdict.empty()) return;
    problem("expectation failed: " + step.source + ": " + verdict);
    failed_ = true;
}

bool Session::event(const Step& step) {
    long within =
        step.withinMs >= 0 ? step.withinMs : static_cast<long>(options_.timeoutSeconds * 1000);
    Clock::time_point until = Clock::now() + Millis(within);
    std::deque<ProviderMessage>& pending = pendingEvents_[step.group];
    EventCheck check(step);
    bool decided = false;
    const std::string waitingFor = "events of " + step.group;
    for (;;) {
        while (!decided && !pending.empty()) {
            decided = check.take(pending.front());
            pending.pop_front();
        }
        if (decided) break;
        Received got;
        Wait w = waitMessage(&got, until, waitingFor.c_str());
        if (w == Wait::Gone) return false;
        if (w == Wait::Timeout) break;
        ProviderMessage message;
        if (!receive(got, &message)) return false;
    }
    std::string verdict = check.verdict();
    if (!verdict.empty() && !decided) verdict += " within " + seconds(within / 1000.0) + " s";
    expectation(step, verdict);
    return true;
}

bool Session::task(const Step& step) {
    std::string id = nextId(step.id);
    std::optional<std::string> user;
    if (!step.user.empty()) user = step.user;
    book_.sentTaskRequest(id);
    ProviderMessage answer;
    if (!send(encodeTaskRequest(id, step.command, user)) || !awaitAnswer(id, true, &answer)) {
        return false;
    }
    expectation(step, checkAnswer(step, answer));
    return true;
}

bool Session::pause(long ms) {
    Clock::time_point until = Clock::now() + Millis(ms);
    while (Clock::now() < until) {
        Received got;
        Clock::time_point slice = std::min(Clock::now() + Millis(10), until);
        AgentConnection::Wait w = connection_->waitMessage(&got, monotonic(slice));
        if (w == AgentConnection::Wait::Message) {
            ProviderMessage message;
            if (!receive(got, &message)) return false;
        } else if (w == AgentConnection::Wait::Closed) {
            std::this_thread::sleep_until(slice);
        }
    }
    return true;
}

// A raw message is sent as it is; when it is a request or the shutdown, the session's book
// learns of it as of the steps that send one, so that its answer is no protocol fault.
bool Session::raw(const Step& step) {
    RawRequest request = readRawRequest(step.text);
    if (request.kind == RawRequest::Data) book_.sentDataRequest(request.id, request.group);
    if (request.kind == RawRequest::Task) book_.sentTaskRequest(request.id);
    if (request.kind == RawRequest::Shutdown) book_.sentShutdown();
    return send(step.text + "\n");
}

// Sends the shutdown (or just closes), then waits for the provider to close the connection
// and, when it was started here, to exit. Messages that still arrive are printed.
bool Session::shutdown(bool sendShutdown) {
    Clock::time_point until = deadline();
    if (sendShutdown) {
        book_.sentShutdown();
        if (!send(encodeShutdown())) return false;
        for (;;) {
            Received got;
            Clock::time_point slice = std::min(Clock::now() + Millis(20), until);
            AgentConnection::Wait w = connection_->waitMessage(&got, monotonic(slice));
            if (w == AgentConnection::Wait::Message) {
                ProviderMessage message;
                if (!receive(got, &message)) return false;
                continue;
            }
            if (w == AgentConnection::Wait::Closed) {
                const MessageDecoder& decoder = connection_->decoder();
                if (decoder.overCap()) {
                    problem("malformed message: " + decoder.reason());
                    return false;
                }
                break;
            }
            if (providerEnded()) break;
            if (Clock::now() >= until) {
                problem("timeout: the provider did not close the connection after the shutdown");
                return false;
            }
        }
        std::cout << "cpci-agent: provider closed the connection\n";
    } else {
        connection_->close();
        std::cout << "cpci-agent: connection closed\n";
    }
    if (provider_.started() && !waitForProviderExit(until)) {
        problem("timeout: the provider did not exit");
        return false;
    }
    return true;
}

bool Session::startNotice(const Step& step) {
    noteUnregistered(step.group);
    long rsid = ++requestStarted_;
    started_[step.group] = rsid;
    std::vector<FilterItem> items;
    for (const auto& f : step.filter) {
        FilterItem item;
        item.name = f.first;
        item.value = f.second;
        items.push_back(item);
    }
    return send(encodeStartNotice(std::to_string(rsid), step.group, items));
}

bool Session::stopNotice(const Step& step) {
    auto it = started_.find(step.group);
    long rsid = it == started_.end() ? 0 : it->second;
    return send(encodeStopNotice(std::to_string(rsid), step.group, step.shuttingDown));
}

bool Session::runStep(const Step& step) {
    std::cout << "== " << step.source << "\n";
    switch (step.kind) {
        case Step::Start:
            return startNotice(step);
        case Step::Stop:
            return stopNotice(step);
        case Step::Collect:
            return collect(step);
        case Step::Task:
            return task(step);
        case Step::Event:
            return event(step);
        case Step::Connection:
            return send(encodeConnection(step.number));
        case Step::Raw:
            return raw(step);
        case Step::Pause:
            return pause(step.number);
        case Step::Disconnect:
            return shutdown(false);
        case Step::Shutdown:
            return shutdown(true);
        case Step::Columns:
            return true;  // a setting, taken out of the steps when the options were read
    }
    return false;
}

int Session::run() {
    bool ok = waitForRegistration();
    bool ended = false;
    for (std::size_t i = 0; ok && i < options_.steps.size(); i++) {
        ok = runStep(options_.steps[i]);
        ended =
            options_.steps[i].kind == Step::Shutdown || options_.steps[i].kind == Step::Disconnect;
        if (ended) break;
    }
    if (ok && !ended) {
        std::cout << "== shutdown (end of the steps)\n";
        ok = shutdown(true);
    }
    if (!ok) stopProvider();
    if (provider_.started() && providerEnded() && ok) ok = reportProviderExit();
    if (!ok || failed_) {
        std::cout << "cpci-agent: session FAILED\n";
        return kFailed;
    }
    std::cout << "cpci-agent: session completed\n";
    return kOk;
}

// The whole of `path` ('-': standard input). False with errno set when it cannot be read; a
// folder opens like a file on Linux but is no script, so it is refused as EISDIR.
bool readFile(const std::string& path, std::string* text) {
    if (path == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        *text = all.str();
        return true;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        errno = EIO;
        return false;
    }
    *text = all.str();
    return true;
}

// Session steps go into the step list; column names are settings for the whole session.
void addSteps(const std::vector<Step>& steps, Options* options) {
    for (const Step& step : steps) {
        if (step.kind == Step::Columns) {
            options->columns[step.group] = step.columns;
        } else {
            options->steps.push_back(step);
        }
    }
}

// Parses the command line; returns -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options* options) {
    auto value = [&](int* i) -> const char* {
        if (*i + 1 >= argc) return nullptr;
        return argv[++*i];
    };
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string error;
        if (arg == "--") {
            for (int j = i + 1; j < argc; j++) options->command.push_back(argv[j]);
            if (options->command.empty()) {
                std::cerr << "cpci-agent: no provider command after --\n";
                return kUsage;
            }
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsageText << "\n" << stepSyntaxHelp() << "\n" << kExamples;
            return kOk;
        }
        if (arg == "--version") {
            std::cout << "cpci-agent " << CPCI_VERSION_MAJOR << "." << CPCI_VERSION_MINOR << "."
                      << CPCI_VERSION_PATCH << "\n";
            return kOk;
        }
        if (arg == "--raw") {
            options->raw = true;
            continue;
        }
        if (arg == "-v" || arg == "--verbose") {
            options->verbose = true;
            continue;
        }
        if (arg == "--strict") {
            options->strict = true;
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            // Most likely the provider, given without the -- that separates it from the
            // options: say so rather than calling it an unknown option.
            std::cerr << "cpci-agent: unexpected argument " << arg
                      << ": put the provider command after --, as in: cpci-agent [options] -- "
                      << arg << "\n";
            return kUsage;
        }
        const char* v = nullptr;
        bool known = arg == "-p" || arg == "--port" || arg == "-e" || arg == "--step" ||
                     arg == "-f" || arg == "--script" || arg == "-t" || arg == "--timeout" ||
                     arg == "-c" || arg == "--connect-timeout" || arg == "-w" || arg == "--width" ||
                     arg == "-n" || arg == "--columns" || arg == "-m" || arg == "--max-message";
        if (!known) {
            std::cerr << "cpci-agent: unknown option " << arg << "\n" << kUsageText;
            return kUsage;
        }
        if ((v = value(&i)) == nullptr) {
            std::cerr << "cpci-agent: " << arg << " needs a value\n";
            return kUsage;
        }
        char* end = nullptr;
        if (arg == "-p" || arg == "--port") {
            long port = std::strtol(v, &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) {
                std::cerr << "cpci-agent: bad port " << v << "\n";
                return kUsage;
            }
            options->port = static_cast<int>(port);
        } else if (arg == "-t" || arg == "--timeout" || arg == "-c" || arg == "--connect-timeout") {
            double given = std::strtod(v, &end);
            if (*end != '\0' || !(given > 0) || given > 86400) {
                std::cerr << "cpci-agent: bad timeout " << v << "\n";
                return kUsage;
            }
            (arg == "-t" || arg == "--timeout" ? options->timeoutSeconds
                                               : options->connectTimeoutSeconds) = given;
        } else if (arg == "-m" || arg == "--max-message") {
            errno = 0;
            unsigned long long bytes = std::strtoull(v, &end, 10);
            if (*end != '\0' || errno != 0 || v[0] == '-' || bytes < 1 || bytes > (1ull << 40)) {
                std::cerr << "cpci-agent: bad message limit " << v << "\n";
                return kUsage;
            }
            options->maxMessage = static_cast<std::size_t>(bytes);
        } else if (arg == "-w" || arg == "--width") {
            long w = std::strtol(v, &end, 10);
            if (*end != '\0' || w < 0) {
                std::cerr << "cpci-agent: bad width " << v << "\n";
                return kUsage;
            }
            options->maxWidth = static_cast<std::size_t>(w);
        } else if (arg == "-e" || arg == "--step") {
            Step step;
            bool isStep = false;
            if (!parseStep(v, &step, &isStep, &error)) {
                std::cerr << "cpci-agent: step '" << v << "': " << error << "\n";
                return kUsage;
            }
            if (isStep) addSteps({step}, options);
        } else if (arg == "-n" || arg == "--columns") {
            Step step;
            if (!parseColumnsOption(v, &step, &error)) {
                std::cerr << "cpci-agent: " << arg << " '" << v << "': " << error << "\n";
                return kUsage;
            }
            addSteps({step}, options);
        } else {
            std::string text;
            errno = 0;
            if (!readFile(v, &text)) {
                std::cerr << "cpci-agent: cannot read " << v
                          << (errno != 0 ? std::string(": ") + std::strerror(errno) : "") << "\n";
                return kUsage;
            }
            std::vector<Step> steps;
            if (!parseScript(text, v, &steps, &error)) {
                std::cerr << "cpci-agent: " << error << "\n";
                return kUsage;
            }
            addSteps(steps, options);
        }
    }
    return -1;
}

}  // namespace
}  // namespace cpci_agent

int main(int argc, char** argv) {
    using namespace cpci_agent;
    std::ios::sync_with_stdio(true);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int status = parseOptions(argc, argv, &options);
    if (status >= 0) return status;

    AgentListener listener;
    if (!listener.listen(options.port)) {
        std::cerr << "cpci-agent: cannot listen on 127.0.0.1"
                  << (options.port > 0 ? ":" + std::to_string(options.port) : std::string()) << ": "
                  << std::strerror(listener.lastError()) << "\n";
        return kUsage;
    }
    std::cout << "cpci-agent: listening on 127.0.0.1:" << listener.port()
              << " (CP_PORT=" << listener.port() << ")\n";
    Session session(options, &listener);
    if (!options.command.empty() && !session.startProvider()) return kUsage;
    return session.run();
}
