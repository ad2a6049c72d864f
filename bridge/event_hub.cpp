/*
 * Keeps the list of connected event clients and copies each published event, as one JSON line,
 * into the queue of every client whose filter matches. The hub's lock guards the list and each
 * client's own lock guards its queue and flags; neither is taken while the other is held, so the
 * list is copied first and the clients are called afterwards. The server drains a queue through
 * read(), which suspends when nothing is queued, until a later offer() or end() wakes it.
 */
#include "event_hub.h"

#include <algorithm>
#include <cstring>

#include "api_json.h"
#include "process_group.h"

namespace bridge {

std::shared_ptr<EventHub::Client> EventHub::join(const EventFilter& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() >= maxClients_) return nullptr;
    auto client = std::make_shared<Client>(this, filter, bufferBytes_, procutil::monotonicMs());
    clients_.push_back(client);
    return client;
}

void EventHub::leave(const Client* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(
        std::remove_if(clients_.begin(), clients_.end(),
                       [client](const std::shared_ptr<Client>& c) { return c.get() == client; }),
        clients_.end());
}

int64_t EventHub::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(clients_.size());
}

void EventHub::publish(const Event& event) {
    ++published_;
    // The shared pointers keep a client alive through offer() even when closed() takes it off the
    // list in the meantime.
    std::vector<std::shared_ptr<Client>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : clients_) {
            if (c->filter().matches(event)) targets.push_back(c);
        }
    }
    if (targets.empty()) return;
    const std::string line = eventJson(event);  // once, whatever the number of readers
    const int64_t now = procutil::monotonicMs();
    for (const auto& c : targets) {
        if (!c->offer(line, now)) {
            ++dropped_;
            leave(c.get());
        }
    }
}

void EventHub::heartbeat(int64_t nowMs, int64_t idleMs) {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = clients_;
    }
    for (const auto& c : all) {
        // nowMs must come from the same monotonic clock that join() and publish() use. Idle time
        // counts from the last line offered, or from joining.
        if (nowMs - c->lastSentMs() >= idleMs && !c->offer("{}\n", nowMs)) {
            ++dropped_;
            leave(c.get());
        }
    }
}

void EventHub::endAll() {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the list is emptied, a new event finds none of these clients, and the leave() made
        // later by closed() has nothing to remove.
        all.swap(clients_);
    }
    for (const auto& c : all) c->end();
}

// ---------------------------------------------------------------------------------------------

// The waker runs under the client's lock, so that closed() (the connection going away) cannot
// come between the decision to wake and the wake itself.
bool EventHub::Client::offer(const std::string& line, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An ended or closed client takes nothing but returns true, so the hub does not count it as
    // dropped.
    if (dropped_ || ended_ || gone_) return !dropped_;
    lastOfferMs_ = nowMs;
    // A partly sent front line still counts in full: with a limit of 100 and a 60-byte line of
    // which 50 are sent, a 41-byte line overflows.
    if (queuedBytes_ + line.size() > bufferBytes_) {
        // It has not read what it was given: it is dropped, and what it has queued goes.
        dropped_ = true;
        lines_.clear();
        queuedBytes_ = 0;
        frontOffset_ = 0;
        const bool waiting = waiting_;
        waiting_ = false;
        if (waker_) waker_(waiting, true);
        return false;
    }
    lines_.push_back(line);
    queuedBytes_ += line.size();
    if (waiting_) {
        waiting_ = false;
        if (waker_) waker_(true, false);
    }
    return true;
}

void EventHub::Client::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || gone_) return;
    ended_ = true;
    if (waiting_) {
        waiting_ = false;
        if (waker_) waker_(true, false);
    }
}

bool EventHub::Client::wasDropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

int64_t EventHub::Client::lastSentMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOfferMs_;
}

StreamSource::Status EventHub::Client::read(char* buf, std::size_t max, std::size_t* n,
                                            const std::function<void()>& suspend) {
    std::lock_guard<std::mutex> lock(mutex_);
    *n = 0;
    if (dropped_) return Status::Error;
    while (*n < max && !lines_.empty()) {
        const std::string& front = lines_.front();
        const std::size_t take = std::min(max - *n, front.size() - frontOffset_);
        std::memcpy(buf + *n, front.data() + frontOffset_, take);
        *n += take;
        frontOffset_ += take;
        if (frontOffset_ == front.size()) {
            queuedBytes_ -= front.size();
            lines_.pop_front();
            frontOffset_ = 0;
        }
    }
    if (*n > 0) return Status::Data;
    if (ended_) return Status::End;
    // Set and suspended under one lock, so no offer() can slip in between and leave the server
    // asleep with a line queued.
    waiting_ = true;
    suspend();
    return Status::Wait;
}

void EventHub::Client::setWaker(std::function<void(bool, bool)> waker) {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = std::move(waker);
}

void EventHub::Client::closed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        waker_ = nullptr;
        lines_.clear();
        queuedBytes_ = 0;
    }
    // Called after the client's lock is released, since leave() takes the hub's lock.
    hub_->leave(this);
}

}  // namespace bridge
