// File-name caches: absolute names, file status answers and names recently not found.
// Matching breakpoints and exception locations to running code asks the file system the
// same two questions over and over; the answers rarely change while a program is
// debugged, so they are kept here for the life of the record.
//
// Nothing here touches the interpreter: no Python object, no error state. Every caller
// holds the interpreter lock, which is the only lock the caches have.
#ifndef MORVANTILE_FILEOPS_H
#define MORVANTILE_FILEOPS_H

#include "kelvarinhash.h"

#include <cstdint>

#ifndef _WIN32
#include <sys/stat.h>
#endif

struct tFileOpsData {
    // Every table has string keys, compared exactly (case included).
    CUt_HashTable absname_cache;    // name as given -> its absolute name (heap text, owned)
    CUt_HashTable not_found_table;  // name -> second of its last failed lookup (in clientData)
    // name -> first successful status answer: a heap `struct stat` on POSIX, the short
    // canonical form as a heap text on Windows (owned)
    CUt_HashTable stat_cache;
};

// A new record with empty caches, or null when memory runs out.
tFileOpsData *create_file_ops_data();
// Frees every cached value, the tables and the record.
void destroy_file_ops_data(tFileOpsData *data);

// The current calendar second, cut to 32 bits.
int32_t get_seconds();
// Tests set the clock that get_seconds reads; null puts back the real one.
typedef int32_t (*tSecondsSource)();
void set_seconds_source(tSecondsSource source);

// Marks `name` as not found at the current second (renewing an older mark).
void mark_not_found(tFileOpsData *data, const char *name);
// 1 while `name` has a mark less than 3 seconds away from now (either way: a clock set
// back still finds it); an older mark is dropped and the answer is 0.
int is_not_found(tFileOpsData *data, const char *name);

// Turns a final ".pyc" or ".pyo" (any case) into ".py", in place.
void prune_py_c_or_o(char *s);

// A heap copy of a C string (free it with free), or null when out of memory.
char *CopyText(const char *s);

// The absolute name of `name`, owned by the cache and valid for the life of the record:
// the first answer for a text is the answer for good. Null when no absolute name can be
// made (nothing is cached then, so the next call tries again) and when `data` is null.
const char *get_absname(tFileOpsData *data, const char *name);

// 1 when `user_file` and `mod_file` denote the same file, else 0 (a missing file gives 0).
int samefile(tFileOpsData *data, const char *user_file, const char *mod_file);

// What a platform needs done before its first file operation; create_file_ops_data calls
// it (the Windows version test; nothing on POSIX).
void prepare_platform_file_ops();

#ifndef _WIN32
// The status of `filename` from its first successful `stat`, borrowed from the cache;
// null when the file cannot be found (the name is then not asked again for the
// not-found window) or memory runs out.
const struct stat *__tracer_stat(tFileOpsData *data, const char *filename);
#else
// Windows: names are narrow text of the ANSI code page; every name buffer holds
// kMaxNameChars characters and the terminating NUL.
enum { kMaxNameChars = 32000 };

// -1 until the first create_file_ops_data, then 1 on a Windows of the NT family (the wide
// directory lookups) and 0 on any other (the narrow ones). Tests may set it.
extern int kNTOrGreater;

// `src` in UTF-16 (to_wchar) or `wchar` in the ANSI code page (to_char), in one process-wide
// buffer each, valid until the next call of the same function; null when the conversion
// fails: an empty text, a character the other side cannot carry, or a result longer than
// kMaxNameChars.
const wchar_t *to_wchar(const char *src);
const char *to_char(const wchar_t *wchar);

// The name rebuilt component by component from directory listings into `result` (a name
// buffer), each component in its long form (short_form 0) or its 8.3 form where it has one
// (1). 0, or -1 when a component cannot be found or the result would not fit.
int Win32ConvertToAltFile(const char *name, char *result, int short_form);
// The long form of `name` into `result`: 1 on success, else 0.
int Win32GetLongPathName(const char *name, char *result);
// The short form of `name` into `result` (from the platform in one call, else by the walk
// when the platform does not support short names): 1 on success, else 0.
int Win32GetShortPathName(const char *name, char *result);
// The canonical short form of `path`: 1 with *canonical_path set to `buffer` (a name
// buffer of the caller) or to the cached text; 0 when it cannot be made (the name is then
// not asked again for the not-found window).
int _win32_canonical_path(tFileOpsData *data, const char *path, char *buffer, const char **canonical_path);
#endif

#endif
