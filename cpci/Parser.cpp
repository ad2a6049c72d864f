#include "Parser.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "XMLHandler.h"

// What startElement receives for a start tag written without attributes. Created at start-up,
// destroyed at exit, shared by all parsers and never written by them.
static HashMap EMPTY_ATTRS;

namespace {

// The low 8 bits of the number written at `text`, read as the standard library reads it (atoi
// for base 10, sscanf "%x" for base 16): leading white space, an optional sign, for base 16 an
// optional 0x prefix, then digits; no digits give 0. The digits are accumulated modulo 256, so
// an out-of-range number gives its true low byte instead of undefined behaviour.
unsigned char lowByteOfNumber(const char* text, int base) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (isspace(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(p[2])) p += 2;
    unsigned value = 0;
    for (;; p++) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            break;
        }
        value = (value * static_cast<unsigned>(base) + digit) & 0xFFu;
    }
    if (negative) value = (0u - value) & 0xFFu;
    return static_cast<unsigned char>(value);
}

// The byte that the reference `name` (between & and ;) stands for. False for a name that is
// neither predefined nor numeric.
bool entityByte(const char* name, char* byte) {
    static const struct {
        const char* name;
        char byte;
    } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& entity : predefined) {
        if (strcmp(name, entity.name) == 0) {
            *byte = entity.byte;
            return true;
        }
    }
    if (name[0] != '#' || name[1] == '\0') return false;
    unsigned char value =
        name[1] == 'x' ? lowByteOfNumber(name + 2, 16) : lowByteOfNumber(name + 1, 10);
    *byte = static_cast<char>(value);
    return true;
}

}  // namespace

bool replaceEntities(XMLHandler* handler, char* text) {
    if (text == nullptr) return true;
    // One pass: `read` walks the original text, `write` trails it with the decoded bytes, so
    // every byte is moved at most once whatever the number of references.
    char* write = text;
    const char* read = text;
    const char* amp;
    while ((amp = strchr(read, '&')) != nullptr) {
        char* semicolon = strchr(const_cast<char*>(amp), ';');
        // Without a ; from here on, no later & can start a reference either: leave them all.
        if (semicolon == nullptr) break;
        size_t plain = static_cast<size_t>(amp - read);
        memmove(write, read, plain);
        write += plain;
        *semicolon = '\0';
        char byte;
        if (amp[1] == '\0' || !entityByte(amp + 1, &byte)) {
            // The text is left as a reference-by-reference decoding left it: the decoded part,
            // then the failing reference (its ; cut off) and the rest of the text.
            const char* end = semicolon + 1 + strlen(semicolon + 1);
            memmove(write, amp, static_cast<size_t>(end + 1 - amp));
            const char* name = write + 1;
            if (handler != nullptr) {
                if (*name == '\0') {
                    handler->fatalError("Entity name cannot be empty");
                } else {
                    handler->fatalError("Unrecognized entity: %s", name);
                }
            }
            return false;
        }
        *write++ = byte;
        read = semicolon + 1;
    }
    if (write != read) memmove(write, read, strlen(read) + 1);
    return true;
}

Parser::Parser(XMLHandler* eventHandler) : handler(eventHandler) {}

Parser::~Parser() {}

void Parser::setHandler(XMLHandler* eventHandler) {
    handler = eventHandler;
}

namespace {

// Names are short, so the scans below are plain loops: a call to the string functions costs
// more than the few bytes they pass.

// The bytes that end a name all lie below 64, so one 64-bit mask per set, built when compiling,
// tells them apart with a test per byte where the comparisons cost three or four, and without
// a table in memory.
constexpr uint64_t maskOf(const char* bytes) {
    uint64_t mask = 1;  // the NUL
    for (const char* b = bytes; *b != '\0'; ++b) mask |= uint64_t{1} << static_cast<unsigned>(*b);
    return mask;
}
constexpr uint64_t TAG_NAME_STOPS = maskOf(" />");     // and the NUL
constexpr uint64_t END_TAG_NAME_STOPS = maskOf(" >");  // and the NUL

inline bool isIn(uint64_t mask, char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 64 && ((mask >> byte) & 1) != 0;
}

// The first of the space, / or > or the NUL from `p`.
inline char* tagNameEnd(char* p) {
    while (!isIn(TAG_NAME_STOPS, *p)) ++p;
    return p;
}

// The first space or > or the NUL from `p`.
inline char* endTagNameEnd(char* p) {
    while (!isIn(END_TAG_NAME_STOPS, *p)) ++p;
    return p;
}

// The first `c` from `p`, or the NUL.
inline char* findByteOrEnd(char* p, char c) {
    while (*p != c && *p != '\0') ++p;
    return p;
}

}  // namespace

bool Parser::parse(char* text) {
    if (text == nullptr) return false;
    // Every parse starts with the attribute map a new parser has. The order in which a handler
    // sees a tag's attributes follows the map's size, and a tag with more attributes than the
    // map's threshold doubles it for good: a map kept at that size would make the order depend
    // on an earlier message. A map left without buckets when memory ran out gets another chance
    // here too.
    if (attributes.getBucketCount() != HashMap::DEFAULT_SIZE)
        attributes.init(HashMap::DEFAULT_SIZE);
    // Every NUL that the parse writes lies behind the cursor, so the first NUL at or after the
    // cursor is always the terminator of the text: the string searches below stop there.
    char* cursor = text;
    bool error = false;
    memoryLost = false;
    while (!error && *cursor != '\0') {
        // Tags mostly follow one another, so the cursor is usually at the next one already.
        char* open = *cursor == '<' ? cursor : strchr(cursor, '<');
        if (open == nullptr) {
            // Text after the last tag is ignored; it only matters while elements are open.
            if (elementStack.getCount() > 0) {
                if (handler != nullptr) {
                    handler->fatalError("Missing end tag for element: %s",
                                        static_cast<const char*>(elementStack.peek()));
                }
                error = true;
            }
            break;
        }
        // Character data before the tag.
        if (open > cursor && handler != nullptr) {
            *open = '\0';
            if (!replaceEntities(handler, cursor)) {
                error = true;
                break;
            }
            handler->characters(cursor);
        }
        char* q = open + 1;
        // Comment.
        if (q[0] == '!' && q[1] == '-' && q[2] == '-') {
            char* close = strstr(q + 3, "-->");
            if (close == nullptr) {
                if (handler != nullptr) handler->fatalError("Unfinished comment found");
                error = true;
                break;
            }
            cursor = close + 3;
            continue;
        }
        // Declaration.
        if (*q == '?') {
            char* close = strstr(q + 1, "?>");
            if (close == nullptr) {
                if (handler != nullptr) handler->fatalError("Unfinished declaration found");
                error = true;
                break;
            }
            cursor = close + 2;
            continue;
        }
        // Tag name: up to a space, / or >. An end tag's name starts with its /.
        char* n = tagNameEnd(q);
        if (*n == '\0') {
            if (handler != nullptr) handler->fatalError("Cannot find end of tag");
            error = true;
            break;
        }
        if (n == q) n = endTagNameEnd(q);
        if (*n == '/') {
            // Self-closing tag without attributes: n + 1 is at most the terminator.
            if (n[1] != '>') {
                if (handler != nullptr) handler->fatalError("Incorrect end of tag");
                error = true;
                break;
            }
            *n = '\0';
            cursor = n + 2;
            if (handler != nullptr) {
                handler->startElement(q, &EMPTY_ATTRS);
                handler->endElement(q);
            }
            continue;
        }
        if (*n == '>') {
            *n = '\0';
            cursor = n + 1;
            if (*q == '/') {
                error = !endTag(q + 1);
            } else {
                if (handler != nullptr) handler->startElement(q, &EMPTY_ATTRS);
                push(q);
            }
            continue;
        }
        // A space follows the name, or an end tag ran to the end of the text (only an end tag
        // can get here with n at the terminator: any other name was caught above).
        *n = '\0';
        if (*q == '/') {
            if (handler != nullptr) {
                handler->fatalError("Element ending tags cannot have attributes");
            }
            error = true;
            break;
        }
        cursor = n + 1;
        error = !readAttributes(q, &cursor);
        forgetAttributes();
    }
    if (memoryLost && !error) {
        // Every event went out, but without what could not be stored: that is not the text's
        // document, so the parse must not report success.
        if (handler != nullptr) {
            handler->fatalError("Out of memory: attributes or open elements lost");
        }
        error = true;
    }
    elementStack.clear();
    return !error;
}

void Parser::push(const char* name) {
    int before = elementStack.getCount();
    elementStack.add(name);
    if (elementStack.getCount() == before) memoryLost = true;
}

bool Parser::endTag(const char* name) {
    if (elementStack.getCount() == 0) {
        if (handler != nullptr) handler->fatalError("Unbalanced end tag found:");
        return false;
    }
    const char* open = static_cast<const char*>(elementStack.pop());
    if (strcmp(name, open) != 0) {
        if (handler != nullptr)
            handler->fatalError("Mismatched end tag found: %s != %s", name, open);
        return false;
    }
    if (handler != nullptr) handler->endElement(name);
    return true;
}

void Parser::forgetAttributes() {
    if (putCount == 1) {
        attributes.remove(firstPut, firstHash, nullptr);
    } else if (putCount == 2) {
        // A name given twice: its second removal finds nothing, which is harmless.
        attributes.remove(firstPut, firstHash, nullptr);
        attributes.remove(secondPut, secondHash, nullptr);
    } else if (putCount > 2) {
        attributes.clear();
    }
    putCount = 0;
}

bool Parser::readAttributes(const char* name, char** cursorInOut) {
    char* p = *cursorInOut;
    for (;;) {
        while (*p == ' ') p++;
        if (*p == '\0') {
            if (handler != nullptr) {
                handler->fatalError("Cannot find end of tag or start of attribute");
            }
            return false;
        }
        if (*p == '>') {
            if (handler != nullptr) handler->startElement(name, &attributes);
            push(name);
            *cursorInOut = p + 1;
            return true;
        }
        if (*p == '/') {
            // p + 1 is at most the terminator.
            if (p[1] != '>') {
                if (handler != nullptr) handler->fatalError("Incorrect end of tag found");
                return false;
            }
            if (handler != nullptr) {
                handler->startElement(name, &attributes);
                handler->endElement(name);
            }
            *cursorInOut = p + 2;
            return true;
        }
        // An attribute: its name runs to the next =, wherever that is.
        char* equals = findByteOrEnd(p, '=');
        if (*equals == '\0') {
            if (handler != nullptr) handler->fatalError("Cannot find start of attribute value");
            return false;
        }
        *equals = '\0';
        const char* attributeName = p;
        if (equals[1] != '"') {
            if (handler != nullptr) {
                handler->fatalError("Attribute value does not start with quote");
            }
            return false;
        }
        char* value = equals + 2;
        // strchr: a scan of our own over aligned 16-byte blocks measured slower here, likely
        // because its first load spans the NUL just written over the =.
        char* close = strchr(value, '"');
        if (close == nullptr) {
            if (handler != nullptr) handler->fatalError("Cannot find end of attribute value");
            return false;
        }
        *close = '\0';
        // Most values hold no reference: a search of their known length spares the call.
        if (memchr(value, '&', static_cast<size_t>(close - value)) != nullptr &&
            !replaceEntities(handler, value)) {
            return false;
        }
        int hash = hashBytes(attributeName, static_cast<size_t>(equals - p));
        int stored = attributes.getCount();
        attributes.put(attributeName, hash, value);
        // An entry that could not be had leaves the count as it was; so does a repeated name,
        // which is then found with this value.
        if (attributes.getCount() == stored && attributes.get(attributeName, hash) != value) {
            memoryLost = true;
        }
        if (putCount == 0) {
            firstPut = attributeName;
            firstHash = hash;
        } else if (putCount == 1) {
            secondPut = attributeName;
            secondHash = hash;
        }
        putCount++;
        p = close + 1;
    }
}
