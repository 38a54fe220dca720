// The code-object path table: every code object the tracer meets gets one absolute module
// file name, chosen once when it is registered and kept while the code object lives, so
// that breakpoints, exception locations and the debug server's questions about that code
// all get the same answer.
//
// Every function here needs the interpreter lock. Interpreter errors raised inside are
// cleared before returning: failure shows as null or -1 only.
#ifndef MORVANTILE_CONAMES_H
#define MORVANTILE_CONAMES_H

// Python.h comes first: it sets the feature macros of the system headers.
#include "pycompat.h"

#include "fileops.h"

#include <cstdint>

// Longest file name the table handles; a longer one becomes "<filename too long>".
enum { kMaxCodeFileName = 32000 };

// Code object address -> its entry tuple (borrowed from the table's dictionary; the index
// holds no reference). Open addressing over a power-of-two array, so that a lookup is a
// multiplication and a short probe, whatever the number of code objects. All zero is an
// empty index.
struct tCodeIndex {
    void **keys;          // null: free slot; a tombstone marks a removed key
    PyObject **entries;
    size_t capacity;      // 0 or a power of two
    size_t filled;        // keys and tombstones
};

struct tCOPathnameTable {
    // Owned dictionary, null until the first registration: an integer holding a code
    // object's address -> its entry, a 2-tuple (absolute module file name as bytes, None).
    // The table owns one reference to each code object that has an entry, so the address
    // cannot be reused while the entry exists.
    PyObject *filename_for_co;
    int32_t collect_count;  // counted lookups and registrations since the last collection
    tFileOpsData *file_ops_data;  // not owned
    char codefile[kMaxCodeFileName + 1];  // result of __tracer_get_relative_path
    PyObject *filestring;  // owned "__file__", the key of a module's file name in its globals
    // The same keys as filename_for_co at all times, as raw addresses: the per-event lookup
    // runs on it without making an integer object.
    tCodeIndex entry_index;
};

// The context of one walk over a module's globals.
struct tRegisterMatching {
    tCOPathnameTable *table;
    const char *pathname;  // borrowed
    PyObject *globals;     // borrowed; only functions with these very globals are registered
    int force;
};

// Empties the table and binds it to `file_ops_data`. Nothing the table held before is
// released: code objects registered under an earlier init stay held.
void InitCOPathnameTable(tCOPathnameTable *table, tFileOpsData *file_ops_data);

// The registered name of `co`, borrowed from its entry, or null. Cheap and allocation-free
// (no Python object is made). The text lives until the entry is replaced or collected,
// which can happen at the next LookupCOPathname or RegisterCOPathname: copy what you keep.
const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co);

// Every this many counted calls, the table drops the entries whose code object only it holds.
enum { kCOCollectInterval = 5000 };

// The index slot of `key`, or null. Linear probing from a slot chosen by mixing all the
// address's bits (addresses share their high bits and their low, alignment bits).
[[gnu::always_inline]] inline PyObject **co_index_find(const tCodeIndex *index, const void *key) {
    if (index->capacity == 0) {
        return nullptr;
    }
    size_t mask = index->capacity - 1;
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    for (size_t i = static_cast<size_t>(x) & mask;; i = (i + 1) & mask) {
        void *k = index->keys[i];
        if (k == key) {
            return &index->entries[i];
        }
        if (k == nullptr) {
            return nullptr;
        }
    }
}

// Whether `co` has an entry, for the per-event path: counted as a LookupCOPathname call,
// but never a collection (which can run Python code, through the finalizers of what it
// frees). The one call that is due to collect is not counted here and answers false, so
// that the caller takes the long way, where LookupCOPathname counts it and collects.
// (Entries are made only with a name, so an entry found has one.)
[[gnu::always_inline]] inline bool LookupCOPathnameQuiet(tCOPathnameTable *table, PyObject *co) {
    if (table->collect_count + 1 >= kCOCollectInterval) {
        return false;
    }
    table->collect_count++;
    return co_index_find(&table->entry_index, co) != nullptr;
}

// Counts a call toward the collection as LookupCOPathname does (collecting when due), for
// a caller that knows its answer already.
void CountCOPathnameLookup(tCOPathnameTable *table);

// Whether `co` has an entry, asked by the tracer's own caches: not a counted call.
inline bool co_pathname_registered(tCOPathnameTable *table, PyObject *co) {
    return co_index_find(&table->entry_index, co) != nullptr;
}

// Files `pathname` for `co` and for every code object nested in it (depth first). An
// existing entry is kept unless `force`. 0 on success or when kept, -1 on failure.
// `containing_class` is accepted and not stored.
int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, PyObject *containing_class,
                       int force);

// Registers `pathname` for every function defined by the module whose globals are
// `globals` (module level and classes nested up to eight levels). Always 0.
int RegisterMatchingCodeValues(tCOPathnameTable *table, const char *pathname, PyObject *globals, int force);
int RegisterMatchingDictValues(tRegisterMatching *ctx, PyObject *obj, int depth);
int RegisterMatchingFunction(tRegisterMatching *ctx, PyObject *obj, int depth);

// A new entry tuple (bytes of `c_pathname`, `containing_class`), or null with an error set.
PyObject *CreateEntry(const char *c_pathname, PyObject *containing_class);

// The module file name chosen for code whose file name object is `co_filename`, run with
// `globals` (either may be null), in its ".py" form, in the table's `codefile` (overwritten
// by the next call). Never null.
const char *__tracer_get_relative_path(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename);

// The full path of the code of frame `f`: the registered name, else the absolute form of
// the chosen name, else the chosen name itself. Registers nothing. Never null; the text is
// valid until the next call into the table. An object that is not a frame gives "<cframe>".
const char *__tracer_get_full_path(tCOPathnameTable *table, PyObject *f);
inline const char *__tracer_get_full_path(tCOPathnameTable *table, PyFrameObject *f) {
    return __tracer_get_full_path(table, reinterpret_cast<PyObject *>(f));
}

// The absolute name of the module file of `co` (or, with `co` null, of the module whose
// globals are `globals`), owned by the absolute-name cache and valid for good; registers
// `co` with it (forced), or else the module's functions (not forced). Null for a pseudo
// name such as "<string>" (nothing is registered then) or when no absolute name can be made.
const char *__resolve_module_full_path(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename,
                                       PyObject *co);

// A new reference to the class standing in `module_globals` whose own dictionary holds a
// function with code `co`, or to None; null on error.
PyObject *GetContainingClass(PyObject *co, PyObject *module_globals);
PyObject *ScanForContainingClass(PyObject *dict, PyObject *co, int depth);
PyObject *FindInSingleClass(PyObject *class_obj, PyObject *co, int depth);
// The name of a class, borrowed, or null.
const char *GetPyClassName(PyObject *class_obj);

// Steps of the name choice.
const char *find_codefile(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename);
// Whether the module's `__file__` text `g` replaces the code's file name text `c`.
int use_globals_name(const char *g, const char *c);
const char *find_basename(const char *s);
int is_dir_sep(char c);
// Whether two names denote one module: equal, or one of them the other plus a final "c"
// or "o" (m.py and m.pyc).
int py_names_equiv(const char *a, const char *b);

// Module function get_frame_file(frame).
PyObject *get_frame_file(PyObject *self, PyObject *args);
extern const char get_frame_file_doc[];

#endif
