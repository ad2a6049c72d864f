/*
 * link.h: the seam between the collector and the providers. A ProviderLink asks one provider
 * for a group's rows; the real one (supervisor.h) talks to a running process, the scheduler's
 * tests give a fake that answers when the test says so.
 *
 * Threads: every member may be called from any thread. `done` of collect() is called exactly
 * once, from any thread (also from within collect() itself, when the provider cannot be asked
 * at all), unless cancel() for its token came first; it is never called with a lock of the link
 * held that collect() or cancel() would take.
 */
#ifndef CPCI_BRIDGE_LINK_H_
#define CPCI_BRIDGE_LINK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model.h"

namespace bridge {

struct LinkResult {
    bool ok = false;
    std::vector<Row> rows;
    std::string error;  // why it failed, when !ok
};

class ProviderLink {
  public:
    virtual ~ProviderLink() = default;
    // Asks for the rows of `group` under the start notice `noticeId` (registered with the
    // link before the provider was started). Returns a token for cancel().
    virtual uint64_t collect(const std::string& group, int noticeId,
                             std::function<void(LinkResult)> done) = 0;
    // The answer to `token` is no longer wanted: `done` will not be called for it. Cannot fail.
    virtual void cancel(uint64_t token) = 0;
    // The groups the provider registered with their versions; empty while it is not running.
    virtual std::vector<std::pair<std::string, int>> registered() const = 0;
    // The columns the provider described for `group` (its schema), or an empty schema.
    virtual GroupSchema described(const std::string& group, int version) const = 0;
    virtual ProviderStatus status() const = 0;
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_LINK_H_
