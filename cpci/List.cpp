/*
 * Keeps the items packed in slots 0 to count - 1, so get() and peek() need only a range check and
 * an index, while insert() and remove() shift the slots behind the position. Both add() and
 * insert() secure room through growSlots() before they touch a slot or the count. A ListIterator
 * stores just the list pointer and an index and asks the list again at each step, so the list must
 * outlive it.
 */
#include "List.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kGrowthSlots = 10;

}  // namespace

List::List() : count(0), capacity(0), items(nullptr) {}

List::List(List* other) : count(0), capacity(0), items(nullptr) {
    if (other == nullptr || other->capacity == 0) return;
    size_t bytes = static_cast<size_t>(other->capacity) * sizeof(const void*);
    items = static_cast<const void**>(malloc(bytes));
    if (items == nullptr) return;  // stays an empty list
    memcpy(items, other->items, bytes);
    count = other->count;
    capacity = other->capacity;
}

List::~List() {
    free(items);
}

bool List::growSlots() {
    // Tested before the addition, since a signed overflow in capacity + kGrowthSlots would be
    // undefined.
    if (capacity > INT_MAX - kGrowthSlots) return false;
    int wanted = capacity + kGrowthSlots;
    void* bigger = realloc(items, static_cast<size_t>(wanted) * sizeof(const void*));
    if (bigger == nullptr) return false;  // the old array is untouched
    items = static_cast<const void**>(bigger);
    capacity = wanted;
    return true;
}

void List::add(const void* item) {
    // The silent return leaves count as it was, which Parser::push compares to notice a lost
    // element.
    if (count >= capacity && !growSlots()) return;
    items[count++] = item;
}

void List::insert(int pos, const void* item) {
    if (pos >= count) {
        add(item);
        return;
    }
    if (pos < 0) return;
    if (count >= capacity && !growSlots()) return;
    // The ranges overlap, hence memmove: with count 5 and pos 2, slots 2 to 4 move to 3 to 5.
    memmove(items + pos + 1, items + pos, static_cast<size_t>(count - pos) * sizeof(const void*));
    items[pos] = item;
    count++;
}

const void* List::remove(int pos) {
    if (pos < 0 || pos >= count) return nullptr;
    const void* item = items[pos];
    memmove(items + pos, items + pos + 1,
            static_cast<size_t>(count - pos - 1) * sizeof(const void*));
    count--;
    // After the shift this slot still holds a second copy of the last item's pointer.
    items[count] = nullptr;
    return item;
}

int List::find(const void* needle, int (*compare)(const void* item, const void* needle)) const {
    for (int i = 0; i < count; i++) {
        bool match = compare != nullptr ? compare(items[i], needle) == 0 : items[i] == needle;
        if (match) return i;
    }
    return -1;
}

const void* List::get(int pos) const {
    return pos >= 0 && pos < count ? items[pos] : nullptr;
}

const void* List::peek() const {
    return count > 0 ? items[count - 1] : nullptr;
}

const void* List::pop() {
    // The last item leaves no gap to close: the parser pops an element at every end tag.
    if (count == 0) return nullptr;
    count--;
    const void* item = items[count];
    items[count] = nullptr;
    return item;
}

void List::clear() {
    if (items != nullptr) memset(items, 0, static_cast<size_t>(capacity) * sizeof(const void*));
    count = 0;
}

ListIterator List::iterator() const {
    return ListIterator(this);
}

ListIterator::ListIterator(const List* walked) : list(walked), index(0) {}

bool ListIterator::hasNext() const {
    return list != nullptr && index < list->getCount();
}

const void* ListIterator::next() {
    if (!hasNext()) return nullptr;
    // Removing an already visited item during a walk shifts the rest down, so the next one is
    // skipped.
    return list->get(index++);
}
