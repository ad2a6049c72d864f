#include "HashMap.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kMinBuckets = 32;
constexpr int kDefaultBuckets = HashMap::DEFAULT_SIZE;
// The largest power of two an int holds; a table never grows past it.
constexpr int kMaxBuckets = 1 << 30;
// Entries kept for reuse: enough for the attributes of any tag of the agent's messages.
constexpr int kMaxSpares = 8;

int thresholdOf(int buckets) {
    return static_cast<int>(buckets * 0.75);
}

// The bucket of a hash: its low bits, taken from the 32-bit pattern.
int bucketOf(int hash, int buckets) {
    return static_cast<int>(static_cast<uint32_t>(hash) & static_cast<uint32_t>(buckets - 1));
}

// A zeroed array of `buckets` chain heads. malloc and memset rather than calloc: glibc's calloc
// passes by the per-thread cache of freed blocks, and a parser sets up and drops a small table
// for every message.
HashMapEntry** newBuckets(int buckets) {
    size_t bytes = static_cast<size_t>(buckets) * sizeof(HashMapEntry*);
    void* array = malloc(bytes);
    if (array != nullptr) memset(array, 0, bytes);
    return static_cast<HashMapEntry**>(array);
}

}  // namespace

int hash_function(const char* key) {
    if (key == nullptr) return 5381;
    return hashBytes(key, strlen(key));
}

int hashBytes(const char* key, size_t length) {
    // Unsigned arithmetic wraps without undefined behaviour and gives the same bit pattern.
    uint32_t hash = 5381;
    auto byte = [](char c) {
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    };
    const char* p = key;
    const char* end = key + length;
    // Four bytes per step: the same sum with the powers of 33 folded in, so that one
    // multiplication of the running hash stands for four.
    for (; end - p >= 4; p += 4) {
        hash = hash * 1185921u + byte(p[0]) * 35937u + byte(p[1]) * 1089u + byte(p[2]) * 33u +
               byte(p[3]);
    }
    for (; p < end; p++) hash = hash * 33 + byte(*p);
    return static_cast<int>(hash);
}

void hashMapFreeKeyData(const char* key, const void* value, void* context) {
    free(const_cast<char*>(key));
    free(const_cast<void*>(value));
}

HashMap::HashMap() : count(0), bucketCount(0), threshold(0), buckets(nullptr) {
    init(kDefaultBuckets);
}

HashMap::HashMap(int size) : count(0), bucketCount(0), threshold(0), buckets(nullptr) {
    init(size);
}

HashMap::~HashMap() {
    freeEntries();
    freeSpares();
    free(buckets);
}

void HashMap::init(int size) {
    freeEntries();
    freeSpares();
    free(buckets);
    int wanted = kMinBuckets;
    while (wanted < size && wanted < kMaxBuckets) wanted *= 2;
    count = 0;
    buckets = newBuckets(wanted);
    bucketCount = buckets != nullptr ? wanted : 0;
    threshold = thresholdOf(bucketCount);
}

void HashMap::freeEntries() {
    // Stops after the last entry, passes empty buckets eight at a time and writes only the
    // buckets that held some: the parser clears its attribute map after every tag with
    // attributes, and walking the empty buckets before a few entries one by one cost more than
    // the rest of the tag. A bucket count is 0 or a power of two of at least 32, so a group of
    // eight never runs past the end.
    int remaining = count;
    for (int group = 0; remaining > 0 && group < bucketCount; group += 8) {
        HashMapEntry** eight = buckets + group;
        uintptr_t any = 0;
        for (int i = 0; i < 8; i++) any |= reinterpret_cast<uintptr_t>(eight[i]);
        if (any == 0) continue;
        for (int i = 0; i < 8; i++) {
            HashMapEntry* entry = eight[i];
            if (entry == nullptr) continue;
            eight[i] = nullptr;
            while (entry != nullptr) {
                HashMapEntry* following = entry->nextInBucket;
                releaseEntry(entry);
                entry = following;
                remaining--;
            }
        }
    }
    count = 0;
}

HashMapEntry* HashMap::takeEntry() {
    HashMapEntry* entry = spares;
    // Every field is set by put(), so the entry needs no zeroing.
    if (entry == nullptr) return static_cast<HashMapEntry*>(malloc(sizeof(HashMapEntry)));
    spares = entry->nextInBucket;
    spareCount--;
    return entry;
}

void HashMap::releaseEntry(HashMapEntry* entry) {
    if (spareCount >= kMaxSpares) {
        free(entry);
        return;
    }
    entry->nextInBucket = spares;
    spares = entry;
    spareCount++;
}

void HashMap::freeSpares() {
    while (spares != nullptr) {
        HashMapEntry* following = spares->nextInBucket;
        free(spares);
        spares = following;
    }
    spareCount = 0;
}

HashMapEntry* HashMap::findEntry(const char* key, int hash) const {
    if (bucketCount == 0) return nullptr;
    for (HashMapEntry* e = buckets[bucketOf(hash, bucketCount)]; e != nullptr;
         e = e->nextInBucket) {
        // The stored hash settles most mismatches without touching the other key's bytes.
        // The caller's own key pointer (the parser's removal of what it put) needs no strcmp.
        if (e->hash == hash && (e->key == key || strcmp(e->key, key) == 0)) return e;
    }
    return nullptr;
}

void HashMap::put(const char* key, const void* value) {
    if (key == nullptr || bucketCount == 0) return;
    put(key, hash_function(key), value);
}

void HashMap::put(const char* key, int hash, const void* value) {
    if (key == nullptr || bucketCount == 0) return;
    HashMapEntry* found = findEntry(key, hash);
    if (found != nullptr) {
        found->value = value;
        return;
    }
    HashMapEntry* entry = takeEntry();
    if (entry == nullptr) return;
    entry->hash = hash;
    entry->key = key;
    entry->value = value;
    int b = bucketOf(hash, bucketCount);
    entry->nextInBucket = buckets[b];
    buckets[b] = entry;
    count++;
    if (count > threshold) resize();
}

const void* HashMap::get(const char* key) const {
    // An empty map (the attributes of most tags) needs no hash.
    if (key == nullptr || count == 0) return nullptr;
    return get(key, hash_function(key));
}

const void* HashMap::get(const char* key, int hash) const {
    if (key == nullptr || count == 0) return nullptr;
    HashMapEntry* found = findEntry(key, hash);
    return found != nullptr ? found->value : nullptr;
}

const void* HashMap::get(const char* key, int hash, const char** storedKey) const {
    *storedKey = nullptr;
    if (key == nullptr || count == 0) return nullptr;
    HashMapEntry* found = findEntry(key, hash);
    if (found == nullptr) return nullptr;
    *storedKey = found->key;
    return found->value;
}

bool HashMap::contains(const char* key) const {
    return key != nullptr && count != 0 && findEntry(key, hash_function(key)) != nullptr;
}

// Inlined into both forms of remove(): the parser removes an attribute after nearly every tag.
__attribute__((always_inline)) inline const void* HashMap::unlink(const char* key, int hash,
                                                                  const char** storedKey) {
    HashMapEntry** link = &buckets[bucketOf(hash, bucketCount)];
    while (*link != nullptr &&
           ((*link)->hash != hash || ((*link)->key != key && strcmp((*link)->key, key) != 0))) {
        link = &(*link)->nextInBucket;
    }
    HashMapEntry* found = *link;
    if (found == nullptr) return nullptr;
    *link = found->nextInBucket;
    const void* value = found->value;
    if (storedKey != nullptr) *storedKey = found->key;
    releaseEntry(found);
    if (count > 0) count--;
    return value;
}

const void* HashMap::remove(const char* key, const char** storedKey) {
    if (storedKey != nullptr) *storedKey = nullptr;
    if (key == nullptr || bucketCount == 0) return nullptr;
    return unlink(key, hash_function(key), storedKey);
}

const void* HashMap::remove(const char* key, int hash, const char** storedKey) {
    if (storedKey != nullptr) *storedKey = nullptr;
    if (key == nullptr || bucketCount == 0) return nullptr;
    return unlink(key, hash, storedKey);
}

void HashMap::foreach (void (*fn)(const char* key, const void* value, void* context),
                       void* context) const {
    if (fn == nullptr) return;
    for (int i = 0; i < bucketCount; i++) {
        for (HashMapEntry* e = buckets[i]; e != nullptr; e = e->nextInBucket) {
            fn(e->key, e->value, context);
        }
    }
}

void HashMap::clear() {
    freeEntries();
}

HashMapIterator HashMap::iterator() const {
    return HashMapIterator(this);
}

void HashMap::resize() {
    if (bucketCount == 0 || bucketCount >= kMaxBuckets) return;
    int grown = bucketCount * 2;
    HashMapEntry** fresh = newBuckets(grown);
    if (fresh == nullptr) return;  // keep the old table: still correct, only fuller
    for (int i = 0; i < bucketCount; i++) {
        HashMapEntry* entry = buckets[i];
        while (entry != nullptr) {
            HashMapEntry* following = entry->nextInBucket;
            int b = bucketOf(entry->hash, grown);
            entry->nextInBucket = fresh[b];
            fresh[b] = entry;
            entry = following;
        }
    }
    free(buckets);
    buckets = fresh;
    bucketCount = grown;
    threshold = thresholdOf(grown);
}

HashMapIterator::HashMapIterator(const HashMap* walked)
    : map(walked), bucketIndex(-1), entry(nullptr) {}

HashMapIterator& HashMapIterator::operator=(const HashMapIterator& other) {
    map = other.map;
    bucketIndex = other.bucketIndex;
    entry = other.entry;
    return *this;
}

HashMapIterator::~HashMapIterator() {}

bool HashMapIterator::hasNext() const {
    if (map == nullptr || bucketIndex >= map->bucketCount) return false;
    if (entry != nullptr && entry->nextInBucket != nullptr) return true;
    for (int i = bucketIndex + 1; i < map->bucketCount; i++) {
        if (map->buckets[i] != nullptr) return true;
    }
    return false;
}

void HashMapIterator::next() {
    if (map == nullptr || bucketIndex >= map->bucketCount) return;
    if (entry != nullptr && entry->nextInBucket != nullptr) {
        entry = entry->nextInBucket;
        return;
    }
    entry = nullptr;
    for (bucketIndex++; bucketIndex < map->bucketCount; bucketIndex++) {
        if (map->buckets[bucketIndex] != nullptr) {
            entry = map->buckets[bucketIndex];
            return;
        }
    }
}

const char* HashMapIterator::getKey() const {
    return entry != nullptr ? entry->key : nullptr;
}

const void* HashMapIterator::getData() const {
    return entry != nullptr ? entry->value : nullptr;
}
