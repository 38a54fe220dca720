// Tests of the core's hash table: hash values and bucket placement (visible to the debug
// server as list orders), growth, iteration with deletion, dead tables, statistics text and
// behaviour when memory runs out.

#include "kelvarinhash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The table's allocator, replaceable so that allocations can be made to fail.
extern void *(*gHashMalloc)(size_t size);

namespace {

// Gives the index of the chain head that the entry records. This works both while `buckets` is the
// built-in array and after growth has allocated a new one, because `bucketPtr` always points into
// the current array.
ptrdiff_t BucketOf(const CUt_HashTable &table, const CUt_HashEntry *entryPtr) {
    return entryPtr->bucketPtr - table.buckets;
}

// Copies the stored key bytes into a local rather than casting the pointer, so no alignment of the
// stored bytes is assumed.
int32_t IntKey(const CUt_HashEntry *entryPtr) {
    int32_t key;
    memcpy(&key, CU_GetHashKeyBytes(entryPtr), sizeof key);
    return key;
}

// Passes the address of the local copy, from which the four-byte table reads its key. `isNew`
// starts at -1, so if the create call never writes it, the caller sees -1 instead of a stale
// value.
CUt_HashEntry *PutInt(CUt_HashTable *tablePtr, int32_t key, int *newPtr = nullptr) {
    int isNew = -1;
    CUt_HashEntry *entryPtr = CU_CreateHashEntry(tablePtr, &key, &isNew);
    if (newPtr != nullptr) {
        *newPtr = isNew;
    }
    return entryPtr;
}

CUt_HashEntry *FindInt(CUt_HashTable *tablePtr, int32_t key) {
    return CU_FindHashEntry(tablePtr, &key);
}

// Collects keys in the order First/Next visit them; an empty table yields an empty vector.
std::vector<int32_t> IntKeysInOrder(CUt_HashTable *tablePtr) {
    std::vector<int32_t> keys;
    CUt_HashSearch search;
    for (CUt_HashEntry *e = CU_FirstHashEntry(tablePtr, &search); e != nullptr;
         e = CU_NextHashEntry(&search)) {
        keys.push_back(IntKey(e));
    }
    return keys;
}

// Every entry sits in the chain its bucketPtr names, belongs to the table, and the chains
// hold exactly numEntries entries.
void ExpectConsistent(const CUt_HashTable &table) {
    // Counts every chained entry so the total can be checked against the table's own `numEntries`.
    uint32_t count = 0;
    for (uint32_t i = 0; i < table.numBuckets; i++) {
        for (CUt_HashEntry *e = table.buckets[i]; e != nullptr; e = e->nextPtr) {
            EXPECT_EQ(&table.buckets[i], e->bucketPtr);
            EXPECT_EQ(&table, e->tablePtr);
            count++;
        }
    }
    EXPECT_EQ(table.numEntries, count);
}

// Describes the state straight after initialisation: four built-in buckets, all empty, `mask` 3
// (numBuckets - 1), and `rebuildSize` 12, which is three entries per bucket.
void ExpectInitialShape(const CUt_HashTable &table) {
    EXPECT_EQ(table.staticBuckets, table.buckets);
    EXPECT_EQ(4u, table.numBuckets);
    EXPECT_EQ(0u, table.numEntries);
    EXPECT_EQ(12u, table.rebuildSize);
    EXPECT_EQ(28, table.downShift);
    EXPECT_EQ(3, table.mask);
    for (CUt_HashEntry *slot : table.staticBuckets) {
        EXPECT_EQ(nullptr, slot);
    }
}

// A table that is emptied on destruction, so that failing tests do not leak.
struct Table {
    // Key type 0 is used with string keys; in these tests any other value is the byte size of a
    // fixed-size key (3, 4 or 8).
    explicit Table(int keyType) { CU_InitHashTable(&t, keyType); }
    ~Table() { CU_DeleteHashTable(&t); }
    CUt_HashTable t;
};

// Each case traces the hash as `hash * 9 + c` with `c` taken as a signed char: "abc" gives (97 * 9
// + 98) * 9 + 99 = 971 * 9 + 99 = 8838. The empty string stays 0. Unsigned 32-bit arithmetic lets
// the long path wrap silently.
TEST(HashString, SignedCharactersAndWrap) {
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"abc", 8838},
        {"\xff", 0xFFFFFFFFu},  // -1, not 255
        {"a\x80", 745},         // 97 * 9 - 128
        {"/usr/lib/python3/dist-packages/module.py", 973618054u},  // wraps many times
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.hash, CU_HashString(c.text)) << '"' << c.text << '"';
    }
}

// "abc" lands in bucket 2 of 4. After the table grows to 16 buckets, the same entry must sit in
// bucket 6 and still be the entry that lookups return.
TEST(HashPlacement, StringKeyAbcBeforeAndAfterGrowth) {
    Table table(0);
    int isNew = -1;
    CUt_HashEntry *abc = CU_CreateHashEntry(&table.t, "abc", &isNew);
    ASSERT_NE(nullptr, abc);
    EXPECT_EQ(1, isNew);
    EXPECT_EQ(2, BucketOf(table.t, abc));
    EXPECT_STREQ("abc", CU_GetHashKeyString(abc));

    // Eleven more names make 12 entries, equal to `rebuildSize`, so the last create grows the
    // table to 16 buckets.
    for (int i = 0; i < 11; i++) {
        std::string name = "file" + std::to_string(i) + ".py";
        ASSERT_NE(nullptr, CU_CreateHashEntry(&table.t, name.c_str(), &isNew));
    }
    ASSERT_EQ(16u, table.t.numBuckets);
    // Growth relinks entries; it does not move them.
    EXPECT_EQ(abc, CU_FindHashEntry(&table.t, "abc"));
    EXPECT_EQ(6, BucketOf(table.t, abc));
    ExpectConsistent(table.t);
}

// The signed byte sum decides the bucket: 200 is the byte C8, which counts as -56.
TEST(HashPlacement, FourByteKeysBeforeAndAfterGrowth) {
    // Expected bucket index in the initial 4-bucket table and again after growth to 16.
    struct Case {
        int32_t key;
        int bucketOf4;
        int bucketOf16;
    } cases[] = {{1, 0, 0}, {2, 0, 0}, {5, 0, 2}, {7, 0, 3}, {200, 1, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Table table(4);
        CUt_HashEntry *entryPtr = PutInt(&table.t, c.key);
        ASSERT_NE(nullptr, entryPtr);
        EXPECT_EQ(c.bucketOf4, BucketOf(table.t, entryPtr));
        // Eleven fillers bring each fresh table to 12 entries, which forces the single growth step
        // checked below.
        for (int32_t filler = 1000; filler < 1011; filler++) {
            ASSERT_NE(nullptr, PutInt(&table.t, filler));
        }
        ASSERT_EQ(16u, table.t.numBuckets);
        EXPECT_EQ(entryPtr, FindInt(&table.t, c.key));
        EXPECT_EQ(c.bucketOf16, BucketOf(table.t, entryPtr));
    }
}

// Pointer-sized and odd-sized keys: every byte counts in the hash and in the comparison.
TEST(HashPlacement, OtherKeySizesCompareAllBytes) {
    Table wide(8);
    // `low` and `high` each have a single byte of value 1, whatever the byte order. They therefore
    // have the same byte sum and share a chain, yet must compare unequal. `c8` holds the byte C8
    // alone, so it lands in bucket 1, as four-byte key 200 does.
    uint64_t low = 1, high = uint64_t(1) << 56, c8 = 200;
    int isNew = -1;
    CUt_HashEntry *lowEntry = CU_CreateHashEntry(&wide.t, &low, &isNew);
    CUt_HashEntry *highEntry = CU_CreateHashEntry(&wide.t, &high, &isNew);
    CUt_HashEntry *c8Entry = CU_CreateHashEntry(&wide.t, &c8, &isNew);
    ASSERT_TRUE(lowEntry && highEntry && c8Entry);
    EXPECT_NE(lowEntry, highEntry);
    EXPECT_EQ(lowEntry->bucketPtr, highEntry->bucketPtr);  // same byte sum
    EXPECT_EQ(1, BucketOf(wide.t, c8Entry));
    EXPECT_EQ(lowEntry, CU_FindHashEntry(&wide.t, &low));
    EXPECT_EQ(highEntry, CU_FindHashEntry(&wide.t, &high));
    EXPECT_EQ(3u, wide.t.numEntries);

    Table odd(3);
    // `b` differs from `a` only in its last byte, and `c` has the same bytes in another order,
    // hence the same sum. Each lookup fails only if all three bytes are compared.
    const char a[3] = {1, 2, 3}, b[3] = {1, 2, 4}, c[3] = {3, 2, 1};
    CUt_HashEntry *aEntry = CU_CreateHashEntry(&odd.t, a, &isNew);
    ASSERT_NE(nullptr, aEntry);
    EXPECT_EQ(nullptr, CU_FindHashEntry(&odd.t, b));
    EXPECT_EQ(nullptr, CU_FindHashEntry(&odd.t, c));
    EXPECT_EQ(0, memcmp(a, CU_GetHashKeyBytes(aEntry), 3));
    EXPECT_EQ(aEntry, CU_FindHashEntry(&odd.t, a));
}

TEST(HashGrowth, GrowsFourfoldAtThreeEntriesPerBucket) {
    Table table(4);
    // Eleven entries stay below `rebuildSize` 12, so the built-in buckets are still in use.
    for (int32_t k = 0; k < 11; k++) {
        // Each value is k + 100, stored as a pointer, so the lookups at the end show that values
        // survive relinking.
        CU_SetHashValue(PutInt(&table.t, k), reinterpret_cast<void *>(intptr_t(k + 100)));
    }
    EXPECT_EQ(table.t.staticBuckets, table.t.buckets);
    EXPECT_EQ(4u, table.t.numBuckets);

    // The twelfth entry reaches `rebuildSize` and grows the table fourfold. `rebuildSize` becomes
    // 16 * 3 = 48, `mask` becomes 15 and `downShift` drops by 2.
    CU_SetHashValue(PutInt(&table.t, 11), reinterpret_cast<void *>(intptr_t(111)));
    EXPECT_NE(table.t.staticBuckets, table.t.buckets);
    EXPECT_EQ(16u, table.t.numBuckets);
    EXPECT_EQ(48u, table.t.rebuildSize);
    EXPECT_EQ(26, table.t.downShift);
    EXPECT_EQ(15, table.t.mask);

    // Keys 12 to 46 bring the count to 47, one short of the new threshold of 48.
    for (int32_t k = 12; k < 47; k++) {
        CU_SetHashValue(PutInt(&table.t, k), reinterpret_cast<void *>(intptr_t(k + 100)));
    }
    EXPECT_EQ(16u, table.t.numBuckets);
    // Entry 48 triggers the second growth: 64 buckets, `rebuildSize` 192, `mask` 63, `downShift`
    // 24.
    CU_SetHashValue(PutInt(&table.t, 47), reinterpret_cast<void *>(intptr_t(147)));
    EXPECT_EQ(64u, table.t.numBuckets);
    EXPECT_EQ(192u, table.t.rebuildSize);
    EXPECT_EQ(24, table.t.downShift);
    EXPECT_EQ(63, table.t.mask);

    for (int32_t k = 0; k < 48; k++) {
        CUt_HashEntry *e = FindInt(&table.t, k);
        ASSERT_NE(nullptr, e) << k;
        EXPECT_EQ(intptr_t(k + 100), reinterpret_cast<intptr_t>(CU_GetHashValue(e)));
    }
    EXPECT_EQ(nullptr, FindInt(&table.t, 48));
    ExpectConsistent(table.t);
}

// Buckets in ascending order, each chain newest first; growth moves each old chain from its
// head, so entries that meet again come out reversed.
TEST(HashIteration, OrderBeforeAndAfterGrowth) {
    Table table(4);
    EXPECT_EQ(std::vector<int32_t>{}, IntKeysInOrder(&table.t));

    // Eleven keys keep the table at 4 buckets. Keys 1, 2, 5 and 7 share bucket 0, and the first
    // bucket is listed first, newest entry first.
    for (int32_t k : {1, 2, 5, 7, 10, 11, 12, 13, 14, 15, 16}) {
        PutInt(&table.t, k);
    }
    EXPECT_EQ((std::vector<int32_t>{7, 5, 2, 1, 16, 15, 14, 13, 12, 11, 10}),
              IntKeysInOrder(&table.t));

    // Key 17 is the twelfth entry and triggers growth. Relinking from each old chain's head
    // reverses entries that land together, so this set comes out ascending.
    PutInt(&table.t, 17);
    ASSERT_EQ(16u, table.t.numBuckets);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 5, 7, 10, 11, 12, 13, 14, 15, 16, 17}),
              IntKeysInOrder(&table.t));
}

TEST(HashCreate, ExistingKeyKeepsEntryAndValue) {
    Table ints(4);
    int isNew = -1;
    CUt_HashEntry *first = PutInt(&ints.t, 42, &isNew);
    EXPECT_EQ(1, isNew);
    // A new entry's value starts as null.
    EXPECT_EQ(nullptr, CU_GetHashValue(first));
    int value = 0;
    CU_SetHashValue(first, &value);
    // A second create on the same key returns the same entry with `isNew` 0, and the count stays
    // at 1.
    EXPECT_EQ(first, PutInt(&ints.t, 42, &isNew));
    EXPECT_EQ(0, isNew);
    EXPECT_EQ(&value, CU_GetHashValue(first));
    EXPECT_EQ(1u, ints.t.numEntries);

    Table strings(0);
    CUt_HashEntry *s = CU_CreateHashEntry(&strings.t, "mod.py", &isNew);
    CU_SetHashValue(s, &value);
    std::string sameText = "mod.py";  // another pointer, same characters
    // String keys match by their characters, not by pointer, so the copy in `sameText` finds the
    // entry made from the literal.
    EXPECT_EQ(s, CU_CreateHashEntry(&strings.t, sameText.c_str(), &isNew));
    EXPECT_EQ(0, isNew);
    EXPECT_EQ(&value, CU_GetHashValue(s));
    EXPECT_EQ(1u, strings.t.numEntries);
}

TEST(HashCreate, StringKeysAreExact) {
    Table table(0);
    // The names differ by case, by length and by prefix, and one is empty; all five must become
    // separate entries.
    const char *names[] = {"abc", "Abc", "ab", "abcd", ""};
    std::set<CUt_HashEntry *> entries;
    int isNew = -1;
    for (const char *name : names) {
        CUt_HashEntry *e = CU_CreateHashEntry(&table.t, name, &isNew);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(1, isNew) << '"' << name << '"';
        entries.insert(e);
    }
    EXPECT_EQ(5u, entries.size());
    EXPECT_EQ(5u, table.t.numEntries);
    for (const char *name : names) {
        CUt_HashEntry *e = CU_FindHashEntry(&table.t, name);
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ(name, CU_GetHashKeyString(e));
    }
    EXPECT_EQ(nullptr, CU_FindHashEntry(&table.t, "ABC"));
    EXPECT_EQ(nullptr, CU_FindHashEntry(&table.t, "a"));

    // A key longer than the entry's declared key field is stored whole.
    std::string longName(300, 'x');
    // The key is 307 characters, stored and found in full.
    longName += "/end.py";
    CUt_HashEntry *e = CU_CreateHashEntry(&table.t, longName.c_str(), &isNew);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(longName, CU_GetHashKeyString(e));
    EXPECT_EQ(e, CU_FindHashEntry(&table.t, longName.c_str()));
}

// Keys 1, 2, 5 and 7 share bucket 0, chained 7, 5, 2, 1.
TEST(HashDelete, HeadMiddleAndTailOfAChain) {
    Table table(4);
    // Key 200 sits alone in bucket 1, so it stays last in iteration order while bucket 0's chain
    // is edited.
    for (int32_t k : {1, 2, 5, 7, 200}) {
        PutInt(&table.t, k);
    }
    CU_DeleteHashEntry(FindInt(&table.t, 5));  // middle
    EXPECT_EQ((std::vector<int32_t>{7, 2, 1, 200}), IntKeysInOrder(&table.t));
    CU_DeleteHashEntry(FindInt(&table.t, 7));  // head
    EXPECT_EQ((std::vector<int32_t>{2, 1, 200}), IntKeysInOrder(&table.t));
    CU_DeleteHashEntry(FindInt(&table.t, 1));  // tail
    EXPECT_EQ((std::vector<int32_t>{2, 200}), IntKeysInOrder(&table.t));
    EXPECT_EQ(nullptr, FindInt(&table.t, 5));
    EXPECT_EQ(2u, table.t.numEntries);
    ExpectConsistent(table.t);
}

TEST(HashDelete, DeletingEachEntryWhileIteratingEmptiesTheTable) {
    // With 3 keys the table stays in the built-in buckets, and 11 keys still fit 4 buckets. With
    // 100 keys it grows twice, at 12 and at 48 entries, ending with 64 buckets.
    for (int32_t count : {3, 11, 100}) {
        SCOPED_TRACE(count);
        Table table(4);
        for (int32_t k = 0; k < count; k++) {
            PutInt(&table.t, k * 7919);
        }
        std::multiset<int32_t> seen;
        CUt_HashSearch search;
        for (CUt_HashEntry *e = CU_FirstHashEntry(&table.t, &search); e != nullptr;
             e = CU_NextHashEntry(&search)) {
            // The key is read before the entry is deleted; the search must already hold whatever
            // it needs to move past the deleted entry.
            seen.insert(IntKey(e));
            CU_DeleteHashEntry(e);
        }
        // Each key seen exactly once means deletion neither skipped nor repeated an entry.
        EXPECT_EQ(size_t(count), seen.size());
        for (int32_t k = 0; k < count; k++) {
            EXPECT_EQ(1u, seen.count(k * 7919)) << k;
        }
        EXPECT_EQ(0u, table.t.numEntries);
        ExpectConsistent(table.t);
    }
}

TEST(HashDeleteTable, DeadTableAnswersNullUntilInitialised) {
    for (int32_t count : {2, 20}) {  // with the built-in buckets and with an allocated array
        SCOPED_TRACE(count);
        CUt_HashTable table;
        CU_InitHashTable(&table, 4);
        for (int32_t k = 0; k < count; k++) {
            PutInt(&table, k);
        }
        // After deletion, find and create answer null, and create leaves `isNew` untouched at 42.
        CU_DeleteHashTable(&table);

        EXPECT_EQ(nullptr, FindInt(&table, 1));
        int isNew = 42;
        int32_t key = 1;
        EXPECT_EQ(nullptr, CU_CreateHashEntry(&table, &key, &isNew));
        EXPECT_EQ(42, isNew);

        // Initialising again, even with another key type, must restore the exact initial shape and
        // a working table.
        CU_InitHashTable(&table, 0);
        ExpectInitialShape(table);
        EXPECT_EQ(nullptr, CU_FindHashEntry(&table, "x"));
        ASSERT_NE(nullptr, CU_CreateHashEntry(&table, "x", &isNew));
        EXPECT_EQ(1, isNew);
        EXPECT_NE(nullptr, CU_FindHashEntry(&table, "x"));
        CU_DeleteHashTable(&table);
    }
}

// The dealloc forms free the values too (a leak here shows under valgrind or a sanitizer).
TEST(HashDeleteTable, DeallocFreesValuesButNotNull) {
    CUt_HashTable table;
    CU_InitHashTable(&table, 0);
    int isNew;
    for (const char *name : {"a", "b", "c", "d"}) {
        CUt_HashEntry *e = CU_CreateHashEntry(&table, name, &isNew);
        // Each value is a heap copy of its name, for the dealloc calls to free.
        CU_SetHashValue(e, strcpy(static_cast<char *>(malloc(8)), name));
    }
    // This entry keeps a null value, which the dealloc forms must leave alone.
    CU_CreateHashEntry(&table, "no value", &isNew);
    CU_DeallocHashEntry(CU_FindHashEntry(&table, "b"));
    CU_DeallocHashEntry(CU_FindHashEntry(&table, "no value"));
    // Five entries minus the two dealloc'd ones leave a, c and d.
    EXPECT_EQ(3u, table.numEntries);
    EXPECT_EQ(nullptr, CU_FindHashEntry(&table, "b"));
    // Another null-valued entry is added so that `CU_DeallocHashTable` also meets a null value.
    CU_CreateHashEntry(&table, "no value again", &isNew);
    CU_DeallocHashTable(&table);
    EXPECT_EQ(nullptr, CU_FindHashEntry(&table, "a"));
}

std::string Stats(CUt_HashTable *tablePtr) {
    // The statistics text is heap-allocated and freed here. A null answer becomes "<null>", so a
    // failed comparison shows the null answer instead of crashing on it.
    char *text = CU_HashStats(tablePtr);
    if (text == nullptr) {
        return "<null>";
    }
    std::string result = text;
    free(text);
    return result;
}

TEST(HashStats, ReportText) {
    Table table(4);
    EXPECT_EQ(
        "0 entries in table, 4 buckets\n"
        "number of buckets with 0 entries: 4\n"
        "number of buckets with 1 entries: 0\n"
        "number of buckets with 2 entries: 0\n"
        "number of buckets with 3 entries: 0\n"
        "number of buckets with 4 entries: 0\n"
        "number of buckets with 5 entries: 0\n"
        "number of buckets with 6 entries: 0\n"
        "number of buckets with 7 entries: 0\n"
        "number of buckets with 8 entries: 0\n"
        "number of buckets with 9 entries: 0\n"
        "number of buckets with 10 or more entries: 0\n"
        "average search distance for entry: nan",
        Stats(&table.t));

    // Three entries in one chain give an average search distance of (1 + 2 + 3) / 3 = 2.0; an
    // empty table divides 0 by 0 and prints nan.
    for (int32_t k : {1, 2, 5}) {  // all in bucket 0
        PutInt(&table.t, k);
    }
    EXPECT_EQ(
        "3 entries in table, 4 buckets\n"
        "number of buckets with 0 entries: 3\n"
        "number of buckets with 1 entries: 0\n"
        "number of buckets with 2 entries: 0\n"
        "number of buckets with 3 entries: 1\n"
        "number of buckets with 4 entries: 0\n"
        "number of buckets with 5 entries: 0\n"
        "number of buckets with 6 entries: 0\n"
        "number of buckets with 7 entries: 0\n"
        "number of buckets with 8 entries: 0\n"
        "number of buckets with 9 entries: 0\n"
        "number of buckets with 10 or more entries: 0\n"
        "average search distance for entry: 2.0",
        Stats(&table.t));

    // Bucket 0 grows to the boundary between counted and "or more" chains; 200 sits in bucket 1.
    for (int32_t k : {3, 4, 6, 8, 9, 37, 200}) {
        // Bucket 0 now holds 9 entries (1, 2, 5, 3, 4, 6, 8, 9, 37) and bucket 1 holds 200,
        // leaving 2 buckets empty. Ten entries stay below `rebuildSize` 12, so no growth happens.
        PutInt(&table.t, k);
    }
    std::string text = Stats(&table.t);
    EXPECT_NE(std::string::npos, text.find("10 entries in table, 4 buckets\n")) << text;
    EXPECT_NE(std::string::npos, text.find("with 0 entries: 2\n")) << text;
    EXPECT_NE(std::string::npos, text.find("with 1 entries: 1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("with 9 entries: 1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("with 10 or more entries: 0\n")) << text;

    // Key 38 takes bucket 0 to 10 entries, moving it from the "9" count to "10 or more".
    PutInt(&table.t, 38);  // bucket 0 again
    text = Stats(&table.t);
    EXPECT_NE(std::string::npos, text.find("with 9 entries: 0\n")) << text;
    EXPECT_NE(std::string::npos, text.find("with 10 or more entries: 1\n")) << text;
    // 11 * (10/11) / 2 + 2 * (1/11) / 2
    EXPECT_NE(std::string::npos, text.find("average search distance for entry: 5.1")) << text;
}

// Allocations fail from the given call on (counting from 1), until the fixture ends.
class HashOutOfMemory : public ::testing::Test {
protected:
    // Sets `callsLeft` to n - 1: with n = 2, the first allocation succeeds and every later one
    // fails.
    void FailFromCall(int n) {
        callsLeft = n - 1;
        gHashMalloc = CountingMalloc;
    }
    // Restores the real allocator even when a test ends on a failed assertion, so later tests
    // allocate normally.
    void TearDown() override { gHashMalloc = malloc; }

    // Static, because `gHashMalloc` holds a plain function pointer with no object to carry a
    // counter.
    static int callsLeft;
    static void *CountingMalloc(size_t size) {
        // Once the count reaches zero, every following call fails, not just the next one.
        if (callsLeft <= 0) {
            return nullptr;
        }
        callsLeft--;
        return malloc(size);
    }
};
int HashOutOfMemory::callsLeft = 0;

TEST_F(HashOutOfMemory, EntryAllocationFailureLeavesTableUnchanged) {
    Table ints(4);
    Table strings(0);
    PutInt(&ints.t, 1);
    int isNew;
    CU_CreateHashEntry(&strings.t, "kept", &isNew);

    // From here every allocation fails.
    FailFromCall(1);
    isNew = -1;
    EXPECT_EQ(nullptr, PutInt(&ints.t, 2, &isNew));
    // A failed create still reports `isNew` as 1 while returning null.
    EXPECT_EQ(1, isNew);
    isNew = -1;
    EXPECT_EQ(nullptr, CU_CreateHashEntry(&strings.t, "lost", &isNew));
    EXPECT_EQ(1, isNew);
    // An existing key needs no allocation.
    EXPECT_NE(nullptr, PutInt(&ints.t, 1, &isNew));
    EXPECT_EQ(0, isNew);

    EXPECT_EQ(1u, ints.t.numEntries);
    EXPECT_EQ(nullptr, FindInt(&ints.t, 2));
    EXPECT_EQ(nullptr, CU_FindHashEntry(&strings.t, "lost"));
    EXPECT_EQ((std::vector<int32_t>{1}), IntKeysInOrder(&ints.t));
    ExpectConsistent(strings.t);

    // The statistics text needs an allocation too, so it answers null.
    EXPECT_EQ(nullptr, CU_HashStats(&ints.t));
}

TEST_F(HashOutOfMemory, GrowthFailureKeepsTableWorkingAndRetries) {
    Table table(4);
    for (int32_t k = 0; k < 11; k++) {
        PutInt(&table.t, k);
    }
    // The entry allocation succeeds; the second allocation, for the 16-bucket array, fails.
    FailFromCall(2);  // the 12th entry is allocated, its bucket array is not
    int isNew = -1;
    CUt_HashEntry *twelfth = PutInt(&table.t, 11, &isNew);
    ASSERT_NE(nullptr, twelfth);
    EXPECT_EQ(1, isNew);
    // A failed growth leaves every shape field as it was. `rebuildSize` stays at 12, so the next
    // insertion tries to grow again.
    EXPECT_EQ(table.t.staticBuckets, table.t.buckets);
    EXPECT_EQ(4u, table.t.numBuckets);
    EXPECT_EQ(12u, table.t.numEntries);
    EXPECT_EQ(12u, table.t.rebuildSize);
    EXPECT_EQ(28, table.t.downShift);
    EXPECT_EQ(3, table.t.mask);
    for (int32_t k = 0; k < 12; k++) {
        EXPECT_NE(nullptr, FindInt(&table.t, k)) << k;
    }
    ExpectConsistent(table.t);

    // With the real allocator back, the thirteenth entry retries growth and succeeds.
    gHashMalloc = malloc;
    ASSERT_NE(nullptr, PutInt(&table.t, 12));
    EXPECT_EQ(16u, table.t.numBuckets);
    EXPECT_EQ(48u, table.t.rebuildSize);
    EXPECT_EQ(26, table.t.downShift);
    EXPECT_EQ(15, table.t.mask);
    for (int32_t k = 0; k < 13; k++) {
        EXPECT_NE(nullptr, FindInt(&table.t, k)) << k;
    }
    ExpectConsistent(table.t);
}

}  // namespace
