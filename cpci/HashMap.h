/*
 * HashMap: a chained hash table keyed by NUL-terminated strings, holding untyped values.
 *
 * Ownership: a map owns only its bucket array and its entries (malloc, free). Up to eight
 * entries that remove() or clear() let go are kept as spares for the next insertions (a parser
 * empties its map after every tag) and freed by init() or the destructor. It never copies,
 * owns or frees keys or values: keys belong to the caller and stay valid and unchanged for as
 * long as they are in the map. For a map whose keys and values are heap copies, call
 * foreach(hashMapFreeKeyData, nullptr) before deleting it.
 *
 * Hashing: hash_function() below; the bucket of a key is hash AND (bucketCount - 1).
 *
 * Order: iteration and foreach() visit buckets in ascending order, each chain from its head.
 * A new key goes to the front of its chain, so within a bucket the most recently inserted key
 * comes first, except that a resize reverses the relative order of the entries that land in the
 * same new bucket. The table doubles when, after an insertion, count exceeds threshold
 * (bucketCount * 3 / 4); it never shrinks.
 *
 * Iterators do not survive the removal of the entry they stand on, nor a resize. To remove
 * entries while walking a map, collect their keys first and remove them afterwards.
 *
 * Running out of memory: put() of a new key whose entry cannot be had changes nothing; a
 * resize whose bucket array cannot be allocated keeps the old table (still correct, only
 * fuller). A map whose first bucket array cannot be allocated has bucketCount 0, holds nothing
 * and stores nothing. No operation throws or reports an error code.
 *
 * Threads: none inside the class; owners that share a map guard it. No tracing, no locks.
 */
#ifndef CPCI_HASHMAP_H_
#define CPCI_HASHMAP_H_

#include <stddef.h>

class HashMapIterator;

// One key of a map; allocated with malloc and released with free by the map.
struct HashMapEntry {
    HashMapEntry* nextInBucket;  // next entry of the same chain, or null
    int hash;                    // the key's full hash, kept so that a resize never rehashes
    const char* key;             // the caller's key, not copied
    const void* value;           // the caller's value
};

// The key's hash: Bernstein's string hash. Start with 5381; for each byte up to the NUL, taken
// as a signed 8-bit value, hash = hash * 33 + byte in wrapping 32-bit arithmetic.
// Examples: "" 5381, "a" 177670, "Epoch" 220129972. A null key hashes as "". Cannot fail.
int hash_function(const char* key);
// hash_function of the `length` bytes at `key`, none of which is the NUL: for a caller that
// knows the key's length, so that no scan for its end is needed.
int hashBytes(const char* key, size_t length);

// hash_function of a text known when compiling, so that look-ups of fixed names need not hash
// them at run time.
constexpr int hashOfLiteral(const char* key) {
    unsigned hash = 5381;
    for (const char* p = key; *p != '\0'; p++) {
        hash = hash * 33u + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*p)));
    }
    return static_cast<int>(hash);
}

// Frees `key` and `value` with free(), each when not null; `context` is ignored. Has the shape that
// HashMap::foreach expects.
void hashMapFreeKeyData(const char* key, const void* value, void* context);

class HashMap {
  public:
    // The size that HashMap() gives a map.
    static constexpr int DEFAULT_SIZE = 64;

    // init(DEFAULT_SIZE): 64 buckets, threshold 48.
    HashMap();
    // init(size).
    explicit HashMap(int size);
    // Frees every entry and the bucket array; never a key or value.
    virtual ~HashMap();

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    // Empties the map and gives it a fresh bucket array: bucketCount is 32 doubled until it is
    // >= size (32 for any size up to 32), threshold bucketCount * 3 / 4, count 0. Entries held
    // before are freed (never their keys or values). When the array cannot be allocated the
    // map is left with bucketCount 0 and stores nothing.
    void init(int size);

    // Key present (strcmp): its value is replaced, the stored key pointer stays the one given
    // first, count does not change. Key absent: a new entry goes to the front of its chain,
    // count grows by one, and when count now exceeds threshold the table doubles. A null key,
    // or an entry that cannot be allocated: nothing changes.
    void put(const char* key, const void* value);
    // The same, for a caller that has the key's hash_function value at hand.
    void put(const char* key, int hash, const void* value);
    // The value stored for `key`, or null (also for a null key).
    const void* get(const char* key) const;
    // The same, for a caller that has the key's hash_function value at hand.
    const void* get(const char* key, int hash) const;
    // The same, and *storedKey receives the key pointer the map holds for `key` (null when
    // absent), for an owner that tells its entries apart by it.
    const void* get(const char* key, int hash, const char** storedKey) const;
    // True when `key` is present, also when its value is null.
    bool contains(const char* key) const;
    // When `storedKey` is not null it is first set to null. Key present: the entry is unlinked
    // and freed, count decreases, *storedKey receives the key pointer the map held (so that the
    // caller can free it) and the value is returned. Key absent: returns null.
    const void* remove(const char* key, const char** storedKey);
    // The same, for a caller that has the key's hash_function value at hand.
    const void* remove(const char* key, int hash, const char** storedKey);
    // Calls fn(key, value, context) for every entry in iteration order. `fn` may free the key and
    // value it is given, but must not change the map.
    void foreach (void (*fn)(const char* key, const void* value, void* context),
                  void* context) const;
    // Frees every entry (never a key or value); count 0. bucketCount and threshold stay.
    void clear();
    // An iterator positioned before the first entry. Cannot fail.
    HashMapIterator iterator() const;
    // Doubles the table: entries are moved (never copied or rehashed) in ascending bucket order,
    // each chain from head to tail, each onto the front of its new chain. Run by put(). When the
    // new array cannot be allocated, changes nothing.
    void resize();

    // Entries held. Cannot fail.
    int getCount() const { return count; }
    // Buckets. Cannot fail.
    int getBucketCount() const { return bucketCount; }
    // The count above which the next insertion doubles the table. Cannot fail.
    int getThreshold() const { return threshold; }

  private:
    friend class HashMapIterator;

    // The entry for `key` in its chain, or null.
    HashMapEntry* findEntry(const char* key, int hash) const;
    // remove() of `key` with its hash in a map that has buckets; *storedKey, when not null, is
    // already null.
    const void* unlink(const char* key, int hash, const char** storedKey);
    // Releases every entry and zeroes every bucket.
    void freeEntries();
    // A spare entry, or a new one from malloc; null when neither can be had.
    HashMapEntry* takeEntry();
    // Keeps `entry` as a spare while there are fewer than eight, else frees it.
    void releaseEntry(HashMapEntry* entry);
    // Frees the spare entries.
    void freeSpares();

    int count;               // entries held
    int bucketCount;         // a power of two >= 32; 0 only when no bucket array could be had
    int threshold;           // bucketCount * 0.75, truncated
    HashMapEntry** buckets;  // `bucketCount` chain heads, null for an empty bucket
    HashMapEntry* spares = nullptr;  // entries kept for reuse, chained through nextInBucket
    int spareCount = 0;
};

// Walks a map: while hasNext() is true, call next() and read getKey() and getData().
class HashMapIterator {
  public:
    // Before the first entry: bucketIndex -1, entry null. A null `map` has no entries.
    explicit HashMapIterator(const HashMap* map);
    HashMapIterator(const HashMapIterator& other) = default;
    // Copies map, bucketIndex and entry; returns this iterator.
    HashMapIterator& operator=(const HashMapIterator& other);
    virtual ~HashMapIterator();

    // False when past the last bucket; true when the current entry has a following entry in
    // its chain, or when any later bucket is not empty.
    bool hasNext() const;
    // Moves to the following entry (nothing once past the last bucket).
    void next();
    // Key and value of the current entry; valid only after next() that followed a true
    // hasNext() (else null).
    const char* getKey() const;
    const void* getData() const;

  private:
    const HashMap* map;         // the map walked, not owned
    int bucketIndex;            // bucket of the current entry; -1 before the first step
    const HashMapEntry* entry;  // the current entry; null before the first step
};

#endif  // CPCI_HASHMAP_H_
