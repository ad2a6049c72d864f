/*
 * session_book.h: the bookkeeping of one provider session on the agent's side: the groups the
 * provider registered, the requests the agent sent and not yet had answered, and whether the
 * agent has sent its shutdown. Every message the provider sends is checked against it; what
 * breaks the protocol is reported as a fault with its text, never taken as success.
 *
 * Faults:
 *   NotRegistered       a message before the registration
 *   SecondRegistration  a registration after the first
 *   UnknownId           an answer to an id the agent never asked
 *   SecondAnswer        an answer to an id already answered
 *   WrongKind           a data or error response to a task request, or a task result to a
 *                       data request
 *   WrongGroup          an answer naming another group than the request asked for
 *   UnregisteredGroup   an answer or an event of a group the provider did not register
 *   AfterShutdown       a registration or a data request of the provider after the agent's
 *                       shutdown, or an answer after it to a request that was never sent.
 *                       The answer to a request still outstanding is no fault (the provider
 *                       may finish what it was asked), nor is an event: the provider pushes
 *                       events on its own schedule, and one sent before it read the shutdown
 *                       may cross the shutdown on the wire
 *
 * The provider's own data requests are not answers: they are checked only for the
 * registration and the shutdown. A message with a fault changes the book as the same message
 * without it would, as far as it can: an answer with the wrong group still answers its id.
 *
 * No system calls, no threads: one book per connection, used by one thread at a time.
 */
#ifndef CPCI_AGENT_SESSION_BOOK_H_
#define CPCI_AGENT_SESSION_BOOK_H_

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "provider_message.h"

namespace cpci_agent {

struct ProtocolFault {
    enum Kind {
        NotRegistered,
        SecondRegistration,
        UnknownId,
        SecondAnswer,
        WrongKind,
        WrongGroup,
        UnregisteredGroup,
        AfterShutdown
    };
    Kind kind = UnknownId;
    // One English sentence naming what arrived and what was expected, e.g. "protocol fault: a
    // data response for group B to request 3, which asked for group A".
    std::string text;
};

class SessionBook {
  public:
    SessionBook() = default;

    // What the agent sent. A second request with an id still outstanding replaces the first.
    void sentDataRequest(const std::string& id, const std::string& group);
    void sentTaskRequest(const std::string& id);
    void sentShutdown();

    // Checks one message the provider sent and enters it: the registration's groups, the
    // answered id. Returns the fault, or nothing when the message keeps to the protocol. Each
    // fault is also kept in faults().
    std::optional<ProtocolFault> received(const ProviderMessage& message);

    // The registration: whether one arrived, its groups, and whether `group` is among them.
    bool registered() const { return registered_; }
    const std::vector<GroupVersion>& groups() const { return groups_; }
    bool hasGroup(const std::string& group) const;

    // Requests sent and not yet answered.
    bool outstanding(const std::string& id) const;
    std::size_t outstandingCount() const { return asked_.size(); }
    std::vector<std::string> outstandingIds() const;  // in id order
    // The group a data request still outstanding asked for; nothing for a task request or an
    // id that is not outstanding.
    std::optional<std::string> askedGroup(const std::string& id) const;

    bool shutdownSent() const { return shutdownSent_; }

    // Every fault so far, oldest first.
    const std::vector<ProtocolFault>& faults() const { return faults_; }

  private:
    struct Asked {
        bool task = false;
        std::string group;  // data requests
    };
    std::optional<ProtocolFault> checkAnswer(const ProviderMessage& message);
    std::optional<ProtocolFault> fault(ProtocolFault::Kind kind, const std::string& text);

    bool registered_ = false;
    bool shutdownSent_ = false;
    std::vector<GroupVersion> groups_;
    std::map<std::string, Asked> asked_;  // id -> what it asked, while outstanding
    std::set<std::string> answered_;      // ids answered once
    std::vector<ProtocolFault> faults_;
};

}  // namespace cpci_agent

#endif  // CPCI_AGENT_SESSION_BOOK_H_
