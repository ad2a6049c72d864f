/*
 * event_hub.h: the fan-out behind GET /api/v1/events. The backend hands each event to
 * publish() (from any thread); every client whose filter matches gets the event's JSON line
 * appended to its own buffer, bounded in bytes. A client whose buffer would overflow is
 * dropped: it gets nothing more, its connection is cut, and it is counted. Nothing waits on a
 * client: publish() takes short locks and copies, so a client that does not read slows neither
 * the providers nor the other clients.
 *
 * Threads: every member may be called from any thread.
 */
#ifndef CPCI_BRIDGE_EVENT_HUB_H_
#define CPCI_BRIDGE_EVENT_HUB_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"
#include "model.h"

namespace bridge {

struct EventFilter {
    std::string provider;  // empty: every provider
    std::string group;     // empty: every group
    bool matches(const Event& e) const {
        return (provider.empty() || provider == e.provider) && (group.empty() || group == e.group);
    }
};

class EventHub {
  public:
    class Client;

    EventHub(std::size_t clientBufferBytes, std::size_t maxClients)
        : bufferBytes_(clientBufferBytes), maxClients_(maxClients) {}

    // A new client, or null when maxClients are connected already.
    std::shared_ptr<Client> join(const EventFilter& filter);
    // Called by the backend for each event.
    void publish(const Event& event);
    // Sends "{}\n" to every client that got nothing for `idleMs`, so that a client (or a proxy)
    // can tell a quiet stream from a dead one, and a gone client is noticed.
    void heartbeat(int64_t nowMs, int64_t idleMs);
    // Ends every stream (shutdown): what is queued is still sent, then the body ends.
    void endAll();

    int64_t clients() const;
    int64_t dropped() const { return dropped_; }
    int64_t published() const { return published_; }

  private:
    friend class Client;
    void leave(const Client* client);

    const std::size_t bufferBytes_;
    const std::size_t maxClients_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::atomic<int64_t> dropped_{0};
    std::atomic<int64_t> published_{0};
};

class EventHub::Client : public StreamSource {
  public:
    Client(EventHub* hub, EventFilter filter, std::size_t bufferBytes, int64_t nowMs)
        : hub_(hub), filter_(std::move(filter)), bufferBytes_(bufferBytes), lastOfferMs_(nowMs) {}

    Status read(char* buf, std::size_t max, std::size_t* n,
                const std::function<void()>& suspend) override;
    void setWaker(std::function<void(bool waiting, bool cut)> waker) override;
    void closed() override;

    // Appends one line; false (and the client is dropped) when it does not fit.
    bool offer(const std::string& line, int64_t nowMs);
    void end();
    bool wasDropped() const;
    const EventFilter& filter() const { return filter_; }
    int64_t lastSentMs() const;

  private:
    EventHub* hub_;
    const EventFilter filter_;
    const std::size_t bufferBytes_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t queuedBytes_ = 0;
    std::size_t frontOffset_ = 0;  // bytes of lines_.front() already sent
    bool waiting_ = false;         // the server is suspended until woken
    bool dropped_ = false;
    bool ended_ = false;
    bool gone_ = false;
    int64_t lastOfferMs_;
    std::function<void(bool, bool)> waker_;
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_EVENT_HUB_H_
