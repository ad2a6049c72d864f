// The messages the agent sends, built piece by piece with every text escaped.
#include "message_encoder.h"

namespace cpci_agent {

namespace {

// ` name="escaped value"`
void attribute(std::string* out, const char* name, std::string_view value) {
    *out += ' ';
    *out += name;
    *out += "=\"";
    *out += escapeAttribute(value);
    *out += '"';
}

void optionalAttribute(std::string* out, const char* name,
                       const std::optional<std::string>& value) {
    if (value) attribute(out, name, *value);
}

// The filter items as the agent writes them: name and value always, op and logOp when given.
void filterItems(std::string* out, const std::vector<FilterItem>& items) {
    for (const FilterItem& item : items) {
        *out += "<requestInfo";
        attribute(out, "name", item.name);
        attribute(out, "value", item.value ? *item.value : std::string());
        optionalAttribute(out, "op", item.op);
        optionalAttribute(out, "logOp", item.logicalOp);
        *out += "/>";
    }
}

}  // namespace

std::string escapeAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\0':
                return out;  // a C text ends here, as it does for the library
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string encodeStartNotice(const std::string& requestStartedId, const std::string& group,
                              const std::vector<FilterItem>& items) {
    std::string out = "<startRequestInfo";
    attribute(&out, "requestStartedID", requestStartedId);
    attribute(&out, "ag", group);
    out += '>';
    filterItems(&out, items);
    return out + "</startRequestInfo>\n";
}

std::string encodeStopNotice(const std::string& requestStartedId, const std::string& group,
                             bool shuttingDown) {
    std::string out = "<stopRequestInfo";
    attribute(&out, "requestStartedID", requestStartedId);
    attribute(&out, "ag", group);
    attribute(&out, "shuttingDown", shuttingDown ? "true" : "false");
    return out + "/>\n";
}

std::string encodeDataRequest(const std::string& id, const std::string& group,
                              const DataRequestOptions& options) {
    std::string out = "<dataRequest";
    attribute(&out, "id", id);
    optionalAttribute(&out, "requestStartedID", options.requestStartedId);
    optionalAttribute(&out, "subnode", options.subnode);
    out += "><attrGroup";
    attribute(&out, "name", group);
    out += "/>";
    filterItems(&out, options.filter);
    return out + "</dataRequest>\n";
}

std::string encodeTaskRequest(const std::string& id, const std::string& command,
                              const std::optional<std::string>& user) {
    std::string out = "<taskRequest";
    attribute(&out, "id", id);
    out += "><task";
    attribute(&out, "command", command);
    optionalAttribute(&out, "user", user);
    return out + "/></taskRequest>\n";
}

std::string encodeConnection(long id) {
    return "<connection id=\"" + std::to_string(id) + "\"/>\n";
}

std::string encodeShutdown() {
    return "<shutdown/>\n";
}

std::string encodeDataResponse(const std::string& id, const std::string& group,
                               const std::vector<Row>& rows) {
    std::string out = "<dataResponse";
    attribute(&out, "id", id);
    out += "><attrGroup";
    attribute(&out, "name", group);
    out += '>';
    for (const Row& row : rows) {
        out += "<in><al>";
        for (const Value& value : row) {
            out += "<a";
            attribute(&out, "v", value ? *value : std::string());
            out += "/>";
        }
        out += "</al></in>";
    }
    return out + "</attrGroup></dataResponse>\n";
}

std::string encodeErrorResponse(const std::string& id, const std::string& group, long code) {
    std::string out = "<dataResponse";
    attribute(&out, "id", id);
    out += "><attrGroup";
    attribute(&out, "name", group);
    return out + "><error rc=\"" + std::to_string(code) + "\"/></attrGroup></dataResponse>\n";
}

}  // namespace cpci_agent
