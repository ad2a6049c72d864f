/*
 * List: a growable array of untyped, caller-owned pointers, used as list and stack.
 *
 * Ownership: a List owns only its slot array (malloc, realloc, free). It never copies, owns or
 * frees the items it holds; callers free them before they drop the list.
 *
 * Growth: the slot array grows by a fixed 10 slots whenever add() or insert() finds it full
 * (capacity 0, 10, 20, 30 ...); it never shrinks, not even on clear().
 *
 * Running out of memory: when the slot array cannot be grown, add() and insert() leave the list
 * unchanged (the item is not stored; getCount() shows it). No operation throws or reports an
 * error code.
 *
 * Threads: none inside the class; owners that share a list guard it. No tracing, no locks.
 */
#ifndef CPCI_LIST_H_
#define CPCI_LIST_H_

class ListIterator;

class List {
  public:
    // Empty: count 0, capacity 0, no slot array. Cannot fail.
    List();
    // A copy of `other`: same count and capacity, a new slot array holding a copy of its slots.
    // The items themselves are shared, not copied. A null `other`, or a slot array that cannot
    // be allocated, gives an empty list.
    explicit List(List* other);
    // Frees the slot array; never an item.
    virtual ~List();

    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Appends `item`; when the list is full, first grows by 10 slots. On failure changes nothing.
    void add(const void* item);
    // pos >= getCount(): same as add(). pos < 0: nothing. Else grows by 10 slots when full,
    // moves the items from `pos` up by one slot and stores `item` at `pos`. On failure changes
    // nothing.
    void insert(int pos, const void* item);
    // Removes and returns the item at `pos`, closing the gap; null when `pos` is out of range.
    const void* remove(int pos);
    // Index of the first item that matches `needle`, else -1. With a null `compare` an item
    // matches when it is the same pointer; else when compare(item, needle) returns 0.
    int find(const void* needle, int (*compare)(const void* item, const void* needle)) const;
    // Items held. Cannot fail.
    int getCount() const { return count; }
    // Slots allocated. Cannot fail.
    int getCapacity() const { return capacity; }
    // The item at `pos`; callers keep `pos` in range (an out-of-range `pos` gives null).
    const void* get(int pos) const;
    // The last item, or null when the list is empty.
    const void* peek() const;
    // Removes and returns the last item, or null when the list is empty.
    const void* pop();
    // Count becomes 0 and every allocated slot is zeroed; the capacity stays.
    void clear();
    // An iterator at position 0. Cannot fail.
    ListIterator iterator() const;

  private:
    // Grows the slot array by 10 slots; false (and nothing changed) when that fails.
    bool growSlots();

    int count;           // items held; slots 0 .. count - 1 are in use
    int capacity;        // slots allocated
    const void** items;  // `capacity` slots, or null while capacity is 0
};

// A plain value that walks a List from position 0. It reads the list's current count, so it
// sees items added while it walks.
class ListIterator {
  public:
    // Starts at position 0. A null `list` has no items.
    explicit ListIterator(const List* list);

    // True while the position is below the list's current getCount().
    bool hasNext() const;
    // The item at the current position, then advances. Call only after hasNext() gave true
    // (otherwise returns null and does not advance).
    const void* next();

  private:
    const List* list;  // the list walked, not owned
    int index;         // position of the next item
};

#endif  // CPCI_LIST_H_
