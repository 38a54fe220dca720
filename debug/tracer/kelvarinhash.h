// The chained hash table every part of the core uses: keyed by NUL-terminated strings
// (keyType 0) or by keys of exactly keyType bytes taken as raw memory. Its hash functions,
// growth and iteration order are visible to the debug server (thread and breakpoint list
// orders), so they are fixed, not tuning choices.
#ifndef MORVANTILE_KELVARINHASH_H
#define MORVANTILE_KELVARINHASH_H

#include <cstddef>
#include <cstdint>

typedef void *CUt_ClientData;

// The table's allocator and deallocator (malloc and free unless set otherwise). The module
// frees through the tracer's deferred free, so that an entry or a value a step of the
// tracer still holds outlives its deletion until that step has ended.
extern void *(*gHashMalloc)(size_t size);
extern void (*gHashFree)(void *ptr);

struct CUt_HashTable;

struct CUt_HashEntry {
    CUt_HashEntry *nextPtr;   // next entry of the same bucket chain
    CUt_HashTable *tablePtr;  // the table the entry belongs to
    CUt_HashEntry **bucketPtr;  // the slot of `buckets` whose chain holds the entry
    CUt_ClientData clientData;  // the caller's value; null when created
    union {
        char bytes[4];
        char string[4];
    } key;  // start of the key; the entry is allocated with room for all of it
};

typedef CUt_HashEntry *(*CUt_FindProc)(CUt_HashTable *tablePtr, const void *key);
typedef CUt_HashEntry *(*CUt_CreateProc)(CUt_HashTable *tablePtr, const void *key, int *newPtr);

enum { CU_SMALL_HASH_TABLE = 4 };

struct CUt_HashTable {
    CUt_HashEntry **buckets;
    CUt_HashEntry *staticBuckets[CU_SMALL_HASH_TABLE];
    uint32_t numBuckets;
    uint32_t numEntries;
    uint32_t rebuildSize;
    int32_t downShift;
    int32_t mask;
    uint32_t keyType;  // 0: string keys; n >= 1: keys of exactly n bytes
    CUt_FindProc findProc;
    CUt_CreateProc createProc;
};

struct CUt_HashSearch {
    CUt_HashTable *tablePtr;
    uint32_t nextIndex;
    CUt_HashEntry *nextEntryPtr;
};

void CU_InitHashTable(CUt_HashTable *tablePtr, int keyType);
void CU_DeleteHashEntry(CUt_HashEntry *entryPtr);
void CU_DeallocHashEntry(CUt_HashEntry *entryPtr);
void CU_DeleteHashTable(CUt_HashTable *tablePtr);
void CU_DeallocHashTable(CUt_HashTable *tablePtr);
CUt_HashEntry *CU_FirstHashEntry(CUt_HashTable *tablePtr, CUt_HashSearch *searchPtr);
CUt_HashEntry *CU_NextHashEntry(CUt_HashSearch *searchPtr);
// A newly allocated statistics text (free it with free), or null.
char *CU_HashStats(CUt_HashTable *tablePtr);

// The string hash, exposed for tests of bucket placement.
uint32_t CU_HashString(const char *string);

// Lookups go through the table's stored procedures, so that a deleted table answers null.
inline CUt_HashEntry *CU_FindHashEntry(CUt_HashTable *tablePtr, const void *key) {
    return tablePtr->findProc(tablePtr, key);
}
inline CUt_HashEntry *CU_CreateHashEntry(CUt_HashTable *tablePtr, const void *key, int *newPtr) {
    return tablePtr->createProc(tablePtr, key, newPtr);
}

inline CUt_ClientData CU_GetHashValue(const CUt_HashEntry *entryPtr) { return entryPtr->clientData; }
inline void CU_SetHashValue(CUt_HashEntry *entryPtr, CUt_ClientData value) { entryPtr->clientData = value; }
inline const char *CU_GetHashKeyString(const CUt_HashEntry *entryPtr) { return entryPtr->key.string; }
inline const void *CU_GetHashKeyBytes(const CUt_HashEntry *entryPtr) { return entryPtr->key.bytes; }

#endif
