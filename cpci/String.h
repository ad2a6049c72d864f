/*
 * PXV::String: a growable, NUL-terminated byte string in one heap block.
 *
 * The block holds `capacity` + 1 bytes: the text, then a terminating NUL right after it. It is
 * allocated, resized and released with malloc, realloc and free, so that growth can extend it in
 * place. Headroom beyond what is asked for is added only by reserve(), as a per-string
 * percentage (percentIncrement, 0 in every new string).
 *
 * Running out of memory. When the block cannot be allocated or grown, the string loses it:
 * buffer becomes null, length and capacity 0. From then on c_str() and data() return null (that
 * is how callers detect exhaustion), searches give -1, and every change is a no-op: the string
 * never allocates again and never writes anywhere. A constructor whose first allocation fails
 * leaves the string in the same state. No operation throws or returns an error code. A growth
 * whose capacity would pass INT_MAX - 1 is refused the same way: every growth computes the new
 * capacity without overflow before it allocates, so no request wraps into a small block.
 *
 * Counts and lengths passed in are never negative; a negative one is treated as 0 (a negative
 * setLength() or grow() changes nothing).
 *
 * Threads: none inside the class; a string is used by one thread at a time. No tracing, no locks.
 */
#ifndef CPCI_STRING_H_
#define CPCI_STRING_H_

namespace PXV {

class String {
  public:
    // Empty, capacity 31 (a block of 32 bytes).
    String();
    // Empty, the given capacity (a negative one counts as 0).
    explicit String(int capacity);
    // A copy of `text`; capacity = length = strlen(text). A null `text` gives an empty string of
    // capacity 0.
    String(const char* text);
    // The first min(strlen(text), count) bytes of `text`; capacity = length = that number. Reads
    // no byte of `text` past `count`. A null `text` gives an empty string of capacity 0.
    String(const char* text, int count);
    // Same text, length and capacity as `other`; percentIncrement 0 (not copied). A string
    // without a buffer reads as the empty text.
    String(const String& other);
    // Frees the block. The class's only virtual operation.
    virtual ~String();

    // The text, or null when the string has lost its buffer. Valid until the next change.
    const char* c_str() const { return buffer; }
    // The block, writable (capacity + 1 bytes), or null. Writing through it never changes size().
    char* data() { return buffer; }
    // Number of text bytes.
    int size() const { return length; }
    // Text bytes the block can hold, the terminator not counted. Cannot fail.
    int getCapacity() const { return capacity; }
    // Headroom percentage used by reserve(). Cannot fail.
    int getPercentIncrement() const { return percentIncrement; }

    // Replaces the content by `text`; when strlen(text) exceeds the capacity, first grows by
    // exactly the difference. A null `text` leaves the string empty. `text` may point into this
    // string's own block.
    void copy(const char* text);
    // Replaces the content by the first min(strlen(text), count) bytes; grows as copy(text).
    void copy(const char* text, int count);
    // When the capacity is smaller than `other`'s, grows by the difference; then copies text and
    // length. percentIncrement does not change. A string without a buffer reads as the empty text.
    String& operator=(const String& other);

    // Appends the low byte of `ch`; when the string is full, first grows by 32.
    void append(int ch);
    // Appends `text` (null: no change). With n = strlen(text), when length + n >= capacity first
    // grows by n. `text` may point into this string's own block.
    void append(const char* text);
    // Appends exactly `count` bytes with strncpy rules: copying stops at a NUL in `text` and the
    // rest of the `count` bytes are NUL; size() grows by `count`. When length + count >= capacity
    // first grows by `count`. A null `text`: no change.
    void append(const char* text, int count);
    // Appends the `count` bytes at `bytes` as they are, NUL bytes included; grows as
    // append(text, count) does. For bytes known to hold no NUL, this spares that append's scan
    // for one. `bytes` must not point into this string's own block. A null `bytes`: no change.
    void appendBytes(const char* bytes, int count);
    // Appends `value` formatted with "%d".
    void appendItoa(int value);
    // Appends `value` as two upper-case hex digits ("%02X").
    void appendXtoa(unsigned char value);

    // Adds `extra` to the capacity and reallocates the block, keeping the content. On failure,
    // or when the new capacity would pass INT_MAX - 1 (the sum is checked before it is made,
    // so it cannot overflow), the string loses its buffer (see the top of this file). `extra`
    // <= 0 changes nothing.
    void grow(int extra);
    // Nothing when capacity >= size; else sets the capacity to
    // size + (size * percentIncrement + 50) / 100, computed in 64 bits, and reallocates. On
    // failure, or when that capacity passes INT_MAX - 1, the string loses its buffer.
    void reserve(int size);
    // Stores `percent`, or 0 when it is negative.
    void setPercentIncrement(int percent);
    // When n exceeds the capacity, first grows by the difference; then size() becomes n and a NUL
    // goes right after the first n bytes. Bytes exposed by lengthening are not cleared.
    // setLength(0) empties the string for reuse.
    void setLength(int n);
    // Exchanges the blocks of this string and `other` (text, length, capacity, and how much of
    // each is already made present); the headroom percentages stay. Cannot fail.
    void swapBlocks(String& other);
    // Turns the ASCII lower-case letters among the first size() bytes into upper case; every
    // other byte, including those from 0x80 up, stays.
    void toUpper();

    // Searches. A start `from` is valid when 0 <= from < size(); an invalid start and a search
    // that finds nothing give -1 (so a search of an empty string always gives -1). Searches run
    // over the NUL-terminated text: an embedded NUL ends them.

    // First position >= from holding the byte `ch`; the NUL byte finds the terminator.
    int indexOf(int ch) const;
    int indexOf(int ch, int from) const;
    // First position >= from where `text` begins; an empty `text` is found at `from`; a null
    // `text` gives -1.
    int indexOf(const char* text) const;
    int indexOf(const char* text, int from) const;
    // First position >= from whose byte is in `set` (null: the empty set).
    int findFirstOf(const char* set, int from) const;
    // First position >= from whose byte is not in `set` (null: the empty set).
    int findFirstNotOf(const char* set, int from) const;

    // A new string holding the text from `pos` to the end; an invalid `pos` gives a new empty
    // string of capacity 31.
    String substr(int pos) const;
    // A new string holding at most `count` bytes from `pos`; an invalid `pos` gives a new empty
    // string of capacity 31.
    String substr(int pos, int count) const;

  private:
    // Sets the capacity, allocates capacity + 1 bytes, sets length and percentIncrement to 0.
    // Run first by every constructor; the constructor then writes the terminator.
    void init(int cap);
    // Reallocates the block to newCapacity + 1 bytes; on failure frees it and drops the buffer.
    void reallocate(int newCapacity);
    // Drops the buffer after a failed allocation: buffer null, length and capacity 0.
    void loseBuffer();
    // For a large block, makes its memory present up to a window past `size` (see String.cpp).
    void populateAhead(int size);
    // Makes room for `count` more bytes as the counted appends do: grows by `count` when
    // length + count reaches the capacity. False, the buffer lost, when that fails.
    bool roomFor(int count);

    char* buffer;  // capacity + 1 bytes, NUL at [length]; null only after a failed allocation
    int length;    // 0 <= length <= capacity
    int capacity;  // text bytes the block holds, terminator not counted
    int percentIncrement;  // headroom of reserve() in percent; never negative
    int populated;         // bytes from the block's start known to be present in memory
};

}  // namespace PXV

#endif  // CPCI_STRING_H_
