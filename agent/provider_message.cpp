// Decoding one provider message: the parser records every element with its parent and
// attributes, then the root decides which record the elements fill.
#include "provider_message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "HashMap.h"
#include "Parser.h"
#include "XMLHandler.h"

namespace cpci_agent {

namespace {

struct Element {
    std::string name;
    std::string parent;  // empty for a root element
    std::map<std::string, std::string> attributes;

    const std::string* attribute(const char* key) const {
        auto it = attributes.find(key);
        return it == attributes.end() ? nullptr : &it->second;
    }
    std::optional<std::string> optional(const char* key) const {
        const std::string* v = attribute(key);
        return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
    }
};

// Records every start tag with its parent and attributes (copied: the parser's pointers die
// with the call), and the first error.
class RecordingHandler : public XMLHandler {
  public:
    using XMLHandler::fatalError;

    void startElement(const char* name, HashMap* attributes) override {
        Element element;
        element.name = name;
        element.parent = open_.empty() ? "" : open_.back();
        HashMapIterator it = attributes->iterator();
        while (it.hasNext()) {
            it.next();
            element.attributes[it.getKey()] = static_cast<const char*>(it.getData());
        }
        elements.push_back(element);
        open_.push_back(name);
    }
    void endElement(const char*) override {
        if (!open_.empty()) open_.pop_back();
    }
    void characters(const char* text) override {
        for (const char* p = text; *p != '\0'; p++) {
            if (*p != ' ' && *p != '\t') hasText = true;
        }
    }
    // The innermost element still open at the end of the text, or null. The parser leaves
    // that check to its caller when the text ends right after a tag.
    const char* unclosed() const { return open_.empty() ? nullptr : open_.back().c_str(); }

    void fatalError(const char* message) override {
        if (error.empty()) error = message != nullptr ? message : "parse error";
    }

    std::vector<Element> elements;
    std::string error;
    bool hasText = false;

  private:
    std::vector<std::string> open_;
};

bool fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

bool toLong(const std::string& text, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// A required attribute; false with a message when it is missing.
bool need(const Element& e, const char* key, std::string* value, std::string* error) {
    const std::string* v = e.attribute(key);
    if (v == nullptr) return fail(error, "<" + e.name + "> has no " + key + " attribute");
    *value = *v;
    return true;
}

bool needNumber(const Element& e, const char* key, long* value, std::string* error) {
    std::string text;
    if (!need(e, key, &text, error)) return false;
    if (!toLong(text, value)) {
        return fail(error, "<" + e.name + "> " + key + "=\"" + text + "\" is not a number");
    }
    return true;
}

bool decodeRegistration(const std::vector<Element>& el, ProviderMessage* m, std::string* error) {
    m->kind = ProviderMessage::Registration;
    if (!needNumber(el[0], "ver", &m->version, error)) return false;
    const std::string* threaded = el[0].attribute("threaded");
    m->threaded = threaded != nullptr && *threaded == "1";
    for (std::size_t i = 1; i < el.size(); i++) {
        if (el[i].name == "attrGroupList") continue;
        GroupVersion group;
        if (!need(el[i], "name", &group.name, error) ||
            !needNumber(el[i], "ver", &group.version, error)) {
            return false;
        }
        m->groups.push_back(group);
    }
    return true;
}

// The attrGroup, rows and error of a data response or an event.
bool decodeGroupBody(const std::vector<Element>& el, ProviderMessage* m, std::string* error,
                     const DecodeOptions& options) {
    bool haveGroup = false, haveError = false;
    for (std::size_t i = 1; i < el.size(); i++) {
        const Element& e = el[i];
        if (e.name == "attrGroup") {
            if (haveGroup) return fail(error, "more than one <attrGroup>");
            if (!need(e, "name", &m->group, error)) return false;
            haveGroup = true;
        } else if (e.name == "error") {
            if (!needNumber(e, "rc", &m->code, error)) return false;
            haveError = true;
        } else if (e.name == "in") {
            m->rows.emplace_back();
        } else if (e.name == "a") {
            if (e.parent != "al" && e.parent != "in") return fail(error, "<a> outside a row");
            Value value = e.optional("v");
            if (!value && !options.missingValues) return fail(error, "<a> has no v attribute");
            m->rows.back().push_back(value);
        } else if (e.name == "al" && e.parent != "in") {
            return fail(error, "<al> outside <in>");
        }
    }
    if (!haveGroup) return fail(error, "<" + el[0].name + "> names no attribute group");
    if (haveError && !m->rows.empty()) return fail(error, "rows and an error in one message");
    return true;
}

bool decodeTaskResponse(const std::vector<Element>& el, ProviderMessage* m, std::string* error) {
    m->kind = ProviderMessage::TaskResponse;
    if (!need(el[0], "id", &m->id, error) || !needNumber(el[0], "rc", &m->code, error)) {
        return false;
    }
    for (std::size_t i = 1; i < el.size(); i++) {
        TaskOutput output;
        if (!need(el[i], "value", &output.value, error)) return false;
        output.instance = el[i].optional("inst");
        m->outputs.push_back(output);
    }
    return true;
}

bool decodeDataRequest(const std::vector<Element>& el, ProviderMessage* m, std::string* error) {
    m->kind = ProviderMessage::DataRequest;
    if (!need(el[0], "id", &m->id, error)) return false;
    if (const std::string* subnode = el[0].attribute("subnode")) m->subnode = *subnode;
    for (std::size_t i = 1; i < el.size(); i++) {
        const Element& e = el[i];
        if (e.name == "attrGroup") {
            if (!need(e, "name", &m->group, error)) return false;
            continue;
        }
        FilterItem item;
        if (const std::string* name = e.attribute("name")) item.name = *name;
        item.value = e.optional("value");
        item.op = e.optional("op");
        item.logicalOp = e.optional("logicalOp");
        m->filter.push_back(item);
    }
    if (m->group.empty()) return fail(error, "<dataRequest> names no attribute group");
    return true;
}

// Which elements may appear under each root.
const std::map<std::string, std::set<std::string>>& grammar() {
    static const std::map<std::string, std::set<std::string>> g = {
        {"cpciRegister", {"attrGroupList", "attrGroup"}},
        {"dataResponse", {"attrGroup", "in", "al", "a", "error"}},
        {"pureEvent", {"attrGroup", "in", "al", "a", "error"}},
        {"taskResponse", {"output"}},
        {"dataRequest", {"attrGroup", "requestInfo"}},
    };
    return g;
}

// The length of the UTF-8 sequence at p (1 to 4) and its code point, or 0 when it is not a
// valid one (overlong, a surrogate, above U+10FFFF, cut short).
std::size_t utf8Sequence(const unsigned char* p, std::size_t left, unsigned* codePoint) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    std::size_t n;
    unsigned min, cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07u;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (std::size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *codePoint = cp;
    return n;
}

// A character no message may hold, raw or as a reference: a control character other than the
// tab, the line feed and the carriage return, and the non-characters U+FFFE and U+FFFF.
bool forbidden(unsigned cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F || cp == 0xFFFE ||
           cp == 0xFFFF;
}

// Why `line` is not a message the agent reads, or empty. The rule, shared with the Python test
// agent: UTF-8 without a forbidden character, no document type (so no entity of the
// provider's own), and character references only to ASCII characters (this parser keeps a
// reference's low byte only, so it could not decode any other the way an XML reader does).
std::string unreadableReason(const std::string& line) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t n = line.size();
    for (std::size_t i = 0; i < n;) {
        unsigned cp = 0;
        std::size_t len = utf8Sequence(p + i, n - i, &cp);
        if (len == 0) return "not UTF-8 (byte " + std::to_string(i) + ")";
        if (forbidden(cp)) {
            char text[64];
            std::snprintf(text, sizeof text, "control character U+%04X at byte %zu", cp, i);
            return text;
        }
        i += len;
    }
    if (line.find("<!") != std::string::npos) return "a document type, comment or CDATA section";
    for (std::size_t at = line.find("&#"); at != std::string::npos; at = line.find("&#", at + 2)) {
        std::size_t i = at + 2;
        bool hex = i < n && line[i] == 'x';
        if (hex) i++;
        std::size_t digits = i;
        unsigned long value = 0;
        for (; i < n; i++) {
            int d = -1;
            char c = line[i];
            if (c >= '0' && c <= '9') d = c - '0';
            if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) break;
            value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<unsigned>(d);
        }
        if (i == digits || i >= n || line[i] != ';') continue;  // not a reference: the parser's
        if (value >= 0x80 || forbidden(static_cast<unsigned>(value))) {
            return "reference " + line.substr(at, i + 1 - at) +
                   " to a control or non-ASCII character";
        }
    }
    return "";
}

}  // namespace

const char* kindName(ProviderMessage::Kind kind) {
    switch (kind) {
        case ProviderMessage::Registration:
            return "registration";
        case ProviderMessage::DataResponse:
            return "data response";
        case ProviderMessage::ErrorResponse:
            return "error response";
        case ProviderMessage::TaskResponse:
            return "task result";
        case ProviderMessage::Event:
            return "event";
        case ProviderMessage::EventError:
            return "error event";
        case ProviderMessage::DataRequest:
            return "data request";
    }
    return "message";
}

std::vector<std::vector<std::string>> rowTexts(const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        out.emplace_back();
        for (const Value& value : row) out.back().push_back(value.value_or(std::string()));
    }
    return out;
}

bool decodeProviderMessage(const std::string& line, ProviderMessage* message, std::string* error,
                           const DecodeOptions& options) {
    *message = ProviderMessage();
    if (options.readableText) {
        std::string unreadable = unreadableReason(line);
        if (!unreadable.empty()) return fail(error, unreadable);
    }
    // The parser works in place on a NUL-terminated copy; a NUL inside the line ends the text
    // it sees, and what follows cannot be a well-formed end of the message.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    if (line.find('\0') != std::string::npos) {
        return fail(error, "not well-formed XML: a NUL byte in the message");
    }
    RecordingHandler handler;
    Parser parser(&handler);
    bool parsed = parser.parse(text.data());
    if (!parsed || !handler.error.empty()) {
        return fail(error,
                    "not well-formed XML: " +
                        (handler.error.empty() ? std::string("parse failed") : handler.error));
    }
    if (handler.unclosed() != nullptr) {
        return fail(error,
                    std::string("not well-formed XML: <") + handler.unclosed() + "> is not closed");
    }
    const std::vector<Element>& el = handler.elements;
    if (el.empty()) return fail(error, "no element in the message");
    if (handler.hasText) return fail(error, "text outside the elements");
    if (options.readableText) {
        // The parser also decodes references the line's scan does not take for one ("&#1,;"):
        // what it made of them must keep the rule as well.
        for (const Element& e : el) {
            for (const auto& attribute : e.attributes) {
                for (unsigned char c : attribute.second) {
                    if (forbidden(c)) {
                        char reason[96];
                        std::snprintf(reason, sizeof reason,
                                      "control character U+%04X in %s of <%s>", c,
                                      attribute.first.c_str(), e.name.c_str());
                        return fail(error, reason);
                    }
                }
            }
        }
    }
    const auto rule = grammar().find(el[0].name);
    if (rule == grammar().end()) return fail(error, "unknown message <" + el[0].name + ">");
    for (std::size_t i = 1; i < el.size(); i++) {
        if (el[i].parent.empty()) return fail(error, "more than one message on the line");
        if (rule->second.count(el[i].name) == 0) {
            return fail(error, "unexpected <" + el[i].name + "> in <" + el[0].name + ">");
        }
    }
    const std::string& root = el[0].name;
    if (root == "cpciRegister") return decodeRegistration(el, message, error);
    if (root == "taskResponse") return decodeTaskResponse(el, message, error);
    if (root == "dataRequest") return decodeDataRequest(el, message, error);
    bool event = root == "pureEvent";
    if (event) {
        if (const std::string* subnode = el[0].attribute("subnode")) message->subnode = *subnode;
    } else if (!need(el[0], "id", &message->id, error)) {
        return false;
    }
    if (!decodeGroupBody(el, message, error, options)) return false;
    bool isError = false;
    for (const Element& e : el) isError = isError || e.name == "error";
    if (event) {
        message->kind = isError ? ProviderMessage::EventError : ProviderMessage::Event;
    } else {
        message->kind = isError ? ProviderMessage::ErrorResponse : ProviderMessage::DataResponse;
    }
    return true;
}

}  // namespace cpci_agent
