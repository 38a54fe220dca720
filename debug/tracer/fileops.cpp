// The file-operations record and the parts of it that every platform shares: the
// not-found window and the reduction of compiled-module names to their sources.

#include "fileops.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int32_t RealSeconds() {
    return static_cast<int32_t>(time(nullptr));
}

tSecondsSource gSecondsSource = RealSeconds;

// A mark is kept in the entry's value itself, not on the heap.
inline CUt_ClientData MarkValue(int32_t seconds) {
    return reinterpret_cast<CUt_ClientData>(static_cast<intptr_t>(seconds));
}

inline int32_t MarkSeconds(const CUt_HashEntry *entry) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(CU_GetHashValue(entry)));
}

}  // namespace

int32_t get_seconds() {
    return gSecondsSource();
}

void set_seconds_source(tSecondsSource source) {
    gSecondsSource = source != nullptr ? source : RealSeconds;
}

tFileOpsData *create_file_ops_data() {
    prepare_platform_file_ops();
    tFileOpsData *data = static_cast<tFileOpsData *>(malloc(sizeof(tFileOpsData)));
    if (data == nullptr) {
        return nullptr;
    }
    CU_InitHashTable(&data->absname_cache, 0);
    CU_InitHashTable(&data->not_found_table, 0);
    CU_InitHashTable(&data->stat_cache, 0);
    return data;
}

void destroy_file_ops_data(tFileOpsData *data) {
    if (data == nullptr) {
        return;
    }
    // Both value kinds are single heap blocks.
    CU_DeallocHashTable(&data->absname_cache);
    CU_DeallocHashTable(&data->stat_cache);
    CU_DeleteHashTable(&data->not_found_table);
    free(data);
}

void mark_not_found(tFileOpsData *data, const char *name) {
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->not_found_table, name, &isNew);
    if (entry != nullptr) {
        CU_SetHashValue(entry, MarkValue(get_seconds()));
    }
}

int is_not_found(tFileOpsData *data, const char *name) {
    CUt_HashEntry *entry = CU_FindHashEntry(&data->not_found_table, name);
    if (entry == nullptr) {
        return 0;
    }
    // In 64 bits, so that marks at the two ends of the 32-bit range cannot wrap into the
    // window.
    int64_t distance = static_cast<int64_t>(get_seconds()) - MarkSeconds(entry);
    if (distance < 3 && distance > -3) {
        return 1;
    }
    CU_DeleteHashEntry(entry);
    return 0;
}

void prune_py_c_or_o(char *s) {
    size_t len = strlen(s);
    if (len < 4) {
        return;
    }
    char *tail = s + len - 4;
    if (tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') && (tail[2] == 'y' || tail[2] == 'Y') &&
        (tail[3] == 'c' || tail[3] == 'C' || tail[3] == 'o' || tail[3] == 'O')) {
        tail[3] = '\0';
    }
}

char *CopyText(const char *s) {
    size_t len = strlen(s);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy != nullptr)
        memcpy(copy, s, len + 1);
    return copy;
}
