#include "String.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace PXV {

namespace {

constexpr int kDefaultCapacity = 31;
constexpr int kCharGrowth = 32;
// The block is capacity + 1 bytes, so the capacity must leave room for the terminator.
constexpr int kMaxCapacity = INT_MAX - 1;

// A block from this size on that reserve() grows has its memory made present ahead of the
// writes, kPopulateWindow bytes at a time: a large answer is written front to back, and one
// system call per window costs far less than a page fault per page where faults are dear
// (virtual machines). A system without MADV_POPULATE_WRITE leaves the pages to the faults.
constexpr int kPopulateFrom = 1 << 20;
constexpr int kPopulateWindow = 2 << 20;

int nonNegative(int n) {
    return n < 0 ? 0 : n;
}

// strlen capped at `limit`, reading no byte past it.
int boundedLength(const char* text, int limit) {
    return static_cast<int>(strnlen(text, static_cast<size_t>(nonNegative(limit))));
}

}  // namespace

void String::init(int cap) {
    capacity = nonNegative(cap);
    length = 0;
    percentIncrement = 0;
    populated = 0;
    buffer = static_cast<char*>(malloc(static_cast<size_t>(capacity) + 1));
    if (buffer == nullptr) capacity = 0;
}

void String::loseBuffer() {
    free(buffer);
    buffer = nullptr;
    length = 0;
    capacity = 0;
    populated = 0;
}

void String::populateAhead(int size) {
#ifdef MADV_POPULATE_WRITE
    if (capacity < kPopulateFrom || size <= populated) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    int64_t end = std::min<int64_t>(static_cast<int64_t>(capacity) + 1,
                                    static_cast<int64_t>(size) + kPopulateWindow);
    uintptr_t block = reinterpret_cast<uintptr_t>(buffer);
    // Every page holding a byte of the range, the pages at its ends included: they are mapped,
    // since they hold bytes of this block, and making a page present changes no byte of it.
    uintptr_t from = (block + static_cast<uintptr_t>(std::max(populated, length))) & ~(page - 1);
    uintptr_t to = (block + static_cast<uintptr_t>(end) + page - 1) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    populated = static_cast<int>(end);
#else
    (void)size;
#endif
}

void String::reallocate(int newCapacity) {
    char* bigger = static_cast<char*>(realloc(buffer, static_cast<size_t>(newCapacity) + 1));
    if (bigger == nullptr) {
        loseBuffer();
        return;
    }
    buffer = bigger;
    capacity = newCapacity;
}

String::String() {
    init(kDefaultCapacity);
    if (buffer != nullptr) buffer[0] = '\0';
}

String::String(int cap) {
    init(cap);
    if (buffer != nullptr) buffer[0] = '\0';
}

String::String(const char* text) {
    int n = text != nullptr ? boundedLength(text, kMaxCapacity) : 0;
    init(n);
    if (buffer == nullptr) return;
    if (n > 0) memcpy(buffer, text, static_cast<size_t>(n));
    length = n;
    buffer[length] = '\0';
}

String::String(const char* text, int count) {
    int n = text != nullptr ? boundedLength(text, count) : 0;
    init(n);
    if (buffer == nullptr) return;
    if (n > 0) memcpy(buffer, text, static_cast<size_t>(n));
    length = n;
    buffer[length] = '\0';
}

String::String(const String& other) {
    init(other.capacity);
    if (buffer == nullptr) return;
    if (other.buffer != nullptr) {
        memcpy(buffer, other.buffer, static_cast<size_t>(other.length));
        length = other.length;
    }
    buffer[length] = '\0';
}

String::~String() {
    free(buffer);
}

void String::copy(const char* text) {
    copy(text, text != nullptr ? kMaxCapacity : 0);
}

void String::copy(const char* text, int count) {
    if (buffer == nullptr) return;
    int n = text != nullptr ? boundedLength(text, count) : 0;
    // `text` may lie in our own block; it then fits already, so no growth moves it.
    if (n > capacity) grow(n - capacity);
    if (buffer == nullptr) return;
    if (n > 0) memmove(buffer, text, static_cast<size_t>(n));
    length = n;
    buffer[length] = '\0';
}

String& String::operator=(const String& other) {
    if (this == &other || buffer == nullptr) return *this;
    if (capacity < other.capacity) grow(other.capacity - capacity);
    if (buffer == nullptr) return *this;
    int n = other.buffer != nullptr ? other.length : 0;
    if (n > 0) memcpy(buffer, other.buffer, static_cast<size_t>(n));
    length = n;
    buffer[length] = '\0';
    return *this;
}

void String::append(int ch) {
    if (buffer == nullptr) return;
    if (length == capacity) grow(kCharGrowth);
    if (buffer == nullptr || length == capacity) return;
    buffer[length++] = static_cast<char>(ch);
    buffer[length] = '\0';
}

void String::append(const char* text) {
    if (text == nullptr || buffer == nullptr) return;
    int count = boundedLength(text, kMaxCapacity - length);
    // Fast path of append(text, count) when the text fits without growing: the block does not
    // move and all `count` bytes are known to be there. The message builders append short
    // texts by the million, and the general path measured twice the cost.
    if (length + count < capacity) {
        memmove(buffer + length, text, static_cast<size_t>(count));
        length += count;
        buffer[length] = '\0';
        return;
    }
    append(text, count);
}

void String::append(const char* text, int count) {
    if (text == nullptr || buffer == nullptr) return;
    count = nonNegative(count);
    // Appending a piece of our own text: remember where it lies, the growth may move the block,
    // and read no further than the block it lay in.
    uintptr_t at = reinterpret_cast<uintptr_t>(text);
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    bool own = at >= start && at <= start + static_cast<uintptr_t>(capacity);
    int offset = own ? static_cast<int>(at - start) : 0;
    int readable = own ? capacity - offset : count;
    if (!roomFor(count)) return;
    if (own) text = buffer + offset;
    int copied = boundedLength(text, count < readable ? count : readable);
    memmove(buffer + length, text, static_cast<size_t>(copied));
    memset(buffer + length + copied, 0, static_cast<size_t>(count - copied));
    length += count;
    buffer[length] = '\0';
}

void String::appendBytes(const char* bytes, int count) {
    if (bytes == nullptr || buffer == nullptr) return;
    count = nonNegative(count);
    if (!roomFor(count)) return;
    memcpy(buffer + length, bytes, static_cast<size_t>(count));
    length += count;
    buffer[length] = '\0';
}

bool String::roomFor(int count) {
    if (count > kMaxCapacity - length) {  // cannot be held: the growth fails
        loseBuffer();
        return false;
    }
    if (length + count >= capacity) grow(count);
    return buffer != nullptr && length + count <= capacity;
}

void String::appendItoa(int value) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", value);
    append(digits);
}

void String::appendXtoa(unsigned char value) {
    char digits[4];
    snprintf(digits, sizeof digits, "%02X", value);
    append(digits);
}

void String::grow(int extra) {
    if (buffer == nullptr || extra <= 0) return;
    if (extra > kMaxCapacity - capacity) {
        loseBuffer();
        return;
    }
    reallocate(capacity + extra);
}

void String::reserve(int size) {
    if (buffer == nullptr) return;
    if (capacity >= size) {
        populateAhead(size);
        return;
    }
    // The headroom rounds to the nearest byte, halves up; wide arithmetic so that a large
    // request cannot overflow into a small capacity.
    int64_t wanted =
        static_cast<int64_t>(size) + (static_cast<int64_t>(size) * percentIncrement + 50) / 100;
    if (wanted > kMaxCapacity) {
        loseBuffer();
        return;
    }
    reallocate(static_cast<int>(wanted));
    if (buffer != nullptr) populateAhead(size);
}

void String::setPercentIncrement(int percent) {
    percentIncrement = nonNegative(percent);
}

void String::setLength(int n) {
    if (buffer == nullptr || n < 0) return;
    if (n > capacity) grow(n - capacity);
    if (buffer == nullptr || n > capacity) return;
    length = n;
    buffer[length] = '\0';
}

void String::swapBlocks(String& other) {
    std::swap(buffer, other.buffer);
    std::swap(length, other.length);
    std::swap(capacity, other.capacity);
    std::swap(populated, other.populated);
}

void String::toUpper() {
    for (int i = 0; i < length; i++) {
        if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 32);
    }
}

int String::indexOf(int ch) const {
    return indexOf(ch, 0);
}

int String::indexOf(int ch, int from) const {
    if (from < 0 || from >= length) return -1;
    const char* hit = strchr(buffer + from, ch);
    return hit != nullptr ? static_cast<int>(hit - buffer) : -1;
}

int String::indexOf(const char* text) const {
    return indexOf(text, 0);
}

int String::indexOf(const char* text, int from) const {
    if (text == nullptr || from < 0 || from >= length) return -1;
    const char* hit = strstr(buffer + from, text);
    return hit != nullptr ? static_cast<int>(hit - buffer) : -1;
}

int String::findFirstOf(const char* set, int from) const {
    if (from < 0 || from >= length) return -1;
    size_t pos = static_cast<size_t>(from) + strcspn(buffer + from, set != nullptr ? set : "");
    return buffer[pos] != '\0' ? static_cast<int>(pos) : -1;
}

int String::findFirstNotOf(const char* set, int from) const {
    if (from < 0 || from >= length) return -1;
    size_t pos = static_cast<size_t>(from) + strspn(buffer + from, set != nullptr ? set : "");
    return buffer[pos] != '\0' ? static_cast<int>(pos) : -1;
}

String String::substr(int pos) const {
    if (pos < 0 || pos >= length) return String();
    return String(buffer + pos);
}

String String::substr(int pos, int count) const {
    if (pos < 0 || pos >= length) return String();
    return String(buffer + pos, count);
}

}  // namespace PXV
