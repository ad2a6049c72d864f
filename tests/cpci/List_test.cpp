/*
 * Tests a growable array of untyped pointers and its iterator. Most tests build a list with fill,
 * act on it and read it back as text with lettersOf, so one string comparison checks count, order
 * and content together. Both helpers rely on the same constant alphabet, where a letter stands for
 * one fixed address, so pointer comparisons work too. The ListOutOfMemory tests make allocations
 * fail inside a block and check the list after the block has ended.
 */
#include "List.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/FailAlloc.h"

namespace {

// Items are the addresses of letters in this alphabet, so tests compare identities.
const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
const char* const kA = &kAlphabet[0];
const char* const kB = &kAlphabet[1];
const char* const kC = &kAlphabet[2];
const char* const kX = &kAlphabet['x' - 'a'];

// The list's items as a text of their letters, e.g. "abc".
std::string lettersOf(const List& list) {
    // Every item is dereferenced, so a list holding a null item must not be passed here.
    std::string out;
    for (int i = 0; i < list.getCount(); i++) out += *static_cast<const char*>(list.get(i));
    return out;
}

// Takes lower-case letters only, since each one is turned into an index: 'c' gives 2, while a
// capital or a digit would point outside the alphabet.
void fill(List& list, const char* letters) {
    for (const char* p = letters; *p != '\0'; p++) list.add(&kAlphabet[*p - 'a']);
}

TEST(List, GrowsByTenSlots) {
    List list;
    EXPECT_EQ(list.getCapacity(), 0);
    EXPECT_EQ(list.getCount(), 0);
    std::vector<int> capacities;
    // 21 adds cross two growth steps, at the 11th and the 21st item; capacities[i] is the capacity
    // after i + 1 adds.
    for (int i = 0; i < 21; i++) {
        list.add(kA);
        capacities.push_back(list.getCapacity());
    }
    EXPECT_EQ(capacities[0], 10);   // first add allocates 10 slots
    EXPECT_EQ(capacities[9], 10);   // the 10th still fits
    EXPECT_EQ(capacities[10], 20);  // the 11th grows to 20
    EXPECT_EQ(capacities[20], 30);
    EXPECT_EQ(list.getCount(), 21);
}

TEST(List, Insert) {
    struct Case {
        const char* label;
        const char* start;
        int pos;
        const char* want;
    };
    const Case cases[] = {
        {"past the end appends", "ab", 5, "abx"},
        {"at count appends", "ab", 2, "abx"},
        {"negative does nothing", "ab", -1, "ab"},
        {"front", "ab", 0, "xab"},
        {"middle", "abc", 1, "axbc"},
        {"into empty", "", 3, "x"},
        {"full list grows", "abcdefghij", 4, "abcdxefghij"},
    };
    for (const Case& c : cases) {
        List list;
        fill(list, c.start);
        // No start text contains x, so its place in the result shows where the insert landed. The
        // ten-letter case has to grow and shift in the same call.
        list.insert(c.pos, kX);
        EXPECT_EQ(lettersOf(list), c.want) << c.label;
    }
}

TEST(List, RemoveClosesTheGap) {
    List list;
    fill(list, "abc");
    EXPECT_EQ(list.remove(0), kA);
    EXPECT_EQ(lettersOf(list), "bc");
    EXPECT_EQ(list.remove(3), nullptr);
    // Two items remain after the first removal, so 2 is the first index past the end.
    EXPECT_EQ(list.remove(2), nullptr);
    EXPECT_EQ(list.remove(-1), nullptr);
    EXPECT_EQ(lettersOf(list), "bc");
    EXPECT_EQ(list.remove(1), kC);
    EXPECT_EQ(lettersOf(list), "b");
}

TEST(List, StackOperations) {
    List list;
    EXPECT_EQ(list.peek(), nullptr);
    EXPECT_EQ(list.pop(), nullptr);
    list.add(kA);
    list.add(kB);
    EXPECT_EQ(list.peek(), kB);
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.pop(), kB);
    EXPECT_EQ(list.pop(), kA);
    EXPECT_EQ(list.pop(), nullptr);
    EXPECT_EQ(list.getCount(), 0);
}

// A null from get, peek or pop can be a stored item as well as a sign that there is none; only the
// count tells them apart.
TEST(List, NullItemsAreItems) {
    List list;
    list.add(nullptr);
    list.add(kA);
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.find(nullptr, nullptr), 0);
    EXPECT_EQ(list.get(0), nullptr);
}

TEST(List, ClearKeepsCapacity) {
    List list;
    fill(list, "abcdefghij");
    list.clear();
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.getCapacity(), 10);
    EXPECT_EQ(list.peek(), nullptr);
    // Opened after the first fill, so the allocation of the original ten slots is not counted.
    failalloc::CountScope count;
    fill(list, "klmnopqrst");
    EXPECT_EQ(failalloc::attempts(), 0) << "ten adds after clearing reuse the slots";
    EXPECT_EQ(lettersOf(list), "klmnopqrst");
}

// Zero means a match: for the needle 'b', the items a, b and c give -1, 0 and 1.
int compareLetters(const void* item, const void* needle) {
    return *static_cast<const char*>(item) - *static_cast<const char*>(needle);
}

TEST(List, FindByIdentityOrComparison) {
    List list;
    fill(list, "abcb");
    const char otherB = 'b';
    EXPECT_EQ(list.find(&otherB, nullptr), -1) << "an equal letter elsewhere is not the item";
    // Items 1 and 3 hold the same address, so searching for item 3 stops at index 1.
    EXPECT_EQ(list.find(list.get(3), nullptr), 1) << "the same pointer, first occurrence";
    EXPECT_EQ(list.find(&otherB, compareLetters), 1);
    const char z = 'z';
    EXPECT_EQ(list.find(&z, compareLetters), -1);
    List empty;
    EXPECT_EQ(empty.find(kA, nullptr), -1);
}

TEST(List, CopyFromPointer) {
    List original;
    fill(original, "abc");
    List copy(&original);
    EXPECT_EQ(lettersOf(copy), "abc");
    EXPECT_EQ(copy.getCapacity(), original.getCapacity());
    EXPECT_EQ(copy.get(1), original.get(1)) << "items are shared, not copied";
    // Changing both lists, one by growing and one by shifting, would expose shared slots in either
    // direction.
    original.add(kX);
    copy.remove(0);
    EXPECT_EQ(lettersOf(original), "abcx") << "the copies do not share slots";
    EXPECT_EQ(lettersOf(copy), "bc");

    List empty;
    List emptyCopy(&empty);
    EXPECT_EQ(emptyCopy.getCapacity(), 0);
    List fromNull(nullptr);
    EXPECT_EQ(fromNull.getCount(), 0);
}

TEST(List, IteratorWalksTheCurrentItems) {
    List list;
    fill(list, "ab");
    ListIterator it = list.iterator();
    std::string seen;
    while (it.hasNext()) {
        const char* item = static_cast<const char*>(it.next());
        seen += *item;
        // Only 'a' triggers the add, so c is appended once and the loop ends after three items.
        if (*item == 'a') list.add(kC);  // seen: the iterator reads the current count
    }
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(it.next(), nullptr) << "next() past the end gives null";

    List empty;
    EXPECT_FALSE(empty.iterator().hasNext());
    EXPECT_FALSE(ListIterator(nullptr).hasNext());
}

TEST(List, OutOfRangeGetGivesNull) {
    List list;
    fill(list, "a");
    EXPECT_EQ(list.get(1), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
}

TEST(ListOutOfMemory, FullListStaysUnchanged) {
    List list;
    fill(list, "abcdefghij");  // full at capacity 10
    {
        failalloc::FailScope fail(0);
        list.add(kX);
        // The list must get its memory before it shifts anything, otherwise this failed insert
        // would disturb the existing order.
        list.insert(0, kX);
        list.insert(20, kX);
    }
    EXPECT_EQ(lettersOf(list), "abcdefghij");
    EXPECT_EQ(list.getCapacity(), 10);
    list.add(kX);  // memory is back: the list grows as usual
    EXPECT_EQ(lettersOf(list), "abcdefghijx");
    EXPECT_EQ(list.getCapacity(), 20);
}

TEST(ListOutOfMemory, FirstAddAndCopy) {
    List list;
    {
        failalloc::FailScope fail(0);
        list.add(kA);
    }
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.getCapacity(), 0);
    EXPECT_EQ(list.peek(), nullptr);

    fill(list, "ab");
    List* copy;
    {
        failalloc::FailScope fail(0);
        // The List object itself is still created here; it is the allocation of its slots that
        // fails.
        copy = new List(&list);
    }
    EXPECT_EQ(copy->getCount(), 0) << "a copy without memory is an empty list";
    EXPECT_EQ(copy->getCapacity(), 0);
    // The empty copy must remain usable, so this add allocates its first slots.
    copy->add(kC);
    EXPECT_EQ(lettersOf(*copy), "c");
    delete copy;
}

}  // namespace
