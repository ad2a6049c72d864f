// Framing, decoding (with the agent simulator's decoder, on the project's own XML parser) and
// the agent's messages.
#include "wire.h"

#include <cstring>

#include "agent_message.h"

namespace bridge {

bool Framer::feed(const char* data, std::size_t length, std::vector<std::string>* out) {
    if (spent_) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (c == '\0') continue;
        if (c == '\n' && !buf_.empty() && buf_.back() == '>') {
            out->push_back(std::move(buf_));
            buf_.clear();
            continue;
        }
        buf_.push_back(c);
        if (buf_.size() > cap_) {
            spent_ = true;
            std::string().swap(buf_);
            return false;
        }
    }
    return true;
}

bool decodeMessage(const std::string& line, Message* m, std::string* error) {
    // A row's end of line inside a message is not a frame's end; trailing blanks before a
    // message are left over from earlier messages' separators.
    std::size_t start = line.find_first_not_of(" \t\r\n");
    cpci_agent::ProviderMessage pm;
    if (start == std::string::npos ||
        !cpci_agent::decodeProviderMessage(line.substr(start), &pm, error))
        return false;
    *m = Message();
    m->id = pm.id;
    m->group = pm.group;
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
    for (auto& [g, v] : pm.groups) m->groups.emplace_back(g, (int)v);
    m->rows.reserve(pm.rows.size());
    for (auto& r : pm.rows) {
        Row row;
        row.reserve(r.size());
        for (auto& v : r) row.push_back(v.empty() ? std::nullopt : std::optional<std::string>(v));
        m->rows.push_back(std::move(row));
    }
    return true;
}

std::string attributeText(const std::string& text) {
    return cpci_agent::xmlEscape(text);
}

std::string connectionMessage(int id) {
    return "<connection id=\"" + std::to_string(id) + "\"/>\n";
}

std::string startNotice(int noticeId, const std::string& group,
                        const std::vector<FilterItem>& items) {
    std::string s = "<startRequestInfo requestStartedID=\"" + std::to_string(noticeId) +
                    "\" ag=\"" + attributeText(group) + "\">";
    for (const FilterItem& f : items) {
        s += "<requestInfo name=\"" + attributeText(f.name) + "\" value=\"" +
             attributeText(f.value) + "\"";
        if (!f.op.empty()) s += " op=\"" + attributeText(f.op) + "\"";
        s += "/>";
    }
    return s + "</startRequestInfo>\n";
}

std::string dataRequest(const std::string& id, int noticeId, const std::string& group) {
    return "<dataRequest id=\"" + id + "\" requestStartedID=\"" + std::to_string(noticeId) +
           "\"><attrGroup name=\"" + attributeText(group) + "\"/></dataRequest>\n";
}

std::string errorAnswer(const std::string& id, const std::string& group, int code) {
    return "<dataResponse id=\"" + attributeText(id) + "\"><attrGroup name=\"" +
           attributeText(group) + "\"><error rc=\"" + std::to_string(code) +
           "\"/></attrGroup></dataResponse>\n";
}

std::string shutdownMessage() {
    return "<shutdown/>\n";
}

}  // namespace bridge
