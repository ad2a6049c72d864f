/*
 * Checks the hash function and the chained hash map built on it: table size, iteration order,
 * look-up and removal, release of keys and values, and behaviour when an allocation fails. A key's
 * bucket is the low bits of its hash, a new entry goes to the head of its bucket's chain, and the
 * table doubles once the count exceeds three quarters of the buckets. Order is therefore
 * predictable, and many tests compare it exactly through two helpers, one using the iterator and
 * one the callback walk. The map keeps the caller's key pointers, so the key strings here outlive
 * their use in it.
 */
#include "HashMap.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/FailAlloc.h"

namespace {

// The iterator starts before the first entry, so next() has to run before getKey() gives a key.
// Keys are copied into strings, which lets the result be compared by text.
std::vector<std::string> iterationOrder(const HashMap& map) {
    std::vector<std::string> keys;
    HashMapIterator it = map.iterator();
    while (it.hasNext()) {
        it.next();
        keys.push_back(it.getKey());
    }
    return keys;
}

// The context must be the address of a vector of strings, as foreachOrder passes it; the cast has
// no way to check this.
void collectKey(const char* key, const void* value, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(key);
}

// Gathers the same list as iterationOrder but through the callback walk, so that tests can require
// both ways of walking to agree on order.
std::vector<std::string> foreachOrder(const HashMap& map) {
    std::vector<std::string> keys;
    map.foreach (collectKey, &keys);
    return keys;
}

// Keys that outlive the map: "key00", "key01", ...
std::vector<std::string> numberedKeys(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) {
        char key[16];
        // Two padded digits keep the keys at five characters up to key99, so two hashes differ by
        // 33 times the difference in tens plus the difference in units. key02, key11 and key20
        // thus lie 32 apart: one bucket in a table of 32, while in a table of 64 key11 parts from
        // the other two. The order tests rest on this.
        snprintf(key, sizeof key, "key%02d", i);
        keys.push_back(key);
    }
    return keys;
}

// The hash starts at 5381 and takes each byte as hash * 33 + byte. For "a" that is 177573 + 97 =
// 177670, and 177670 & 63 is 6. The byte 0xe9 counts as -23, giving 177550 and bucket 14.
TEST(HashFunction, KnownValues) {
    struct Case {
        const char* key;
        int hash;
        int bucketOf64;
    };
    const Case cases[] = {
        {"", 5381, 5},
        {"a", 177670, 6},
        {"ab", 5863208, 40},
        {"\xe9", 177550, 14},  // bytes from 0x80 up count as negative
        {"Epoch", 220129972, 52},
        {"Epoch_All", 57827212, 12},
        {"Packet_References", -1294542914, 62},
        {"abcdefghij", -1215284260, 28},  // a negative hash still selects by its low bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash_function(c.key), c.hash) << c.key;
        // The cast to unsigned comes before the mask, so a negative hash still gives an index from
        // 0 to 63: -1294542914 is 2 below a multiple of 64 and lands in bucket 62.
        EXPECT_EQ(static_cast<int>(static_cast<unsigned>(hash_function(c.key)) & 63u), c.bucketOf64)
            << c.key;
    }
    // A null key hashes like the empty string, so a caller may compute the hash before the map
    // turns the key down.
    EXPECT_EQ(hash_function(nullptr), 5381);
    // The compile-time version must agree with the run-time one, or a hash worked out in advance
    // would look in the wrong bucket.
    for (const Case& c : cases) EXPECT_EQ(hashOfLiteral(c.key), c.hash) << c.key;
    static_assert(hashOfLiteral("Epoch") == 220129972, "worked out when compiling");
}

TEST(HashFunction, EveryLengthMatchesTheBytewiseDefinition) {
    // Keys are hashed several bytes at a time; each length from 0 to 40, with bytes below and
    // above 0x80, must give the value of the byte-by-byte definition, whether the key ends at
    // its NUL (hash_function) or at a length given by the caller (hashBytes).
    for (size_t length = 0; length <= 40; ++length) {
        std::string key;
        // Every third byte is 0xa0 or above and the others stay below 0x80. None is zero, so
        // hash_function reads the full length before it meets the NUL.
        for (size_t i = 0; i < length; ++i)
            key += static_cast<char>(i % 3 == 2 ? 0xa0 + i : 'A' + i);
        uint32_t expected = 5381;
        for (char c : key) {
            // Going through int8_t makes the sign independent of whether plain char is signed:
            // 0xa2 adds -94. The sum is unsigned, so it wraps around instead of overflowing a
            // signed type.
            expected =
                expected * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        }
        EXPECT_EQ(hash_function(key.c_str()), static_cast<int>(expected)) << length;
        // The same key as the first bytes of a longer text: the bytes after it do not count.
        std::string longer = key + "=\"tail\"";
        EXPECT_EQ(hashBytes(longer.data(), length), static_cast<int>(expected)) << length;
    }
}

// The requested size is raised to a power of two, with 32 as the least, also for zero and negative
// requests. 33 gives 64 buckets, while 64 stays 64. The threshold is three quarters of the result,
// such as 48 of 64.
TEST(HashMapSize, BucketCountAndThreshold) {
    struct Case {
        int size;
        int buckets;
        int threshold;
    };
    const Case cases[] = {{-5, 32, 24}, {0, 32, 24},    {32, 32, 24},     {33, 64, 48},
                          {64, 64, 48}, {100, 128, 96}, {1000, 1024, 768}};
    for (const Case& c : cases) {
        HashMap map(c.size);
        EXPECT_EQ(map.getBucketCount(), c.buckets) << c.size;
        EXPECT_EQ(map.getThreshold(), c.threshold) << c.size;
        EXPECT_EQ(map.getCount(), 0);
    }
    HashMap byDefault;
    EXPECT_EQ(byDefault.getBucketCount(), 64);
    EXPECT_EQ(byDefault.getThreshold(), 48);
}

TEST(HashMapOrder, RegistrationGroupsIterateByBucket) {
    // Buckets 12, 52, 62 of 64: this order is what the registration message lists.
    for (const auto& insertion :
         std::vector<std::vector<const char*>>{{"Epoch", "Epoch_All", "Packet_References"},
                                               {"Packet_References", "Epoch", "Epoch_All"}}) {
        // Each of the three keys has a bucket to itself, so the order of insertion cannot show in
        // the result.
        HashMap map;
        for (const char* key : insertion) map.put(key, key);
        std::vector<std::string> want = {"Epoch_All", "Epoch", "Packet_References"};
        EXPECT_EQ(iterationOrder(map), want);
        EXPECT_EQ(foreachOrder(map), want);
    }
}

TEST(HashMapOrder, NewestFirstInABucketAndReversedByResize) {
    std::vector<std::string> keys = numberedKeys(25);
    HashMap map(32);
    for (int i = 0; i < 24; i++) map.put(keys[i].c_str(), nullptr);
    ASSERT_EQ(map.getBucketCount(), 32);
    // key02, key11 and key20 share bucket 16 of 32: the newest comes first.
    std::vector<std::string> before = iterationOrder(map);
    auto pos = [&](const std::vector<std::string>& order, const char* key) {
        for (size_t i = 0; i < order.size(); i++)
            if (order[i] == key) return static_cast<int>(i);
        return -1;
    };
    // Being direct neighbours, not merely in order, shows that the three entries follow each other
    // in one chain.
    EXPECT_EQ(pos(before, "key11"), pos(before, "key20") + 1);
    EXPECT_EQ(pos(before, "key02"), pos(before, "key11") + 1);

    map.put(keys[24].c_str(), nullptr);  // the 25th key exceeds threshold 24
    ASSERT_EQ(map.getBucketCount(), 64);
    EXPECT_EQ(map.getThreshold(), 48);
    // Doubling moves each old chain from its head and puts every entry at the head of its new
    // chain, which turns shared chains round. key24 stands behind key06 for the same reason: it
    // was linked into the old table first and then moved along with the rest. Growing before
    // linking would put key24 in front.
    const std::vector<std::string> want = {
        "key10", "key11", "key12", "key13", "key14", "key15", "key16", "key17", "key18",
        "key19", "key00", "key01", "key02", "key20", "key03", "key21", "key04", "key22",
        "key05", "key23", "key06", "key24", "key07", "key08", "key09"};
    // key02 and key20 now share bucket 48 of 64 in the reverse of their insertion order.
    EXPECT_EQ(iterationOrder(map), want);
    EXPECT_EQ(foreachOrder(map), want);
    for (const std::string& key : keys) EXPECT_TRUE(map.contains(key.c_str())) << key;
}

TEST(HashMapOrder, DoublesAfterThreshold) {
    std::vector<std::string> keys = numberedKeys(97);
    HashMap map;
    // Reaching the threshold is not enough to grow: 48 keys stay in 64 buckets and the 49th
    // doubles them, and likewise 96 stay in 128 until the 97th.
    for (int i = 0; i < 48; i++) map.put(keys[i].c_str(), &keys[i]);
    EXPECT_EQ(map.getBucketCount(), 64);
    map.put(keys[48].c_str(), &keys[48]);
    EXPECT_EQ(map.getBucketCount(), 128);
    EXPECT_EQ(map.getThreshold(), 96);
    for (int i = 49; i < 96; i++) map.put(keys[i].c_str(), &keys[i]);
    EXPECT_EQ(map.getBucketCount(), 128);
    map.put(keys[96].c_str(), &keys[96]);
    EXPECT_EQ(map.getBucketCount(), 256);
    EXPECT_EQ(map.getCount(), 97);
    // Each value is the address of its own string, so an entry lost or mixed up in either doubling
    // would show.
    for (int i = 0; i < 97; i++) EXPECT_EQ(map.get(keys[i].c_str()), &keys[i]) << keys[i];
    for (int i = 0; i < 97; i++) map.remove(keys[i].c_str(), nullptr);
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.getBucketCount(), 256) << "the table never shrinks";
}

TEST(HashMapEntries, PutReplacesValueButKeepsFirstKey) {
    HashMap map;
    // Two arrays with equal text but different addresses tell comparison by content from
    // comparison by pointer.
    char first[] = "k";
    char second[] = "k";
    int one = 1, two = 2;
    map.put(first, &one);
    map.put(second, &two);
    EXPECT_EQ(map.getCount(), 1);
    EXPECT_EQ(map.get("k"), &two);
    const char* stored = nullptr;
    // This overload takes a hash already computed, which must be the hash of the key, and reports
    // the stored key pointer through its last argument.
    EXPECT_EQ(map.get(second, hash_function("k"), &stored), &two);
    EXPECT_EQ(stored, first) << "a look-up hands back the pointer the map was first given";
    EXPECT_EQ(map.remove("k", &stored), &two);
    // A caller that owns its keys needs this pointer to release the right one, since the key used
    // for the removal may be a different copy.
    EXPECT_EQ(stored, first) << "the map hands back the pointer it was first given";
    EXPECT_EQ(map.getCount(), 0);
}

TEST(HashMapEntries, AbsentKeysAndNullValues) {
    HashMap map;
    int v = 7;
    map.put("present", &v);
    map.put("nothing", nullptr);
    EXPECT_EQ(map.get("absent"), nullptr);
    EXPECT_FALSE(map.contains("absent"));
    EXPECT_EQ(map.get("nothing"), nullptr);
    EXPECT_TRUE(map.contains("nothing"));

    // The non-null start value proves that a miss writes null to the output instead of leaving it
    // untouched.
    const char* stored = "garbage";
    EXPECT_EQ(map.get("absent", hash_function("absent"), &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    // A null value is told from an absent key by the stored key.
    EXPECT_EQ(map.get("nothing", hash_function("nothing"), &stored), nullptr);
    EXPECT_STREQ(stored, "nothing");

    stored = "garbage";
    EXPECT_EQ(map.remove("absent", &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(map.remove("absent", nullptr), nullptr);
    EXPECT_EQ(map.getCount(), 2);

    // Null keys are bad input, not a crash.
    map.put(nullptr, &v);
    EXPECT_EQ(map.getCount(), 2);
    // A null key was not stored by the put above, and look-up and removal treat it as absent.
    EXPECT_EQ(map.get(nullptr), nullptr);
    stored = "garbage";
    EXPECT_EQ(map.get(nullptr, hash_function(nullptr), &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
    EXPECT_FALSE(map.contains(nullptr));
    EXPECT_EQ(map.remove(nullptr, &stored), nullptr);
}

TEST(HashMapEntries, RemoveFromAChain) {
    // key02, key11 and key20 share one bucket of 32: unlink the head, the middle and the tail.
    for (const char* victim : {"key20", "key11", "key02"}) {
        HashMap map(32);
        for (const char* k : {"key02", "key11", "key20"}) map.put(k, k);
        EXPECT_STREQ(static_cast<const char*>(map.remove(victim, nullptr)), victim);
        EXPECT_EQ(map.getCount(), 2);
        EXPECT_FALSE(map.contains(victim));
        for (const char* k : {"key02", "key11", "key20"}) {
            if (strcmp(k, victim) != 0) {
                EXPECT_EQ(map.get(k), k) << victim << " removed";
            }
        }
    }
}

TEST(HashMapEntries, ClearKeepsTheTable) {
    std::vector<std::string> keys = numberedKeys(50);
    HashMap map;
    // Fifty keys exceed the threshold of 48, so the table has grown to 128 buckets before it is
    // cleared.
    for (const std::string& k : keys) map.put(k.c_str(), nullptr);
    map.clear();
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.getBucketCount(), 128);
    EXPECT_EQ(map.getThreshold(), 96);
    EXPECT_TRUE(iterationOrder(map).empty());
    map.put("again", nullptr);
    EXPECT_EQ(iterationOrder(map), std::vector<std::string>{"again"});
}

TEST(HashMapEntries, InitEmptiesAndResizesTheTable) {
    HashMap map;
    map.put("a", nullptr);
    // 200 is rounded up to 256, and the entry put in before is dropped rather than moved to the
    // new table.
    map.init(200);
    EXPECT_EQ(map.getCount(), 0);
    EXPECT_EQ(map.getBucketCount(), 256);
    EXPECT_FALSE(map.contains("a"));
}

TEST(HashMapIteration, EmptyAndSingle) {
    HashMap empty;
    HashMapIterator none = empty.iterator();
    EXPECT_FALSE(none.hasNext());
    none.next();  // past the end: nothing happens
    EXPECT_EQ(none.getKey(), nullptr);

    HashMap map;
    int v = 3;
    map.put("only", &v);
    HashMapIterator it = map.iterator();
    EXPECT_EQ(it.getKey(), nullptr) << "no current entry before the first step";
    ASSERT_TRUE(it.hasNext());
    it.next();
    EXPECT_STREQ(it.getKey(), "only");
    EXPECT_EQ(it.getData(), &v);
    EXPECT_FALSE(it.hasNext());
    it.next();
    EXPECT_FALSE(it.hasNext());
    // An iterator without a map behaves like one over an empty map, which allows it to be declared
    // first and assigned later.
    EXPECT_FALSE(HashMapIterator(nullptr).hasNext());
}

TEST(HashMapIteration, CopiedIteratorContinuesIndependently) {
    HashMap map;
    for (const char* k : {"Epoch", "Epoch_All", "Packet_References"}) map.put(k, k);
    HashMapIterator it = map.iterator();
    it.next();
    HashMapIterator other(nullptr);
    // The copy takes over the position, here at Epoch_All in bucket 12. Stepping the original on
    // to Epoch must not move it.
    other = it;
    it.next();
    EXPECT_STREQ(other.getKey(), "Epoch_All");
    EXPECT_STREQ(it.getKey(), "Epoch");
    other.next();
    other.next();
    EXPECT_STREQ(other.getKey(), "Packet_References");
    EXPECT_FALSE(other.hasNext());
}

TEST(HashMapOwnership, FreeKeyDataReleasesHeapCopies) {
    // Every key and every value that is not null is freed by the walk, each exactly once, and
    // nothing else is: the map's own entries go with the map.
    HashMap* map = new HashMap;
    std::vector<const void*> copies;
    for (const char* k : {"alpha", "beta", "gamma"}) {
        char* key = strdup(k);
        char* value = strdup("value");
        map->put(key, value);
        copies.push_back(key);
        copies.push_back(value);
    }
    char* lone = strdup("novalue");
    map->put(lone, nullptr);
    copies.push_back(lone);
    {
        // The scope holds just the walk, so frees made while filling or deleting the map stay out
        // of the count. Seven are due: three keys with their values make six, and the lone key is
        // the seventh.
        failalloc::CountScope count;
        map->foreach (hashMapFreeKeyData, nullptr);
    }
    EXPECT_EQ(failalloc::frees(), static_cast<int>(copies.size()));
    // The copies are compared as addresses only. Their memory is gone, and the map still holds
    // those key pointers, so no key may be looked up before the map is deleted.
    for (const void* copy : copies) EXPECT_TRUE(failalloc::wasFreed(copy));
    delete map;
    {
        failalloc::CountScope count;
        hashMapFreeKeyData(nullptr, nullptr, nullptr);  // both null: nothing to free
    }
    EXPECT_EQ(failalloc::frees(), 0);
}

TEST(HashMapOutOfMemory, PutWithoutMemoryChangesNothing) {
    HashMap map;
    map.put("kept", nullptr);
    {
        // The failure ends with the block, because the checks after it build vectors and strings
        // that need memory themselves.
        failalloc::FailScope fail(0);
        map.put("lost", nullptr);
    }
    EXPECT_EQ(map.getCount(), 1);
    EXPECT_FALSE(map.contains("lost"));
    EXPECT_EQ(iterationOrder(map), std::vector<std::string>{"kept"});
}

TEST(HashMapOutOfMemory, RemovedEntriesAreReusedUpToEight) {
    // Entries let go by remove() and clear() serve the next insertions without allocating;
    // eight of them are kept, the rest freed.
    std::vector<std::string> keys = numberedKeys(30);
    HashMap map;
    for (int i = 0; i < 10; i++) map.put(keys[i].c_str(), &keys[i]);
    // One entry from remove() and nine from clear() make ten let go, two more than are kept.
    map.remove(keys[0].c_str(), nullptr);
    map.clear();
    {
        failalloc::FailScope fail(0);
        // With no allocation allowed, key10 to key17 use up the eight kept entries, and key18 and
        // key19 find none left and are dropped.
        for (int i = 10; i < 20; i++) map.put(keys[i].c_str(), &keys[i]);
    }
    EXPECT_EQ(map.getCount(), 8);
    for (int i = 10; i < 18; i++) {
        EXPECT_EQ(map.get(keys[i].c_str()), &keys[i]) << keys[i];
    }
    EXPECT_FALSE(map.contains(keys[18].c_str()));
    EXPECT_FALSE(map.contains(keys[19].c_str()));
    // A reused entry carries nothing of its earlier key: every chain and value is the new one.
    for (int i = 0; i < 10; i++) EXPECT_FALSE(map.contains(keys[i].c_str())) << keys[i];
    EXPECT_EQ(iterationOrder(map).size(), 8u);
}

TEST(HashMapOutOfMemory, FailedResizeKeepsTheOldTable) {
    std::vector<std::string> keys = numberedKeys(26);
    HashMap map(32);
    for (int i = 0; i < 24; i++) map.put(keys[i].c_str(), nullptr);
    {
        failalloc::FailScope fail(1);  // the entry is allocated, the new bucket array is not
        map.put(keys[24].c_str(), nullptr);
    }
    // The entry is linked before growth is tried, so the 25th key is kept although the table is
    // now over its threshold of 24. Longer chains are the only cost.
    EXPECT_EQ(map.getCount(), 25);
    EXPECT_EQ(map.getBucketCount(), 32);
    for (int i = 0; i < 25; i++) EXPECT_TRUE(map.contains(keys[i].c_str())) << keys[i];
    map.put(keys[25].c_str(), nullptr);  // memory is back: the next insertion doubles
    EXPECT_EQ(map.getBucketCount(), 64);
    EXPECT_EQ(iterationOrder(map).size(), 26u);
}

TEST(HashMapOutOfMemory, MapWithoutBucketsStoresNothing) {
    HashMap* map;
    {
        failalloc::FailScope fail(0);
        // The map object is created but its bucket array is refused, which leaves a bucket count
        // of 0. Every operation has to allow for that, as there is no bucket to index.
        map = new HashMap(64);
    }
    EXPECT_EQ(map->getBucketCount(), 0);
    map->put("k", nullptr);
    EXPECT_EQ(map->getCount(), 0);
    EXPECT_FALSE(map->contains("k"));
    EXPECT_EQ(map->get("k"), nullptr);
    EXPECT_EQ(map->remove("k", nullptr), nullptr);
    EXPECT_TRUE(iterationOrder(*map).empty());
    EXPECT_TRUE(foreachOrder(*map).empty());
    map->clear();
    // With no buckets there is nothing to double, so the count stays 0 even though memory is
    // available again.
    map->resize();
    EXPECT_EQ(map->getBucketCount(), 0);
    delete map;
}

}  // namespace
