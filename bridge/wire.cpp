// A provider's messages as the supervisor handles them, and the agent's messages, on agent/.
#include "wire.h"

#include "message_encoder.h"
#include "provider_message.h"

namespace bridge {

bool toMessage(cpci_agent::Received&& r, Message* m, std::string* error) {
    if (!r.ok) {
        *error = r.error;
        return false;
    }
    cpci_agent::ProviderMessage& pm = r.message;
    *m = Message();
    m->id = std::move(pm.id);
    m->group = std::move(pm.group);
    m->subnode = std::move(pm.subnode);
    m->code = pm.code;
    switch (pm.kind) {
        case cpci_agent::ProviderMessage::Registration:
            m->kind = Message::Registration;
            break;
        case cpci_agent::ProviderMessage::DataResponse:
            m->kind = Message::Rows;
            break;
        case cpci_agent::ProviderMessage::ErrorResponse:
            m->kind = Message::Error;
            break;
        case cpci_agent::ProviderMessage::TaskResponse:
            m->kind = Message::TaskResponse;
            break;
        case cpci_agent::ProviderMessage::Event:
            m->kind = Message::Event;
            break;
        case cpci_agent::ProviderMessage::EventError:
            m->kind = Message::EventError;
            break;
        case cpci_agent::ProviderMessage::DataRequest:
            m->kind = Message::DataRequest;
            break;
    }
    for (auto& g : pm.groups) m->groups.emplace_back(g.name, (int)g.version);
    m->rows = std::move(pm.rows);
    // The library writes a null value as an empty one: both are no value here.
    for (Row& row : m->rows)
        for (auto& v : row)
            if (v && v->empty()) v.reset();
    return true;
}

std::string connectionMessage(int id) {
    return cpci_agent::encodeConnection(id);
}

std::string startNotice(int noticeId, const std::string& group,
                        const std::vector<FilterItem>& items) {
    std::vector<cpci_agent::FilterItem> filter;
    for (const FilterItem& f : items) {
        cpci_agent::FilterItem c;
        c.name = f.name;
        c.value = f.value;
        if (!f.op.empty()) c.op = f.op;
        filter.push_back(std::move(c));
    }
    return cpci_agent::encodeStartNotice(std::to_string(noticeId), group, filter);
}

std::string dataRequest(const std::string& id, int noticeId, const std::string& group) {
    cpci_agent::DataRequestOptions options;
    options.requestStartedId = std::to_string(noticeId);
    return cpci_agent::encodeDataRequest(id, group, options);
}

std::string errorAnswer(const std::string& id, const std::string& group, int code) {
    return cpci_agent::encodeErrorResponse(id, group, code);
}

std::string shutdownMessage() {
    return cpci_agent::encodeShutdown();
}

}  // namespace bridge
