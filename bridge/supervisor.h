/*
 * supervisor.h: one provider process and its connection, kept running: the ProviderLink the
 * collector uses in the program.
 *
 * Each start gets a listener of its own on 127.0.0.1 (its port in CP_PORT), accepts exactly
 * one connection, and must register within register_timeout. After the registration the
 * supervisor sends the connection id and the start notice of every collect on one of the
 * registered groups. A provider that exits, breaks the protocol (a message it cannot send, one
 * longer than max_message, a first message that is not a registration), loses its connection
 * or does not register in time is stopped and started again after a delay that doubles from
 * `backoff` up to `backoff_max` (reset by a run of `reset_after`); the state, the delay and
 * the reason are in status().
 *
 * The process is the leader of a process group of its own, with PR_SET_PDEATHSIG so that it
 * does not outlive the bridge even when the bridge is killed; a stop is TERM to the group, the
 * grace, KILL, and the leader reaped. Its standard output and error go to the bridge's
 * standard error.
 *
 * Threads: one thread per provider does all the work; the members may be called from any
 * thread.
 */
#ifndef CPCI_BRIDGE_SUPERVISOR_H_
#define CPCI_BRIDGE_SUPERVISOR_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "link.h"

namespace bridge {

struct Notice {
    int id = 0;
    std::string group;
    std::vector<FilterItem> items;
};

class Supervisor : public ProviderLink {
  public:
    Supervisor(const ProviderDef& def, std::vector<Notice> notices);
    ~Supervisor() override;  // stop()
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts the thread, which starts the provider. Cannot fail (a failure to start the
    // process is a fault, retried after the back-off).
    void start();
    // Stops the provider and the thread; outstanding answers fail. Cannot fail.
    void stop();

    // Waits up to `ms` until the provider is registered (true) or it failed once (false).
    bool waitRegistered(long ms);

    uint64_t collect(const std::string& group, int noticeId,
                     std::function<void(LinkResult)> done) override;
    void cancel(uint64_t token) override;
    std::vector<std::pair<std::string, int>> registered() const override;
    GroupSchema described(const std::string& group, int version) const override;
    ProviderStatus status() const override;

    // Called on the supervisor's thread for each event the provider sends (group, the source
    // it names, its row); an error event is counted in events() only. Must not block. Once a
    // call that replaces it (null: none) returns, the previous handler is not running.
    using EventHandler =
        std::function<void(const std::string& group, const std::string& kind, Row values)>;
    void setEventHandler(EventHandler handler);

    // Events received since the start, for the health series.
    int64_t events() const { return events_.load(); }
    // The running provider's pid (its process group), or -1.
    pid_t pid() const { return pid_.load(); }

  private:
    struct Pending {
        std::function<void(LinkResult)> done;
        std::string group;
    };
    void run();
    // One run of the process: start, registration, serving. Returns the fault that ended it
    // (empty when stopped).
    std::string session();
    void loadSchema();
    void failAll(const std::string& why);
    void setState(const std::string& state, const std::string& error);
    void wakeUp();
    bool sleepFor(long ms);  // false when stopped
    bool flushLocked();      // writes what the socket takes now; false on a failed write

    ProviderDef def_;
    std::vector<Notice> notices_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    ProviderStatus status_;
    int64_t attempts_ = 0;  // sessions ended (for waitRegistered)
    std::vector<std::pair<std::string, int>> groups_;
    std::vector<GroupSchema> schema_;
    bool schemaLoaded_ = false;
    std::map<uint64_t, Pending> pending_;
    // Bytes waiting to go to the provider, and its connection while registered: a request is
    // written by the thread that asks when nothing waits before it, so that a collection does
    // not wait for the supervisor's thread to wake; the rest goes when the socket takes it.
    std::string outBuf_;
    int sock_ = -1;
    uint64_t nextId_ = 0;
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::atomic<int64_t> events_{0};
    std::mutex handlerMu_;  // held while the handler runs
    EventHandler handler_;
    std::atomic<pid_t> pid_{-1};
    std::thread thread_;
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_SUPERVISOR_H_
