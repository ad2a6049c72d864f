// The session's bookkeeping: what was asked, what was registered, and the checks of every
// message against them.
#include "session_book.h"

namespace cpci_agent {

namespace {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// "a data response", "an event" ...
std::string aKind(ProviderMessage::Kind kind) {
    std::string name = kindName(kind);
    // The article follows the first letter of the kind's name: "event" gives "an event", "task
    // result" gives "a task result".
    bool vowel =
        name[0] == 'a' || name[0] == 'e' || name[0] == 'i' || name[0] == 'o' || name[0] == 'u';
    return (vowel ? "an " : "a ") + name;
}

}  // namespace

// Sending an id makes it outstanding again even if it was answered before. An id is thus in asked_
// or in answered_ but not in both, and checkAnswer relies on this to tell a repeated answer from a
// first one.
void SessionBook::sentDataRequest(const std::string& id, const std::string& group) {
    Asked asked;
    asked.group = group;
    asked_[id] = asked;
    answered_.erase(id);
}

// The group stays empty here; the task flag, not the empty group, is what marks the entry as a
// task request.
void SessionBook::sentTaskRequest(const std::string& id) {
    Asked asked;
    asked.task = true;
    asked_[id] = asked;
    answered_.erase(id);
}

void SessionBook::sentShutdown() {
    shutdownSent_ = true;
}

bool SessionBook::hasGroup(const std::string& group) const {
    for (const GroupVersion& g : groups_) {
        if (g.name == group) return true;
    }
    return false;
}

bool SessionBook::outstanding(const std::string& id) const {
    return asked_.count(id) != 0;
}

std::vector<std::string> SessionBook::outstandingIds() const {
    std::vector<std::string> ids;
    // The map orders ids as text, not as numbers, so "10" comes before "2".
    for (const auto& entry : asked_) ids.push_back(entry.first);
    return ids;
}

std::optional<std::string> SessionBook::askedGroup(const std::string& id) const {
    auto it = asked_.find(id);
    if (it == asked_.end() || it->second.task) return std::nullopt;
    return it->second.group;
}

// Records the fault and also returns it, so a check can log and report in one return statement.
std::optional<ProtocolFault> SessionBook::fault(ProtocolFault::Kind kind, const std::string& text) {
    ProtocolFault f;
    f.kind = kind;
    f.text = "protocol fault: " + text;
    faults_.push_back(f);
    return f;
}

std::optional<ProtocolFault> SessionBook::received(const ProviderMessage& m) {
    const std::string what = aKind(m.kind);
    if (m.kind == ProviderMessage::Registration) {
        // Returns before groups_ is touched, so the groups of the first registration stay in
        // force.
        if (registered_) return fault(ProtocolFault::SecondRegistration, "a second registration");
        // The registration is entered before the shutdown check, so a late one is reported once
        // and later messages are still checked against its groups.
        registered_ = true;
        groups_ = m.groups;
        if (shutdownSent_) {
            return fault(ProtocolFault::AfterShutdown, "a registration after the shutdown");
        }
        return std::nullopt;
    }
    if (!registered_) {
        // An answer that comes too early stops here and does not reach checkAnswer, so its request
        // stays outstanding.
        return fault(ProtocolFault::NotRegistered, what + " before the registration");
    }
    switch (m.kind) {
        case ProviderMessage::DataResponse:
        case ProviderMessage::ErrorResponse:
        case ProviderMessage::TaskResponse:
            return checkAnswer(m);
        case ProviderMessage::Event:
        case ProviderMessage::EventError:
            // An event is pushed on the provider's own schedule: one sent before the provider
            // read the shutdown may cross it on the wire, so it is no fault.
            if (!hasGroup(m.group)) {
                return fault(
                    ProtocolFault::UnregisteredGroup,
                    what + " of group " + m.group + ", which the provider did not register");
            }
            return std::nullopt;
        case ProviderMessage::DataRequest:
            if (shutdownSent_) {
                return fault(ProtocolFault::AfterShutdown,
                             "a data request (id " + m.id + ") after the shutdown");
            }
            return std::nullopt;
        case ProviderMessage::Registration:
            break;
    }
    return std::nullopt;
}

std::optional<ProtocolFault> SessionBook::checkAnswer(const ProviderMessage& m) {
    const bool task = m.kind == ProviderMessage::TaskResponse;
    const std::string what = aKind(m.kind) + (task ? "" : " for group " + m.group);
    auto it = asked_.find(m.id);
    if (it == asked_.end()) {
        // Tested before the shutdown, so a repeated answer is a SecondAnswer even when it arrives
        // after the shutdown.
        if (answered_.count(m.id) != 0) {
            return fault(ProtocolFault::SecondAnswer,
                         what + " to request " + quoted(m.id) + ", which was answered before");
        }
        if (shutdownSent_) {
            return fault(ProtocolFault::AfterShutdown,
                         what + " to request " + quoted(m.id) +
                             " after the shutdown, and no such request was sent");
        }
        return fault(ProtocolFault::UnknownId,
                     what + " to request " + quoted(m.id) + ", which was never sent");
    }
    // Copied because erase invalidates the iterator, while the checks below still need the entry.
    // The id moves to answered_ before those checks, so an answer of the wrong kind or group uses
    // up its request too.
    Asked asked = it->second;
    asked_.erase(it);
    answered_.insert(m.id);
    if (asked.task != task) {
        return fault(ProtocolFault::WrongKind, what + " to request " + quoted(m.id) + ", a " +
                                                   (asked.task ? "task request" : "data request"));
    }
    if (task) return std::nullopt;
    // Comes before the comparison with the request. If group A was asked for, an answer for B is
    // an UnregisteredGroup when B is not registered and a WrongGroup when it is. An answer for A
    // itself is also a fault if A was not registered.
    if (!hasGroup(m.group)) {
        return fault(
            ProtocolFault::UnregisteredGroup,
            what + " to request " + quoted(m.id) + ", a group the provider did not register");
    }
    if (m.group != asked.group) {
        return fault(ProtocolFault::WrongGroup, what + " to request " + quoted(m.id) +
                                                    ", which asked for group " + asked.group);
    }
    return std::nullopt;
}

}  // namespace cpci_agent
