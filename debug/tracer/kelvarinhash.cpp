// Chained hash table of the tracer core. A lookup runs once per trace event, so the find
// procedures do one pass over the key and one chain walk, nothing more.

#include "kelvarinhash.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every allocation the table makes goes through this pointer, so that tests can make the
// entry and bucket allocations fail. Everything it returns is released through gHashFree.
void *(*gHashMalloc)(size_t size) = malloc;
void (*gHashFree)(void *ptr) = free;

namespace {

// Multiplier of the fixed-size-key hash; the index is taken from the high bits of the product.
const uint32_t kRandomIndexMultiplier = 1103515245u;

// Size of an entry holding a key of keyLength bytes: the key lives at the end of the record,
// of which the declared key field is only the first four bytes.
inline size_t EntrySize(size_t keyLength) {
    return sizeof(CUt_HashEntry) - sizeof(CUt_HashEntry::key) + keyLength;
}

// The index of a fixed-size key: signed byte sum, scrambled, high bits. Unsigned arithmetic
// gives the 32-bit wrap; the shift must be arithmetic on the signed product.
inline uint32_t ArrayIndex(const CUt_HashTable *tablePtr, const void *key) {
    const signed char *bytes = static_cast<const signed char *>(key);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < tablePtr->keyType; i++) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
    }
    int32_t product = static_cast<int32_t>(sum * kRandomIndexMultiplier);
    return static_cast<uint32_t>((product >> tablePtr->downShift) & tablePtr->mask);
}

inline bool ArrayKeysEqual(const void *a, const void *b, uint32_t keyType) {
    // The keys of the core are integers and pointers: compare those as one word.
    if (keyType == 4) {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        return x == y;
    }
    if (keyType == 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y;
    }
    return memcmp(a, b, keyType) == 0;
}

// The string hash, also giving the string's length, which an insertion needs anyway.
inline uint32_t HashStringLength(const char *string, size_t *lengthPtr) {
    const signed char *p = reinterpret_cast<const signed char *>(string);
    uint32_t h = 0;
    for (; *p != 0; p++) {
        h = h * 9 + static_cast<uint32_t>(static_cast<int32_t>(*p));
    }
    *lengthPtr = static_cast<size_t>(p - reinterpret_cast<const signed char *>(string));
    return h;
}

void CU_RebuildTable(CUt_HashTable *tablePtr);

CUt_HashEntry *CU_StringFind(CUt_HashTable *tablePtr, const void *key) {
    const char *string = static_cast<const char *>(key);
    size_t length;
    uint32_t index = HashStringLength(string, &length) & static_cast<uint32_t>(tablePtr->mask);
    for (CUt_HashEntry *entryPtr = tablePtr->buckets[index]; entryPtr != nullptr;
         entryPtr = entryPtr->nextPtr) {
        const char *stored = entryPtr->key.string;
        if (stored[0] == string[0] && strcmp(stored, string) == 0) {
            return entryPtr;
        }
    }
    return nullptr;
}

CUt_HashEntry *CU_StringCreate(CUt_HashTable *tablePtr, const void *key, int *newPtr) {
    const char *string = static_cast<const char *>(key);
    size_t length;
    uint32_t index = HashStringLength(string, &length) & static_cast<uint32_t>(tablePtr->mask);
    CUt_HashEntry **slot = &tablePtr->buckets[index];
    for (CUt_HashEntry *entryPtr = *slot; entryPtr != nullptr; entryPtr = entryPtr->nextPtr) {
        const char *stored = entryPtr->key.string;
        if (stored[0] == string[0] && strcmp(stored, string) == 0) {
            *newPtr = 0;
            return entryPtr;
        }
    }

    *newPtr = 1;
    CUt_HashEntry *entryPtr = static_cast<CUt_HashEntry *>(gHashMalloc(EntrySize(length + 1)));
    if (entryPtr == nullptr) {
        return nullptr;
    }
    entryPtr->tablePtr = tablePtr;
    entryPtr->bucketPtr = slot;
    entryPtr->nextPtr = *slot;
    entryPtr->clientData = nullptr;
    memcpy(entryPtr->key.string, string, length + 1);
    *slot = entryPtr;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
        CU_RebuildTable(tablePtr);
    }
    return entryPtr;
}

CUt_HashEntry *CU_ArrayFind(CUt_HashTable *tablePtr, const void *key) {
    uint32_t keyType = tablePtr->keyType;
    for (CUt_HashEntry *entryPtr = tablePtr->buckets[ArrayIndex(tablePtr, key)];
         entryPtr != nullptr; entryPtr = entryPtr->nextPtr) {
        if (ArrayKeysEqual(entryPtr->key.bytes, key, keyType)) {
            return entryPtr;
        }
    }
    return nullptr;
}

CUt_HashEntry *CU_ArrayCreate(CUt_HashTable *tablePtr, const void *key, int *newPtr) {
    uint32_t keyType = tablePtr->keyType;
    CUt_HashEntry **slot = &tablePtr->buckets[ArrayIndex(tablePtr, key)];
    for (CUt_HashEntry *entryPtr = *slot; entryPtr != nullptr; entryPtr = entryPtr->nextPtr) {
        if (ArrayKeysEqual(entryPtr->key.bytes, key, keyType)) {
            *newPtr = 0;
            return entryPtr;
        }
    }

    *newPtr = 1;
    CUt_HashEntry *entryPtr = static_cast<CUt_HashEntry *>(gHashMalloc(EntrySize(keyType)));
    if (entryPtr == nullptr) {
        return nullptr;
    }
    entryPtr->tablePtr = tablePtr;
    entryPtr->bucketPtr = slot;
    entryPtr->nextPtr = *slot;
    entryPtr->clientData = nullptr;
    memcpy(entryPtr->key.bytes, key, keyType);
    *slot = entryPtr;
    tablePtr->numEntries++;
    if (tablePtr->numEntries >= tablePtr->rebuildSize) {
        CU_RebuildTable(tablePtr);
    }
    return entryPtr;
}

// The procedures of a deleted table: it holds nothing and takes nothing until initialised again.
CUt_HashEntry *CU_BogusFind(CUt_HashTable *, const void *) {
    return nullptr;
}

CUt_HashEntry *CU_BogusCreate(CUt_HashTable *, const void *, int *) {
    return nullptr;
}

// Grows the table four times. If the new bucket array cannot be had, the table stays as it is
// (chains just get longer) and the next insertion tries again.
void CU_RebuildTable(CUt_HashTable *tablePtr) {
    // The fixed-size-key index is taken from the bits below bit 30 of the product; once
    // downShift reaches 0 there are no more bits to spread entries over.
    if (tablePtr->downShift < 2) {
        return;
    }
    uint32_t oldSize = tablePtr->numBuckets;
    CUt_HashEntry **oldBuckets = tablePtr->buckets;
    size_t newSize = static_cast<size_t>(oldSize) * 4;
    CUt_HashEntry **newBuckets =
        static_cast<CUt_HashEntry **>(gHashMalloc(newSize * sizeof(CUt_HashEntry *)));
    if (newBuckets == nullptr) {
        return;
    }
    for (size_t i = 0; i < newSize; i++) {
        newBuckets[i] = nullptr;
    }

    tablePtr->buckets = newBuckets;
    tablePtr->numBuckets = static_cast<uint32_t>(newSize);
    tablePtr->rebuildSize *= 4;
    tablePtr->downShift -= 2;
    tablePtr->mask = tablePtr->mask * 4 + 3;

    bool stringKeys = tablePtr->keyType == 0;
    for (uint32_t i = 0; i < oldSize; i++) {
        CUt_HashEntry *entryPtr = oldBuckets[i];
        while (entryPtr != nullptr) {
            CUt_HashEntry *next = entryPtr->nextPtr;
            uint32_t index;
            if (stringKeys) {
                size_t length;
                index = HashStringLength(entryPtr->key.string, &length) &
                        static_cast<uint32_t>(tablePtr->mask);
            } else {
                index = ArrayIndex(tablePtr, entryPtr->key.bytes);
            }
            CUt_HashEntry **slot = &newBuckets[index];
            entryPtr->bucketPtr = slot;
            entryPtr->nextPtr = *slot;
            *slot = entryPtr;
            entryPtr = next;
        }
    }

    if (oldBuckets != tablePtr->staticBuckets) {
        gHashFree(oldBuckets);
    }
}

void FreeEntries(CUt_HashTable *tablePtr, bool freeValues) {
    for (uint32_t i = 0; i < tablePtr->numBuckets; i++) {
        CUt_HashEntry *entryPtr = tablePtr->buckets[i];
        while (entryPtr != nullptr) {
            CUt_HashEntry *next = entryPtr->nextPtr;
            if (freeValues && entryPtr->clientData != nullptr) {
                gHashFree(entryPtr->clientData);
            }
            gHashFree(entryPtr);
            entryPtr = next;
        }
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
        gHashFree(tablePtr->buckets);
    }
    tablePtr->findProc = CU_BogusFind;
    tablePtr->createProc = CU_BogusCreate;
}

}  // namespace

uint32_t CU_HashString(const char *string) {
    size_t length;
    return HashStringLength(string, &length);
}

void CU_InitHashTable(CUt_HashTable *tablePtr, int keyType) {
    tablePtr->buckets = tablePtr->staticBuckets;
    for (int i = 0; i < CU_SMALL_HASH_TABLE; i++) {
        tablePtr->staticBuckets[i] = nullptr;
    }
    tablePtr->numBuckets = CU_SMALL_HASH_TABLE;
    tablePtr->numEntries = 0;
    tablePtr->rebuildSize = CU_SMALL_HASH_TABLE * 3;
    tablePtr->downShift = 28;
    tablePtr->mask = 3;
    tablePtr->keyType = static_cast<uint32_t>(keyType);
    if (keyType == 0) {
        tablePtr->findProc = CU_StringFind;
        tablePtr->createProc = CU_StringCreate;
    } else {
        tablePtr->findProc = CU_ArrayFind;
        tablePtr->createProc = CU_ArrayCreate;
    }
}

// The entry must be in its table.
void CU_DeleteHashEntry(CUt_HashEntry *entryPtr) {
    CUt_HashEntry **slot = entryPtr->bucketPtr;
    if (*slot == entryPtr) {
        *slot = entryPtr->nextPtr;
    } else {
        CUt_HashEntry *prev = *slot;
        while (prev->nextPtr != entryPtr) {
            prev = prev->nextPtr;
        }
        prev->nextPtr = entryPtr->nextPtr;
    }
    entryPtr->tablePtr->numEntries--;
    gHashFree(entryPtr);
}

void CU_DeallocHashEntry(CUt_HashEntry *entryPtr) {
    CUt_ClientData value = entryPtr->clientData;
    CU_DeleteHashEntry(entryPtr);
    if (value != nullptr) {
        gHashFree(value);
    }
}

void CU_DeleteHashTable(CUt_HashTable *tablePtr) {
    FreeEntries(tablePtr, false);
}

void CU_DeallocHashTable(CUt_HashTable *tablePtr) {
    FreeEntries(tablePtr, true);
}

CUt_HashEntry *CU_FirstHashEntry(CUt_HashTable *tablePtr, CUt_HashSearch *searchPtr) {
    searchPtr->tablePtr = tablePtr;
    searchPtr->nextIndex = 0;
    searchPtr->nextEntryPtr = nullptr;
    return CU_NextHashEntry(searchPtr);
}

// The cursor holds the successor of the entry it hands out, so the caller may delete that
// entry before asking for the next one.
CUt_HashEntry *CU_NextHashEntry(CUt_HashSearch *searchPtr) {
    CUt_HashTable *tablePtr = searchPtr->tablePtr;
    while (searchPtr->nextEntryPtr == nullptr) {
        if (searchPtr->nextIndex >= tablePtr->numBuckets) {
            return nullptr;
        }
        searchPtr->nextEntryPtr = tablePtr->buckets[searchPtr->nextIndex];
        searchPtr->nextIndex++;
    }
    CUt_HashEntry *entryPtr = searchPtr->nextEntryPtr;
    searchPtr->nextEntryPtr = entryPtr->nextPtr;
    return entryPtr;
}

char *CU_HashStats(CUt_HashTable *tablePtr) {
    enum { kNumCounters = 10, kBufferSize = 900 };
    unsigned counts[kNumCounters] = {0};
    unsigned overflow = 0;
    double average = 0.0;
    for (uint32_t i = 0; i < tablePtr->numBuckets; i++) {
        unsigned j = 0;
        for (CUt_HashEntry *entryPtr = tablePtr->buckets[i]; entryPtr != nullptr;
             entryPtr = entryPtr->nextPtr) {
            j++;
        }
        if (j < kNumCounters) {
            counts[j]++;
        } else {
            overflow++;
        }
        // With no entries this is 0/0: the average of an empty table is not a number.
        average += (j + 1.0) * (static_cast<double>(j) / tablePtr->numEntries) / 2.0;
    }

    char *result = static_cast<char *>(gHashMalloc(kBufferSize));
    if (result == nullptr) {
        return nullptr;
    }
    // The lines are short and bounded (the average is at most half the entry count), but the
    // writes are bounded by the buffer all the same.
    size_t used = 0;
    auto append = [&](int written) {
        if (written > 0) {
            used += static_cast<size_t>(written);
            if (used >= kBufferSize) {
                used = kBufferSize - 1;
            }
        }
    };
    append(snprintf(result + used, kBufferSize - used, "%u entries in table, %u buckets\n",
                    tablePtr->numEntries, tablePtr->numBuckets));
    for (int i = 0; i < kNumCounters; i++) {
        append(snprintf(result + used, kBufferSize - used,
                        "number of buckets with %d entries: %u\n", i, counts[i]));
    }
    append(snprintf(result + used, kBufferSize - used,
                    "number of buckets with %d or more entries: %u\n", kNumCounters, overflow));
    // The C libraries spell a not-a-number differently ("nan", "-nan", "-nan(ind)"); the text
    // is the same on every platform.
    if (std::isnan(average)) {
        snprintf(result + used, kBufferSize - used, "average search distance for entry: nan");
    } else {
        snprintf(result + used, kBufferSize - used, "average search distance for entry: %.1f",
                 average);
    }
    return result;
}
