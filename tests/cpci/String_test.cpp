/*
 * Checks the observable contract of PXV::String: the text, size and exact capacity left by
 * construction, growth, editing, searching and running out of memory. Most tests build a string,
 * change it and pass it to expectState, which takes a snapshot through stateOf and compares it
 * with the expected State, often from a table of labelled cases. Capacities are compared exactly,
 * so a change of growth policy breaks these tables even when the text stays right. The
 * out-of-memory tests open a failalloc scope around the call under test, and objects that need a
 * buffer must be built before that scope.
 */
#include "String.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/FailAlloc.h"

using PXV::String;

namespace {

// The whole visible state of a string, for one-line comparisons.
struct State {
    std::string text;
    int size;
    int capacity;
};

State stateOf(const String& s) {
    // A missing buffer maps to the marker "<null>", so it cannot pass for an empty string.
    // Building the text from size() rather than from the terminator keeps embedded NUL bytes in
    // the comparison.
    return {s.c_str() != nullptr ? std::string(s.c_str(), static_cast<size_t>(s.size())) : "<null>",
            s.size(), s.getCapacity()};
}

void expectState(const String& s, const State& want, const std::string& label) {
    State got = stateOf(s);
    EXPECT_EQ(got.text, want.text) << label;
    EXPECT_EQ(got.size, want.size) << label;
    EXPECT_EQ(got.capacity, want.capacity) << label;
    if (s.c_str() != nullptr) {
        // Reads one byte past the text, so even a string of capacity 0 must own room for its
        // terminator. For size 3 this is index 3.
        EXPECT_EQ(s.c_str()[s.size()], '\0') << label << ": terminator";
    }
}

// A string that has lost its buffer: reserve() of a size that cannot be allocated.
void loseBuffer(String& s) {
    // With 0 no allocation in this scope succeeds. Asking for more than the current capacity
    // matters, because a reserve that already fits would not allocate and the buffer would
    // survive.
    failalloc::FailScope fail(0);
    s.reserve(s.getCapacity() + 1000);
}

TEST(StringConstruction, TextSizeAndCapacity) {
    struct Case {
        const char* label;
        std::function<String()> make;
        State want;
    };
    // Capacity counts characters without the terminator. Text constructors size the buffer to the
    // characters kept, so "abcdef" with count 3 gives capacity 3, while the default constructor
    // starts at 31. Negative capacities and counts act as 0, and null text acts as empty text.
    const Case cases[] = {
        {"default", [] { return String(); }, {"", 0, 31}},
        {"capacity 100", [] { return String(100); }, {"", 0, 100}},
        {"capacity 0", [] { return String(0); }, {"", 0, 0}},
        {"negative capacity", [] { return String(-4); }, {"", 0, 0}},
        {"text", [] { return String("abc"); }, {"abc", 3, 3}},
        {"empty text", [] { return String(""); }, {"", 0, 0}},
        {"null text", [] { return String(static_cast<const char*>(nullptr)); }, {"", 0, 0}},
        {"count shorter than text", [] { return String("abcdef", 3); }, {"abc", 3, 3}},
        {"count longer than text", [] { return String("ab", 10); }, {"ab", 2, 2}},
        {"count 0", [] { return String("ab", 0); }, {"", 0, 0}},
        {"negative count", [] { return String("ab", -1); }, {"", 0, 0}},
        {"null text with count", [] { return String(nullptr, 5); }, {"", 0, 0}},
    };
    for (const Case& c : cases) expectState(c.make(), c.want, c.label);
}

TEST(StringConstruction, CountReadsNoBytePastIt) {
    // Not NUL-terminated: only the first `count` bytes may be read (ASan checks the rest).
    char* raw = static_cast<char*>(malloc(3));
    memcpy(raw, "xyz", 3);
    expectState(String(raw, 3), {"xyz", 3, 3}, "unterminated");
    free(raw);
}

TEST(StringConstruction, CopyKeepsCapacityButNotPercentage) {
    String original(40);
    original.copy("hello");
    original.setPercentIncrement(100);
    String copy(original);
    // The capacity comes from the source's 40, not from the 5 characters in use.
    expectState(copy, {"hello", 5, 40}, "copy");
    EXPECT_EQ(copy.getPercentIncrement(), 0);
    // Different addresses show that the copy owns its own block, so both strings can be changed
    // and destroyed independently.
    EXPECT_NE(copy.c_str(), original.c_str());
}

TEST(StringGrowth, SingleByteAppendsFillThenGrowBy32) {
    String s;
    // Fills the default capacity exactly: 26 letters and then a to e make 31 characters, still
    // without growth.
    for (int i = 0; i < 31; i++) s.append('a' + i % 26);
    EXPECT_EQ(s.getCapacity(), 31);
    EXPECT_EQ(s.size(), 31);
    s.append('!');
    // The 32nd character no longer fits, so the capacity rises by a fixed step: 31 + 32 = 63.
    expectState(s, {std::string("abcdefghijklmnopqrstuvwxyzabcde!"), 32, 63}, "32nd byte");

    String fromNull(static_cast<const char*>(nullptr));
    fromNull.append('x');
    expectState(fromNull, {"x", 1, 32}, "append to capacity 0");
}

TEST(StringGrowth, TextAppendGrowsByWholeLengthWhenItReachesCapacity) {
    struct Case {
        const char* label;
        int capacity;
        const char* start;
        const char* added;
        int count;  // -1: append(text), else append(text, count) and appendBytes(text, count)
        State want;
    };
    const Case cases[] = {
        // 10 + 5 reaches the capacity 15: grows by the whole 5, not by the shortfall.
        {"reaches capacity", 15, "0123456789", "abcde", -1, {"0123456789abcde", 15, 20}},
        {"stays below", 16, "0123456789", "abcde", -1, {"0123456789abcde", 15, 16}},
        {"overflows", 12, "0123456789", "abcde", -1, {"0123456789abcde", 15, 17}},
        {"counted, reaches", 15, "0123456789", "abcdefgh", 5, {"0123456789abcde", 15, 20}},
        {"counted, below", 16, "0123456789", "abcdefgh", 5, {"0123456789abcde", 15, 16}},
        {"empty text on full string", 3, "abc", "", -1, {"abc", 3, 3}},
    };
    for (const Case& c : cases) {
        String s(c.capacity);
        // The start text fits every capacity in the table, so this copy does not grow the buffer
        // and any growth seen later comes from the append.
        s.copy(c.start);
        if (c.count < 0) {
            s.append(c.added);
        } else {
            s.append(c.added, c.count);
            // A second string with the same start goes through appendBytes. Both calls must agree
            // here because the first five bytes of the added text contain no NUL.
            String bytes(c.capacity);
            bytes.copy(c.start);
            bytes.appendBytes(c.added, c.count);
            expectState(bytes, c.want, std::string(c.label) + " (appendBytes)");
        }
        expectState(s, c.want, c.label);
    }
}

TEST(StringGrowth, AppendBytesCopiesNulBytesAsTheyAre) {
    String s("x");
    s.appendBytes("a\0b", 3);  // unlike the counted append, the bytes after the NUL stay
    ASSERT_EQ(s.size(), 4);
    // Compares five bytes: the four of the text, including the embedded NUL, and the terminator.
    EXPECT_EQ(std::string(s.c_str(), 5), std::string("xa\0b\0", 5));
    s.appendBytes(nullptr, 2);
    s.appendBytes("zz", 0);
    EXPECT_EQ(s.size(), 4);
}

TEST(StringGrowth, CountedAppendFollowsStrncpyRules) {
    String s("x");
    s.append("ab", 5);  // stops at the NUL of "ab", pads to 5 bytes
    ASSERT_EQ(s.size(), 6);
    // The size grows by the full count, 1 + 5 = 6, even though only two letters were copied. The
    // seventh byte compared is the terminator.
    EXPECT_EQ(std::string(s.c_str(), 7), std::string("xab\0\0\0\0", 7));
    s.append("zz", 0);
    EXPECT_EQ(s.size(), 6);
}

TEST(StringGrowth, NullTextChangesNothing) {
    String s("abc");
    // Null means different things to the two operations: append leaves the string alone, while
    // copy replaces the text with nothing and keeps the capacity of 3.
    s.append(static_cast<const char*>(nullptr));
    s.append(nullptr, 4);
    expectState(s, {"abc", 3, 3}, "append null");
    s.copy(nullptr);
    expectState(s, {"", 0, 3}, "copy null empties");
    // Puts text back so that the next null copy has something to clear.
    s.copy("xy");
    s.copy(nullptr, 2);
    expectState(s, {"", 0, 3}, "copy null with count empties");
}

TEST(StringGrowth, CopyGrowsExactly) {
    String s(4);
    s.copy("abcdefgh");
    expectState(s, {"abcdefgh", 8, 8}, "copy longer");
    s.copy("xy");
    expectState(s, {"xy", 2, 8}, "copy shorter keeps capacity");
    // Nine characters against a capacity of 8 grow it by 1, to 9.
    s.copy("0123456789", 9);
    expectState(s, {"012345678", 9, 9}, "counted copy grows by the difference");
    // Unlike the counted append, a counted copy does not pad: the size ends at the NUL of "ab",
    // giving 2 and not 7.
    s.copy("ab", 7);
    expectState(s, {"ab", 2, 9}, "count past the text");
}

TEST(StringGrowth, AssignmentGrowsToOtherCapacityAndKeepsPercentage) {
    String big(50);
    big.copy("payload");
    String s("x");
    s.setPercentIncrement(30);
    // The target grows from 1 to the source's capacity of 50, not to the 7 characters needed. Its
    // own 30 percent is not added, which would have given 65.
    s = big;
    expectState(s, {"payload", 7, 50}, "assigned");
    EXPECT_EQ(s.getPercentIncrement(), 30);

    String roomy(80);
    roomy = big;
    expectState(roomy, {"payload", 7, 80}, "larger capacity stays");

    s = s;  // self-assignment keeps the text
    expectState(s, {"payload", 7, 50}, "self");
}

TEST(StringGrowth, ReserveAddsRoundedPercentage) {
    struct Case {
        int startCapacity;
        int percent;
        int size;
        int wantCapacity;
    };
    // The percentage applies to the requested size, not to the old capacity, and the extra is
    // rounded to the nearest whole with halves going up. 50 percent of 11 is 5.5, so 11 + 6 = 17;
    // 1 percent of 50 is 0.5 and adds 1, while 1 percent of 49 adds nothing.
    const Case cases[] =
        {
            {4, 100, 5000, 10000}, {4, 50, 11, 17},   {4, 1, 50, 51},
            {4, 1, 49, 49},        {4, 0, 77, 77},    {4, 25, 32, 40},
            {4, 100, 5, 10},       {31, 100, 31, 31},  // capacity already >= size: nothing
            {31, 100, 10, 31},
        };
    for (const Case& c : cases) {
        String s(c.startCapacity);
        s.copy("keep");
        s.setPercentIncrement(c.percent);
        s.reserve(c.size);
        expectState(s, {"keep", 4, c.wantCapacity},
                    std::to_string(c.percent) + "% of " + std::to_string(c.size));
    }
}

TEST(StringGrowth, PercentageIsNeverNegative) {
    String s;
    s.setPercentIncrement(-5);
    EXPECT_EQ(s.getPercentIncrement(), 0);
    s.setPercentIncrement(100);
    EXPECT_EQ(s.getPercentIncrement(), 100);
}

TEST(StringEdit, SetLength) {
    String s("abcd");
    s.setLength(2);
    expectState(s, {"ab", 2, 4}, "shorten");
    s.setLength(10);
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(s.getCapacity(), 10);
    EXPECT_EQ(s.c_str()[10], '\0');
    // Only the first two characters are compared after lengthening, so the test does not pin down
    // what the added bytes hold.
    EXPECT_EQ(std::string(s.c_str(), 2), "ab");
    s.setLength(0);
    expectState(s, {"", 0, 10}, "emptied");
    s.setLength(-3);
    expectState(s, {"", 0, 10}, "negative ignored");
}

TEST(StringEdit, DataWritesDoNotChangeLength) {
    String s("abc");
    s.data()[1] = 'X';
    expectState(s, {"aXc", 3, 3}, "written through data()");
}

TEST(StringEdit, ToUpperTouchesAsciiLettersOnly) {
    // The brace and the backtick are the ASCII neighbours of z and a, so they catch a range check
    // that is off by one. The two high bytes are negative where char is signed.
    String s("ab1z\xe9\xff{`");
    s.toUpper();
    EXPECT_STREQ(s.c_str(), "AB1Z\xe9\xff{`");
    String embedded("ab", 4);  // "ab" only: count stops at the NUL
    // The counted append stops at the NUL and pads, so it adds c and two NULs and the d is lost.
    // The size becomes 5, and toUpper must reach the c.
    embedded.append("c\0d", 3);
    embedded.toUpper();
    EXPECT_EQ(std::string(embedded.c_str(), 5), std::string("ABC\0\0", 5));
}

TEST(StringEdit, FormattedAppends) {
    String s;
    s.appendItoa(-7);
    s.append(',');
    // INT_MIN has no positive counterpart in int, so a conversion that simply negates its argument
    // would overflow here.
    s.appendItoa(INT_MIN);
    s.append(',');
    // Each value gives two uppercase hex digits with a leading zero: 10 becomes 0A, 255 becomes FF
    // and 0 becomes 00.
    s.appendXtoa(10);
    s.appendXtoa(255);
    s.appendXtoa(0);
    EXPECT_STREQ(s.c_str(), "-7,-2147483648,0AFF00");
}

TEST(StringEdit, OwnTextMayBeAppendedAndCopied) {
    String s("abc");  // full: appending grows and may move the block
    s.append(s.c_str());
    expectState(s, {"abcabc", 6, 6}, "append own text");
    // The argument points into the block that is about to grow. 6 + 2 = 8 exceeds the capacity of
    // 6, so the tail "bc" must still be readable after a possible move.
    s.append(s.c_str() + 4, 2);
    expectState(s, {"abcabcbc", 8, 8}, "append own tail");
    // Source and destination overlap: five characters move from offset 3 to offset 0, so the copy
    // has to tolerate overlap.
    s.copy(s.c_str() + 3);
    expectState(s, {"abcbc", 5, 8}, "copy own tail");
}

TEST(StringSearch, OnSemicolonText) {
    String s("a;b");
    struct Case {
        const char* label;
        int got;
        int want;
    };
    // A search for the NUL byte finds the terminator at index 3, but a start at the length or
    // below zero gives -1. An empty text matches at its start position. With a null set,
    // findFirstOf finds nothing, while findFirstNotOf accepts the start position itself.
    const Case cases[] = {
        {"byte ;", s.indexOf(';'), 1},
        {"byte ; from 2", s.indexOf(';', 2), -1},
        {"NUL byte", s.indexOf(0), 3},
        {"byte from -1", s.indexOf('a', -1), -1},
        {"byte from length", s.indexOf('b', 3), -1},
        {"text b", s.indexOf("b"), 2},
        {"text b from 3", s.indexOf("b", 3), -1},
        {"text ;b from 1", s.indexOf(";b", 1), 1},
        {"text absent", s.indexOf("ba"), -1},
        {"empty text from 2", s.indexOf("", 2), 2},
        {"null text", s.indexOf(static_cast<const char*>(nullptr)), -1},
        {"first of ,;", s.findFirstOf(",;", 0), 1},
        {"first of ,; from 2", s.findFirstOf(",;", 2), -1},
        {"first of null set", s.findFirstOf(nullptr, 0), -1},
        {"first not of a", s.findFirstNotOf("a", 0), 1},
        {"first not of a;b", s.findFirstNotOf("a;b", 0), -1},
        {"first not of null set", s.findFirstNotOf(nullptr, 1), 1},
        {"first not of from 3", s.findFirstNotOf("x", 3), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(StringSearch, EmptyStringAndEmbeddedNul) {
    String empty;
    // Start 0 already equals the length, so even the terminator is not found, unlike in a string
    // that has text.
    EXPECT_EQ(empty.indexOf(0), -1);
    EXPECT_EQ(empty.indexOf(""), -1);
    EXPECT_EQ(empty.findFirstNotOf("", 0), -1);

    String s("ab");
    s.append("\0", 1);
    s.append("c");  // "ab\0c": searches stop at the NUL
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.indexOf('c'), -1);
    EXPECT_EQ(s.indexOf(0), 2);
    // A start beyond the embedded NUL reaches the c, because the search stops at the first NUL
    // from its start and not from the beginning of the buffer.
    EXPECT_EQ(s.indexOf('c', 3), 3);
}

TEST(StringSearch, Substr) {
    String s("abc");
    struct Case {
        const char* label;
        String got;
        State want;
    };
    // The capacity tells two empty results apart: an invalid start gives a default string with
    // capacity 31, while a valid start with count 0 gives capacity 0.
    const Case cases[] = {
        {"from 1", s.substr(1), {"bc", 2, 2}},
        {"from 0", s.substr(0), {"abc", 3, 3}},
        {"at length", s.substr(3), {"", 0, 31}},
        {"negative", s.substr(-1), {"", 0, 31}},
        {"1, 10", s.substr(1, 10), {"bc", 2, 2}},
        {"0, 2", s.substr(0, 2), {"ab", 2, 2}},
        {"1, 0", s.substr(1, 0), {"", 0, 0}},
        {"invalid with count", s.substr(5, 1), {"", 0, 31}},
    };
    for (const Case& c : cases) expectState(c.got, c.want, c.label);
}

TEST(StringHeap, DeletedThroughPointer) {
    String* s = new String("heap");
    s->append(" text");
    EXPECT_STREQ(s->c_str(), "heap text");
    delete s;  // ASan's leak check sees the block freed
}

// Out of memory: the string loses its buffer and never writes or allocates again.

TEST(StringOutOfMemory, ConstructorWithoutMemoryHasNoBuffer) {
    struct Case {
        const char* label;
        std::function<String*()> make;
    };
    const Case cases[] = {
        {"default", [] { return new String(); }},
        {"capacity", [] { return new String(10); }},
        {"text", [] { return new String("abc"); }},
        {"counted text", [] { return new String("abc", 2); }},
    };
    for (const Case& c : cases) {
        // Declared outside the inner block so that the object outlives the failure scope and is
        // checked once allocation works again.
        String* s;
        {
            failalloc::FailScope fail(0);
            s = c.make();  // operator new comes from the C++ runtime, not the failing malloc
        }
        expectState(*s, {"<null>", 0, 0}, c.label);
        EXPECT_EQ(s->data(), nullptr) << c.label;
        delete s;
    }
}

TEST(StringOutOfMemory, FailedGrowthDropsTheBuffer) {
    struct Case {
        const char* label;
        std::function<void(String&, const String& bigger)> grow;
    };
    const Case cases[] = {
        {"grow", [](String& s, const String&) { s.grow(1); }},
        {"reserve", [](String& s, const String&) { s.reserve(100); }},
        {"append byte", [](String& s, const String&) { s.append('x'); }},
        {"append text", [](String& s, const String&) { s.append("xyz"); }},
        {"append counted", [](String& s, const String&) { s.append("xyz", 2); }},
        {"append bytes", [](String& s, const String&) { s.appendBytes("xyz", 2); }},
        {"copy", [](String& s, const String&) { s.copy("much longer text"); }},
        {"copy counted", [](String& s, const String&) { s.copy("much longer text", 10); }},
        {"assign", [](String& s, const String& bigger) { s = bigger; }},
        {"setLength", [](String& s, const String&) { s.setLength(9); }},
    };
    for (const Case& c : cases) {
        String s("full");  // capacity 4: every case must grow
        // Built before allocation starts to fail. Its text is empty, yet assigning it must still
        // grow the target, because assignment goes by the capacity, 64 against 4.
        String bigger(64);
        {
            failalloc::FailScope fail(0);
            c.grow(s, bigger);
        }
        expectState(s, {"<null>", 0, 0}, c.label);
    }
}

TEST(StringOutOfMemory, BufferlessStringStaysInert) {
    String s("abc");
    loseBuffer(s);
    ASSERT_EQ(s.c_str(), nullptr);

    String source("source text");
    // Counting starts after both strings exist, so their own allocations are left out.
    failalloc::CountScope count;
    s.append('x');
    s.append("text");
    s.append("text", 4);
    s.appendItoa(12);
    s.appendXtoa(1);
    s.copy("text");
    s.copy("text", 2);
    // Even a source with a good buffer does not bring the string back.
    s = source;
    s.setLength(5);
    s.grow(10);
    s.reserve(10);
    s.toUpper();
    s.setPercentIncrement(50);
    // This must come before the substr call below, which returns a new string with a buffer of its
    // own.
    EXPECT_EQ(failalloc::attempts(), 0) << "a string without a buffer never allocates again";
    expectState(s, {"<null>", 0, 0}, "after every change");
    EXPECT_EQ(s.indexOf('a'), -1);
    EXPECT_EQ(s.indexOf(0), -1);
    EXPECT_EQ(s.indexOf("a"), -1);
    EXPECT_EQ(s.findFirstOf("a", 0), -1);
    EXPECT_EQ(s.findFirstNotOf("a", 0), -1);
    expectState(s.substr(0), {"", 0, 31}, "substr of nothing");
}

TEST(StringOutOfMemory, BufferlessStringCopiesAsEmptyText) {
    String lost("abc");
    loseBuffer(lost);
    String copy(lost);
    expectState(copy, {"", 0, 0}, "copy constructed");
    String target("old");
    target = lost;
    // The target keeps its own block of capacity 3 and only its text is cleared; the missing
    // buffer is not passed on.
    expectState(target, {"", 0, 3}, "assigned");
}

// The pages that [from, to) touches, and how many of them are resident as mincore tells (-1
// when it cannot tell).
struct Pages {
    int touched;
    int resident;
};

Pages pagesOf(const char* from, const char* to) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned address, so the start is rounded down. The mask relies on the
    // page size being a power of two.
    uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    // Rounds up to whole pages. With 4096-byte pages, from 5000 to 9000 starts at 4096 and gives
    // (4904 + 4095) / 4096 = 2 pages. The end must not lie before the rounded start, or the
    // unsigned subtraction wraps.
    size_t count = (reinterpret_cast<uintptr_t>(to) - start + page - 1) / page;
    std::vector<unsigned char> in(count);
    if (mincore(reinterpret_cast<void*>(start), count * page, in.data()) != 0)
        return {static_cast<int>(count), -1};
    int n = 0;
    // Only the lowest bit of each byte tells whether the page is resident; the other bits are
    // masked off.
    for (unsigned char v : in) n += v & 1;
    return {static_cast<int>(count), n};
}

// A large buffer grown as answers grow it (a reserve before each row, with headroom) keeps its
// text whole across the moves of the block, and a reserve past what is present makes the
// memory present up to a window beyond it, and no further: the headroom past the window stays
// untouched.
TEST(StringGrowth, LargeBufferIsMadePresentAWindowAheadOnly) {
#ifndef MADV_POPULATE_WRITE
    GTEST_SKIP() << "no MADV_POPULATE_WRITE in this system's headers";
#else
    // The headers only show that the constant exists. A scratch page asks the running kernel, and
    // it is unmapped before the test may skip.
    void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    bool supported = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    munmap(probe, 4096);
    if (!supported) GTEST_SKIP() << "the kernel does not know MADV_POPULATE_WRITE";

    String s(4096);
    s.setPercentIncrement(100);
    std::string row(100, 'x');
    std::string expected;
    // Rows up to 3 MiB at least, and until the headroom is 6 MiB or more (just after a growth).
    for (int i = 0; s.size() < (3 << 20) || s.getCapacity() - s.size() < (6 << 20); ++i) {
        // A changing first letter makes a lost or misplaced row visible in the full comparison.
        row[0] = static_cast<char>('a' + i % 26);
        // The extra byte also keeps the append from growing: it grows when the new length reaches
        // the capacity, so growth stays with reserve and its percentage.
        s.reserve(s.size() + static_cast<int>(row.size()) + 1);  // and the terminator
        s.append(row.c_str());
        expected += row;
    }
    ASSERT_EQ(std::string(s.c_str(), static_cast<size_t>(s.size())), expected);

    const int window = 2 << 20;  // what the string populates ahead
    const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    // Past anything made present so far: at most a window past the last reserve, which asked
    // for the text and one more row and its terminator.
    const int ahead = s.size() + window + 2;
    s.reserve(ahead);
    // Taken after the reserve, since an earlier pointer could be stale if the block had moved.
    const char* block = s.data();
    // Two pages are left out on each side of the window's end, so rounding to page borders cannot
    // decide the result.
    Pages present = pagesOf(block + s.size(), block + ahead + window - 2 * page);
    Pages beyond = pagesOf(block + ahead + window + 2 * page, block + s.getCapacity());
    ASSERT_NE(present.resident, -1);
    EXPECT_EQ(present.resident, present.touched);
    EXPECT_EQ(beyond.resident, 0) << "of " << beyond.touched;
#endif
}

TEST(StringOutOfMemory, OverflowingSizesFailLikeExhaustion) {
    String s("abc");
    // 3 + INT_MAX does not fit an int, and the string must end up as it does after a failed
    // allocation.
    s.grow(INT_MAX);
    expectState(s, {"<null>", 0, 0}, "grow past INT_MAX");

    String r("abc");
    r.setPercentIncrement(100);
    // The request itself fits, but with 100 percent added it is 2 * 1073741833 = 2147483666, above
    // INT_MAX at 2147483647.
    r.reserve(INT_MAX / 2 + 10);  // doubled, this no longer fits an int
    expectState(r, {"<null>", 0, 0}, "reserve past INT_MAX");
}

TEST(StringOutOfMemory, GrowthUsesOneReallocation) {
    String s("abc");
    failalloc::CountScope count;
    s.reserve(1000);
    s.append("more");
    // The reserve accounts for the single attempt; the append needs 7 characters and fits within
    // the 1000.
    EXPECT_EQ(failalloc::attempts(), 1);
}

}  // namespace
