// Values made safe to send, typed values, argument templates.
#include "text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace cpci_exec {
namespace {

// U+FFFD as its three UTF-8 bytes.
const char kReplacement[] = "\xEF\xBF\xBD";

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the valid UTF-8 sequence at p (1 to 4), or 0 when it is not one.
size_t utf8Length(const unsigned char* p, size_t left) {
    // Reads p[0] unchecked, so callers pass at least one remaining byte.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0)
        n = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, min = 0x10000, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the value is invalid; this test also keeps the loop below
    // from reading past it.
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
    // must reach. Surrogates and values past U+10FFFF are no characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // The XML character range excludes these two.
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

}  // namespace

bool parseColumnType(std::string_view name, ColumnType* type) {
    if (name == "text")
        *type = ColumnType::Text;
    else if (name == "integer")
        *type = ColumnType::Integer;
    else if (name == "number")
        *type = ColumnType::Number;
    else
        return false;
    return true;
}

const char* columnTypeName(ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
            return "integer";
        case ColumnType::Number:
            return "number";
        default:
            return "text";
    }
}

bool fitsType(std::string_view v, ColumnType type) {
    if (type == ColumnType::Text) return true;
    if (type == ColumnType::Integer) {
        size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
        // Rejects an empty value and a lone sign. The sign is not counted among the 19 digits, but
        // leading zeros are.
        if (i == v.size() || v.size() - i > 19) return false;
        for (; i < v.size(); ++i) {
            if (v[i] < '0' || v[i] > '9') return false;
        }
        return true;
    }
    if (v.empty() || v.size() > 400) return false;
    for (char c : v) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;  // no blanks, hex, inf or nan
    }
    // strtod needs a terminating NUL, which a string_view does not promise.
    std::string copy(v);
    char* end = nullptr;
    errno = 0;
    double d = strtod(copy.c_str(), &end);
    // The end test rejects values strtod reads only in part, such as "1-2", which passes the
    // character check; isfinite rejects overflow such as "1e999".
    return end == copy.c_str() + copy.size() && std::isfinite(d);
}

bool needsSanitizing(std::string_view value) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    size_t n = value.size();
    for (size_t i = 0; i < n;) {
        // Plain ASCII skips the sequence decoder. The outcome must stay the same as the test in
        // appendSanitized, or a value needing repair would be reported as fine.
        if (p[i] < 0x80) {
            if (isControl(p[i])) return true;
            ++i;
            continue;
        }
        size_t len = utf8Length(p + i, n - i);
        if (len == 0) return true;
        i += len;
    }
    return false;
}

void appendSanitized(std::string_view value, std::string* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    size_t n = value.size();
    for (size_t i = 0; i < n;) {
        size_t len = utf8Length(p + i, n - i);
        if (len == 0 || (len == 1 && isControl(p[i]))) {
            out->append(kReplacement);
            // Advances one byte, not a whole sequence, so valid text after a broken start
            // survives: E2 82 41 becomes two replacements and then "A".
            ++i;
            continue;
        }
        out->append(value.data() + i, len);
        i += len;
    }
}

bool parseTemplate(std::string_view text, ArgTemplate* out, std::string* error, size_t* offset) {
    // Built aside and moved to *out at the end, so a failed parse leaves the caller's template
    // untouched.
    ArgTemplate t;
    std::string literal;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                literal += '}';
                ++i;
                continue;
            }
            *error = "a } without its {: write }} for a literal }";
            *offset = i;
            return false;
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && isNameByte(text[end])) ++end;
        // Covers three cases: no closing brace ("{AB"), a byte not allowed in names ("{A-B}") and
        // an empty name ("{}"). The offset reported is that of the opening brace.
        if (end >= text.size() || text[end] != '}' || end == i + 1) {
            *error =
                "a { that does not start a placeholder {NAME} (NAME of letters, digits and _); "
                "write {{ for a literal {";
            *offset = i;
            return false;
        }
        // Text gathered so far becomes its own piece first, to keep the order. "a{{b{X}" gives the
        // literal "a{b" and then the placeholder X.
        if (!literal.empty()) t.pieces.push_back({false, literal});
        literal.clear();
        t.pieces.push_back({true, std::string(text.substr(i + 1, end - i - 1))});
        // Leaves i on the closing brace; the loop's increment steps past it, so it is not taken
        // for a stray }.
        i = end;
    }
    // Empty text still yields one empty literal, so a parsed template has at least one piece and
    // expands to an empty argument.
    if (!literal.empty() || t.pieces.empty()) t.pieces.push_back({false, literal});
    *out = std::move(t);
    return true;
}

std::string expandTemplate(const ArgTemplate& tmpl,
                           const std::function<std::string(const std::string&)>& lookup) {
    std::string out;
    for (const TemplatePiece& p : tmpl.pieces) out += p.placeholder ? lookup(p.text) : p.text;
    return out;
}

// Different names can give the same variable: "a-b" and "a_b" both become CPCI_FILTER_A_B. A
// multi-byte character gives one _ per byte.
std::string filterVariableName(std::string_view name) {
    std::string out = "CPCI_FILTER_";
    for (char c : name) {
        if (c >= 'a' && c <= 'z')
            out += (char)(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '_';
    }
    return out;
}

std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start equal to i, so no empty word is added. Quotes have no
        // special meaning: they stay part of the word.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace cpci_exec
