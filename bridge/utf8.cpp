/*
 * Checks, repairs and shortens UTF-8 text. One helper judges the sequence at an index: the checker
 * stops at the first bad one, while the repairer copies good stretches whole and replaces bad
 * ones. The shortening function does not validate, so its input must be valid already.
 */
#include "utf8.h"

namespace bridge {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is not one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    const std::size_t left = s.size() - i;
    // Compares k with left first, so a sequence cut off by the end of the text is invalid and
    // nothing past it is read.
    const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool appendValidUtf8(std::string_view s, std::string* out) {
    bool replaced = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(s, i);
        if (n != 0) {
            i += n;
            continue;
        }
        // For E2 82 41 the third byte is wrong, so E2 and 82 together become one U+FFFD and
        // copying resumes at 41.
        out->append(s.data() + start, i - start);
        out->append("\xEF\xBF\xBD");
        replaced = true;
        // Skip the rest of the broken sequence: its continuation bytes.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        start = i;
    }
    out->append(s.data() + start, s.size() - start);
    return replaced;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    // s is longer than maxBytes here, so s[end] exists. For 61 C3 A9 and maxBytes 2, s[2] is a
    // continuation byte, end drops to 1 and only 61 is kept.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace bridge
