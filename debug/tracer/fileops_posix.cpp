// POSIX file names: absolute names made as text from the current directory, and the
// same-file test by device and inode through the status cache.
//
// This file, like fileops.cpp, uses no interpreter object, so that it can be built and
// tested without one; it writes no log lines (their kind is never written anyway).

#include "fileops.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The current directory is read into this many bytes: at most 32000 characters.
const size_t kCwdBufferSize = 32001;

// A heap copy of `s` with "c" appended: for a name ending in ".py", its compiled module.
char *CopyWithC(const char *s) {
    size_t len = strlen(s);
    char *copy = static_cast<char *>(malloc(len + 2));
    if (copy != nullptr) {
        memcpy(copy, s, len);
        copy[len] = 'c';
        copy[len + 1] = '\0';
    }
    return copy;
}

// Removes "." parts, empty parts and ".." parts together with the part before them, as
// text, in place. `name` begins with "/". A ".." with nothing left before it but the root
// stays at the root, as the file system itself reads "/..": so every way of naming a file
// under the root, however many ".." it climbs, gets the same one absolute name, and the
// answer always begins with "/".
void NormaliseInPlace(char *name) {
    char *out = name;  // the normalised name is [name, out); it never overtakes `in`
    const char *in = name + 1;
    for (;;) {
        const char *end = strchr(in, '/');
        size_t n = end != nullptr ? static_cast<size_t>(end - in) : strlen(in);
        if (n == 0 || (n == 1 && in[0] == '.')) {
            // nothing to keep
        } else if (n == 2 && in[0] == '.' && in[1] == '.') {
            while (out > name && *--out != '/') {
            }
        } else {
            *out++ = '/';
            memmove(out, in, n);
            out += n;
        }
        if (end == nullptr) {
            break;
        }
        in = end + 1;
    }
    if (out == name) {
        *out++ = '/';
    }
    *out = '\0';
}

// The current directory joined with `relative` and normalised, as a new heap text; null
// when the current directory cannot be read (removed, not searchable, longer than the
// buffer, or not an absolute name) or memory runs out. No guess is made then: the caller
// gets no name rather than a wrong one that would stay cached for good.
char *PosixAbsname(const char *relative) {
    char *cwd = static_cast<char *>(malloc(kCwdBufferSize));
    if (cwd == nullptr) {
        return nullptr;
    }
    if (getcwd(cwd, kCwdBufferSize) == nullptr || cwd[0] != '/') {
        free(cwd);
        return nullptr;
    }
    size_t dirLen = strlen(cwd);
    size_t relLen = strlen(relative);
    bool addSep = cwd[dirLen - 1] != '/';
    char *joined = static_cast<char *>(malloc(dirLen + (addSep ? 1 : 0) + relLen + 1));
    if (joined != nullptr) {
        char *p = joined;
        memcpy(p, cwd, dirLen);
        p += dirLen;
        if (addSep) {
            *p++ = '/';
        }
        memcpy(p, relative, relLen + 1);
        NormaliseInPlace(joined);
    }
    free(cwd);
    return joined;
}

}  // namespace

void prepare_platform_file_ops() {}

const struct stat *__tracer_stat(tFileOpsData *data, const char *filename) {
    if (data == nullptr) {
        return nullptr;
    }
    CUt_HashEntry *entry = CU_FindHashEntry(&data->stat_cache, filename);
    if (entry != nullptr) {
        return static_cast<const struct stat *>(CU_GetHashValue(entry));
    }
    if (is_not_found(data, filename)) {
        return nullptr;
    }
    struct stat *record = static_cast<struct stat *>(malloc(sizeof(struct stat)));
    if (record == nullptr) {
        return nullptr;
    }
    if (stat(filename, record) != 0) {
        free(record);
        mark_not_found(data, filename);
        return nullptr;
    }
    int isNew;
    entry = CU_CreateHashEntry(&data->stat_cache, filename, &isNew);
    if (entry == nullptr) {
        free(record);
        return nullptr;
    }
    CU_SetHashValue(entry, record);
    return record;
}

int samefile(tFileOpsData *data, const char *user_file, const char *mod_file) {
    // The commonest case, a breakpoint's file given as the module's own name (or its
    // source beside the compiled name), costs no system call.
    if (strncmp(mod_file, user_file, strlen(user_file)) == 0) {
        return 1;
    }
    char *userCopy = CopyWithC(user_file);
    char *modCopy = CopyWithC(mod_file);
    if (userCopy == nullptr || modCopy == nullptr) {
        free(userCopy);
        free(modCopy);
        return 0;
    }
    // The compiled modules first: where both exist they say the same as their sources
    // and are what an older interpreter actually loaded.
    const struct stat *userStat = __tracer_stat(data, userCopy);
    const struct stat *modStat = __tracer_stat(data, modCopy);
    if (userStat == nullptr || modStat == nullptr) {
        userStat = __tracer_stat(data, user_file);
        modStat = __tracer_stat(data, mod_file);
    }
    free(userCopy);
    free(modCopy);
    if (userStat == nullptr || modStat == nullptr) {
        return 0;
    }
    return userStat->st_dev == modStat->st_dev && userStat->st_ino == modStat->st_ino ? 1 : 0;
}

const char *get_absname(tFileOpsData *data, const char *relative) {
    if (data == nullptr) {
        return nullptr;
    }
    CUt_HashEntry *entry = CU_FindHashEntry(&data->absname_cache, relative);
    if (entry != nullptr) {
        return static_cast<const char *>(CU_GetHashValue(entry));
    }
    // An absolute name is taken as it stands: no part of it is looked at.
    char *answer = relative[0] == '/' ? CopyText(relative) : PosixAbsname(relative);
    if (answer == nullptr) {
        return nullptr;
    }
    int isNew;
    entry = CU_CreateHashEntry(&data->absname_cache, relative, &isNew);
    if (entry != nullptr) {
        CU_SetHashValue(entry, answer);
    }
    // Unfiled (no memory for the entry), the answer is still the caller's for good.
    return answer;
}
