// A strict JSON reader that keeps each number's own text.
#include "json.h"

#include <cstdint>

namespace cpci_exec {
namespace {

// Parses JSON by recursive descent straight over the text, without building a tree: one index
// moves forward and the wanted parts are written out on the way. The functions after Reader use it
// to fill rows by key, to walk an array's elements, or to fetch the value at a path of tokens. Bad
// input makes the parsing methods return false, which callers pass up at once, while the first
// reason stays in why_. The two array functions check the whole text with one Reader before a
// second one walks it, so no callback runs for a broken document.
class Reader {
  public:
    // Only a view is kept, so the text must outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    // Reads one value. With `out`, its text for a row (see json.h); with `compact`, its compact
    // JSON is appended (for a value inside an array or object). Either may be null. False with
    // why_ set on bad input.
    bool value(std::string* out, std::string* compact, size_t depth) {
        skipBlanks();
        if (i_ >= s_.size()) return fail("the text ends where a value was expected");
        char c = s_[i_];
        if (c == '"') {
            std::string decoded;
            if (!string(&decoded)) return false;
            // This has to come before the move below, which takes the content of decoded.
            if (compact != nullptr) appendQuoted(decoded, compact);
            if (out != nullptr) *out = std::move(decoded);
            return true;
        }
        if (c == '[' || c == '{') {
            // Each level of nesting is a level of recursion, so this bound also limits the stack
            // used.
            if (depth >= kMaxJsonDepth) return fail("JSON nested too deeply");
            std::string own;
            // The text of an array or object goes to the surrounding compact text if there is one,
            // else to own when a row wants it, else nowhere, and the value is only checked. A
            // wanted [1, 2] gives own the text [1,2].
            std::string* into = compact != nullptr ? compact : out != nullptr ? &own : nullptr;
            if (!(c == '[' ? array(into, depth + 1) : object(nullptr, nullptr, into, depth + 1)))
                return false;
            if (out != nullptr) *out = compact != nullptr ? std::string() : std::move(own);
            return true;
        }
        size_t start = i_;
        if (c == '-' || (c >= '0' && c <= '9')) {
            if (!number()) return false;
        } else if (!literal("true") && !literal("false") && !literal("null")) {
            return fail("not a JSON value");
        }
        // The token is cut from the input, so 1.50 stays 1.50. Only the bare word null becomes
        // empty here; the string "null" was handled in the quote branch above.
        std::string_view token = s_.substr(start, i_ - start);
        if (compact != nullptr) compact->append(token);
        if (out != nullptr) *out = token == "null" ? std::string() : std::string(token);
        return true;
    }

    // Reads an object; with `keys`, the values of those keys go to *row.
    bool object(const std::vector<std::string>* keys, JsonRow* row, std::string* compact,
                size_t depth) {
        // The caller must have seen the '{', as it is skipped unchecked.
        ++i_;  // {
        if (compact != nullptr) compact->push_back('{');
        skipBlanks();
        if (peek('}')) return close('}', compact);
        for (bool first = true;; first = false) {
            skipBlanks();
            // This also runs after each comma, so a trailing comma as in {"a":1,} is refused.
            if (!peek('"')) return fail("an object's key must be a string");
            std::string key;
            if (!string(&key)) return false;
            if (compact != nullptr) {
                if (!first) compact->push_back(',');
                appendQuoted(key, compact);
                compact->push_back(':');
            }
            skipBlanks();
            if (!peek(':')) return fail("a ':' is missing after an object's key");
            ++i_;
            // A key that no column wants leaves this null, and its value is then only checked, or
            // copied to compact.
            std::string* out = nullptr;
            size_t wanted = keys == nullptr ? 0 : keys->size();
            for (size_t k = 0; k < wanted; ++k) {
                if ((*keys)[k] == key) {
                    out = &row->values[k];
                    // Set before the value is read, so a key holding null counts as present with
                    // an empty value, unlike a missing key. When object returns false the row may
                    // be half filled.
                    row->present[k] = true;
                }
            }
            // A key given twice takes the later value; a key wanted by two columns cannot be,
            // since column names are distinct.
            if (!value(out, compact, depth)) return false;
            skipBlanks();
            if (peek('}')) return close('}', compact);
            if (!peek(',')) return fail("a ',' or '}' is missing in an object");
            ++i_;
        }
    }

    // With element given, it is called in place of value() with the index from 0. It must read
    // exactly one value and leave the reader right behind it, since a comma or bracket is expected
    // next.
    bool array(std::string* compact, size_t depth,
               const std::function<bool(size_t)>* element = nullptr) {
        ++i_;  // [
        if (compact != nullptr) compact->push_back('[');
        skipBlanks();
        if (peek(']')) return close(']', compact);
        for (size_t n = 0;; ++n) {
            if (compact != nullptr && n > 0) compact->push_back(',');
            if (element != nullptr ? !(*element)(n) : !value(nullptr, compact, depth)) return false;
            skipBlanks();
            if (peek(']')) return close(']', compact);
            if (!peek(',')) return fail("a ',' or ']' is missing in an array");
            ++i_;
        }
    }

    // Finds the value at tokens[k...] from here and reads it into *out (as value() does);
    // *found tells whether it was there. The reader ends after the value it started at. False
    // on bad input only.
    bool locate(const std::vector<std::string>& tokens, size_t k, std::string* out, bool* found,
                size_t depth) {
        skipBlanks();
        // With no tokens left the value here is the wanted one, so an empty token list gives the
        // whole document. The flag is set before the value is read, so it means nothing when false
        // is returned.
        if (k == tokens.size()) {
            *found = true;
            return value(out, nullptr, depth);
        }
        if (depth >= kMaxJsonDepth) return fail("JSON nested too deeply");
        if (peek('{')) {
            ++i_;
            skipBlanks();
            if (peek('}')) return close('}', nullptr);
            // The loop goes on after a match, so that the reader ends behind the object and bad
            // input in the remaining members is still noticed.
            for (;;) {
                skipBlanks();
                if (!peek('"')) return fail("an object's key must be a string");
                std::string key;
                if (!string(&key)) return false;
                skipBlanks();
                if (!peek(':')) return fail("a ':' is missing after an object's key");
                ++i_;
                // A key given twice: the later value counts, as in a row.
                bool ok = key == tokens[k] ? locate(tokens, k + 1, out, found, depth + 1)
                                           : value(nullptr, nullptr, depth + 1);
                if (!ok) return false;
                skipBlanks();
                if (peek('}')) return close('}', nullptr);
                if (!peek(',')) return fail("a ',' or '}' is missing in an object");
                ++i_;
            }
        }
        if (peek('[')) {
            const std::string& t = tokens[k];
            // Only plain decimal numbers count as an index: 0 and 12 do, 01 and -1 do not. At most
            // 18 digits keeps stoull from overflowing.
            bool index = !t.empty() && t.size() <= 18 && (t == "0" || t[0] != '0') &&
                         t.find_first_not_of("0123456789") == std::string::npos;
            // SIZE_MAX stands for "no such element": the elements are all checked, and none is
            // taken.
            size_t wanted = index ? (size_t)std::stoull(t) : SIZE_MAX;
            std::function<bool(size_t)> element = [&](size_t n) {
                return n == wanted ? locate(tokens, k + 1, out, found, depth + 1)
                                   : value(nullptr, nullptr, depth + 1);
            };
            return array(nullptr, depth + 1, &element);
        }
        // A string, number or word has nothing inside it to find. It is read all the same, so that
        // the reader moves past it, and *found is left as it was.
        return value(nullptr, nullptr, depth);
    }

    void skipBlanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    // Moves the reader over trailing blanks even when the answer is false.
    bool atEnd() {
        skipBlanks();
        return i_ == s_.size();
    }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    // The first reason is the one nearest to the bad input, so later calls do not replace it.
    bool fail(const char* why) {
        if (why_.empty()) why_ = why;
        return false;
    }
    const std::string& why() const { return why_; }
    size_t at() const { return i_; }
    void seek(size_t i) { i_ = i; }

  private:
    bool close(char c, std::string* compact) {
        ++i_;
        if (compact != nullptr) compact->push_back(c);
        return true;
    }

    // Leaves the reader in place when the word does not match, so that the next word can be tried.
    // Only the prefix is compared: in "trueX" the word passes, and the caller then fails on the X.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // False when there is not a single digit, which is how "1." and "1e" are refused.
    bool digits() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        // After a leading 0 no further digits are taken: 012 is read as 0, and the caller then
        // fails on the 1.
        if (peek('-')) ++i_;
        if (peek('0'))
            ++i_;
        else if (!digits())
            return fail("not a JSON number");
        if (peek('.')) {
            ++i_;
            if (!digits()) return fail("not a JSON number");
        }
        if (peek('e') || peek('E')) {
            ++i_;
            if (peek('+') || peek('-')) ++i_;
            if (!digits()) return fail("not a JSON number");
        }
        return true;
    }

    // Gives -1, with the reader unmoved, when four hex digits are not there. For 00e9 the value
    // grows 0, 0, 14, 233.
    int hex4() {
        if (s_.size() - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_ + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        i_ += 4;
        return v;
    }

    // cp must be a code point up to 0x10FFFF and no surrogate, which string() ensures. For example
    // 0xE9 takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void appendUtf8(unsigned cp, std::string* out) {
        if (cp < 0x80) {
            out->push_back((char)cp);
        } else if (cp < 0x800) {
            out->push_back((char)(0xC0 | (cp >> 6)));
            out->push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back((char)(0xE0 | (cp >> 12)));
            out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out->push_back((char)(0xF0 | (cp >> 18)));
            out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back((char)(0x80 | (cp & 0x3F)));
        }
    }

    // The length of the well-formed UTF-8 sequence at i_, or 0.
    size_t utf8At() const {
        // The first byte is read without a check, so i_ must be inside the text.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s_.data()) + i_;
        size_t left = s_.size() - i_;
        unsigned char c = p[0];
        size_t n;
        unsigned cp, min;
        // The lead byte gives the length n and the first bits of cp; min is the smallest code
        // point that needs that many bytes.
        if ((c & 0xE0) == 0xC0)
            n = 2, min = 0x80, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            n = 3, min = 0x800, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            n = 4, min = 0x10000, cp = c & 0x07;
        else
            return 0;
        if (left < n) return 0;
        for (size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values beyond Unicode. The bytes C0 AF give cp
        // 0x2F, which is below min 0x80.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return n;
    }

    // Appends to *out without clearing it, so callers pass an empty string. The reader must stand
    // on the opening quote.
    bool string(std::string* out) {
        ++i_;  // "
        for (;;) {
            if (i_ >= s_.size()) return fail("a string is not closed");
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // fail the control character test.
            unsigned char c = (unsigned char)s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail("a control character inside a string");
            if (c >= 0x80) {
                size_t n = utf8At();
                if (n == 0) return fail("invalid UTF-8 inside a string");
                out->append(s_.substr(i_, n));
                i_ += n;
                continue;
            }
            ++i_;
            if (c != '\\') {
                out->push_back((char)c);
                continue;
            }
            if (i_ >= s_.size()) return fail("a string is not closed");
            char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    int cp = hex4();
                    if (cp < 0) return fail("a \\u escape needs four hex digits");
                    // A low half can only follow a high half, and that case is consumed below.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return fail("a lone surrogate escape");
                        i_ += 2;
                        int low = hex4();
                        // The lower bound also catches the -1 that hex4 gives for bad digits.
                        if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8((unsigned)cp, out);
                    break;
                }
                default:
                    return fail("an unknown escape inside a string");
            }
        }
    }

    // A decoded string as a compact JSON string.
    static void appendQuoted(const std::string& v, std::string* out) {
        // The input comes from string(), so it is valid UTF-8 and bytes from 0x80 up can be copied
        // unchanged.
        static const char kHex[] = "0123456789abcdef";
        out->push_back('"');
        for (char ch : v) {
            unsigned char c = (unsigned char)ch;
            switch (c) {
                case '"':
                    out->append("\\\"");
                    break;
                case '\\':
                    out->append("\\\\");
                    break;
                case '\b':
                    out->append("\\b");
                    break;
                case '\f':
                    out->append("\\f");
                    break;
                case '\n':
                    out->append("\\n");
                    break;
                case '\r':
                    out->append("\\r");
                    break;
                case '\t':
                    out->append("\\t");
                    break;
                default:
                    if (c < 0x20) {
                        out->append("\\u00");
                        out->push_back(kHex[c >> 4]);
                        out->push_back(kHex[c & 15]);
                    } else {
                        out->push_back(ch);
                    }
            }
        }
        out->push_back('"');
    }

    std::string_view s_;
    // The next byte to read. Parsing steps only over bytes it has seen, so this stays at most
    // s_.size(), which the substr calls and the subtraction in hex4 rely on.
    size_t i_ = 0;
    std::string why_;
};

// Sizes both lists to the keys, so that object() can index them by key number, and clears what an
// earlier element left behind.
void resetRow(const std::vector<std::string>& keys, JsonRow* row) {
    row->values.assign(keys.size(), std::string());
    row->present.assign(keys.size(), false);
}

// One value at the reader's place: a row when it is an object.
JsonResult readElement(Reader& r, const std::vector<std::string>& keys, JsonRow* row,
                       size_t depth) {
    // Done for other values too, so a result of NotObject comes with an empty row. Such a value is
    // still read to its end, which lets an array go on with the next element.
    resetRow(keys, row);
    r.skipBlanks();
    if (r.peek('{'))
        return r.object(&keys, row, nullptr, depth + 1) ? JsonResult::Row : JsonResult::Invalid;
    return r.value(nullptr, nullptr, depth) ? JsonResult::NotObject : JsonResult::Invalid;
}

}  // namespace

JsonResult readJsonRow(std::string_view text, const std::vector<std::string>& keys, JsonRow* row,
                       std::string* why) {
    Reader r(text);
    JsonResult result = readElement(r, keys, row, 0);
    // The row has been filled by now, so after Invalid its content must not be used: {"a":1} x
    // sets a and then fails here.
    if (result != JsonResult::Invalid && !r.atEnd()) {
        r.fail("more text after the JSON value");
        result = JsonResult::Invalid;
    }
    if (result == JsonResult::Invalid) *why = r.why();
    return result;
}

bool readJsonArray(std::string_view text, const std::vector<std::string>& keys,
                   const std::function<void(std::size_t, JsonResult, const JsonRow&)>& each,
                   std::string* why, bool* notArray) {
    *notArray = false;
    {
        // The whole text is checked first: a broken document gives no row at all.
        Reader check(text);
        // When the value was good but text follows it, no reason has been set, so one is supplied.
        if (!check.value(nullptr, nullptr, 0) || !check.atEnd()) {
            *why = check.why().empty() ? "more text after the JSON value" : check.why();
            return false;
        }
    }
    Reader r(text);
    r.skipBlanks();
    if (!r.peek('[')) {
        *notArray = true;
        return false;
    }
    JsonRow row;
    // One row serves all elements, so the callback must copy what it wants to keep. Elements that
    // are not objects are reported as well and keep their place in the count. Depth 1 matches the
    // depth of an element in the check above, so both passes apply the same nesting limit.
    std::function<bool(size_t)> element = [&](size_t n) {
        JsonResult result = readElement(r, keys, &row, 1);
        each(n, result, row);
        return result != JsonResult::Invalid;
    };
    return r.array(nullptr, 1, &element);
}

bool validJsonPointer(std::string_view pointer, std::string* why) {
    if (!pointer.empty() && pointer[0] != '/') {
        *why = "it must be empty or start with /";
        return false;
    }
    for (size_t i = 0; i < pointer.size(); ++i) {
        // The end is tested first, so the next character is not read past the text: /a~1b passes,
        // /a~ and /a~2 do not.
        if (pointer[i] == '~' &&
            (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))) {
            *why = "a ~ must be followed by 0 or 1";
            return false;
        }
    }
    return true;
}

// Expects a pointer that validJsonPointer accepts, since an escape before the first / would have
// no token to go to. Each / opens a token: "" gives none, "/" gives one empty token, and /a~1b/0
// gives a/b and 0. Escapes are decoded in one pass, so ~01 becomes ~1 and not a slash.
std::vector<std::string> jsonPointerTokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < pointer.size(); ++i) {
        if (pointer[i] == '/') {
            tokens.emplace_back();
        } else if (pointer[i] == '~' && i + 1 < pointer.size()) {
            tokens.back().push_back(pointer[++i] == '1' ? '/' : '~');
        } else if (!tokens.empty()) {
            tokens.back().push_back(pointer[i]);
        }
    }
    return tokens;
}

// False covers both bad input and a value that is not there. A null that is found gives true with
// an empty *out.
bool jsonValueAt(std::string_view text, const std::vector<std::string>& tokens, std::string* out) {
    Reader r(text);
    bool found = false;
    out->clear();
    // The value may have been stored before bad input turned up further on, so it is cleared
    // again.
    if (!r.locate(tokens, 0, out, &found, 0)) {
        out->clear();
        return false;
    }
    return found;
}

bool forEachJsonElement(std::string_view text,
                        const std::function<void(std::size_t, std::string_view)>& each,
                        std::string* why, bool* notArray) {
    *notArray = false;
    {
        Reader check(text);
        if (!check.value(nullptr, nullptr, 0) || !check.atEnd()) {
            *why = check.why().empty() ? "more text after the JSON value" : check.why();
            return false;
        }
    }
    Reader r(text);
    r.skipBlanks();
    if (!r.peek('[')) {
        *notArray = true;
        return false;
    }
    // The blanks are skipped before start is taken, so each piece begins at its value: [ 1, {"a":
    // 2} ] gives 1 and {"a": 2}, inner blanks kept. The pieces are views into text and live only
    // as long as it does.
    std::function<bool(size_t)> element = [&](size_t n) {
        r.skipBlanks();
        size_t start = r.at();
        if (!r.value(nullptr, nullptr, 1)) return false;
        each(n, text.substr(start, r.at() - start));
        return true;
    };
    return r.array(nullptr, 1, &element);
}

}  // namespace cpci_exec
